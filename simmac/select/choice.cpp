#include "simmac/select/choice.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "simmac/bus/protocol.h"

namespace simmac::select {
namespace {

const std::string kPrefix = "profile:";

struct Registered {
  std::mutex mutex;
  InProcess inProcess;
};

// Set from static initialisers of other files, so built on first use.
Registered& registered() {
  static Registered instance;
  return instance;
}

InProcess snapshot() {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  return r.inProcess;
}

std::runtime_error notCarried(const std::string& profile) {
  return std::runtime_error("KALVENTO_MACHINE=\"" + kPrefix + profile +
                            "\" asks for a simulated Mac inside this program, which has none: use \"simmac\" or "
                            "the bus address of a simmac daemon (simmac serve --profile " +
                            profile + ")");
}

}  // namespace

Choice choice() {
  const char* value = std::getenv("KALVENTO_MACHINE");
  const std::string chosen = value ? value : "";
  if (chosen.starts_with(kPrefix)) return {chosen.substr(kPrefix.size()), ""};
  // Unset, the machine is the simmac daemon on the system bus, as a product
  // binary finds it; a value with a colon is a bus address ("unix:path=…").
  if (chosen.empty() || chosen == "simmac") return {std::nullopt, bus::systemBusAddress()};
  if (chosen.find(':') != std::string::npos) return {std::nullopt, chosen};
  throw std::runtime_error("KALVENTO_MACHINE=\"" + chosen +
                           "\" is not understood: use \"simmac\", a bus address or \"profile:<name or path>\"");
}

void setInProcess(InProcess inProcess) {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  r.inProcess = std::move(inProcess);
}

std::shared_ptr<platform::machine::Machine> inProcessMachine(const std::string& profile) {
  const auto inProcess = snapshot();
  if (!inProcess.machine) throw notCarried(profile);
  return inProcess.machine(profile);
}

std::shared_ptr<platform::servicemanagement::PrivilegedServices> inProcessServices(const std::string& profile) {
  const auto inProcess = snapshot();
  if (!inProcess.services) throw notCarried(profile);
  return inProcess.services();
}

}  // namespace simmac::select
