// Interim answers for the system facts until the IOKit stand-in lands.
#include "platform/iokit/iokit.h"

namespace platform::iokit {
Object registryEntryFromPath(const std::string&) { return 0; }
std::optional<cf::Value> registryEntryProperty(Object, const std::string&) { return std::nullopt; }
Status objectRelease(Object) { return kSuccess; }
std::optional<std::string> unameMachine() { return "arm64"; }
std::string sysctlString(const std::string&) { return "MacBookPro18,3"; }
}  // namespace platform::iokit
