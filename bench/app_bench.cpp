// The menu-bar application as a person meets it, on Xvfb against simmac:
// launch to the status item on screen, a click on it to the popover on
// screen, idle CPU over a minute with the 10-second update running, and
// resident memory after launch, with the popover open and with the news
// window open (a program of its own, with WebEngine's processes). Windows are seen
// through the X server (xdotool: the program's visible windows), so a time
// includes mapping, not only Qt's own work.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/cf/plist.h"
#include "tests/Kalvento/EndToEndSupport.h"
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
  server.setReply("/news", {200, testsupport::readFile(fs::path(KALVENTO_SOURCE_DIR) /
                                                       "tests/Kalvento/UI/news-sample/index.html"),
                            {{"Content-Type", "text/html"}}, {}});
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
