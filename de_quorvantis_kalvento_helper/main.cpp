// The helper tool: a root daemon the bus starts on demand for its service
// name. It serves admitted clients until the watchdog has handed the Mac
// back after the application has gone.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "Kalvento-Common/RemoteHelper.h"
#include "de_quorvantis_kalvento_helper/Helper.h"
#include "de_quorvantis_kalvento_helper/Watchdog.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "platform/workspace/running_applications.h"
#include "platform/xpc/xpc.h"
#include "simmac/select/select.h"

namespace {
// Root's alone, under the system root; see README.md.
constexpr const char* kExaminationsFile = "/Library/Caches/de.quorvantis.kalvento.helper/code-examinations";

// The handler only writes the signal's number to a pipe; a thread reads it
// and hands it to the main run loop, where the helper resets and ends.
int gSignalPipe[2] = {-1, -1};

extern "C" void onSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

// SIGTERM (an uninstall, a shutdown) and SIGINT end the helper, but only
// after it has handed the Mac back: nothing else would once it has gone.
// Caught from the start; a signal that comes before the main run loop runs
// waits in the pipe.
void catchEndingSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    platform::log::write("Error: cannot watch for signals: " + std::string(std::strerror(errno)),
                         platform::log::Level::error);
    return;
  }
  ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void endOnSignals(Helper& helper, Watchdog& watchdog) {
  if (gSignalPipe[0] < 0) return;
  std::thread([&helper, &watchdog] {
    for (;;) {
      unsigned char number = 0;
      const ssize_t n = ::read(gSignalPipe[0], &number, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      platform::dispatch::mainQueue()->async([&helper, &watchdog, number] {
        platform::log::write("Info: Signal " + std::to_string(number) + " received, handing the Mac back.");
        helper.stopChangingTheMachine();
        watchdog.endAfterReset();
      });
      return;  // the helper ends with that reset; later signals change nothing
    }
  }).detach();
}
}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonMachineChoice();
  // The helper started by itself to check a client's signature.
  if (argc == 2 && argv[1] == platform::security::kSignatureCheckerArgument) {
    return platform::security::runSignatureChecker();
  }
  // Admissions and callers' queues run on many threads; an arena for each
  // would keep what a burst of clients left behind. Two are enough.
  mallopt(M_ARENA_MAX, 2);
  platform::log::open("de.quorvantis.kalvento.helper");
  catchEndingSignals();
  platform::log::write("🚀 Kalvento Helper version " + std::string(kHelperVersion) + " started.");

  // A computer may run several simulated Macs, each on a system bus of its
  // own: only the applications on this helper's bus are its machine's. A
  // real machine has one system bus, so every application counts there.
  platform::workspace::setShared(std::make_shared<platform::workspace::ProcessTable>(
      "/proc", platform::workspace::ProcessTable::scopeOfThisProcess(), platform::xpc::systemBusAddress()));

  // libcrypto is mapped only in a short-lived process of this same program,
  // which the kernel names whatever became of the file on disk.
  platform::security::checkSignaturesIn(platform::security::SignatureCheckerProcess{
      "/proc/self/exe", {std::string(platform::security::kSignatureCheckerArgument)}});

  // Probes the machine on a thread of its own while the rest starts.
  Helper helper;

  // What an earlier helper found about its clients' code, this boot: read
  // while the helper takes its name; admission and the look for running
  // clients wait for it.
  std::shared_future<void> examinations =
      std::async(std::launch::async, [] {
        platform::security::persistExaminations(platform::paths::resolve(kExaminationsFile),
                                                platform::paths::resolve("/"));
      }).share();
  helper.setAdmissionGate(examinations);

  // Looked for while the helper probes and takes its name; the watchdog
  // needs the answer only then.
  auto running = std::async(std::launch::async, [examinations] {
    examinations.wait();
    return runningClients();
  });

  // Ready before the first admission, which may show a new application;
  // it runs once the main run loop does.
  Watchdog watchdog(helper, false);
  helper.setAdmissionObserver([&watchdog](pid_t pid) { watchdog.clientAdmitted(pid); });

  // Without its bus nobody can reach the helper again; the next call starts
  // a new one.
  helper.listener()->setInvalidationHandler([&helper] {
    platform::dispatch::mainQueue()->async([&helper] {
      platform::log::write("Error: Kalvento Helper lost its bus.", platform::log::Level::error);
      helper.awaitCapabilityProbe();
      std::exit(1);
    });
  });
  try {
    helper.listener()->resume();
  } catch (const platform::xpc::Exception& error) {
    // Another helper serves the name, or there is no bus to serve it on.
    // Its line comes after the probe's, as it would have without the thread.
    helper.awaitCapabilityProbe();
    platform::log::write(std::string("Error: ") + error.what(), platform::log::Level::error);
    return 1;
  }

  endOnSignals(helper, watchdog);
  watchdog.start(running.get());

  platform::dispatch::RunLoop::main()->run();
  return 0;
}
