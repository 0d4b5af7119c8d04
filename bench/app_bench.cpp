// The menu-bar application as a person meets it, on Xvfb against simmac:
// launch to the status item on screen, a click on it to the popover on
// screen, idle CPU over a minute with the 10-second update running, and
// resident memory after launch and with the popover open. Windows are seen
// through the X server (xdotool: the program's visible windows), so a time
// includes mapping, not only Qt's own work.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/cf/plist.h"
#include "tests/Kalvento/EndToEndSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A display of its own.
struct Display {
  std::string name;
  std::unique_ptr<testsupport::Process> server;
  Display() {
    int number = 150;
    while (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
    name = ":" + std::to_string(number);
    server = std::make_unique<testsupport::Process>(
        testsupport::Process::Options{.args = {"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}});
    testsupport::eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(number)); }, 10s);
  }
};

int visibleWindows(const Display& display, pid_t pid) {
  std::string out;
  testsupport::run({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, &out,
                   {{"DISPLAY", display.name}});
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

bool waitForWindows(const Display& display, pid_t pid, int count, std::chrono::seconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (visibleWindows(display, pid) == count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void reportMedian(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["max_ms"] = samples.back();
}

// Clock ticks of CPU the process has used (user and system).
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A user who started Kalvento before: the popover does not open by itself.
void knownUser(const endtoend::Run& run) {
  platform::cf::Dictionary settings;
  settings.set("DefaultsIsFirstStartKey", platform::cf::Value(false));
  fs::create_directories(run.folder() / "config");
  platform::cf::writePlistFileAtomically(run.folder() / "config/de.quorvantis.kalvento.plist", settings);
}

struct App {
  endtoend::Run run;
  Display display;
  std::unique_ptr<testsupport::Process> process;

  bool start(benchmark::State& state) {
    knownUser(run);
    process = run.startApp({}, run.folder() / "app.out", {{"DISPLAY", display.name}, {"QT_QPA_PLATFORM", "xcb"}});
    if (!waitForWindows(display, process->pid(), 1)) {
      state.SkipWithError(("no status item on screen: " + testsupport::readFile(run.folder() / "app.out")).c_str());
      return false;
    }
    return true;
  }
  void click() {
    testsupport::run({"/usr/bin/xdotool", "mousemove", "1250", "12", "click", "1"}, nullptr, {{"DISPLAY", display.name}});
  }
};

void BM_LaunchToStatusItemOnScreen(benchmark::State& state) {
  endtoend::Run run;
  Display display;
  knownUser(run);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto app = run.startApp({}, run.folder() / "app.out", {{"DISPLAY", display.name}, {"QT_QPA_PLATFORM", "xcb"}});
    if (!waitForWindows(display, app->pid(), 1)) {
      state.SkipWithError("no status item on screen");
      return;
    }
    samples.push_back(millisecondsSince(start));
    app->kill(SIGKILL);
    app->wait(10s);
  }
  reportMedian(state, samples);
}
BENCHMARK(BM_LaunchToStatusItemOnScreen)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClickToPopoverOnScreen(benchmark::State& state) {
  App app;
  if (!app.start(state)) return;
  std::this_thread::sleep_for(1s);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    app.click();
    if (!waitForWindows(app.display, app.process->pid(), 2)) {
      state.SkipWithError("no popover on screen");
      return;
    }
    samples.push_back(millisecondsSince(start));
    app.click();
    waitForWindows(app.display, app.process->pid(), 1);
    std::this_thread::sleep_for(200ms);
  }
  reportMedian(state, samples);
}
BENCHMARK(BM_ClickToPopoverOnScreen)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A minute of the application left alone, with the status item shown and
// the 10-second update running; and its memory.
void BM_IdleMinute(benchmark::State& state) {
  App app;
  if (!app.start(state)) return;
  std::this_thread::sleep_for(3s);  // the launch's own work is done
  const long launchedKiB = residentKiB(app.process->pid());
  for (auto _ : state) {
    const long before = cpuTicks(app.process->pid());
    std::this_thread::sleep_for(60s);
    const long used = cpuTicks(app.process->pid()) - before;
    state.counters["idle_cpu_percent_of_one_core"] = 100.0 * static_cast<double>(used) / sysconf(_SC_CLK_TCK) / 60.0;
  }
  state.counters["rss_after_launch_MiB"] = launchedKiB / 1024.0;
  app.click();
  waitForWindows(app.display, app.process->pid(), 2);
  std::this_thread::sleep_for(1s);
  state.counters["rss_popover_open_MiB"] = residentKiB(app.process->pid()) / 1024.0;
}
BENCHMARK(BM_IdleMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
