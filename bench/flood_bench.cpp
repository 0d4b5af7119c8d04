// The helper under load, in a run as scripts/run makes it (a private bus,
// simmac, the helper installed by the bundle's program):
//
// - a genuine client's call while another user (`nobody`) floods the helper
//   from 300 unsigned connections that each keep 100 calls unanswered, and
//   the same without the flood, in the same run: the first call of a new
//   client (admission included) and a call of an admitted one;
// - refusals of genuine clients: 50 processes of this program, run as
//   `nobody`, each making calls on new connections of its own, one after the
//   other, one or five calls on each (`flood_bench
//   --benchmark_filter=ParallelClients`; the arguments: calls per client, calls
//   per connection).
//
// - floods of 1, 2 and 4 local accounts (`FloodedAccounts`), each opening
//   every connection a system bus allows one user, with calls pipelined on
//   each up to the bus's limit, renewing its connections: the first answers
//   of the signed application's new connections and `kalventoctl status`
//   runs, without a flood, with the same flood aimed at the bus daemon
//   itself (GetId) and aimed at the helper, on one bus with the system bus's
//   limits, one after the other in the same run; and how much the helper's
//   log grew meanwhile;
// - the helper's resident memory when idle, under new clients and floods of
//   several accounts, and in the minute after (`HelperMemory`).
//
// This program is signed as the application, so the helper serves it.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kalvento-Common/RemoteHelperXPC.h"
#include "platform/dispatch/dispatch.h"
#include "tests/Kalvento/end_to_end_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace xpc = platform::xpc;

std::string gSelf;

double millisecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void reportQuantiles(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  state.counters["max_ms"] = samples.back();
}

double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())))];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One call of the helper's version on `proxy`: the error's name, or empty
// when it answered.
std::string callOnce(RemoteHelperProxy& proxy, const std::shared_ptr<std::string>& error,
                     const std::shared_ptr<platform::dispatch::Semaphore>& done,
                     std::chrono::seconds wait = std::chrono::seconds(10)) {
  error->clear();
  proxy.helperVersion([done](std::string) { done->signal(); });
  if (!done->wait(platform::dispatch::after(wait))) return "no answer in " + std::to_string(wait.count()) + " s";
  return *error;
}

struct Client {
  std::shared_ptr<std::string> error = std::make_shared<std::string>();
  std::shared_ptr<platform::dispatch::Semaphore> done = std::make_shared<platform::dispatch::Semaphore>(0);
  RemoteHelperProxy proxy{remotehelper::makeConnection(), [error = error, done = done](const xpc::Error& e) {
                            *error = e.name;
                            done->signal();
                          }};
  std::string call(std::chrono::seconds wait = std::chrono::seconds(10)) { return callOnce(proxy, error, done, wait); }
};

// The flood, as `nobody`, until it is destroyed.
struct Flood {
  std::unique_ptr<testsupport::Process> process;
  fs::path output;

  bool start(const endtoend::Run& run, int connections, int window, benchmark::State& state) {
    output = run.folder() / "flood.out";
    process = std::make_unique<testsupport::Process>(
        testsupport::Process::Options{.args = {BENCH_ATTACK_FLOOD, std::to_string(connections), std::to_string(window)},
                                      .uid = testsupport::unprivilegedUid(),
                                      .output = output});
    auto flooding = [&] { return testsupport::readFile(output).find("flooding\n") != std::string::npos; };
    if (!testsupport::eventually(flooding, std::chrono::seconds(60))) {
      state.SkipWithError(("the flood did not start: " + testsupport::readFile(output)).c_str());
      return false;
    }
    return true;
  }
  ~Flood() {
    if (!process) return;
    process->kill(SIGTERM);
    process->wait(std::chrono::seconds(10));
  }
};

// Calls of a genuine client of a running helper, with `state.range(0)`
// flooding connections of another user (0: none). range(1): 1 for the first
// call of a new client, 0 for calls of one admitted client.
void BM_GenuineCall(benchmark::State& state) {
  const int flooders = static_cast<int>(state.range(0));
  const bool newClient = state.range(1) != 0;
  endtoend::Run run;
  std::string said;
  if (!run.installHelper(&said) || !Client().call().empty()) {
    state.SkipWithError(("the helper does not answer: " + said).c_str());
    return;
  }
  Flood flood;
  if (flooders > 0 && !flood.start(run, flooders, 100, state)) return;
  std::unique_ptr<Client> admitted;
  if (!newClient) {
    admitted = std::make_unique<Client>();
    if (!admitted->call().empty()) state.SkipWithError("the client was not served");
  }
  std::vector<double> samples;
  int failures = 0;
  for (auto _ : state) {
    std::unique_ptr<Client> fresh;
    if (newClient) fresh = std::make_unique<Client>();
    Client& client = newClient ? *fresh : *admitted;
    const auto start = Clock::now();
    const std::string error = client.call();
    samples.push_back(millisecondsBetween(start, Clock::now()));
    if (!error.empty()) {
      ++failures;
      std::cerr << "call failed: " << error << std::endl;
    }
  }
  reportQuantiles(state, samples);
  state.counters["failures"] = failures;
  state.SetLabel("load " + loadAverage());
}

// 50 genuine clients in processes of their own, as `nobody`, each making
// `state.range(0)` calls, `state.range(1)` on each new connection.
void BM_ParallelClients(benchmark::State& state) {
  constexpr int kClients = 50;
  const auto calls = static_cast<int>(state.range(0));
  const auto callsPerConnection = static_cast<int>(state.range(1));
  endtoend::Run run;
  std::string said;
  if (!run.installHelper(&said) || !Client().call().empty()) {
    state.SkipWithError(("the helper does not answer: " + said).c_str());
    return;
  }
  long served = 0, refused = 0, failed = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<testsupport::Process>> clients;
    std::vector<fs::path> outputs;
    for (int i = 0; i < kClients; ++i) {
      outputs.push_back(run.folder() / ("client-" + std::to_string(i) + ".out"));
      clients.push_back(std::make_unique<testsupport::Process>(testsupport::Process::Options{
          .args = {gSelf, "--client", std::to_string(calls), std::to_string(callsPerConnection)},
          .uid = testsupport::unprivilegedUid(),
          .output = outputs.back()}));
    }
    for (int i = 0; i < kClients; ++i) {
      if (clients[i]->wait(std::chrono::hours(2)) != 0) state.SkipWithError("a client failed");
      std::istringstream result(testsupport::readFile(outputs[i]));
      std::string word;
      long value = 0;
      while (result >> word >> value) {
        if (word == "served")
          served += value;
        else if (word == "refused")
          refused += value;
        else
          failed += value;
      }
    }
  }
  state.counters["calls"] = static_cast<double>(served + refused + failed);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["failed"] = static_cast<double>(failed);
  if (refused > 0) std::cerr << "helper log:\n" << run.helperLog() << std::endl;
  state.SetLabel("load " + loadAverage());
}

// A client process of BM_ParallelClients: prints "served N refused N
// failed N" (failed: any other error) and the first errors seen.
int clientMain(int calls, int callsPerConnection) {
  long served = 0, refused = 0, failed = 0;
  std::unique_ptr<Client> client;
  for (int i = 0; i < calls; ++i) {
    // Each connection is closed just before the next is made: the bus may
    // still list it while the next one is admitted.
    if (i % callsPerConnection == 0) {
      client.reset();
      client = std::make_unique<Client>();
    }
    const std::string error = client->call();
    if (error.empty()) {
      ++served;
    } else if (error == "org.freedesktop.DBus.Error.AccessDenied") {
      ++refused;
    } else {
      ++failed;
      if (failed < 5) std::cerr << "error: " << error << std::endl;
    }
  }
  std::cout << "served " << served << " refused " << refused << " failed " << failed << std::endl;
  return 0;
}

// --- floods of several accounts ----------------------------------------------

// The application, running as `nobody`, as a user's would: the helper serves
// as long as it runs (without it the helper resets the Mac and ends).
std::unique_ptr<testsupport::Process> startApplication(endtoend::Run& run, std::string* why) {
  const uid_t user = testsupport::unprivilegedUid();
  for (const char* folder : {"runtime", "cache", "config", "data"}) {
    fs::create_directories(run.folder() / folder);
    if (chown((run.folder() / folder).c_str(), user, user) != 0) *why = "cannot give the folders to nobody";
  }
  const fs::path output = run.folder() / "app.out";
  auto process = run.startApp({}, output, {}, user);
  auto updated = [&] { return testsupport::readFile(output).find("status: ") != std::string::npos; };
  if (!testsupport::eventually(updated, std::chrono::seconds(30))) {
    *why = "the application did not start: " + testsupport::readFile(output);
    return nullptr;
  }
  return process;
}

// A run whose helper is installed and serves the application, on a bus with
// the system bus's limits.
struct ServedRun {
  endtoend::Run run{"macbook-air-m2", testsupport::PrivateBus::Limits::systemBus};
  std::unique_ptr<testsupport::Process> application;

  bool start(benchmark::State& state) {
    run.writeSettingsWithChargeControlOn();
    std::string said;
    if (!run.installHelper(&said) || !Client().call().empty()) {
      state.SkipWithError(("the helper does not answer: " + said).c_str());
      return false;
    }
    application = startApplication(run, &said);
    if (!application) state.SkipWithError(said.c_str());
    return application != nullptr;
  }
};

// Local accounts of their own for the floods ("kvflood1", ...), made when
// missing; the bus counts connections per user.
std::vector<uid_t> floodAccounts(int count) {
  std::vector<uid_t> uids;
  for (int i = 1; i <= count; ++i) {
    const std::string name = "kvflood" + std::to_string(i);
    if (!getpwnam(name.c_str())) {
      testsupport::run(
          {"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name});
    }
    const passwd* account = getpwnam(name.c_str());
    if (!account) return {};
    uids.push_back(account->pw_uid);
  }
  return uids;
}

// `attack_flood` of each account at once, until destroyed; the answers each
// flooder counted are added to `answers` then.
struct Floods {
  std::vector<std::unique_ptr<testsupport::Process>> processes;
  std::vector<fs::path> outputs;
  std::map<std::string, double>* answers = nullptr;

  bool start(const endtoend::Run& run, const std::vector<uid_t>& uids, const std::vector<std::string>& args,
             const std::string& tag, std::string* why) {
    for (size_t i = 0; i < uids.size(); ++i) {
      outputs.push_back(run.folder() / (tag + "-" + std::to_string(i) + ".out"));
      std::vector<std::string> command{BENCH_ATTACK_FLOOD};
      command.insert(command.end(), args.begin(), args.end());
      processes.push_back(std::make_unique<testsupport::Process>(
          testsupport::Process::Options{.args = command, .uid = uids[i], .output = outputs.back()}));
    }
    for (const fs::path& output : outputs) {
      auto flooding = [&] { return testsupport::readFile(output).find("flooding\n") != std::string::npos; };
      if (!testsupport::eventually(flooding, std::chrono::seconds(300))) {
        *why = "the flood did not start: " + testsupport::readFile(output);
        return false;
      }
    }
    return true;
  }

  ~Floods() {
    for (auto& process : processes) process->kill(SIGTERM);
    for (size_t i = 0; i < processes.size(); ++i) {
      processes[i]->wait(std::chrono::seconds(30));
      if (!answers) continue;
      std::istringstream lines(testsupport::readFile(outputs[i]));
      std::string line;
      while (std::getline(lines, line)) {
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos || line.starts_with("flood")) continue;
        (*answers)[line.substr(0, blank)] += std::atof(line.c_str() + blank + 1);
      }
    }
  }
};

struct Figures {
  std::vector<double> first;  // the first answer on a new connection, ms
  std::vector<double> ctl;    // a whole `kalventoctl status`, ms
  int firstFailures = 0;
  int ctlFailures = 0;
};

// `kalventoctl status` gave up on a call, or failed.
bool ctlAnswered(int status, const std::string& output) {
  return status == 0 && output.find("no answer") == std::string::npos &&
         output.find("not answering") == std::string::npos && output.find("helper:   0.") != std::string::npos;
}

void sample(endtoend::Run& run, Figures& figures, int firstCalls, int ctlRuns) {
  for (int i = 0; i < firstCalls; ++i) {
    Client client;
    const auto start = Clock::now();
    const std::string error = client.call(std::chrono::seconds(30));
    figures.first.push_back(millisecondsBetween(start, Clock::now()));
    if (!error.empty()) {
      ++figures.firstFailures;
      std::cerr << "first call failed: " << error << std::endl;
    }
    if (i % (firstCalls / ctlRuns) != 0) continue;
    std::string output;
    const auto started = Clock::now();
    const int status = run.ctl({"status"}, &output);
    figures.ctl.push_back(millisecondsBetween(started, Clock::now()));
    if (!ctlAnswered(status, output)) {
      ++figures.ctlFailures;
      std::cerr << "kalventoctl status failed (" << status << "):\n" << output << std::endl;
    }
  }
}

void report(benchmark::State& state, const std::string& phase, const Figures& figures) {
  state.counters[phase + "_p50_ms"] = quantile(figures.first, 0.5);
  state.counters[phase + "_p99_ms"] = quantile(figures.first, 0.99);
  state.counters[phase + "_failed"] = figures.firstFailures;
  state.counters[phase + "_ctl_p50_ms"] = quantile(figures.ctl, 0.5);
  state.counters[phase + "_ctl_p99_ms"] = quantile(figures.ctl, 0.99);
  state.counters[phase + "_ctl_failed"] = figures.ctlFailures;
}

uintmax_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// range(0) accounts each run `attack_flood range(1) range(2)` (with renew
// when range(3)): first without a flood, then at the bus daemon, then at
// the helper, on one bus with the system bus's limits.
void BM_FloodedAccounts(benchmark::State& state) {
  const auto uids = floodAccounts(static_cast<int>(state.range(0)));
  if (uids.empty()) {
    state.SkipWithError("no accounts for the flood");
    return;
  }
  std::vector<std::string> args{std::to_string(state.range(1)), std::to_string(state.range(2))};
  if (state.range(3)) args.push_back("renew");
  constexpr int kFirstCalls = 40;
  constexpr int kCtlRuns = 8;
  ServedRun served;
  if (!served.start(state)) return;
  endtoend::Run& run = served.run;
  std::string said;
  const fs::path log = run.systemRoot() / "var/log/de.quorvantis.kalvento.helper.log";
  std::map<std::string, double> busAnswers, helperAnswers;
  Figures none, bus, helper;
  double logBytes = 0, floodSeconds = 0;
  for (auto _ : state) {
    sample(run, none, kFirstCalls, kCtlRuns);
    {
      Floods floods;
      floods.answers = &busAnswers;
      auto busArgs = args;
      busArgs.push_back("bus");
      if (!floods.start(run, uids, busArgs, "bus", &said)) {
        state.SkipWithError(said.c_str());
        return;
      }
      sample(run, bus, kFirstCalls, kCtlRuns);
    }
    {
      const auto logBefore = fileSize(log);
      const auto started = Clock::now();
      Floods floods;
      floods.answers = &helperAnswers;
      if (!floods.start(run, uids, args, "helper", &said)) {
        state.SkipWithError(said.c_str());
        return;
      }
      sample(run, helper, kFirstCalls, kCtlRuns);
      floodSeconds = millisecondsBetween(started, Clock::now()) / 1000;
      logBytes = static_cast<double>(fileSize(log) - logBefore);
    }
  }
  report(state, "none", none);
  report(state, "bus", bus);
  report(state, "helper", helper);
  for (const auto& [answer, count] : helperAnswers) std::cerr << "helper flood: " << answer << " " << count << "\n";
  for (const auto& [answer, count] : busAnswers) std::cerr << "bus flood: " << answer << " " << count << "\n";
  state.counters["helper_flood_answers"] = 0;
  for (const auto& [answer, count] : helperAnswers) {
    if (!answer.starts_with("connect")) state.counters["helper_flood_answers"] += count;
  }
  state.counters["helper_flood_s"] = floodSeconds;
  state.counters["log_bytes"] = logBytes;
  state.counters["log_MB_per_hour"] = floodSeconds > 0 ? logBytes / floodSeconds * 3600 / 1e6 : 0;
  state.SetLabel("load " + loadAverage());
}

// --- memory ------------------------------------------------------------------

// VmRSS or VmHWM of a process, in MB.
double memoryOf(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024;
  }
  return 0;
}

// Copies of this (signed) program that the helper has not seen, in a folder
// of `uid`: each is examined in full when it first calls.
std::vector<fs::path> copiesOfThisProgram(const fs::path& folder, uid_t uid, int count) {
  std::vector<fs::path> copies;
  fs::create_directories(folder);
  if (chown(folder.c_str(), uid, uid) != 0) return {};
  for (int i = 0; i < count; ++i) {
    copies.push_back(folder / ("client-" + std::to_string(i)));
    fs::copy_file(gSelf, copies.back(), fs::copy_options::overwrite_existing);
    if (chown(copies.back().c_str(), uid, uid) != 0) return {};
  }
  return copies;
}

// The helper's resident memory: idle; right after 40 first-seen clients at
// once from two accounts (copies of this program, each calling on five
// connections); during floods of four accounts; then each 10 s for a minute.
void BM_HelperMemory(benchmark::State& state) {
  const auto uids = floodAccounts(4);
  if (uids.empty()) {
    state.SkipWithError("no accounts for the flood");
    return;
  }
  ServedRun served;
  if (!served.start(state)) return;
  endtoend::Run& run = served.run;
  std::string said;
  const auto pid = run.helperPid();
  if (!pid) {
    state.SkipWithError("no helper process");
    return;
  }
  // The copies must settle (5 s) before their examinations are kept, as an
  // installed program's are.
  std::vector<fs::path> copies;
  for (int account = 0; account < 2; ++account) {
    auto some = copiesOfThisProgram(run.folder() / ("copies-" + std::to_string(account)), uids[account], 20);
    copies.insert(copies.end(), some.begin(), some.end());
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));
  for (auto _ : state) {
    state.counters["idle_MB"] = memoryOf(*pid, "VmRSS");
    {
      std::vector<std::unique_ptr<testsupport::Process>> clients;
      for (size_t i = 0; i < copies.size(); ++i) {
        clients.push_back(std::make_unique<testsupport::Process>(
            testsupport::Process::Options{.args = {copies[i].string(), "--client", "5", "1"}, .uid = uids[i % 2]}));
      }
      for (auto& client : clients) client->wait(std::chrono::minutes(5));
    }
    state.counters["after_clients_MB"] = memoryOf(*pid, "VmRSS");
    {
      Floods floods;
      if (!floods.start(run, uids, {"256", "128", "renew"}, "memory", &said)) {
        state.SkipWithError(said.c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(30));
      state.counters["flood_MB"] = memoryOf(*pid, "VmRSS");
    }
    if (!run.helperPid() || *run.helperPid() != *pid) {
      const std::string log = run.helperLog();
      state.SkipWithError(
          ("the helper ended; its log ends:\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0)).c_str());
      return;
    }
    for (int second = 10; second <= 60; second += 10) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      state.counters["after_" + std::to_string(second) + "s_MB"] = memoryOf(*pid, "VmRSS");
    }
    state.counters["peak_MB"] = memoryOf(*pid, "VmHWM");
  }
  state.SetLabel("load " + loadAverage());
}

// The helper's log while one account runs `attack_flood 50 10 renew` for two
// minutes: every connection a new sender, refused.
void BM_RefusalLog(benchmark::State& state) {
  const auto uids = floodAccounts(1);
  ServedRun served;
  if (uids.empty() || !served.start(state)) return;
  const fs::path log = served.run.systemRoot() / "var/log/de.quorvantis.kalvento.helper.log";
  std::map<std::string, double> answers;
  double bytes = 0;
  for (auto _ : state) {
    const auto before = fileSize(log);
    std::string said;
    Floods floods;
    floods.answers = &answers;
    if (!floods.start(served.run, uids, {"50", "10", "renew"}, "log", &said)) {
      state.SkipWithError(said.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::minutes(2));
    bytes = static_cast<double>(fileSize(log) - before);
  }
  state.counters["log_bytes_2min"] = bytes;
  state.counters["MB_per_hour"] = bytes * 30 / 1e6;
  state.counters["refused"] = answers["org.freedesktop.DBus.Error.AccessDenied"];
  state.SetLabel("load " + loadAverage());
}

BENCHMARK(BM_RefusalLog)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FloodedAccounts)
    ->Args({1, 250, 100, 0})
    ->Args({1, 256, 128, 1})
    ->Args({2, 256, 128, 1})
    ->Args({4, 256, 128, 1})
    ->ArgNames({"accounts", "connections", "window", "renew"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_HelperMemory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_GenuineCall)
    ->ArgsProduct({{0, 300}, {1, 0}})
    ->ArgNames({"flooders", "new"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(100);
BENCHMARK(BM_ParallelClients)
    ->Args({2000, 1})
    ->Args({2000, 5})
    ->ArgNames({"calls", "per_connection"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  gSelf = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::strcmp(argv[1], "--client") == 0) return clientMain(std::atoi(argv[2]), std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
