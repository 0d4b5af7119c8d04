// The menu-bar application as a person meets it, on Xvfb against simmac:
// launch to the status item painted, a click on it to the popover painted,
// idle CPU and wake-ups over a minute with the 10-second update running, and
// resident memory after launch, with the popover open and with the news
// window open (a program of its own, with WebEngine's processes). Windows are
// seen through the X server's events (mapped, then drawn into), so a time
// includes mapping and painting, not only Qt's own work. Launch and idle are
// measured beside a minimal Qt Widgets window started the same way in the
// same run; every figure carries the load average it was taken at.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/proc_stats.h"
#include "bench/screen_watch.h"
#include "platform/cf/plist.h"
#include "tests/Kalvento/end_to_end_support.h"
#include "tests/support/http_server.h"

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
    server = std::make_unique<testsupport::Process>(testsupport::Process::Options{
        .args = {"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}});
    testsupport::eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(number)); }, 10s);
  }
};

double milliseconds(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

void report(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[name + "_median_ms"] = samples[samples.size() / 2];
  state.counters[name + "_p90_ms"] = samples[samples.size() * 9 / 10];
  state.counters[name + "_max_ms"] = samples.back();
}

// The machine's load average over the last minute, beside every figure.
double loadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  loadavg >> load;
  return load;
}

// Times a thread of the process went to sleep and was woken, over all its
// threads (voluntary context switches).
long wakeUps(pid_t pid) {
  long total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// A minimal Qt Widgets window started as the application is.
std::unique_ptr<testsupport::Process> startBaseline(const endtoend::Run& run, const std::string& display) {
  const fs::path runtime = run.folder() / "baseline-runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  return std::make_unique<testsupport::Process>(testsupport::Process::Options{
      .args = {BENCH_MINIMAL_WINDOW},
      .env = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", runtime.string()}},
      .output = run.folder() / "baseline.out"});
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

// Proportional set size: shared pages counted once across processes, so the
// figures of a process tree add up.
long proportionalKiB(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return 0;
}

// The processes running `program`, and everything they started.
std::vector<pid_t> processTree(const fs::path& program) {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> tree;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == program) tree.push_back(pid);
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (auto close = text.rfind(')'); close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      parents[pid] = parent;
    }
  }
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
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
  appbench::ScreenWatch screen{display.name};
  std::unique_ptr<testsupport::Process> process;

  bool start(benchmark::State& state) {
    knownUser(run);
    process = run.startApp({}, run.folder() / "app.out", {{"DISPLAY", display.name}, {"QT_QPA_PLATFORM", "xcb"}});
    if (!screen.painted(process->pid(), 1, 20s)) {
      state.SkipWithError(("no status item on screen: " + testsupport::readFile(run.folder() / "app.out")).c_str());
      return false;
    }
    return true;
  }
  void click() {
    testsupport::run({"/usr/bin/xdotool", "mousemove", "1250", "12", "click", "1"}, nullptr,
                     {{"DISPLAY", display.name}});
  }
};

// Launch to the first window painted, the application's status item (in the
// menu bar) against the minimal window, alternating in one run.
void BM_LaunchToStatusItemPainted(benchmark::State& state) {
  endtoend::Run run;
  Display display;
  appbench::ScreenWatch screen(display.name);
  knownUser(run);
  std::vector<double> app, baseline, ratios;
  for (auto _ : state) {
    auto start = Clock::now();
    auto minimal = startBaseline(run, display.name);
    const auto minimalPainted = screen.painted(minimal->pid(), 1, 20s);
    if (!minimalPainted) {
      state.SkipWithError("the minimal window did not show");
      return;
    }
    baseline.push_back(milliseconds(start, *minimalPainted));
    minimal->kill(SIGKILL);
    minimal->wait(10s);

    start = Clock::now();
    auto process = run.startApp({}, run.folder() / "app.out", {{"DISPLAY", display.name}, {"QT_QPA_PLATFORM", "xcb"}});
    const auto painted = screen.painted(process->pid(), 1, 20s);
    if (!painted) {
      state.SkipWithError("no status item on screen");
      return;
    }
    app.push_back(milliseconds(start, *painted));
    ratios.push_back(app.back() / baseline.back());
    process->kill(SIGKILL);
    process->wait(10s);
  }
  report(state, "app", app);
  report(state, "baseline", baseline);
  state.counters["ratio_of_medians"] = median(app) / median(baseline);
  state.counters["median_ratio"] = median(ratios);
  state.counters["load_1min"] = loadAverage();
}
BENCHMARK(BM_LaunchToStatusItemPainted)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the click on the status item (xdotool sends the button's press and
// release together) to the popover painted, in the server's times (whole
// milliseconds) of the button's raw release event and of the drawing; and to
// the popover's last drawing within 300 ms of the click (a fade, a second
// layout or expose draws again). Alternating with it on the same display,
// the reference: the minimal window showing a plain window of the popover's
// size when clicked (its anchor lies below the menu bar, at kReferenceTop).
constexpr int kReferenceTop = 200;

struct ClickTimes {
  std::vector<double> painted, settled;
};

// One click that opens a popover of `pid` below `top`, and one that closes it.
bool clickOnce(benchmark::State& state, appbench::ScreenWatch& screen, pid_t pid, int top,
               const std::function<void()>& click, ClickTimes& times) {
  click();
  const auto painted = screen.painted(pid, 2, 20s);
  const auto released = screen.lastReleaseServerTime();
  const auto drawn = screen.lastPaintServerTime();
  if (!painted || !released || !drawn) {
    state.SkipWithError("no popover on screen");
    return false;
  }
  screen.watchFor(300ms);
  const auto last = screen.lastDrawnServerTime(pid, top).value_or(*drawn);
  times.painted.push_back(static_cast<double>(static_cast<int32_t>(*drawn - *released)));
  times.settled.push_back(static_cast<double>(static_cast<int32_t>(last - *released)));
  click();
  screen.mapped(pid, 1, 20s);
  std::this_thread::sleep_for(200ms);
  return true;
}

void BM_ClickToPopoverPainted(benchmark::State& state) {
  App app;
  if (!app.start(state)) return;
  std::this_thread::sleep_for(1s);
  ClickTimes times, reference;
  // The popover's size, from a first opening that is not counted.
  ClickTimes first;
  if (!clickOnce(
          state, app.screen, app.process->pid(), 1, [&] { app.click(); }, first))
    return;
  const auto size = app.screen.size(app.process->pid(), 1);
  const fs::path runtime = app.run.folder() / "reference-runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string popover =
      std::to_string(size ? size->first : 400) + "x" + std::to_string(size ? size->second : 400);
  testsupport::Process minimal(
      {.args = {BENCH_MINIMAL_WINDOW, "--popover", popover, std::to_string(kReferenceTop)},
       .env = {{"DISPLAY", app.display.name}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", runtime.string()}},
       .output = app.run.folder() / "reference.out"});
  if (!app.screen.painted(minimal.pid(), 1, 20s)) {
    state.SkipWithError("the reference did not show");
    return;
  }
  std::this_thread::sleep_for(1s);
  auto clickReference = [&] {
    testsupport::run({"/usr/bin/xdotool", "mousemove", "1250", std::to_string(kReferenceTop + 12), "click", "1"},
                     nullptr, {{"DISPLAY", app.display.name}});
  };
  for (auto _ : state) {
    if (!clickOnce(
            state, app.screen, app.process->pid(), 1, [&] { app.click(); }, times))
      return;
    if (!clickOnce(state, app.screen, minimal.pid(), kReferenceTop + 24, clickReference, reference)) return;
  }
  report(state, "click", times.painted);
  report(state, "settled", times.settled);
  report(state, "reference_click", reference.painted);
  report(state, "reference_settled", reference.settled);
  auto percentile = [](std::vector<double> samples, size_t tenths) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * tenths / 10];
  };
  state.counters["median_ratio"] = median(times.painted) / std::max(1.0, median(reference.painted));
  state.counters["p90_ratio"] = percentile(times.painted, 9) / std::max(1.0, percentile(reference.painted, 9));
  state.counters["load_1min"] = loadAverage();
}
BENCHMARK(BM_ClickToPopoverPainted)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory 2 s after the first window is painted: the application (status
// item) and the minimal window, both running, measured at the same moment,
// so that the libraries they share with each other and with whatever else
// runs count alike in both; medians of the iterations. Private is what no
// other process maps with it. The last application's and minimal window's
// private memory by mapping is printed, largest differences first.
void BM_MemoryAfterLaunch(benchmark::State& state) {
  endtoend::Run run;
  Display display;
  appbench::ScreenWatch screen(display.name);
  knownUser(run);
  std::vector<double> pss, rss, priv, basePss, baseRss, basePriv;
  std::map<std::string, long> appByMapping, baseByMapping;
  for (auto _ : state) {
    auto minimal = startBaseline(run, display.name);
    auto process = run.startApp({}, run.folder() / "app.out", {{"DISPLAY", display.name}, {"QT_QPA_PLATFORM", "xcb"}});
    if (!screen.painted(minimal->pid(), 1, 20s) || !screen.painted(process->pid(), 1, 20s)) {
      state.SkipWithError("a window did not show");
      return;
    }
    std::this_thread::sleep_for(2s);
    const auto base = benchproc::memory(minimal->pid());
    const auto app = benchproc::memory(process->pid());
    baseByMapping = benchproc::privateByMapping(minimal->pid());
    appByMapping = benchproc::privateByMapping(process->pid());
    basePss.push_back(base.proportionalKiB / 1024.0);
    baseRss.push_back(base.residentKiB / 1024.0);
    basePriv.push_back(base.privateKiB / 1024.0);
    pss.push_back(app.proportionalKiB / 1024.0);
    rss.push_back(app.residentKiB / 1024.0);
    priv.push_back(app.privateKiB / 1024.0);
    for (auto* ended : {minimal.get(), process.get()}) {
      ended->kill(SIGKILL);
      ended->wait(10s);
    }
  }
  state.counters["pss_MiB"] = median(pss);
  state.counters["rss_MiB"] = median(rss);
  state.counters["private_MiB"] = median(priv);
  state.counters["baseline_pss_MiB"] = median(basePss);
  state.counters["pss_ratio"] = median(pss) / median(basePss);
  state.counters["rss_ratio"] = median(rss) / median(baseRss);
  state.counters["private_ratio"] = median(priv) / median(basePriv);
  state.counters["load_1min"] = loadAverage();
  std::vector<std::pair<long, std::string>> differences;
  for (const auto& [mapping, kib] : appByMapping) {
    const auto base = baseByMapping.find(mapping);
    differences.emplace_back(kib - (base == baseByMapping.end() ? 0 : base->second), mapping);
  }
  std::sort(differences.rbegin(), differences.rend());
  std::cerr << "private KiB by mapping, application (minimal window):\n";
  for (size_t i = 0; i < differences.size() && i < 25; ++i) {
    const auto base = baseByMapping.find(differences[i].second);
    std::cerr << "  " << differences[i].second << ": " << appByMapping[differences[i].second] << " ("
              << (base == baseByMapping.end() ? 0 : base->second) << ")\n";
  }
}
BENCHMARK(BM_MemoryAfterLaunch)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// A minute of the application left alone, with the status item shown and
// the 10-second update running, beside the minimal window idle in the same
// minute: CPU and wake-ups; and the application's memory.
void BM_IdleMinute(benchmark::State& state) {
  App app;
  if (!app.start(state)) return;
  auto minimal = startBaseline(app.run, app.display.name);
  if (!app.screen.painted(minimal->pid(), 1, 20s)) {
    state.SkipWithError("the minimal window did not show");
    return;
  }
  std::this_thread::sleep_for(3s);  // the launch's own work is done
  const long launchedKiB = residentKiB(app.process->pid());
  for (auto _ : state) {
    const long before = cpuTicks(app.process->pid());
    const long wokenBefore = wakeUps(app.process->pid());
    const long baselineWokenBefore = wakeUps(minimal->pid());
    const double loadBefore = loadAverage();
    // Thread switches come in bursts (the timer's thread wakes the main
    // thread, which hands the update to a worker, whose calls wake it
    // again); a burst after at least 50 ms of rest counts as one wake-up of
    // the process.
    struct Bursts {
      pid_t pid;
      long last;
      Clock::time_point changed = Clock::now() - 1s;
      int count = 0;
      void sample(Clock::time_point now) {
        const long switches = wakeUps(pid);
        if (switches == last) return;
        if (now - changed >= 50ms) ++count;
        last = switches;
        changed = now;
      }
    } appBursts{app.process->pid(), wokenBefore}, baselineBursts{minimal->pid(), baselineWokenBefore};
    for (const auto end = Clock::now() + 60s; Clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
      appBursts.sample(Clock::now());
      baselineBursts.sample(Clock::now());
    }
    const long used = cpuTicks(app.process->pid()) - before;
    state.counters["idle_cpu_percent_of_one_core"] = 100.0 * static_cast<double>(used) / sysconf(_SC_CLK_TCK) / 60.0;
    state.counters["wakeups_per_s"] = static_cast<double>(wakeUps(app.process->pid()) - wokenBefore) / 60.0;
    state.counters["baseline_wakeups_per_s"] =
        static_cast<double>(wakeUps(minimal->pid()) - baselineWokenBefore) / 60.0;
    state.counters["wakeup_bursts_per_s"] = appBursts.count / 60.0;
    state.counters["baseline_wakeup_bursts_per_s"] = baselineBursts.count / 60.0;
    state.counters["load_1min"] = (loadBefore + loadAverage()) / 2;
  }
  state.counters["rss_after_launch_MiB"] = launchedKiB / 1024.0;
  app.click();
  app.screen.painted(app.process->pid(), 2, 20s);
  std::this_thread::sleep_for(1s);
  state.counters["rss_popover_open_MiB"] = residentKiB(app.process->pid()) / 1024.0;
}
BENCHMARK(BM_IdleMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Seconds of the idle windows below (APP_BENCH_IDLE_SECONDS, default 60).
int idleSeconds() {
  const char* text = std::getenv("APP_BENCH_IDLE_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

// The application idle with the popover closed, charge control on and the
// battery held at its upper limit, against the real helper: every 10 s its
// update asks the helper nine questions. Counts the voluntary switches of
// the application's and the helper's threads (each a thread woken), the
// application's bursts (switches after at least 50 ms of rest), and its
// threads. On the screen (Xvfb, `screen:1`) or offscreen (`screen:0`).
void BM_IdleHeld(benchmark::State& state) {
  const bool onScreen = state.range(0) != 0;
  endtoend::Run run;
  std::optional<Display> display;
  if (onScreen) display.emplace();
  std::string said;
  if (!run.installHelper(&said)) {
    state.SkipWithError(("the helper was not installed: " + said).c_str());
    return;
  }
  run.simmac({"level", "80"});
  run.writeSettingsWithChargeControlOn();
  std::map<std::string, std::string> env;
  if (display) env = {{"DISPLAY", display->name}, {"QT_QPA_PLATFORM", "xcb"}};
  auto app = run.startApp({}, run.folder() / "app.out", env);
  if (!testsupport::eventually([&] { return run.shows("CH0C=01"); }, 30s)) {
    state.SkipWithError(("the application did not hold the battery: " + run.status()).c_str());
    return;
  }
  std::this_thread::sleep_for(5s);  // the launch's own work is done
  const auto helper = run.helperPid();
  if (!helper) {
    state.SkipWithError("no helper runs");
    return;
  }
  const pid_t pid = app->pid();
  const int seconds = idleSeconds();
  for (auto _ : state) {
    const double loadBefore = benchproc::loadAverage();
    const auto appBefore = benchproc::threads(pid);
    const auto helperBefore = benchproc::threads(*helper);
    struct {
      long last;
      Clock::time_point changed = Clock::now() - 1s;
      int count = 0;
    } bursts{benchproc::voluntarySwitches(appBefore)};
    for (const auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
      // Threads that end take their switches along: any change counts.
      const long switches = benchproc::voluntarySwitches(benchproc::threads(pid));
      if (switches == bursts.last) continue;
      const auto now = Clock::now();
      if (now - bursts.changed >= 50ms) ++bursts.count;
      bursts.last = switches;
      bursts.changed = now;
    }
    const auto appAfter = benchproc::threads(pid);
    const auto helperAfter = benchproc::threads(*helper);
    const auto appWoke = benchproc::wokeByName(appBefore, appAfter);
    const auto helperWoke = benchproc::wokeByName(helperBefore, helperAfter);
    state.counters["app_switches_per_s"] = static_cast<double>(benchproc::sum(appWoke)) / seconds;
    state.counters["helper_switches_per_s"] = static_cast<double>(benchproc::sum(helperWoke)) / seconds;
    state.counters["app_bursts_per_s"] = static_cast<double>(bursts.count) / seconds;
    state.counters["app_threads_before"] = static_cast<double>(appBefore.size());
    state.counters["app_threads_after"] = static_cast<double>(appAfter.size());
    state.counters["load_1min"] = (loadBefore + benchproc::loadAverage()) / 2;
    std::cerr << "application's threads that woke in " << seconds << " s:\n"
              << benchproc::describe(appWoke) << "helper's:\n"
              << benchproc::describe(helperWoke);
  }
  if (!app->running()) state.SkipWithError("the application ended during the window");
}
BENCHMARK(BM_IdleHeld)->ArgName("screen")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The application's memory with the news window open, and the window's own
// (kalvento-news and WebEngine's processes). The news page comes from a
// server on this machine; the application runs as nobody, since the news
// window refuses root.
void BM_NewsWindowMemory(benchmark::State& state) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) {
    state.SkipWithError("needs root, to run the application as nobody");
    return;
  }
  testsupport::HttpServer server;
  server.setReply("/news",
                  {200,
                   testsupport::readFile(fs::path(KALVENTO_SOURCE_DIR) / "tests/Kalvento/UI/news-sample/index.html"),
                   {{"Content-Type", "text/html"}},
                   {}});
  endtoend::Run run;
  Display display;
  knownUser(run);
  // The remote configuration as the server sends it, with the news page.
  auto config = platform::cf::readPlistFile(fs::path(KALVENTO_BUNDLE) / "Contents/Resources/app-config.plist");
  auto values = *config.asDictionary();
  values.set("9", platform::cf::Value(server.origin() + "/news"));
  auto info = platform::cf::readPlistFile(fs::path(KALVENTO_BUNDLE) / "Contents/Info.plist");
  const std::string version = info.asDictionary()->getString("CFBundleShortVersionString").value_or("");
  fs::create_directories(run.folder() / "data/kalvento");
  platform::cf::writePlistFileAtomically(run.folder() / ("data/kalvento/app-config-" + version + ".plist"), values);
  for (const char* folder : {"config", "data", "data/kalvento", "cache", "runtime"}) {
    fs::create_directories(run.folder() / folder);
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(run.folder() / folder, ignored)) {
      (void)chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    (void)chown((run.folder() / folder).c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  auto app = run.startApp({}, run.folder() / "app.out",
                          {{"DISPLAY", display.name}, {"QT_QPA_PLATFORM", "xcb"}, {"HOME", run.folder().string()}},
                          nobody->pw_uid);
  const fs::path news = fs::path(KALVENTO_BUNDLE) / "Contents/MacOS/kalvento-news";
  auto loaded = [&] {
    return testsupport::readFile(run.folder() / "app.out").find("news: loaded") != std::string::npos;
  };
  for (auto _ : state) {
    if (!testsupport::eventually(loaded, 60s)) {
      state.SkipWithError(("the news window did not load: " + testsupport::readFile(run.folder() / "app.out")).c_str());
      break;
    }
    std::this_thread::sleep_for(3s);  // the page painted, the processes settled
  }
  long newsRss = 0, newsPss = 0;
  const auto tree = processTree(news);
  for (pid_t pid : tree) {
    newsRss += residentKiB(pid);
    newsPss += proportionalKiB(pid);
  }
  state.counters["rss_app_news_open_MiB"] = residentKiB(app->pid()) / 1024.0;
  state.counters["news_processes"] = static_cast<double>(tree.size());
  state.counters["rss_news_window_MiB"] = newsRss / 1024.0;
  state.counters["pss_news_window_MiB"] = newsPss / 1024.0;
  for (pid_t pid : tree) kill(pid, SIGKILL);
}
BENCHMARK(BM_NewsWindowMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
