/*
 * Builds the application's default UIEnvironment, whose functions look up the shared services only
 * when called, and keeps one process-wide instance that tests overwrite member by member.
 */
#include "Kalvento/UI/UIEnvironment.h"

#include <cstdlib>

#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/Tracker.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/application.h"
#include "platform/bundle/bundle.h"
#include "platform/update/updater.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNHelper.h"
#include "qn-utilities/QNLoginItem.h"

namespace {

// Sets eleven of the fourteen members; askUserToInstallHelper, makePreferences and
// presentOptimisedChargingAlert stay empty.
UIEnvironment defaultEnvironment() {
  UIEnvironment environment;
  environment.trackUserEvent = [](const std::string& action, const std::string& name, std::optional<float> value) {
    Tracker::shared()->trackUserEvent(action, name, value);
  };
  environment.trackView = [](const std::vector<std::string>& path) { Tracker::shared()->trackView(path); };
  environment.askUserToPreventSleepWhileDischarging = [] {
    return askUserToPreventSleepWhileDischarging(*QNUserDefaults::shared());
  };
  environment.isSandboxEnvironment = [] { return QNHelper::isSandboxEnvironment(); };
  environment.checkForUpdates = [] {
    // With no updater controller the check does nothing.
    if (auto controller = UpdateHelper::shared()->updaterController()) controller->checkForUpdates();
  };
  environment.openURL = [](const std::string& url) { return platform::workspace::openURL(url); };
  environment.startAtLogin = []() -> std::optional<bool> { return QNLoginItem::sharedLoginItem().startAtLogin(); };
  environment.setStartAtLogin = [](bool on) { QNLoginItem::sharedLoginItem().setStartAtLogin(on); };
  environment.infoString = [](const std::string& key) -> std::optional<std::string> {
    auto bundle = platform::bundle::mainBundle();
    if (!bundle) return std::nullopt;
    return bundle->stringForInfoKey(key);
  };
  environment.screenshotFolder = [] {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives "/tmp/Pictures"; HOME "/h" gives "/h/Pictures".
    return std::string(home && *home ? home : "/tmp") + "/Pictures";
  };
  environment.terminate = [] { platform::appkit::Application::shared().terminate(); };
  return environment;
}

}  // namespace

UIEnvironment& uiEnvironment() {
  // Built on the first call and kept for the life of the process.
  static UIEnvironment environment = defaultEnvironment();
  return environment;
}

// Drops every member a test swapped in.
void resetUIEnvironment() { uiEnvironment() = defaultEnvironment(); }
