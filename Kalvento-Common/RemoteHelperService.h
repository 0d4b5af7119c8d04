// The application's side of the helper tool: its installation and removal,
// the connection to it and the proxies the controller calls through.
//
// Only handing out proxies is wired up so far; the connection over the bus,
// installing and removing come with the bus binding of `RemoteHelper`.
// Until then those operations throw `helperConnection` "Not available.".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Kalvento-Common/MainApplicationProtocol.h"
#include "Kalvento-Common/RemoteHelper.h"

namespace platform::xpc {
class Connection;
}

class RemoteHelperService : public MainApplicationProtocol {
 public:
  static constexpr std::string_view helperLabel = "de.quorvantis.kalvento.helper";
  // The runtime support the helper tool needs on systems before 10.14.4; a
  // Mac path, resolved under the system root.
  static constexpr std::string_view runtimeSupportPath = "/usr/lib/swift";

  // "/Library/PrivilegedHelperTools/" and the label: a Mac path, resolved
  // under the system root. A file there is what "installed" means.
  static const std::string& helperToolPath();

  static std::shared_ptr<RemoteHelperService> shared();

  RemoteHelperService() = default;
  ~RemoteHelperService() override = default;
  RemoteHelperService(const RemoteHelperService&) = delete;
  RemoteHelperService& operator=(const RemoteHelperService&) = delete;

  // Not available yet (see above).
  virtual void installHelperTool();
  virtual void uninstallHelperTool();
  virtual std::shared_ptr<platform::xpc::Connection> openConnection();

  // Forgets the connection and the proxy; the next request opens anew.
  virtual void closeConnection();

  // A proxy for the helper's operations; throws `helperConnection` when none
  // can be had. Replies to calls on a proxy whose connection fails never
  // come, so every caller bounds its wait.
  virtual std::shared_ptr<RemoteHelper> remoteHelperProxy();

  // Not available yet (see above).
  static bool isDisablingChargingSupported();

 protected:
  std::mutex _mutex;
  std::shared_ptr<platform::xpc::Connection> _xcpConnection;
  std::shared_ptr<RemoteHelper> _remoteHelper;
};
