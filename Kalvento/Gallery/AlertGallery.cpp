// kalvento-gallery alert <function> [options]: shows an alert of the
// catalogue by the name of the function that shows it, and prints how it
// was answered:
//
//   alert: <its message text>
//   answer: <1000 + the index of the pressed button>
//   suppression: on|off            (when it has the box)
//   result: true|false             (for the functions that answer)
//
// Without a function it lists them.
//
// Example: kalvento-gallery alert askUserToInstallHelper --outdated
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Gallery/DryRunServices.h"
#include "Kalvento/Gallery/Gallery.h"
#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/UI/OptimizedBatteryChargingAlert.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/main_loop.h"
#include "platform/workspace/url_opener.h"
#include "tests/support/fake_charging_controller.h"

namespace gallery {
namespace {

namespace appkit = platform::appkit;

// The values the options fill in; an entry given only the function name gets these defaults. Each
// field feeds only some entries: title, message and style feed the given-text alerts, percent
// feeds the continued notice, and broken, outdated and enabled set the install question's fake
// controller.
struct Settings {
  std::string title = "Sample alert";
  std::string message = "This is an alert with a given text: ⛔️ not installed, ⚠️ outdated.";
  NSAlertStyle style = NSAlertStyle::informational;
  int percent = 80;
  bool broken = false;
  bool outdated = false;
  bool enabled = false;
  // Accepted by parse only as one of three names, then handed to dryRunHelperService in run; left
  // empty, installing and removing both succeed.
  std::string fail;  // how installing fails, if it does
};

using Show = std::function<std::optional<bool>(const Settings&)>;

// Pairs a catalogue name, which must match the command's first argument exactly, with a call that
// shows the alert and answers its result, or none when the function answers nothing.
struct Entry {
  const char* name;
  Show show;
};

// The empty result for functions that return nothing: with the comma operator, each lambda shows
// its alert first and then answers none.
std::optional<bool> none() { return std::nullopt; }

// Built on the first call and kept for the process; run and list both walk it in this order.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      {"showNotAMacBookAlert", [](const Settings&) { return showNotAMacBookAlert(), none(); }},
      {"showAlert", [](const Settings& s) { return showAlert(s.title, s.message, s.style), none(); }},
      {"showAlertOnMainThread",
       [](const Settings& s) { return showAlertOnMainThread(s.title, s.message, s.style), none(); }},
      {"showSleepNotice",
       [](const Settings& s) {
         // Static, so the flag handed by reference to showSleepNotice outlives the lambda's
         // return; it starts true.
         static std::atomic<bool> isShowing{true};
         return showSleepNotice(s.title, s.message, isShowing, *context().defaults), none();
       }},
      {"askUserToContinueOnUnknownMacBook",
       [](const Settings&) { return std::optional<bool>(askUserToContinueOnUnknownMacBook(*context().defaults)); }},
      {"askUserToLaunchAtLogin",
       [](const Settings&) { return std::optional<bool>(askUserToLaunchAtLogin(*context().defaults)); }},
      {"showRuntimeSupportRequiredAlert",
       [](const Settings&) { return showRuntimeSupportRequiredAlert(*context().urlOpener), none(); }},
      {"showContinueChargingNotice",
       [](const Settings&) { return showContinueChargingNotice(context().defaults), none(); }},
      {"showChargeControlContinuedNotice",
       [](const Settings& s) { return showChargeControlContinuedNotice(s.percent, context().defaults), none(); }},
      {"askUserToPreventSleepWhileDischarging",
       [](const Settings&) { return std::optional<bool>(askUserToPreventSleepWhileDischarging(*context().defaults)); }},
      {"askUserToRemoveHelper", [](const Settings&) { return std::optional<bool>(askUserToRemoveHelper()); }},
      {"showHelperRemovedAlert", [](const Settings&) { return showHelperRemovedAlert(), none(); }},
      {"showHelperRemovalFailedAlert",
       [](const Settings&) {
         // The alert gets the text plainHelperFailureReason makes of a fixed connection error, not
         // the raw error.
         return showHelperRemovalFailedAlert(plainHelperFailureReason(
                    KalventoError::helperConnection("User canceled.", {"Gallery/AlertGallery"}))),
                none();
       }},
      {"showHelperInstallationFailedAlert",
       [](const Settings&) {
         return showHelperInstallationFailedAlert(plainHelperFailureReason(KalventoError::helperInstallation(
                    "Unable to get a valid loading authorization reference to load Helper daemon",
                    {"Gallery/AlertGallery"}))),
                none();
       }},
      {"showCannotOpenAlert",
       [](const Settings&) {
         return showCannotOpenAlert("https://kalvento.quorvantis.de/help/",
                                    "Could not open a URL: xdg-open found no program to open it with, such as a web "
                                    "browser (status 3)"),
                none();
       }},
      {"showSettingsNotSavedAlert",
       [](const Settings&) {
         return showSettingsNotSavedAlert("/home/you/.config", "No space left on device"), none();
       }},
      {"askUserToInstallHelper",
       [](const Settings& s) {
         // A fake controller set from the options; its onCommand prints "controller: " followed by
         // each command string it is given.
         testsupport::FakeChargingController controller;
         controller.broken = s.broken;
         controller.outdated = s.outdated;
         controller.isEnabled = s.enabled;
         controller.onCommand = [](const std::string& command) { say("controller: " + command); };
         // Made the settings delegate so that a write of the charge-control setting during the
         // install flow reaches this controller through followChargeControlSetting.
         auto settings = std::make_shared<ChargeControlSettingFollower>(controller);
         context().defaults->setDelegate(settings);
         return std::optional<bool>(askUserToInstallHelper(controller, context()));
       }},
      {"OptimizedBatteryChargingAlert",
       [](const Settings&) {
         // Presented and left up with a result of none; run's waitForPrompts keeps the command
         // alive until the prompt is gone.
         OptimizedBatteryChargingAlert alert(context());
         alert.present();
         return none();
       }},
  };
  return all;
}

// Prints the catalogue names in table order, then the option summary. run sends this to standard
// error after a bad call, and the command's list sends it to standard output.
void list(FILE* to) {
  std::fputs("alerts:\n", to);
  for (const Entry& entry : entries()) std::fprintf(to, "  %s\n", entry.name);
  std::fputs(
      "options: --title TEXT --message TEXT --style 0|1|2 (given texts), --percent N,\n"
      "         --broken --outdated --enabled --fail runtimeSupportMissing|wrongMacModel|other (installing)\n",
      to);
}

// Reads options from index 1, since index 0 is the function name. An unknown option, an option
// missing its value or a bad value makes the whole result none. Flags may repeat, and a later
// value replaces an earlier one.
std::optional<Settings> parse(const std::vector<std::string>& arguments) {
  Settings settings;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (option == "--broken") {
      settings.broken = true;
    } else if (option == "--outdated") {
      settings.outdated = true;
    } else if (option == "--enabled") {
      settings.enabled = true;
    } else if (option == "--title" && hasValue) {
      settings.title = arguments[++i];
    } else if (option == "--message" && hasValue) {
      settings.message = arguments[++i];
    } else if (option == "--fail" && hasValue) {
      settings.fail = arguments[++i];
      // Only the three install failures pass; any other name, an empty one included, rejects the
      // call.
      if (settings.fail != "runtimeSupportMissing" && settings.fail != "wrongMacModel" && settings.fail != "other") {
        return std::nullopt;
      }
    } else if ((option == "--style" || option == "--percent") && hasValue) {
      // The whole value must be an integer. stoi throws when there are no digits or the number is
      // out of int range, and `used` catches trailing text, so "2x" fails while "2" passes.
      const std::string& value = arguments[++i];
      int number = 0;
      try {
        size_t used = 0;
        number = std::stoi(value, &used);
        if (used != value.size()) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
      // percent takes any integer, negatives included. style must be 0 to 2 before the cast to
      // NSAlertStyle, so --style 3 rejects the call.
      if (option == "--percent") {
        settings.percent = number;
      } else if (number >= 0 && number <= 2) {
        settings.style = static_cast<NSAlertStyle>(number);
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return settings;
}

// Installed as the alert observer in run, so each alert shown afterwards reports its text, its
// response and, when it has the box, the suppression state.
void printAnswer(const appkit::Alert& alert, appkit::ModalResponse response) {
  say("alert: " + alert.messageText());
  say("answer: " + std::to_string(response));
  if (alert.showsSuppressionButton())
    say(std::string("suppression: ") + (alert.suppressionButtonChecked() ? "on" : "off"));
}

// Prompts come up a moment later; the command ends when none is left.
void waitForPrompts() {
  // A local event loop polls every 20 ms and quits once no prompt is queued and no modal is
  // running, so prompts scheduled for later keep the command open until they are answered.
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (appkit::pendingPrompts() == 0 && !appkit::modalIsRunning()) loop.quit();
  });
  check.start(20);
  loop.exec();
}

// main has already removed the command name and calls run only with at least one argument. The
// name and the options are both checked before anything is shown, and either failure prints the
// list to standard error and answers 2.
int run(const std::vector<std::string>& arguments) {
  const Entry* chosen = nullptr;
  for (const Entry& entry : entries()) {
    if (arguments.front() == entry.name) chosen = &entry;
  }
  const std::optional<Settings> settings = parse(arguments);
  if (!chosen || !settings) {
    std::fprintf(stderr, "kalvento-gallery: no alert %s, or a bad option\n", arguments.front().c_str());
    list(stderr);
    return 2;
  }
  // The observer, URL printing and dry-run helper service are set before the entry runs, so its
  // alerts, opened URLs and helper calls are printed, not carried out.
  appkit::Alert::setObserver(printAnswer);
  printOpenedURLs();
  context().helperService = dryRunHelperService(settings->fail);

  const std::optional<bool> result = chosen->show(*settings);
  waitForPrompts();
  // Printed after waitForPrompts, so the result line follows the alert, answer and suppression
  // lines of any prompts that were still queued.
  if (result) say(std::string("result: ") + (*result ? "true" : "false"));
  return 0;
}

}  // namespace

// The list callback prints the catalogue to standard output when "alert" is given no arguments.
Command alertCommand() {
  return {"alert", "shows an alert by the name of its function; without one, lists them", run, [] { list(stdout); }};
}

}  // namespace gallery
