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
// This program is signed as the application, so the helper serves it.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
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

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One call of the helper's version on `proxy`: the error's name, or empty
// when it answered.
std::string callOnce(RemoteHelperProxy& proxy, const std::shared_ptr<std::string>& error,
                     const std::shared_ptr<platform::dispatch::Semaphore>& done) {
  error->clear();
  proxy.helperVersion([done](std::string) { done->signal(); });
  if (!done->wait(platform::dispatch::after(std::chrono::seconds(10)))) return "no answer in 10 s";
  return *error;
}

struct Client {
  std::shared_ptr<std::string> error = std::make_shared<std::string>();
  std::shared_ptr<platform::dispatch::Semaphore> done = std::make_shared<platform::dispatch::Semaphore>(0);
  RemoteHelperProxy proxy{remotehelper::makeConnection(), [error = error, done = done](const xpc::Error& e) {
                            *error = e.name;
                            done->signal();
                          }};
  std::string call() { return callOnce(proxy, error, done); }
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
