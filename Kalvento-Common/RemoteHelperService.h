// The application's side of the helper tool: its installation and removal,
// the connection to it and the proxies the controller calls through.
//
// Threads: the connection is asked for from the update queue, its handlers
// run on the connection's queue and installing and removing run on the main
// thread; one mutex guards the connection, never held while calling out.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kalvento-Common/MainApplicationProtocol.h"
#include "Kalvento-Common/RemoteHelper.h"

namespace platform::xpc {
class Connection;
struct Error;
}  // namespace platform::xpc

class RemoteHelperService : public MainApplicationProtocol, public std::enable_shared_from_this<RemoteHelperService> {
 public:
  static constexpr std::string_view helperLabel = "de.quorvantis.kalvento.helper";
  // The runtime support the helper tool needs; a Mac path, resolved under
  // the system root. Development runs and test roots create it.
  static constexpr std::string_view runtimeSupportPath = "/usr/lib/swift";

  // "/Library/PrivilegedHelperTools/" and the label: a Mac path, resolved
  // under the system root. A file there is what "installed" means.
  static const std::string& helperToolPath();
  static bool helperToolExists();

  static std::shared_ptr<RemoteHelperService> shared();

  // Handlers hold the service weakly, so make it shared (as shared() does).
  RemoteHelperService() = default;
  ~RemoteHelperService() override = default;
  RemoteHelperService(const RemoteHelperService&) = delete;
  RemoteHelperService& operator=(const RemoteHelperService&) = delete;

  // Both throw `KalventoError`; the administrator is asked for a password.
  virtual void installHelperTool();
  virtual void uninstallHelperTool();

  // The connection to the helper's service, made when there is none.
  virtual std::shared_ptr<platform::xpc::Connection> openConnection();

  // Invalidates and forgets the connection and the proxy; the next request
  // opens anew. The connection's own handlers stay quiet about it.
  virtual void closeConnection();

  // A new proxy for the helper's operations; throws `helperConnection` when
  // the connection cannot carry a call. Replies to calls on a proxy whose
  // connection fails never come, so every caller bounds its wait.
  virtual std::shared_ptr<RemoteHelper> remoteHelperProxy();

  // Whether this Mac's SMC has the keys to stop charging, read without the
  // helper.
  static bool isDisablingChargingSupported();

  // The model identifiers the model check counts as MacBooks: those of the
  // remote configuration, else those the bundle carries.
  static std::vector<std::string> supportedModelIdentifiers();

 protected:
  std::mutex _mutex;
  std::shared_ptr<platform::xpc::Connection> _xcpConnection;
  std::shared_ptr<RemoteHelper> _remoteHelper;

 private:
  void _connectionEnded(const platform::xpc::Connection* connection, bool interrupted);
  void _recordError(const platform::xpc::Error& error);
  bool _runtimeSupportFound();

  std::optional<std::string> _lastError;  // under _mutex
  std::atomic<bool> _runtimeSupportWasFound{false};
};
