#include "qn-utilities/QNUtilities.h"

#include "platform/iokit/iokit.h"

const std::optional<std::string>& QNUtilities::machineHardwareArchitecture() {
  static const std::optional<std::string> architecture = platform::iokit::unameMachine();
  return architecture;
}
