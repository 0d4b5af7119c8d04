// The helper's watchdog asks for the running applications every 15 seconds;
// one pass over this machine's process table should cost a few milliseconds
// at most.
#include <benchmark/benchmark.h>

#include "platform/workspace/running_applications.h"

static void RunningApplications(benchmark::State& state) {
  platform::workspace::ProcessTable table;
  for (auto _ : state) benchmark::DoNotOptimize(table.runningApplications());
}
BENCHMARK(RunningApplications)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
