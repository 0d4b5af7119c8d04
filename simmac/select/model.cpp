// Links the simulated Mac into the choice: with this file in a program,
// "profile:<name or path>" builds a SimulatedMac in the process and the
// privileged services run in it too.
#include <memory>
#include <stdexcept>
#include <string>

#include "simmac/model/simulated_mac.h"
#include "simmac/privileged/local.h"
#include "simmac/select/choice.h"

namespace {

[[maybe_unused]] const bool gRegistered = [] {
  simmac::select::setInProcess({
      [](const std::string& profile) -> std::shared_ptr<platform::machine::Machine> {
        try {
          return simmac::SimulatedMac::fromProfile(profile);
        } catch (const simmac::ProfileError& e) {
          throw std::runtime_error("KALVENTO_MACHINE: " + std::string(e.what()));
        }
      },
      [] { return std::make_shared<simmac::privileged::LocalServices>(); },
  });
  return true;
}();

}  // namespace
