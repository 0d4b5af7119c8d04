// The helper's wake-ups while idle, in a run as scripts/run makes it (a
// private bus, simmac, the helper installed by the bundle's program and
// started by the bus), with one genuine application running: a signed test
// client in an application bundle identified as the application, connected
// to the helper and otherwise idle. Beside it in the same window, an idle
// dbus-daemon of its own (the baseline) and the run's simmac.
//
// BM_HelperBesideTheApplication runs the bundle's real program instead, with
// charge control on: its 10-second update asks the helper nine questions,
// which is what the helper does for its application, not on its own.
//
// A wake-up is a thread switched to: the sum over every thread of the
// process of its voluntary and nonvoluntary context switches
// (/proc/PID/task/*/status). The threads that woke are printed by name.
//
//   idle_bench [--benchmark_filter=...]   (a 60-second window; root, as the run)
//   IDLE_BENCH_SECONDS=N idle_bench       another window
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/cf/plist.h"
#include "platform/cf/value.h"
#include "platform/security/signature.h"
#include "tests/Kalvento/end_to_end_support.h"
#include "tests/support/test_bundle.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Context switches of each thread of `pid`, by "name (tid)".
std::map<std::string, long> switchesByThread(pid_t pid) {
  std::map<std::string, long> switches;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    long sum = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        sum += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    switches[name + " (" + task.path().filename().string() + ")"] = sum;
  }
  return switches;
}

long total(const std::map<std::string, long>& switches) {
  long sum = 0;
  for (const auto& [thread, count] : switches) sum += count;
  return sum;
}

// The test client signed as the application, in a bundle of its own that
// names the application's identifier, so that the helper's watchdog counts
// it as the running application.
fs::path applicationBundle(const fs::path& folder) {
  const fs::path app = testsupport::makeBundle(
      folder / "Applications/Kalvento.app", platform::cf::Dictionary{{"CFBundleIdentifier", "de.quorvantis.kalvento"}});
  fs::create_directories(app / "Contents/MacOS");
  const fs::path executable = app / "Contents/MacOS/Kalvento";
  fs::copy_file(BENCH_CLIENT_APP, executable);
  const fs::path signing = fs::path(KV_SIGNING_DIR) / "dev";
  platform::security::signFile(executable, "de.quorvantis.kalvento",
                               {signing / "leaf.key", signing / "leaf.pem", {signing / "intermediate.pem"}});
  return executable;
}

int windowSeconds() {
  const char* text = std::getenv("IDLE_BENCH_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

// Counts the helper's wake-ups over the window beside the baseline and
// simmac, while `client` runs.
void measure(benchmark::State& state, endtoend::Run& run, testsupport::Process& client) {
  const std::optional<pid_t> helper = run.helperPid();
  if (!helper) {
    state.SkipWithError("no helper runs");
    return;
  }
  // The baseline: a dbus-daemon of its own that nobody talks to.
  testsupport::Process baseline({.args = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                 .output = run.folder() / "baseline.address"});
  std::optional<pid_t> simmac;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), {});
    if (command.find("serve") != std::string::npos && command.find(run.systemRoot().string()) != std::string::npos) {
      simmac = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
  }
  // The start's own work (the probe, admission, the pool's threads) is done.
  std::this_thread::sleep_for(5s);
  const int seconds = windowSeconds();
  for (auto _ : state) {
    const double loadBefore = loadAverage();
    const auto helperBefore = switchesByThread(*helper);
    const long baselineBefore = total(switchesByThread(baseline.pid()));
    const long simmacBefore = simmac ? total(switchesByThread(*simmac)) : 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto helperAfter = switchesByThread(*helper);
    state.counters["helper_wakeups_per_s"] = static_cast<double>(total(helperAfter) - total(helperBefore)) / seconds;
    state.counters["baseline_wakeups_per_s"] =
        static_cast<double>(total(switchesByThread(baseline.pid())) - baselineBefore) / seconds;
    if (simmac) {
      state.counters["simmac_wakeups_per_s"] =
          static_cast<double>(total(switchesByThread(*simmac)) - simmacBefore) / seconds;
    }
    state.counters["load_1min"] = (loadBefore + loadAverage()) / 2;
    std::ostringstream threads;
    for (const auto& [thread, count] : helperAfter) {
      const auto before = helperBefore.find(thread);
      const long woke = count - (before == helperBefore.end() ? 0 : before->second);
      if (woke != 0) threads << "  " << thread << ": " << woke << "\n";
    }
    std::cerr << "helper " << *helper << ": threads that woke in " << seconds << " s:\n" << threads.str();
  }
  if (!client.running()) state.SkipWithError("the application ended during the window");
  baseline.kill(SIGTERM);
  baseline.wait(10s);
}

bool installHelper(endtoend::Run& run, benchmark::State& state) {
  std::string said;
  if (run.installHelper(&said)) return true;
  state.SkipWithError(("the helper was not installed: " + said).c_str());
  return false;
}

// One genuine application connected and idle: what the helper does on its own.
void BM_HelperIdle(benchmark::State& state) {
  endtoend::Run run;
  if (!installHelper(run, state)) return;
  const fs::path output = run.folder() / "client.out";
  testsupport::Process client(
      {.args = {applicationBundle(run.folder()).string(), "--stay", "helperVersion"}, .output = output});
  if (!testsupport::eventually([&] { return testsupport::readFile(output).find("ready\n") != std::string::npos; },
                               30s)) {
    state.SkipWithError(("the application did not connect: " + testsupport::readFile(output)).c_str());
    return;
  }
  measure(state, run, client);
}
BENCHMARK(BM_HelperIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The bundle's program without a screen, charge control on, holding the
// battery at its upper limit: the helper answers its 10-second update.
void BM_HelperBesideTheApplication(benchmark::State& state) {
  endtoend::Run run;
  if (!installHelper(run, state)) return;
  run.simmac({"level", "80"});
  run.writeSettingsWithChargeControlOn();
  auto app = run.startApp({}, run.folder() / "app.out");
  if (!testsupport::eventually([&] { return run.shows("CH0C=01"); }, 20s)) {
    state.SkipWithError(("the application did not stop charging: " + run.status()).c_str());
    return;
  }
  measure(state, run, *app);
}
BENCHMARK(BM_HelperBesideTheApplication)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
