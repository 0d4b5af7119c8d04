// The chooser of the tests: the daemon's choice of select.h,
// and for "profile:<name or path>" a SimulatedMac in this process with its
// privileged services in this process too (the caller is then this process,
// and scripts run as its user). Library simmac_select_model.
#pragma once

namespace simmac::select {

// Installs the machine's and the privileged services' choosers.
void installModelChoice();

}  // namespace simmac::select
