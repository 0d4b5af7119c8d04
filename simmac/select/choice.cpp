#include "simmac/select/choice.h"

#include <cstdlib>
#include <stdexcept>

#include "simmac/bus/protocol.h"

namespace simmac::select {

Choice choice() {
  const char* value = std::getenv("KALVENTO_MACHINE");
  const std::string chosen = value ? value : "";
  const std::string prefix = "profile:";
  if (chosen.starts_with(prefix)) return {chosen.substr(prefix.size()), ""};
  // Unset, the machine is the simmac daemon on the system bus, as a product
  // binary finds it; a value with a colon is a bus address ("unix:path=…").
  if (chosen.empty() || chosen == "simmac") return {std::nullopt, bus::systemBusAddress()};
  if (chosen.find(':') != std::string::npos) return {std::nullopt, chosen};
  throw std::runtime_error("KALVENTO_MACHINE=\"" + chosen +
                           "\" is not understood: use \"simmac\", a bus address or \"profile:<name or path>\"");
}

}  // namespace simmac::select
