// What the helper's tests share: a simulated Mac behind a machine that can
// count, fail and hold calls, a Helper created on it, and calls that collect
// a reply.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Kalvento-Common/RemoteHelper.h"
#include "de_quorvantis_kalvento_helper/Helper.h"
#include "platform/log/log.h"
#include "platform/machine/machine.h"
#include "simmac/model/simulated_mac.h"

namespace helpertest {

namespace machine = platform::machine;

namespace profiles {
inline constexpr const char* kAppleSiliconV1 = "macbook-air-m2";  // "CH0C", "CH0J", "ACLC"
inline constexpr const char* kAppleSiliconV2 = "macbook-pro-m4";  // "CHTE", "CHIE", "ACLC"
inline constexpr const char* kIntel = "macbook-pro-intel";        // "BCLM"
inline constexpr const char* kNoChargeKeys = "macbook-air-m1";
inline constexpr const char* kDesktop = "mac-mini-m2";
}  // namespace profiles

// Forwards every call to a simulated Mac; counts power-setting changes and,
// while held, keeps SMC calls waiting.
class TestMachine final : public machine::Machine {
 public:
  explicit TestMachine(std::shared_ptr<simmac::SimulatedMac> mac) : _mac(std::move(mac)) {}

  std::atomic<int> powerSettingCalls{0};
  // When set, the assertion list the system answers instead of the Mac's.
  std::optional<platform::cf::Dictionary> listedAssertions;

  // SMC calls wait until release().
  void hold() {
    std::lock_guard lock(_mutex);
    _held = true;
  }
  void release() {
    {
      std::lock_guard lock(_mutex);
      _held = false;
    }
    _cv.notify_all();
  }
  // Every SMC call takes this long.
  std::atomic<std::chrono::milliseconds> smcDelay{std::chrono::milliseconds(0)};
  // SMC calls made so far, finished or waiting.
  int smcCallsStarted() const { return _smcCalls; }

  std::string architecture() override { return _mac->architecture(); }
  std::string modelIdentifier() override { return _mac->modelIdentifier(); }
  machine::Status smcOpen(const machine::Caller& caller, uint32_t& connection) override {
    return _mac->smcOpen(caller, connection);
  }
  machine::Status smcClose(uint32_t connection) override { return _mac->smcClose(connection); }
  machine::Status smcCall(uint32_t connection, uint32_t selector, std::span<const uint8_t> input,
                          std::span<uint8_t> output) override {
    ++_smcCalls;
    std::this_thread::sleep_for(smcDelay.load());
    {
      std::unique_lock lock(_mutex);
      _cv.wait(lock, [this] { return !_held; });
    }
    return _mac->smcCall(connection, selector, input, output);
  }
  bool hasRegistryEntry(const std::string& name) override { return _mac->hasRegistryEntry(name); }
  std::optional<platform::cf::Dictionary> registryProperties(const std::string& name) override {
    return _mac->registryProperties(name);
  }
  std::optional<platform::cf::Array> powerSources() override { return _mac->powerSources(); }
  std::optional<platform::cf::Dictionary> externalAdapterDetails() override { return _mac->externalAdapterDetails(); }
  machine::Status setSystemPowerSetting(const machine::Caller& caller, const std::string& key,
                                        const platform::cf::Value& value) override {
    ++powerSettingCalls;
    return _mac->setSystemPowerSetting(caller, key, value);
  }
  platform::cf::Dictionary systemPowerSettings() override { return _mac->systemPowerSettings(); }
  machine::Status createAssertion(const machine::Caller& caller, const std::string& type, uint32_t level,
                                  const std::string& name, uint32_t& assertionId) override {
    return _mac->createAssertion(caller, type, level, name, assertionId);
  }
  machine::Status releaseAssertion(const machine::Caller& caller, uint32_t assertionId) override {
    return _mac->releaseAssertion(caller, assertionId);
  }
  std::optional<platform::cf::Dictionary> assertionsByProcess() override {
    return listedAssertions ? listedAssertions : _mac->assertionsByProcess();
  }
  std::optional<machine::Subscription> subscribe(std::function<void(machine::Event)> listener) override {
    return _mac->subscribe(std::move(listener));
  }

 private:
  std::shared_ptr<simmac::SimulatedMac> _mac;
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _held = false;
  std::atomic<int> _smcCalls{0};
};

// A simulated Mac made current, and a Helper created on it with the log of
// its probe captured.
struct OnMac {
  explicit OnMac(simmac::Profile profile)
      : mac(std::make_shared<simmac::SimulatedMac>(std::move(profile))), machine(std::make_shared<TestMachine>(mac)) {
    machine::setCurrent(machine);
    helper = std::make_unique<Helper>(mac->architecture());
    probeLog = log.lines();
    log.clear();
  }
  explicit OnMac(std::string_view name) : OnMac(simmac::loadProfile(name)) {}
  ~OnMac() { machine::setCurrent(nullptr); }

  // Sets a key as it stands before an operation.
  void set(const std::string& key, const std::vector<uint8_t>& bytes);
  // The SMC writes made since the last call.
  std::vector<simmac::SMCWrite> newWrites() {
    std::vector<simmac::SMCWrite> all = mac->smcWrites();
    std::vector<simmac::SMCWrite> fresh(all.begin() + static_cast<long>(_writesSeen), all.end());
    _writesSeen = all.size();
    return fresh;
  }

  platform::log::Capture log;
  std::shared_ptr<simmac::SimulatedMac> mac;
  std::shared_ptr<TestMachine> machine;
  std::unique_ptr<Helper> helper;
  std::vector<std::string> probeLog;

 private:
  size_t _writesSeen = 0;
};

// Leaves system sleep as a freshly started helper finds it: not prevented by
// this process. Tests of one program share the process.
void startAsAFreshHelper();

// Calls an operation and collects its reply, which must come exactly once.
template <class... Values, class Operation>
std::tuple<Values...> answer(Operation&& operation) {
  int replies = 0;
  std::tuple<Values...> values;
  operation([&](Values... v) {
    ++replies;
    values = {std::move(v)...};
  });
  EXPECT_EQ(replies, 1);
  return values;
}

inline RemoteHelper::Error errorReply(const std::function<void(RemoteHelper::ErrorReply)>& operation) {
  return std::get<0>(answer<RemoteHelper::Error>(operation));
}

inline bool boolReply(const std::function<void(RemoteHelper::BoolReply)>& operation) {
  return std::get<0>(answer<bool>(operation));
}

// The description of a KalventoError raised in the helper's Helper file, as
// a pattern.
inline std::string helperError(const std::string& kindAndMessage) {
  return "de_quorvantis_kalvento_helper/Helper:[0-9]+ - " + kindAndMessage;
}

inline std::string keyNotFound(const std::string& key) {
  return "The operation couldn\u2019t be completed. (SMCError.keyNotFound(code: \"" + key + "\"))";
}

template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

}  // namespace helpertest
