// The helper tool: a root daemon the bus starts on demand for its service
// name. It serves admitted clients until the watchdog has handed the Mac
// back after the application has gone.
#include <cstdlib>
#include <future>
#include <string>

#include "Kalvento-Common/RemoteHelper.h"
#include "de_quorvantis_kalvento_helper/Helper.h"
#include "de_quorvantis_kalvento_helper/Watchdog.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "platform/xpc/xpc.h"

namespace {
// Root's alone, under the system root; see README.md.
constexpr const char* kExaminationsFile = "/Library/Caches/de.quorvantis.kalvento.helper/code-examinations";
}  // namespace

int main() {
  platform::log::open("de.quorvantis.kalvento.helper");
  platform::log::write("🚀 Kalvento Helper version " + std::string(kHelperVersion) + " started.");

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

  const RunningClients seen = running.get();
  Watchdog watchdog(helper, seen.application || seen.installer);
  auto timer = watchdog.makeTimer();
  timer->start();

  platform::dispatch::RunLoop::main()->run();
  return 0;
}
