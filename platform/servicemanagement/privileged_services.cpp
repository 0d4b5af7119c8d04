// Which privileged services this process asks: the program's chooser, asked
// once with KALVENTO_MACHINE, like the machine.
#include "platform/servicemanagement/privileged_services.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform::servicemanagement {
namespace {

// One mutex guards both the chooser and the cached services, so installing a chooser and choosing
// cannot interleave.
std::mutex gMutex;
ServicesChooser gChooser;
std::shared_ptr<PrivilegedServices> gServices;

}  // namespace

void installServicesChooser(ServicesChooser chooser) {
  std::lock_guard lock(gMutex);
  gChooser = std::move(chooser);
  // Dropping the cache makes the next privilegedServices() call run the new chooser.
  gServices = nullptr;
}

std::shared_ptr<PrivilegedServices> privilegedServices() {
  std::lock_guard lock(gMutex);
  if (gServices) return gServices;
  if (!gChooser) {
    throw std::runtime_error(
        "no privileged services chooser installed: call platform::servicemanagement::installServicesChooser() in "
        "main() (simmac::select::installDaemonChoice() installs the simmac daemon's)");
  }
  const char* value = std::getenv("KALVENTO_MACHINE");
  // The chooser runs under the lock. An unset variable reaches it as an empty string. If it throws
  // or returns null, the cache stays empty and the next call asks it again.
  gServices = gChooser(value ? value : "");
  return gServices;
}

// Bypasses the chooser; these services stay until replaced or until a chooser is installed.
void setPrivilegedServices(std::shared_ptr<PrivilegedServices> services) {
  std::lock_guard lock(gMutex);
  gServices = std::move(services);
}

}  // namespace platform::servicemanagement
