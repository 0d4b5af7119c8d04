// Which privileged services this process asks, chosen from KALVENTO_MACHINE
// like the machine. A file of its own, so that programs that never ask
// carry none of them.
#include <mutex>

#include "platform/servicemanagement/privileged_services.h"
#include "simmac/client/privileged_client.h"
#include "simmac/select/choice.h"

namespace platform::servicemanagement {
namespace {

std::mutex gMutex;
std::shared_ptr<PrivilegedServices> gServices;

}  // namespace

std::shared_ptr<PrivilegedServices> privilegedServices() {
  std::lock_guard lock(gMutex);
  if (!gServices) {
    const auto chosen = simmac::select::choice();
    if (chosen.profile) {
      gServices = simmac::select::inProcessServices(*chosen.profile);
    } else {
      gServices = std::make_shared<simmac::client::PrivilegedClient>(chosen.address);
    }
  }
  return gServices;
}

void setPrivilegedServices(std::shared_ptr<PrivilegedServices> services) {
  std::lock_guard lock(gMutex);
  gServices = std::move(services);
}

}  // namespace platform::servicemanagement
