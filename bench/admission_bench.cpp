// What the helper's admission costs, in a run as scripts/run makes it (a
// private bus, simmac, the helper installed by the bundle's program):
//
// - admission of a new client running the real application's executable
//   (the bundle's program, left running as an unprivileged user, its bundle
//   checked against the signature's seal), as the helper's delegate does it:
//   with what an earlier client of the same file left (a new client of a
//   running helper), and with nothing kept (the file read and hashed once);
// - the check repeated before each call that changes the machine;
// - cold activation of the helper to its first answer, against a trivial
//   sdbus-c++ service activated on the same bus in the same run;
// - the helper's resident memory once it has answered its first call.
//
// This program is signed as the application, so the helper serves it.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kalvento-Common/RemoteHelperXPC.h"
#include "de_quorvantis_kalvento_helper/ClientValidation.h"
#include "de_quorvantis_kalvento_helper/Helper.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/security/security.h"
#include "simmac/select/select.h"
#include "tests/Kalvento/end_to_end_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace xpc = platform::xpc;

constexpr const char* kTrivialService = "de.quorvantis.kalvento.bench.Trivial";
// The same service, started as the helper is: through the launchd stand-in.
constexpr const char* kLaunchedService = "de.quorvantis.kalvento.bench.TrivialLaunched";

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void reportMedian(benchmark::State& state, std::vector<double>& samples, const std::string& name = "median_ms") {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[name] = samples[samples.size() / 2];
}

pid_t busDaemon() {
  auto bus = sdbus::createSystemBusConnection();
  auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  uint32_t pid = 0;
  proxy->callMethod("GetConnectionUnixProcessID")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string("org.freedesktop.DBus"))
      .storeResultsTo(pid);
  return static_cast<pid_t>(pid);
}

bool nameHasOwner(const std::string& name) {
  auto bus = sdbus::createSystemBusConnection();
  auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
  return owned;
}

// The bundle's program, running as an unprivileged user as in deployment and
// talking to the helper, seen as the bus would report it.
struct RunningApplication {
  endtoend::Run run;
  std::unique_ptr<testsupport::Process> process;
  xpc::Peer peer;
  const uid_t user = testsupport::unprivilegedUid();

  bool start(benchmark::State& state) {
    std::string said;
    if (!run.installHelper(&said)) {
      state.SkipWithError(("installing the helper failed: " + said).c_str());
      return false;
    }
    const fs::path output = run.folder() / "app.out";
    // Its own folders must be its user's.
    for (const char* folder : {"runtime", "cache"}) {
      fs::create_directories(run.folder() / folder);
      if (chown((run.folder() / folder).c_str(), user, user) != 0) return false;
    }
    process = run.startApp({}, output, {}, user);
    // Once its first cycle is done (a status line is printed), its
    // connections are made.
    auto updated = [&] { return testsupport::readFile(output).find("status: ") != std::string::npos; };
    if (!testsupport::eventually(updated, std::chrono::seconds(20))) {
      state.SkipWithError(("the application did not start: " + testsupport::readFile(output)).c_str());
      return false;
    }
    peer = {":1.0", process->pid(), user, busDaemon()};
    return true;
  }
};

// A helper object with the program's delegate and no listener, checking
// signatures in the helper program as the helper does; the log goes to a
// capture rather than the terminal.
struct Delegate {
  Delegate() {
    platform::security::checkSignaturesIn(platform::security::SignatureCheckerProcess{
        BENCH_HELPER, {std::string(platform::security::kSignatureCheckerArgument)}});
  }
  ~Delegate() { platform::security::checkSignaturesIn(std::nullopt); }
  platform::log::Capture log;
  Helper helper{std::string("bench")};
};

// The delegate's verdict on the running application, timed; `firstSeen`
// forgets every examination first, so that the executable is hashed again.
void admission(benchmark::State& state, bool firstSeen) {
  RunningApplication application;
  if (!application.start(state)) return;
  Delegate delegate;
  std::vector<double> samples;
  for (auto _ : state) {
    if (firstSeen) platform::security::forgetExaminations();
    const auto start = Clock::now();
    const bool accepted = delegate.helper.shouldAcceptNewConnection(application.peer).accepted();
    samples.push_back(millisecondsSince(start));
    if (!accepted) state.SkipWithError("the application was refused");
  }
  reportMedian(state, samples);
}

void BM_AdmissionOfANewApplicationClient(benchmark::State& state) { admission(state, false); }
void BM_AdmissionOfTheApplicationFirstSeen(benchmark::State& state) { admission(state, true); }

void BM_CheckBeforeEachChangingCall(benchmark::State& state) {
  RunningApplication application;
  if (!application.start(state)) return;
  Delegate delegate;
  auto client = admitClient(&application.peer);
  if (!client) {
    state.SkipWithError("the application was refused");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool valid = client->isStillValid();
    samples.push_back(millisecondsSince(start) * 1000.0);
    if (!valid) state.SkipWithError("the application is no longer valid");
  }
  reportMedian(state, samples, "median_us");
}

// The check of the real application's code once its executable and bundle
// were examined: the kept examination, then the walk of the bundle against
// the signature's seal (each file's identity, no reading).
void BM_SealedBundleOfTheApplication(benchmark::State& state) {
  endtoend::Run run;  // its system root holds the build's anchor
  namespace security = platform::security;
  std::shared_ptr<const security::Requirement> requirement;
  security::CodeRef code;
  if (security::createRequirement(std::string(ClientRequirements::runtime().application), &requirement) !=
          security::kStatusOK ||
      security::createStaticCode(std::string(BENCH_BUNDLE) + "/Contents/MacOS/Kalvento", &code) !=
          security::kStatusOK ||
      security::checkValidity(*code, *requirement) != security::kStatusOK) {
    state.SkipWithError("the application's bundle does not check");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool valid = security::checkValidity(*code, *requirement) == security::kStatusOK;
    samples.push_back(millisecondsSince(start) * 1000.0);
    if (!valid) state.SkipWithError("the application's bundle no longer checks");
  }
  reportMedian(state, samples, "median_us");
}

// The first answer on a fresh connection: the helper's version, or the
// trivial service's ping. `answered`, when given, is when the answer came
// (before the connection is closed).
bool helperAnswers(Clock::time_point* answered = nullptr) {
  auto done = std::make_shared<platform::dispatch::Semaphore>(0);
  RemoteHelperProxy proxy(remotehelper::makeConnection(), [](const xpc::Error&) {});
  proxy.helperVersion([done](std::string) { done->signal(); });
  const bool ok = done->wait(platform::dispatch::after(std::chrono::seconds(10)));
  if (answered) *answered = Clock::now();
  return ok;
}

bool trivialAnswers(const char* name) {
  try {
    auto bus = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*bus, name, "/trivial");
    std::string answer;
    proxy->callMethod("Ping").onInterface(name).storeResultsTo(answer);
    return answer == "pong";
  } catch (const sdbus::Error&) {
    return false;
  }
}

// Activation files for the trivial service: started directly, and through
// the launchd stand-in with a job as the helper's.
void installTrivialServices(const endtoend::Run& run) {
  const fs::path services = run.systemRoot() / "usr/share/dbus-1/system-services";
  std::ofstream(services / (std::string(kTrivialService) + ".service"))
      << "[D-BUS Service]\nName=" << kTrivialService << "\nExec=" << BENCH_TRIVIAL_SERVICE << "\nUser=root\n";
  // The stand-in finds the job's program under the system root, as the helper's.
  const std::string program = "/Library/PrivilegedHelperTools/trivial_service";
  fs::copy_file(BENCH_TRIVIAL_SERVICE, run.systemRoot() / program.substr(1), fs::copy_options::overwrite_existing);
  const fs::path job = run.folder() / "trivial-job.plist";
  std::ofstream(job) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     << "<key>Label</key><string>" << kLaunchedService << "</string>"
                     << "<key>ProgramArguments</key><array><string>" << program << "</string><string>"
                     << kLaunchedService << "</string></array>"
                     << "<key>StandardOutPath</key><string>/var/log/trivial.log</string>"
                     << "<key>StandardErrorPath</key><string>/var/log/trivial.log</string></dict></plist>\n";
  std::ofstream(services / (std::string(kLaunchedService) + ".service"))
      << "[D-BUS Service]\nName=" << kLaunchedService << "\nExec=" << BENCH_LAUNCHD_EXEC << " "
      << run.systemRoot().string() << " " << job.string() << "\nUser=root\n";
  auto bus = sdbus::createSystemBusConnection();
  sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus")
      ->callMethod("ReloadConfig")
      .onInterface("org.freedesktop.DBus");
}

// A new client's first call to a running helper, end to end: a new bus
// connection from this program (signed as the application), its admission
// and the answer.
void BM_FirstCallOfANewClient(benchmark::State& state) {
  endtoend::Run run;
  std::string said;
  if (!run.installHelper(&said) || !helperAnswers()) {
    state.SkipWithError(("the helper does not answer: " + said).c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    Clock::time_point answered;
    if (!helperAnswers(&answered)) state.SkipWithError("the helper did not answer");
    samples.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
  }
  reportMedian(state, samples);
}

// Activation of a service that is not running, to its first answer: the
// helper (stopped between runs), and the trivial service (which ends by
// itself after answering) started directly and through the launchd stand-in.
void BM_ColdActivation(benchmark::State& state) {
  endtoend::Run run;
  std::string said;
  if (!run.installHelper(&said)) {
    state.SkipWithError(("installing the helper failed: " + said).c_str());
    return;
  }
  installTrivialServices(run);
  const std::string helperName(remotehelper::kMachServiceName);
  struct Service {
    std::string name;
    std::function<bool()> answers;
    std::vector<double> samples;
  };
  std::vector<Service> services = {
      {helperName, [] { return helperAnswers(); }, {}},
      {kTrivialService, [] { return trivialAnswers(kTrivialService); }, {}},
      {kLaunchedService, [] { return trivialAnswers(kLaunchedService); }, {}},
  };
  for (auto _ : state) {
    for (Service& service : services) {
      if (service.name == helperName) {
        if (auto pid = run.helperPid()) kill(*pid, SIGKILL);
      }
      if (!testsupport::eventually([&] { return !nameHasOwner(service.name); }, std::chrono::seconds(10))) {
        state.SkipWithError((service.name + " did not stop").c_str());
        return;
      }
      const auto start = Clock::now();
      if (!service.answers()) {
        state.SkipWithError((service.name + " did not answer").c_str());
        return;
      }
      service.samples.push_back(millisecondsSince(start));
    }
  }
  reportMedian(state, services[0].samples, "helper_median_ms");
  reportMedian(state, services[1].samples, "trivial_median_ms");
  reportMedian(state, services[2].samples, "trivial_launchd_median_ms");
  state.counters["ratio"] = state.counters["helper_median_ms"] / state.counters["trivial_median_ms"];
  state.counters["ratio_launchd"] = state.counters["helper_median_ms"] / state.counters["trivial_launchd_median_ms"];
}

// A kilobyte figure of a /proc file of the process ("VmRSS:", "Rss:", ...).
double kilobytesIn(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
  }
  return 0;
}

// The helper's memory once it has answered its first call after a cold
// start through the launchd stand-in (stopped between runs), in MiB: with
// what an earlier helper of this boot found about this program (`/0`), as
// the first helper of a boot, which examines it (`/1`: the kept
// examinations removed before each start), and answering `kalventoctl
// status`, a program in a bundle, kept too (`/2`: the bundle's sealed files
// are hashed again by each new helper).
void BM_HelperResidentMemory(benchmark::State& state) {
  endtoend::Run run;
  std::string said;
  if (!run.installHelper(&said)) {
    state.SkipWithError(("installing the helper failed: " + said).c_str());
    return;
  }
  const bool firstSeen = state.range(0) == 1;
  const bool bundled = state.range(0) == 2;
  // kalventoctl asks the helper only where there are settings.
  if (bundled) {
    fs::create_directories(run.folder() / "config");
    std::ofstream(run.folder() / "config/de.quorvantis.kalvento.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
  }
  auto answers = [&] { return bundled ? run.ctl({"status"}) == 0 : helperAnswers(); };
  const fs::path kept = run.systemRoot() / "Library/Caches/de.quorvantis.kalvento.helper/code-examinations";
  const std::string helperName(remotehelper::kMachServiceName);
  // The first answer keeps what examining the client found.
  if (!answers()) {
    state.SkipWithError("the helper did not answer");
    return;
  }
  std::vector<double> rss, peak, pss, dirty, anonymous;
  for (auto _ : state) {
    if (auto pid = run.helperPid()) kill(*pid, SIGKILL);
    if (!testsupport::eventually([&] { return !nameHasOwner(helperName); }, std::chrono::seconds(10))) {
      state.SkipWithError("the helper did not stop");
      return;
    }
    if (firstSeen) fs::remove(kept);
    if (!answers()) {
      state.SkipWithError("the helper did not answer");
      return;
    }
    const auto pid = run.helperPid();
    if (!pid) {
      state.SkipWithError("the helper is not running");
      return;
    }
    const std::string proc = "/proc/" + std::to_string(*pid);
    rss.push_back(kilobytesIn(proc + "/status", "VmRSS:") / 1024);
    peak.push_back(kilobytesIn(proc + "/status", "VmHWM:") / 1024);
    pss.push_back(kilobytesIn(proc + "/smaps_rollup", "Pss:") / 1024);
    dirty.push_back(kilobytesIn(proc + "/smaps_rollup", "Private_Dirty:") / 1024);
    anonymous.push_back(kilobytesIn(proc + "/smaps_rollup", "Anonymous:") / 1024);
  }
  reportMedian(state, rss, "rss_mib");
  reportMedian(state, peak, "peak_rss_mib");
  reportMedian(state, pss, "pss_mib");
  reportMedian(state, dirty, "private_dirty_mib");
  reportMedian(state, anonymous, "anonymous_mib");
}

BENCHMARK(BM_AdmissionOfANewApplicationClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_AdmissionOfTheApplicationFirstSeen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FirstCallOfANewClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_SealedBundleOfTheApplication)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_CheckBeforeEachChangingCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_ColdActivation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_HelperResidentMemory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonMachineChoice();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
