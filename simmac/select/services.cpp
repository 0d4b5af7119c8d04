// The daemon's privileged services, for the product's programs that ask them.
#include "simmac/client/privileged_client.h"
#include "simmac/select/choice.h"
#include "simmac/select/select.h"

namespace simmac::select {

std::shared_ptr<platform::servicemanagement::PrivilegedServices> daemonServices(const Choice& chosen) {
  if (chosen.profile) throw notCarried(*chosen.profile);
  return std::make_shared<client::PrivilegedClient>(chosen.address);
}

void installDaemonChoice() {
  installDaemonMachineChoice();
  platform::servicemanagement::installServicesChooser(
      [](const std::string& value) { return daemonServices(choice(value)); });
}

}  // namespace simmac::select
