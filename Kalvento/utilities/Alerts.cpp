/*
 * Builds and runs the application's modal alerts from catalogue texts. fill() localises the title,
 * text and buttons; askWithBox() adds the suppression box and returns the clicked button together
 * with whether the box was ticked, which the ask functions then store in QNUserDefaults. Alerts
 * that may start on any thread go through appkit::schedulePrompt and capture their texts by value.
 * Two atomic flags keep at most one of each sleep notice pending or on screen.
 * askUserToInstallHelper() runs the install flow through the context's helper service, turns
 * failures into alerts through plainHelperFailureReason(), and writes the charge-control setting
 * that decides the outcome.
 */
#include "Kalvento/utilities/Alerts.h"

#include <QWidget>

#include <exception>
#include <optional>
#include <vector>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/AppContext.h"
#include "Kalvento/ChargingController.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "platform/appkit/application.h"
#include "platform/appkit/main_loop.h"
#include "platform/bundle/localized.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNLoginItem.h"

namespace appkit = platform::appkit;
using platform::bundle::localizedFormat;
using platform::bundle::localizedString;

namespace {

using appkit::Alert;
using appkit::kAlertFirstButtonReturn;
using appkit::kAlertSecondButtonReturn;

// The name the installation flow's lines carry.
constexpr std::string_view kInstallHelper = "askUserToInstallHelper(chargingController:)";

// Set by exchange(true) in the matching show function before the prompt is scheduled, and cleared
// by showSleepNotice() once the notice is closed, so a second call in between returns without
// scheduling anything.
std::atomic<bool> gContinueChargingNoticeIsShowing{false};
std::atomic<bool> gChargeControlContinuedNoticeIsShowing{false};

// An alert of the catalogue: localised title and text, style, buttons.
void fill(Alert& alert, std::string_view title, std::string_view text, NSAlertStyle style,
          const std::vector<std::string_view>& buttons) {
  // Each string is a catalogue key looked up here, so callers pass the untranslated text.
  alert.setMessageText(localizedString(title));
  alert.setInformativeText(localizedString(text));
  alert.setAlertStyle(style);
  // Buttons are added in list order, so the first one answers kAlertFirstButtonReturn and the
  // second kAlertSecondButtonReturn.
  for (std::string_view button : buttons) alert.addButtonWithTitle(localizedString(button));
}

// What an alert with a suppression box reports once runModal() has returned.
struct Answer {
  appkit::ModalResponse response;
  bool suppress;  // the box was ticked
};

// Runs an alert of the catalogue that shows the suppression box; `cancel`
// names the button of the negative answer, which Escape presses.
Answer askWithBox(std::string_view title, std::string_view text, NSAlertStyle style,
                  const std::vector<std::string_view>& buttons, std::optional<size_t> cancel = std::nullopt) {
  Alert alert;
  fill(alert, title, text, style, buttons);
  // With an index, Escape presses that button; askUserToLaunchAtLogin passes 1, so Escape answers
  // "Skip".
  if (cancel) alert.setCancelButtonIndex(*cancel);
  alert.setShowsSuppressionButton(true);
  const appkit::ModalResponse response = alert.runModal();
  // The box is read after the modal loop ends, so it holds whatever the user left ticked,
  // whichever button closed the alert.
  return {response, alert.suppressionButtonChecked()};
}

// The settings dispatch switches a controller that is on off.
void giveUpInstalling(QNUserDefaults& defaults) { defaults.setEnableChargeControl(false); }

}  // namespace

// The flags themselves, so other code can test or clear the state the show functions keep.
std::atomic<bool>& continueChargingNoticeIsShowing() { return gContinueChargingNoticeIsShowing; }
std::atomic<bool>& chargeControlContinuedNoticeIsShowing() { return gChargeControlContinuedNoticeIsShowing; }

void showNotAMacBookAlert() {
  // The application is brought forward first so the alert is not hidden behind other windows;
  // termination follows whatever ends the modal loop, since "Quit" is the only button.
  appkit::Application::shared().activate(true);
  Alert alert;
  fill(alert, "Not running on a MacBook!",
       "It looks like you are running Kalvento on a Mac other than a MacBook. Kalvento is specifically designed to "
       "be used on MacBooks and won't be of much help on your Mac.",
       NSAlertStyle::warning, {"Quit"});
  alert.runModal();
  appkit::Application::shared().terminate();
}

void showAlert(const std::string& title, const std::string& message, NSAlertStyle style) {
  Alert alert;
  fill(alert, title, message, style, {"OK"});
  alert.runModal();
}

void showAlertOnMainThread(const std::string& title, const std::string& message, NSAlertStyle style) {
  // The texts and style are copied into the prompt because it runs later on the main queue, after
  // the caller's strings may be gone.
  appkit::schedulePrompt([title, message, style] { showAlert(title, message, style); });
}

void showSleepNotice(const std::string& title, const std::string& message, std::atomic<bool>& isShowing,
                     QNUserDefaults& defaults) {
  // No buttons are passed, so only the suppression box counts. A ticked box turns the sleep-notice
  // setting off, and both notices share that setting.
  if (askWithBox(title, message, NSAlertStyle::informational, {}).suppress) {
    defaults.setTellUserNotToPutMacBookToSleep(false);
  }
  // Cleared whatever the answer, so the next event of this kind can show a notice again.
  isShowing = false;
}

bool askUserToContinueOnUnknownMacBook(QNUserDefaults& defaults) {
  appkit::Application::shared().activate(true);
  const Answer answer = askWithBox("Unknown MacBook",
                                   "You appear to be running Kalvento on an unknown MacBook. However, Kalvento still "
                                   "seems to be able to control charging.",
                                   NSAlertStyle::warning, {"Continue", "Quit"});
  // Only "Continue" goes on: an alert ended unanswered (a signal) quits too.
  const bool quit = answer.response != kAlertFirstButtonReturn;
  // The box is stored only together with "Continue"; ticking it and quitting changes nothing.
  if (!quit && answer.suppress) defaults.setHideNotAMacBookAlert(true);
  return !quit;
}

bool askUserToLaunchAtLogin(QNUserDefaults& defaults) {
  const Answer answer =
      askWithBox("Lauch Kalvento on Startup?",
                 "To control battery charging, Kalvento needs to be running, continuously. It is highly recommended "
                 "to starting Kalvento automatically on startup. You can change the startup behavior any time in the "
                 "Kalvento preferences.",
                 NSAlertStyle::informational, {"Launch at Login", "Skip"}, 1);
  // The box is stored whichever button was pressed, so ticking it with "Launch at Login" also
  // stops the question for later runs.
  if (answer.suppress) defaults.setAskToLaunchAtLogin(false);
  return answer.response == kAlertFirstButtonReturn;
}

void showRuntimeSupportRequiredAlert(platform::workspace::URLOpener& opener) {
  Alert alert;
  fill(alert, "Runtime Support Required",
       "The Helper App requires Apple's Swift 5 Runtime Support for Command Line Tools, which is not installed on "
       "your Mac. Please download and install it from " +
           std::string(kRuntimeSupportDownloadURL) + ", then install the Helper App again.",
       NSAlertStyle::informational, {"Download", "Cancel"});
  // Only "Download" opens the page. If no program opens it, the callback's reason goes into
  // showCannotOpenAlert() together with the address.
  if (alert.runModal() == kAlertFirstButtonReturn) {
    platform::workspace::openURL(opener, kRuntimeSupportDownloadURL, [](const std::string& why) {
      showCannotOpenAlert(std::string(kRuntimeSupportDownloadURL), why);
    });
  }
}

void showContinueChargingNotice(std::shared_ptr<QNUserDefaults> defaults) {
  // exchange() returns the earlier value: true means a notice of this kind is already pending or
  // showing, so this call returns without a second prompt.
  if (gContinueChargingNoticeIsShowing.exchange(true)) return;
  const std::string title = localizedString("Continue Charging");
  const std::string message = localizedString(
      "Charging has been paused during sleep. Please, don't manually put your MacBook to sleep while charging. "
      "Pausing is indicated by a flashing orange LED on your MagSafe charging adapter.");
  // The settings pointer moves into the prompt, so the settings stay alive until the notice has
  // been answered on the main queue.
  appkit::schedulePrompt([title, message, defaults = std::move(defaults)] {
    showSleepNotice(title, message, gContinueChargingNoticeIsShowing, *defaults);
  });
}

void showChargeControlContinuedNotice(int percent, std::shared_ptr<QNUserDefaults> defaults) {
  if (gChargeControlContinuedNoticeIsShowing.exchange(true)) return;
  const std::string title = localizedString("Charge Control Continued");
  // The percent fills %d and %% stays a literal sign; for example, 80 gives "charged above 80%".
  const std::string message = localizedFormat(
      localizedString("Kalvento can not control charging during system sleep. Please, don't manually put your "
                      "MacBook to sleep while charging. Charging has been continued. This may cause the battery to be "
                      "charged above %d%%. To prevent this, you can choose to stop charging while your Mac is asleep "
                      "from the settings."),
      percent);
  appkit::schedulePrompt([title, message, defaults = std::move(defaults)] {
    showSleepNotice(title, message, gChargeControlContinuedNoticeIsShowing, *defaults);
  });
}

bool askUserToPreventSleepWhileDischarging(QNUserDefaults& defaults) {
  const Answer answer =
      askWithBox("Sleep will be Prevented",
                 "Discharging in clamshell mode requires that sleep is prevented. If you continue, you will not be "
                 "able to put your Mac to sleep until discharging is complete or manually disabled.",
                 NSAlertStyle::informational, {"Prevent Sleep", "Cancel"});
  // The box is stored whichever button was pressed; the result is true only for "Prevent Sleep".
  if (answer.suppress) defaults.setDontAskToPreventSleepWhenDischarging(true);
  return answer.response == kAlertFirstButtonReturn;
}

bool askUserToRemoveHelper() {
  Alert alert;
  fill(alert, "Remove Helper App?",
       "Continuing will completely remove the Helper App will from your system. Kalvento will not be able to control "
       "battery charging anymore.",
       NSAlertStyle::informational, {"Remove", "Cancel"});
  // Only "Remove" confirms; "Cancel" or any other end of the modal loop answers false.
  return alert.runModal() == kAlertFirstButtonReturn;
}

void showHelperRemovedAlert() {
  showAlertOnMainThread(localizedString("Uninstallation Successfull"),
                        localizedString("The Kalvento Helper App was successfully removed from your system. Kalvento "
                                        "can no loger control battery charging."),
                        NSAlertStyle::informational);
}

void showHelperRemovalFailedAlert(const std::string& reason) {
  std::string text = localizedString("The Kalvento Helper App could not be removed successfully.");
  // With an empty reason only the catalogue sentence is shown; otherwise the reason follows after
  // a blank line.
  if (!reason.empty()) text += "\n\n" + reason;
  showAlertOnMainThread(localizedString("Removing Helper App Failed"), text, NSAlertStyle::critical);
}

void showHelperInstallationFailedAlert(const std::string& reason) {
  showAlertOnMainThread(localizedString("Helper App can not be installed"),
                        reason + "\n\n" +
                            localizedString("Without the Helper App, Kalvento cannot control battery charging. You can "
                                            "install it any time from the charge control switch or the preferences."),
                        NSAlertStyle::informational);
}

std::string plainHelperFailureReason(const std::exception& error) {
  // A KalventoError gives its message, or the text of its kind when it has none; any other
  // exception gives what().
  const auto* kalvento = dynamic_cast<const KalventoError*>(&error);
  const std::string message =
      kalvento ? kalvento->message().value_or(std::string(KalventoError::kindText(kalvento->kind()))) : error.what();
  // The texts RemoteHelperService raises, and the script runner's answer to
  // an administrator who cancelled.
  if (message == "Unable to get a valid loading authorization reference to load Helper daemon" ||
      message == "User canceled.") {
    return localizedString("The administrator did not give permission, so nothing was changed.");
  }
  if (message == "Unable to get a valid empty authorization reference to load Helper daemon") {
    return localizedString("Kalvento could not ask for the administrator's permission.");
  }
  if (message == "Script to uninstall helper not found.") {
    return localizedString(
        "The removal script is missing from the Kalvento application. Installing Kalvento again "
        "restores it.");
  }
  constexpr std::string_view kBlessFailed = "Error while installing the Helper: ";
  // Only the prefix is replaced; for example, "Error while installing the Helper: X" becomes "The
  // system did not install it: X".
  if (message.starts_with(kBlessFailed)) {
    return localizedString("The system did not install it: ") + message.substr(kBlessFailed.size());
  }
  // Any other message is shown unchanged behind a short lead-in.
  return localizedString("The reason given: ") + message;
}

void showSettingsNotSavedAlert(const std::string& folder, const std::string& reason) {
  std::string text = localizedString(
      "Kalvento could not save your settings in this folder:\n\n%1\n\nThe reason: %2.\n\nYour changes are saved "
      "as soon as the folder can be written again; until then they last only until Kalvento quits.");
  // Both placeholders are filled by find(), so the localised text must keep %1 and %2.
  text.replace(text.find("%1"), 2, folder);
  text.replace(text.find("%2"), 2, reason);
  showAlertOnMainThread(localizedString("Settings Not Saved"), text, NSAlertStyle::warning);
}

std::function<void(const platform::defaults::UserDefaults::SaveFailure&)> settingsNotSavedAlerter() {
  // The flag is shared by every copy of the returned handler, and exchange(true) lets exactly one
  // failure through, even when failures arrive on several threads at once.
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [told](const platform::defaults::UserDefaults::SaveFailure& failure) {
    if (told->exchange(true)) return;
    showSettingsNotSavedAlert(failure.folder.string(), failure.reason);
  };
}

void tellUserWhenSettingsCannotBeSaved() {
  platform::defaults::UserDefaults::setSaveFailureHandler(settingsNotSavedAlerter());
}

bool askUserToInstallHelper(ChargingController& chargingController, const AppContext& context) {
  // "Broken" outranks "outdated" in the text, and the first button reads "Update" only for an
  // installation that is outdated but not broken.
  const bool broken = chargingController.helperInstallationIsBroken();
  const bool outdated = chargingController.helperInstallationIsOutdated();
  Alert alert;
  fill(alert, "Install Helper App?",
       broken     ? "Your Helper App installation is broken and needs to be reinstalled."
       : outdated ? "Your Helper App installation needs to be updated."
                  : "The installation of a Helper App is required to control battery charging.",
       NSAlertStyle::informational, {!broken && outdated ? "Update" : "Install", "Skip"});
  // Escape answers "Skip".
  alert.setCancelButtonIndex(1);
  // "Skip", Escape or any other end of the modal loop changes nothing and answers true, so the
  // popover may be offered again.
  if (alert.runModal() != kAlertFirstButtonReturn) return true;

  auto& service = *context.helperService;
  try {
    // A broken installation is removed before the new one goes in; if removal throws, nothing is
    // installed and the catch below handles it.
    if (broken) service.uninstallHelperTool();
    service.installHelperTool();
  } catch (const KalventoError& error) {
    // Missing runtime support gets its own alert with a download button, and a wrong model gets
    // the catalogue's not-a-MacBook text; every other KalventoError gets the generic alert with a
    // plain reason.
    if (error.kind() == KalventoError::Case::runtimeSupportMissing) {
      showRuntimeSupportRequiredAlert(*context.urlOpener);
    } else if (error.kind() == KalventoError::Case::wrongMacModel) {
      Logger::log("Error - The Helper App can only be installed on MacBooks.", "ERROR", {kInstallHelper});
      showAlertOnMainThread(localizedString("Helper App can not be installed"),
                            localizedString("It looks like you are running Kalvento on a Mac other than a MacBook. "
                                            "The Helper App is specifically designed to run on MacBooks, only."),
                            NSAlertStyle::informational);
    } else {
      Logger::log("Error (un)installing helper: " + error.localizedDescription(), "ERROR", {kInstallHelper});
      showHelperInstallationFailedAlert(plainHelperFailureReason(error));
    }
    // Every failure path turns charge control off, so the settings dispatch switches an active
    // controller off, and the call answers false.
    giveUpInstalling(*context.defaults);
    return false;
  } catch (const std::exception& error) {
    Logger::log(std::string("Error (un)installing helper: ") + error.what(), "ERROR", {kInstallHelper});
    showHelperInstallationFailedAlert(plainHelperFailureReason(error));
    giveUpInstalling(*context.defaults);
    return false;
  }

  auto defaults = context.defaults;
  // Read before the setting below is written, since writing it can switch the controller on.
  const bool wasOn = chargingController.enabled();
  // The settings dispatch enables a controller that is off, which then
  // reports kalventoIsEnabled, whose launch-at-login offer asks this
  // question; asking here as well would ask it twice. Only a controller
  // already on reports nothing.
  defaults->setEnableChargeControl(true);
  if (wasOn) {
    QNLoginItem& loginItem = *context.loginItem;
    // Asked only when launch at login is not already on and the user has not ticked the box
    // against the question; the answer becomes the login item's state.
    if (!loginItem.startAtLogin() && defaults->askToLaunchAtLogin()) {
      loginItem.setStartAtLogin(askUserToLaunchAtLogin(*defaults));
    }
  }
  return true;
}

void showCannotOpenAlert(const std::string& url, const std::string& why) {
  // "mailto:" is seven characters, so, for example, "mailto:a@b" is shown as "a@b".
  const bool mail = url.starts_with("mailto:");
  std::string text = mail ? localizedString("No mail program opened a new message to this address:")
                          : localizedString("No program opened this address:");
  text += "\n\n" + (mail ? url.substr(7) : url) + "\n\n";
  text += mail ? localizedString("You can copy the address and write from any mail program.")
               : localizedString("You can copy the address and open it in a web browser.");
  // A full stop is added only when `why` lacks one, so the sentence never ends with two.
  text += "\n\n" + why + (why.ends_with('.') ? "" : ".");
  showAlertOnMainThread(
      mail ? localizedString("The Mail Could Not Be Written") : localizedString("The Page Could Not Be Opened"), text,
      NSAlertStyle::warning);
}

void bringAppToFront() {
  auto& application = appkit::Application::shared();
  application.activate(true);
  // Every visible window comes forward: those that can become key are made key, and the rest are
  // only ordered to the front.
  for (QWidget* window : application.windows()) {
    if (!window->isVisible()) continue;
    if (appkit::Application::canBecomeKey(window)) {
      appkit::Application::makeKeyAndOrderFront(window);
    } else {
      appkit::Application::orderFront(window);
    }
  }
}
