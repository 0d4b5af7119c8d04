// The Machine of a process that talks to the simmac daemon. Who calls is
// what the bus says about this process, whatever Caller is passed in. When
// the daemon cannot be reached, SMC and power-management calls answer
// kNotResponding and lists answer absent, within the transport's time-out.
//
// SMC connections: the process holds one connection of the daemon, opened on
// first use, and hands out handles of its own on it, as a process shares the
// one SMC user client. Opening and closing a handle costs no round trip, so
// an open, call and close sequence costs one instead of three. Any other
// number is handed to the daemon, which answers as before.
//
// Whether the registry has an entry is asked once per name for the daemon's
// life: a profile's registry does not change while it is served.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/machine/machine.h"
#include "simmac/client/transport.h"

namespace simmac::client {

namespace machine = platform::machine;
namespace cf = platform::cf;

class MachineClient final : public machine::Machine {
 public:
  explicit MachineClient(std::string address, std::chrono::milliseconds timeout = Transport::kDefaultTimeout);

  std::string architecture() override;
  std::string modelIdentifier() override;
  machine::Status smcOpen(const machine::Caller& caller, uint32_t& connection) override;
  machine::Status smcClose(uint32_t connection) override;
  machine::Status smcCall(uint32_t connection, uint32_t selector, std::span<const uint8_t> input,
                          std::span<uint8_t> output) override;
  bool hasRegistryEntry(const std::string& name) override;
  std::optional<cf::Dictionary> registryProperties(const std::string& name) override;
  std::optional<cf::Array> powerSources() override;
  std::optional<cf::Dictionary> externalAdapterDetails() override;
  machine::Status setSystemPowerSetting(const machine::Caller& caller, const std::string& key,
                                        const cf::Value& value) override;
  cf::Dictionary systemPowerSettings() override;
  machine::Status createAssertion(const machine::Caller& caller, const std::string& type, uint32_t level,
                                  const std::string& name, uint32_t& assertionId) override;
  machine::Status releaseAssertion(const machine::Caller& caller, uint32_t assertionId) override;
  std::optional<cf::Dictionary> assertionsByProcess() override;
  // Absent when the daemon cannot be reached.
  std::optional<machine::Subscription> subscribe(std::function<void(machine::Event)> listener) override;

  const std::string& address() const { return _transport.address(); }
  // Why the last call that failed did, for messages to people.
  std::string lastFailure() const;

 private:
  template <class T, class Write, class Read>
  std::optional<T> ask(const char* method, Write write, Read read);
  void failed(const Failure& failure);
  machine::Status statusOf(const Failure& failure) const;

  machine::Status openDaemonSMCConnection();
  machine::Status daemonSMCCall(uint32_t connection, uint32_t selector, std::span<const uint8_t> input,
                                std::span<uint8_t> output);

  Transport _transport;
  std::mutex _smcMutex;
  uint32_t _daemonSMCConnection = 0;  // 0: none open
  std::set<uint32_t> _smcHandles;
  uint32_t _lastSMCHandle = 0;
  std::mutex _registryMutex;
  uint64_t _registryLife = 0;  // the daemon's life the answers below are of
  std::map<std::string, bool> _registry;
  std::atomic<bool> _reachable{true};
  mutable std::mutex _mutex;
  std::string _lastFailure;
};

}  // namespace simmac::client
