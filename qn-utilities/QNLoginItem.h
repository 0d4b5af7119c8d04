// Launch at login as an XDG autostart entry in $XDG_CONFIG_HOME/autostart/.
//
// Both ways the Mac offers end in the same file, "<bundle identifier>.desktop"
// (de.quorvantis.kalvento.desktop):
// - the session login-items list: any entry whose Exec runs this application;
// - the login-item service used in a sandbox: the entry named after the
//   bundle identifier that carries "X-Kalvento-LoginItemService=true", so a
//   sandboxed run can tell the entry it may remove from one it may not.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"

class QNLoginItem {
 public:
  static QNLoginItem& sharedLoginItem();

  // Notes now whether the application runs in a sandbox.
  explicit QNLoginItem(std::shared_ptr<const platform::bundle::Bundle> bundle);

  bool startAtLogin() const;
  void setStartAtLogin(bool startAtLogin);
  // False only when the entry of the session list must be removed by the
  // user because the application is sandboxed.
  bool canChange() const;

  std::filesystem::path appURL() const;
  bool willStartAtLoginOldStyle() const;
  bool willStartAtLoginSandboxStyle() const;
  bool removeSandboxStyleLoginItem();

  static bool willStartAtLogin(const std::string& bundleIdentifier);
  static void setStartAtLogin(const std::string& bundleIdentifier, bool enabled);
  static bool willStartAtLoginOldStyle(const std::filesystem::path& appURL);
  static void setStartAtLoginOldStyle(const std::filesystem::path& appURL, bool enabled);

  // Runs after every change of startAtLogin, with the new value.
  void observeStartAtLogin(std::function<void(bool)> observer);

  static std::filesystem::path autostartFolder();

 private:
  std::string bundleIdentifier() const;

  const std::shared_ptr<const platform::bundle::Bundle> _bundle;
  const bool oldStyleSupported_;
  mutable std::mutex _mutex;
  std::vector<std::function<void(bool)>> _observers;
};
