// The choosers the product's programs install in main(): the machine and the
// privileged services are the simmac daemon's, on the system bus or the bus
// KALVENTO_MACHINE names; "profile:<name or path>" is refused with an error
// naming the variable. Library simmac_select, the daemon's client only.
#pragma once

namespace simmac::select {

// The machine and the privileged services (the application, kalventoctl).
void installDaemonChoice();
// The machine alone, for programs that never ask the privileged services
// (the helper, kalvento-news): they then carry none of their client.
void installDaemonMachineChoice();

}  // namespace simmac::select
