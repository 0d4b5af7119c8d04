// The machine the platform stand-ins ask: its SMC, battery and adapter, power
// settings and assertions, lid, architecture and model. Two implementations:
// the in-process SimulatedMac (unit tests) and a client of the simmac daemon
// (runs across processes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/cf/value.h"

namespace platform::machine {

// IOKit-style status codes. The numeric values are what the kernel answers,
// so a status can travel between processes as a plain integer.
using Status = int32_t;
constexpr Status kSuccess = 0;
constexpr Status kError = static_cast<Status>(0xE00002BC);
constexpr Status kNoMemory = static_cast<Status>(0xE00002BD);
constexpr Status kBadArgument = static_cast<Status>(0xE00002C2);
constexpr Status kNotPrivileged = static_cast<Status>(0xE00002C1);
constexpr Status kNotFound = static_cast<Status>(0xE00002F0);
constexpr Status kNoDevice = static_cast<Status>(0xE00002C0);
constexpr Status kNotOpen = static_cast<Status>(0xE00002CD);
constexpr Status kNotResponding = static_cast<Status>(0xE00002ED);

// Who makes a call: root may write, everybody may read; assertions belong to
// the process that created them.
struct Caller {
  uid_t uid = 0;
  pid_t pid = 0;
  static Caller self();
};

// The SMC's user-client parameter block is 80 bytes each way.
constexpr size_t kSMCBlockSize = 80;

enum class Event { powerSourcesChanged, willSleep, didWake };

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : _cancel(std::exchange(other._cancel, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    reset();
    _cancel = std::exchange(other._cancel, nullptr);
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (_cancel) std::exchange(_cancel, nullptr)();
  }

 private:
  std::function<void()> _cancel;
};

class Machine {
 public:
  virtual ~Machine() = default;

  // --- facts -------------------------------------------------------------
  // The machine field of uname: "arm64", "x86_64".
  virtual std::string architecture() = 0;
  // "hw.model", e.g. "MacBookPro18,3"; empty when the machine has none.
  virtual std::string modelIdentifier() = 0;

  // --- SMC user client (the registry entry "AppleSMC") ----------------------
  // Opens a user-client connection; its handle goes to `connection`.
  virtual Status smcOpen(const Caller& caller, uint32_t& connection) = 0;
  virtual Status smcClose(uint32_t connection) = 0;
  // One struct-method call with selector `selector` (2 for every SMC command).
  // `input` and `output` are parameter blocks of kSMCBlockSize bytes.
  virtual Status smcCall(uint32_t connection, uint32_t selector, std::span<const uint8_t> input,
                         std::span<uint8_t> output) = 0;

  // --- device registry ---------------------------------------------------
  // Entries are found by class or name ("AppleSmartBattery",
  // "IOPMrootDomain", "AppleSMC").
  virtual bool hasRegistryEntry(const std::string& name) = 0;
  // The entry's property table; absent when the machine has no such entry or
  // its table cannot be read.
  virtual std::optional<cf::Dictionary> registryProperties(const std::string& name) = 0;

  // --- power sources -----------------------------------------------------
  // Descriptions of every power source, in the system's order; absent when
  // the information cannot be had.
  virtual std::optional<cf::Array> powerSources() = 0;
  // The external adapter's details; absent without an adapter.
  virtual std::optional<cf::Dictionary> externalAdapterDetails() = 0;

  // --- power management --------------------------------------------------
  virtual Status setSystemPowerSetting(const Caller& caller, const std::string& key, const cf::Value& value) = 0;
  virtual cf::Dictionary systemPowerSettings() = 0;
  virtual Status createAssertion(const Caller& caller, const std::string& type, uint32_t level, const std::string& name,
                                 uint32_t& assertionId) = 0;
  virtual Status releaseAssertion(const Caller& caller, uint32_t assertionId) = 0;
  // Keys are process ids in decimal; each value is an array of assertion
  // dictionaries with "AssertName", "AssertType", "AssertLevel" and
  // "AssertionId". Absent when the list cannot be had.
  virtual std::optional<cf::Dictionary> assertionsByProcess() = 0;

  // --- events ------------------------------------------------------------
  // Power-source changes, will-sleep and did-wake. Listeners run on the
  // machine's thread that made the change, outside its locks; they must not
  // block. Absent when notifications cannot be set up.
  virtual std::optional<Subscription> subscribe(std::function<void(Event)> listener) = 0;
};

// Makes the machine that KALVENTO_MACHINE's value names (empty when the
// variable is unset). Throws std::runtime_error, naming the variable, for a
// value that names no machine this program can have.
using Chooser = std::function<std::shared_ptr<Machine>(const std::string& value)>;

// Each program's main() installs the chooser it carries, before anything asks
// current(): simmac/select has them (the simmac daemon's for the product's
// programs; with in-process SimulatedMacs for the tests). Installing makes
// the next current() choose again; an empty chooser leaves none.
void installChooser(Chooser chooser);

// The machine this process talks to, chosen on first use by the installed
// chooser from KALVENTO_MACHINE. Throws std::runtime_error when no chooser is
// installed or the machine cannot be had.
std::shared_ptr<Machine> current();
// Replaces the current machine; nullptr makes the next current() choose again.
void setCurrent(std::shared_ptr<Machine> machine);

}  // namespace platform::machine
