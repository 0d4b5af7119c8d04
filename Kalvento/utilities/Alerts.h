// The application's modal alerts: their texts, styles, buttons and
// suppression boxes and the settings the boxes write; the helper
// installation flow; bringing the application to the front.
//
// Threads: main thread only; each alert blocks until it is answered. Only
// showAlertOnMainThread() and the two sleep notices may be called from any
// thread. They are prompts: they come up kPromptDelay later on the main
// queue, never inside an event handler and never inside another alert's
// loop (platform::appkit::schedulePrompt).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/appkit/alert.h"
#include "platform/defaults/defaults.h"

struct AppContext;
class ChargingController;
class QNUserDefaults;
namespace platform::workspace {
class URLOpener;
}

using NSAlertStyle = platform::appkit::AlertStyle;

// Where "Download" of the runtime-support alert leads: the vendor's page of
// the runtime support for command-line tools.
inline constexpr std::string_view kRuntimeSupportDownloadURL = "https://support.apple.com/kb/DL1998";

// "Not running on a MacBook!"; then the application is asked to terminate.
void showNotAMacBookAlert();
void showAlert(const std::string& title, const std::string& message, NSAlertStyle style);
void showAlertOnMainThread(const std::string& title, const std::string& message, NSAlertStyle style);
// The alerts with a suppression box store the box in `defaults`.
// Clears `isShowing` once the notice is closed.
void showSleepNotice(const std::string& title, const std::string& message, std::atomic<bool>& isShowing,
                     QNUserDefaults& defaults);
// True unless "Quit".
bool askUserToContinueOnUnknownMacBook(QNUserDefaults& defaults);
// True for "Launch at Login".
bool askUserToLaunchAtLogin(QNUserDefaults& defaults);
// "Download" opens the page through `opener`.
void showRuntimeSupportRequiredAlert(platform::workspace::URLOpener& opener);
void showContinueChargingNotice(std::shared_ptr<QNUserDefaults> defaults);
void showChargeControlContinuedNotice(int percent, std::shared_ptr<QNUserDefaults> defaults);
// True for "Prevent Sleep".
bool askUserToPreventSleepWhileDischarging(QNUserDefaults& defaults);
// True for "Remove".
bool askUserToRemoveHelper();
void showHelperRemovedAlert();
// "Removing Helper App Failed", with `reason` (a whole sentence) after the
// catalogue's text when there is one.
void showHelperRemovalFailedAlert(const std::string& reason = {});
// "Helper App can not be installed" for a failure other than the two the
// catalogue words itself (runtime support, not a MacBook), with `reason`.
void showHelperInstallationFailedAlert(const std::string& reason);
// Why installing or removing the helper failed, in a sentence a user
// understands: above all that the administrator did not give permission.
std::string plainHelperFailureReason(const std::exception& error);
// Installs, repairs or updates the helper through the context's helper
// service when the user agrees and stores whether that worked under
// "EnableChargeControlKey" (the settings dispatch switches the controller);
// answers true when the popover may be shown again.
bool askUserToInstallHelper(ChargingController& chargingController, const AppContext& context);
void bringAppToFront();

// The desktop could not open `url` (no browser, no mail program): the
// address, which the user can select and copy, and `why`; as a prompt.
void showCannotOpenAlert(const std::string& url, const std::string& why);

// Settings that cannot be saved: the folder and the reason, told as a prompt.
void showSettingsNotSavedAlert(const std::string& folder, const std::string& reason);
// A save-failure handler (platform::defaults) that shows the alert above for
// the first failure it hears of, and never again. Any thread may call it.
std::function<void(const platform::defaults::UserDefaults::SaveFailure&)> settingsNotSavedAlerter();
// Installs settingsNotSavedAlerter() for the run: once per run, the user
// hears of settings that are lost at the next start.
void tellUserWhenSettingsCannotBeSaved();

// Whether each sleep notice is on screen (or about to be).
std::atomic<bool>& continueChargingNoticeIsShowing();
std::atomic<bool>& chargeControlContinuedNoticeIsShowing();
