// Service lookup, the SMC user client, registry properties, power sources and
// power management, shaped after the calls the product makes. Every call is
// answered by the current machine (platform/machine).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf/value.h"
#include "platform/dispatch/dispatch.h"
#include "platform/machine/machine.h"

namespace platform::iokit {

using Status = machine::Status;
using machine::kBadArgument;
using machine::kError;
using machine::kNoDevice;
using machine::kNotFound;
using machine::kNotPrivileged;
using machine::kSuccess;

// Object handles; 0 is "none".
using Object = uint32_t;
using Connection = uint32_t;

// --- services and the registry ----------------------------------------------

struct Matching {
  enum class By { className, name } by;
  std::string value;
};
inline Matching serviceMatching(std::string className) { return {Matching::By::className, std::move(className)}; }
inline Matching serviceNameMatching(std::string name) { return {Matching::By::name, std::move(name)}; }

// The first matching service, or 0.
Object getMatchingService(const Matching& matching);
// A registry entry by path, e.g. "IOPower:/IOPowerConnection/IOPMrootDomain"; 0 when absent.
Object registryEntryFromPath(const std::string& path);
Status objectRelease(Object object);
// The entry's property table.
Status registryEntryCreateProperties(Object entry, std::optional<cf::Dictionary>& properties);
// One property of the entry; absent when it has none.
std::optional<cf::Value> registryEntryProperty(Object entry, const std::string& key);

// --- user clients (the SMC) ---------------------------------------------------

Status serviceOpen(Object service, uint32_t type, Connection& connection);
Status serviceClose(Connection connection);
// `input` and `output` are blocks of `inputSize` and `outputSize` bytes.
Status connectCallStructMethod(Connection connection, uint32_t selector, const void* input, size_t inputSize,
                               void* output, size_t& outputSize);

// --- power sources ------------------------------------------------------------

// The blob of every source's description, taken at one moment.
struct PowerSourcesInfo {
  cf::Array descriptions;
};
// A reference to one source inside a blob: its index.
using PowerSourceRef = size_t;

std::shared_ptr<const PowerSourcesInfo> copyPowerSourcesInfo();
std::optional<std::vector<PowerSourceRef>> copyPowerSourcesList(const PowerSourcesInfo& info);
const cf::Dictionary* getPowerSourceDescription(const PowerSourcesInfo& info, PowerSourceRef source);
std::optional<cf::Dictionary> copyExternalPowerAdapterDetails();
// The blob's description for logs.
std::string describe(const PowerSourcesInfo& info);

// A run-loop source that calls its callback on the main run loop when the
// power sources change, while it is added.
class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
  virtual void addToMainRunLoop(dispatch::RunLoopMode mode) = 0;
  virtual void removeFromMainRunLoop() = 0;
  virtual bool isOnRunLoop() const = 0;
};
// Absent when the notification cannot be set up.
std::shared_ptr<RunLoopSource> powerSourceNotificationCreateRunLoopSource(std::function<void()> callback);
// How many power-source sources are on the main run loop now.
size_t powerSourceSourcesOnRunLoop();

// --- power management -----------------------------------------------------------

Status pmSetSystemPowerSetting(const std::string& key, const cf::Value& value);
Status pmAssertionCreateWithName(const std::string& type, uint32_t level, const std::string& name,
                                 uint32_t& assertionId);
Status pmAssertionRelease(uint32_t assertionId);
Status pmCopyAssertionsByProcess(std::optional<cf::Dictionary>& assertions);

// --- system facts -----------------------------------------------------------------

// The machine field of uname; absent when uname fails.
std::optional<std::string> unameMachine();
// sysctlbyname for a text value such as "hw.model"; empty when unknown.
std::string sysctlString(const std::string& name);

}  // namespace platform::iokit
