// What the popover's presenters reach outside themselves: the settings, the
// analytics, the dialogs, the updater, the preferences window, the about
// window's URL opener. Each is a function, so tests put recorders in its
// place; the defaults are the application's own.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ChargingController;
class PowerSourceInfoProvider;
class QNUserDefaults;

// The preferences window as the main presenter holds it, so the preferences
// can be built on their own and plugged in.
class PreferencesPresenterHandle {
 public:
  virtual ~PreferencesPresenterHandle() = default;
  // Closes the popover, shows the window and activates it.
  virtual void showWindow() = 0;
  // Reads the view model again from the controller and the settings.
  virtual void refreshViewModel() = 0;
};

struct UIEnvironment {
  std::function<void(const std::string& action, const std::string& name, std::optional<float> value)> trackUserEvent;
  std::function<void(const std::vector<std::string>& path)> trackView;
  // Absent: the installation flow of the alerts, through the context.
  std::function<bool(ChargingController&)> askUserToInstallHelper;
  std::function<bool()> askUserToPreventSleepWhileDischarging;
  std::function<bool()> isSandboxEnvironment;
  // The update wrapper's user-started check; absent updater: nothing.
  std::function<void()> checkForUpdates;
  // Makes the preferences window and its presenter; absent: the real ones,
  // over the presenter's context.
  std::function<std::shared_ptr<PreferencesPresenterHandle>(std::shared_ptr<PowerSourceInfoProvider>,
                                                            std::shared_ptr<ChargingController>)>
      makePreferences;
  // Runs the optimised-charging alert.
  std::function<void()> presentOptimisedChargingAlert;
  // Opens a URL through the workspace; answers false when it was refused.
  std::function<bool(const std::string& url)> openURL;
  // The launch-at-login item; absent: none.
  std::function<std::optional<bool>()> startAtLogin;
  std::function<void(bool)> setStartAtLogin;
  // The main bundle's information strings.
  std::function<std::optional<std::string>(const std::string& key)> infoString;
  // The folder the screenshot goes to.
  std::function<std::string()> screenshotFolder;
  // Ends the application through its quit flow.
  std::function<void()> terminate;
};

// The process's environment, the application's own until a test replaces
// parts of it.
UIEnvironment& uiEnvironment();
// Puts the application's defaults back.
void resetUIEnvironment();
