#include "simmac/select/choice.h"

#include <stdexcept>

#include "simmac/bus/protocol.h"

namespace simmac::select {
namespace {

const std::string kPrefix = "profile:";

}  // namespace

std::runtime_error notCarried(const std::string& profile) {
  return std::runtime_error("KALVENTO_MACHINE=\"" + kPrefix + profile +
                            "\" asks for a simulated Mac inside this program, which has none: use \"simmac\" or "
                            "the bus address of a simmac daemon (simmac serve --profile " +
                            profile + ")");
}

Choice choice(const std::string& value) {
  if (value.starts_with(kPrefix)) return {value.substr(kPrefix.size()), ""};
  // Unset, the machine is the simmac daemon on the system bus, as a product
  // binary finds it; a value with a colon is a bus address ("unix:path=…").
  if (value.empty() || value == "simmac") return {std::nullopt, bus::systemBusAddress()};
  if (value.find(':') != std::string::npos) return {std::nullopt, value};
  throw std::runtime_error("KALVENTO_MACHINE=\"" + value +
                           "\" is not understood: use \"simmac\", a bus address or \"profile:<name or path>\"");
}

}  // namespace simmac::select
