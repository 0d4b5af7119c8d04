// Kalvento without its user interface: the real services and the charge
// controller wired as the application wires them, for runs and tests until
// the menu-bar application takes this place in the bundle.
//
//   Kalvento [--limits LOWER UPPER] [--enable | --disable] [--verbose]
//   Kalvento --install | --uninstall | --status
//
// --limits and --enable/--disable are stored in the settings, as the popover
// would store them. --install and --uninstall replace or remove the helper
// and exit; --status prints the controller's state after one update and
// exits. Otherwise it installs the helper when it is missing, runs the
// controller every 10 seconds and prints one line per controller callback
// until SIGINT or SIGTERM, which hand charging back to the system first.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/KalventoStatus.h"
#include "Kalvento/Logger.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/QNUserDefaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace dispatch = platform::dispatch;

namespace {

const char* kUsage =
    "usage: Kalvento [--limits LOWER UPPER] [--enable | --disable] [--verbose]\n"
    "       Kalvento --install | --uninstall | --status\n";

struct Options {
  enum class Action { run, install, uninstall, status } action = Action::run;
  std::optional<std::pair<double, double>> limits;
  std::optional<bool> enable;
  bool verbose = false;
};

// A fraction of full charge, written as a number from 0 to 1.
std::optional<double> fraction(const std::string& text) {
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Options> parse(const std::vector<std::string>& args, std::string* why) {
  Options options;
  int actions = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--install" || arg == "--uninstall" || arg == "--status") {
      ++actions;
      options.action = arg == "--install"     ? Options::Action::install
                       : arg == "--uninstall" ? Options::Action::uninstall
                                              : Options::Action::status;
    } else if (arg == "--enable" || arg == "--disable") {
      options.enable = arg == "--enable";
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--limits") {
      if (i + 2 >= args.size()) {
        *why = "--limits takes two numbers";
        return std::nullopt;
      }
      auto lower = fraction(args[i + 1]);
      auto upper = fraction(args[i + 2]);
      if (!lower || !upper || *lower >= *upper) {
        *why = "--limits takes two fractions from 0 to 1, the lower one first";
        return std::nullopt;
      }
      options.limits = {{*lower, *upper}};
      i += 2;
    } else {
      *why = "unknown argument " + arg;
      return std::nullopt;
    }
  }
  if (actions > 1) {
    *why = "--install, --uninstall and --status go alone";
    return std::nullopt;
  }
  return options;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Prints every callback; the end of a cycle with the state it left, unless
// the caller prints that state itself.
class PrintingDelegate final : public KalventoDelegate {
 public:
  PrintingDelegate(std::shared_ptr<PowerSourceInfoService> battery, bool printsUpdates)
      : _battery(std::move(battery)), _printsUpdates(printsUpdates) {}

  void kalventoDidUpdate(Kalvento& k) override {
    if (_printsUpdates) say("kalventoDidUpdate " + kalventoStatusLine(k, *_battery));
  }
  void kalventoDidStartChargingToLimit(Kalvento&) override { say("kalventoDidStartChargingToLimit"); }
  void kalventoDidStartChargingToFull(Kalvento&) override { say("kalventoDidStartChargingToFull"); }
  void kalventoDidStopCharging(Kalvento&) override { say("kalventoDidStopCharging"); }
  void kalventoIsDisabled(Kalvento&) override { say("kalventoIsDisabled"); }
  void kalventoIsEnabled(Kalvento&) override { say("kalventoIsEnabled"); }
  void kalventoDidNotFindHelperApp(Kalvento&) override { say("kalventoDidNotFindHelperApp"); }
  void kalventoHelperAppOutdated(Kalvento&) override { say("kalventoHelperAppOutdated"); }
  void kalventoDidNoticeOptimisedBatteryChargingEngaged(Kalvento&) override {
    say("kalventoDidNoticeOptimisedBatteryChargingEngaged");
  }
  void kalventoDidDisconnectPowerAdapter(Kalvento&) override { say("kalventoDidDisconnectPowerAdapter"); }
  void kalventoDidPauseChargingDueToOverheating(Kalvento&) override {
    say("kalventoDidPauseChargingDueToOverheating");
  }
  void kalventoDidContinueChargingAfterSleep(Kalvento&) override { say("kalventoDidContinueChargingAfterSleep"); }
  void kalventoDidContinueChargingWhileSleeping(Kalvento&) override {
    say("kalventoDidContinueChargingWhileSleeping");
  }

 private:
  std::shared_ptr<PowerSourceInfoService> _battery;
  const bool _printsUpdates;
};

// Runs `work` and answers the exit status, telling what went wrong.
template <class Work>
int attempt(const char* what, Work work) {
  try {
    work();
    say(std::string(what) + ": ok");
    return 0;
  } catch (const std::exception& error) {
    say(std::string(what) + " failed: " + error.what());
    return 1;
  }
}

// The signals end the run on the main thread; the thread that waits for them
// is the only one that receives them.
void handleSignalsOnMain(std::function<void(int)> handler) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, handler = std::move(handler)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      dispatch::mainQueue()->async([handler, signal] { handler(signal); });
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto options = parse(std::vector<std::string>(argv + 1, argv + argc), &why);
  if (!options) {
    std::cerr << "Kalvento: " << why << "\n" << kUsage;
    return 2;
  }
  // Before any other thread exists, so every thread inherits the mask.
  bool quitting = false;
  std::shared_ptr<Kalvento> kalvento;
  handleSignalsOnMain([&](int) {
    if (quitting || !kalvento) std::_Exit(0);
    quitting = true;
    say("quitting: handing charging back");
    kalvento->disableWithCompletion([](const std::optional<KalventoError>&) { dispatch::RunLoop::main()->stop(); });
  });

  platform::log::open("Kalvento");
  Logger::showFile = Logger::showFunction = Logger::showLine = true;
  Logger::setEnabledTypes({"ERROR"});
  if (options->verbose) {
    for (const char* type : {"INFO", "DEBUG", "HELPER_TOOL", "POWER_SOURCE_INFO"}) Logger::enable(type);
  }

  auto service = RemoteHelperService::shared();
  if (options->action == Options::Action::install) return attempt("install", [&] { service->installHelperTool(); });
  if (options->action == Options::Action::uninstall) {
    return attempt("uninstall", [&] { service->uninstallHelperTool(); });
  }

  auto defaults = QNUserDefaults::shared();
  if (options->limits) defaults->setChargeControlLimits(options->limits->first, options->limits->second);
  if (options->enable) defaults->setEnableChargeControl(*options->enable);

  if (options->action == Options::Action::run && !RemoteHelperService::helperToolExists()) {
    attempt("install", [&] { service->installHelperTool(); });
  }

  auto battery = PowerSourceInfoService::shared();
  const auto limits = defaults->chargeControlLimits();
  kalvento = Kalvento::create(service, battery, defaults->enableChargeControl(), limits.lower, limits.upper);
  // --status prints the state once, when its update is done.
  kalvento->setDelegate(std::make_shared<PrintingDelegate>(battery, options->action != Options::Action::status));

  if (options->action == Options::Action::status) {
    kalvento->updateWithCompletion([&](const std::optional<KalventoError>&) {
      say(kalventoStatusLine(*kalvento, *battery));
      dispatch::RunLoop::main()->stop();
    });
  } else {
    kalvento->updateContinouslyWithInterval(10);
  }
  dispatch::RunLoop::main()->run();
  // Cycles started by the timer or a power-source change may still run on
  // their queue; ending without static destructors keeps them from meeting
  // torn-down services. Settings are written at once, so nothing is lost.
  std::fflush(nullptr);
  std::_Exit(0);
}
