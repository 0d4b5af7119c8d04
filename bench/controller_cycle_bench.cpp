// One full update cycle of the charge controller against the real helper
// over the bus: a private bus, simmac, the helper installed by the bundle's
// program and started on demand. The program is signed as the application,
// so the helper serves it. Reports the median cycle and the helper round
// trips per cycle; the goal is under 5 ms. The parts of a cycle are measured
// on their own too: one helper call (with and without an SMC read behind
// it), one simmac call and the battery refresh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento-Common/RemoteHelperXPC.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "platform/dispatch/dispatch.h"
#include "platform/machine/machine.h"
#include "simmac/select/select.h"
#include "tests/Kalvento/end_to_end_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// One cycle, from update() to its tail on the main queue.
bool runCycle(Kalvento& kalvento) {
  bool done = false;
  kalvento.update([&](const std::optional<KalventoError>&) { done = true; });
  return platform::dispatch::RunLoop::main()->runUntil([&] { return done; }, std::chrono::seconds(20));
}

void reportMedian(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
}

// With the helper installed, runs `prepare(run)` and then times `step` in
// every iteration. Answers how many steps were timed, 0 when a step did not
// end or the run could not be set up.
template <class Prepare, class Step>
size_t timed(benchmark::State& state, Prepare prepare, Step step) {
  endtoend::Run run;
  std::string said;
  if (!run.installHelper(&said)) {
    state.SkipWithError(("installing the helper failed: " + said).c_str());
    return 0;
  }
  prepare(run);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!step()) {
      state.SkipWithError("a step did not end");
      return 0;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  reportMedian(state, samples);
  return samples.size();
}

template <class Step>
void timed(benchmark::State& state, Step step) {
  // The first steps start the helper and open the connections.
  timed(
      state,
      [&](endtoend::Run&) {
        for (int i = 0; i < 5; ++i) step();
      },
      step);
}

// `mode` set up on the adapter at 70 %: held (charging stopped) or
// discharging with the adapter virtually disconnected.
void controllerCycle(benchmark::State& state, bool discharging) {
  std::shared_ptr<Kalvento> kalvento;
  uint64_t sentBefore = 0;
  const size_t cycles = timed(
      state,
      [&](endtoend::Run& run) {
        run.simmac({"level", "70"});
        kalvento = Kalvento::create(std::make_shared<RemoteHelperService>(), std::make_shared<PowerSourceInfoService>(),
                                    true, 0.5, 0.8);
        // The first cycles start the helper, hold charging, set sleep and the LED.
        for (int i = 0; i < 5; ++i) runCycle(*kalvento);
        if (discharging) {
          kalvento->startDischarging();
          for (int i = 0; i < 5; ++i) runCycle(*kalvento);
        }
        sentBefore = RemoteHelperProxy::messagesSent();
      },
      [&] { return runCycle(*kalvento); });
  if (cycles == 0) return;
  const uint64_t sent = RemoteHelperProxy::messagesSent() - sentBefore;
  state.counters["helper_round_trips"] = static_cast<double>(sent) / static_cast<double>(cycles);
  state.counters["mode"] = static_cast<double>(kalvento->mode());
}

// One query of the helper, waited for as the controller waits for it.
template <class Query>
bool helperCall(Query query) {
  auto proxy = RemoteHelperService::shared()->remoteHelperProxy();
  auto done = std::make_shared<platform::dispatch::Semaphore>(0);
  query(*proxy, [done] { done->signal(); });
  return done->wait(platform::dispatch::after(std::chrono::seconds(5)));
}

void BM_HelperCall(benchmark::State& state) {
  timed(state, [] {
    return helperCall([](RemoteHelper& helper, auto done) { helper.helperVersion([done](std::string) { done(); }); });
  });
}

void BM_HelperCallReadingTheSMC(benchmark::State& state) {
  timed(state, [] {
    return helperCall([](RemoteHelper& helper, auto done) {
      helper.isChargingDisabled([done](std::optional<bool>, RemoteHelper::Error) { done(); });
    });
  });
}

void BM_SimmacCall(benchmark::State& state) {
  timed(state, [] { return !platform::machine::current()->modelIdentifier().empty(); });
}

void BM_BatteryRefresh(benchmark::State& state) {
  auto service = std::make_shared<PowerSourceInfoService>();
  timed(state, [&] {
    service->update();
    return service->batteryAvailable();
  });
}

void BM_ControllerCycleHolding(benchmark::State& state) { controllerCycle(state, false); }
void BM_ControllerCycleDischarging(benchmark::State& state) { controllerCycle(state, true); }

BENCHMARK(BM_ControllerCycleHolding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);
BENCHMARK(BM_ControllerCycleDischarging)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);
BENCHMARK(BM_HelperCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_HelperCallReadingTheSMC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_SimmacCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_BatteryRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonChoice();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
