// A press of a charge-control button in the popover to the SMC key changed
// in simmac: the popover's content (offscreen) with its presenters against
// the real controller, the real helper and simmac on a private bus; the
// "Stop Discharging" button pressed as a screen reader presses it (its
// accessible press action) while discharging, until CH0J reads 00 again;
// beside it the same press as Qt's own accessible press makes it.
// simmac's status is read every half millisecond from the press on; the goal
// is under 50 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/UI/MainView/ChargeControlView.h"
#include "Kalvento/UI/MainView/MainView.h"
#include "platform/appkit/application.h"
#include "platform/dispatch/dispatch.h"
#include "simmac/client/control_client.h"
#include "simmac/select/select.h"
#include "tests/Kalvento/end_to_end_support.h"
#include "tests/Kalvento/UI/popover_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Serves the main queue (Qt's loop) until `done` holds.
bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    QTimer::singleShot(10, [] {});
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

bool cycle(Kalvento& kalvento) {
  bool done = false;
  kalvento.update([&](const std::optional<KalventoError>&) { done = true; });
  return serveUntil([&] { return done; }, 20s);
}

// Reads simmac's status until it shows `part`; answers when it did.
std::optional<Clock::time_point> whenShown(simmac::client::ControlClient& simmac, const std::string& part) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (simmac.status().find(part) != std::string::npos) return Clock::now();
    QCoreApplication::processEvents();  // the animated click's timer
    std::this_thread::sleep_for(500us);
  }
  return std::nullopt;
}

// Every main-queue tail the press left is served before the next round.
void settle(Kalvento& kalvento) {
  for (int i = 0; i < 3; ++i) cycle(kalvento);
}

// Argument 1: the button pressed as Qt's own accessible press of a button
// does it (an animated click, acting 100 ms later), for comparison.
void BM_PressToSMC(benchmark::State& state) {
  const bool animated = state.range(0) == 1;
  endtoend::Run run;
  std::string said;
  if (!run.installHelper(&said)) {
    state.SkipWithError(("installing the helper failed: " + said).c_str());
    return;
  }
  run.simmac({"level", "70"});
  // The press's own work: the test context has no tracker.
  testsupport::TestContext context;
  usePopoverBundle(*context);
  auto battery = std::make_shared<PowerSourceInfoService>();
  auto kalvento = Kalvento::create(std::make_shared<RemoteHelperService>(), battery, true, 0.5, 0.8);
  auto view = std::make_shared<MainViewController>();
  auto presenter = MainViewPresenterImp::create(view, battery, kalvento, *context);
  view->view()->show();
  QPushButton* button = view->chargeControlViewController()->disconnectACPowerBtn();
  auto press = [&] {
    presenter->update();
    QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
        QAccessibleActionInterface::pressAction());
  };
  simmac::client::ControlClient simmac(run.busAddress());
  for (int i = 0; i < 5; ++i) cycle(*kalvento);

  std::vector<double> stops;
  for (auto _ : state) {
    // "Discharge to 50%", untimed: with sleep to be prevented while
    // discharging, the cycle after the one that prevents it disconnects.
    state.PauseTiming();
    if (!serveUntil([&] { return kalvento->canDisconnectPowerAdapter(); }, 10s)) {
      state.SkipWithError(("no discharging offered: " + simmac.status()).c_str());
      return;
    }
    press();
    for (int i = 0; i < 20 && !kalvento->canReconnectPowerAdapter(); ++i) cycle(*kalvento);
    if (!kalvento->canReconnectPowerAdapter()) {
      state.SkipWithError(("the adapter stayed: " + simmac.status()).c_str());
      return;
    }
    state.ResumeTiming();

    // "Stop Discharging".
    presenter->update();
    const auto start = Clock::now();
    if (animated)
      button->animateClick();
    else
      QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
          QAccessibleActionInterface::pressAction());
    const auto seen = whenShown(simmac, "CH0J=00");
    if (!seen) {
      state.SkipWithError(("the adapter stayed away: " + simmac.status()).c_str());
      return;
    }
    stops.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());
    state.PauseTiming();
    settle(*kalvento);
    state.ResumeTiming();
  }
  if (stops.empty()) return;
  std::sort(stops.begin(), stops.end());
  state.counters["median_ms"] = stops[stops.size() / 2];
  state.counters["p90_ms"] = stops[stops.size() * 9 / 10];
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  loadavg >> load;
  state.counters["load_1min"] = load;
}
BENCHMARK(BM_PressToSMC)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonChoice();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  platform::appkit::Application::shared();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  std::_Exit(0);
}
