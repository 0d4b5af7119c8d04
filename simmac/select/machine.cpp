// The daemon's machine, for the product's programs.
#include "simmac/client/machine_client.h"
#include "simmac/select/choice.h"
#include "simmac/select/select.h"

namespace simmac::select {

// A profile throws notCarried, since only the daemon's client is carried; any other choice gets a
// client on its address.
std::shared_ptr<platform::machine::Machine> daemonMachine(const Choice& chosen) {
  if (chosen.profile) throw notCarried(*chosen.profile);
  return std::make_shared<client::MachineClient>(chosen.address);
}

void installDaemonMachineChoice() {
  platform::machine::installChooser([](const std::string& value) { return daemonMachine(choice(value)); });
}

}  // namespace simmac::select
