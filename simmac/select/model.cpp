// The choice with the simulated Mac in it: "profile:<name or path>" builds a
// SimulatedMac in this process, and the privileged services run in it too.
#include "simmac/select/model.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "simmac/model/simulated_mac.h"
#include "simmac/privileged/local.h"
#include "simmac/select/choice.h"

namespace simmac::select {

void installModelChoice() {
  platform::machine::installChooser([](const std::string& value) -> std::shared_ptr<platform::machine::Machine> {
    const Choice chosen = choice(value);
    if (!chosen.profile) return daemonMachine(chosen);
    try {
      return SimulatedMac::fromProfile(*chosen.profile);
    } catch (const ProfileError& e) {
      throw std::runtime_error("KALVENTO_MACHINE: " + std::string(e.what()));
    }
  });
  platform::servicemanagement::installServicesChooser(
      [](const std::string& value) -> std::shared_ptr<platform::servicemanagement::PrivilegedServices> {
        const Choice chosen = choice(value);
        if (!chosen.profile) return daemonServices(chosen);
        return std::make_shared<privileged::LocalServices>();
      });
}

}  // namespace simmac::select
