// The simulated SMC: its keys and how it answers the 80-byte parameter
// blocks of its user client. Not thread-safe: SimulatedMac holds the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "simmac/model/profile.h"

namespace simmac {

namespace smc {
// The one method of the user client.
constexpr uint32_t kUserClientMethod = 2;
// Commands (byte 42 of the block).
constexpr uint8_t kReadKey = 5;
constexpr uint8_t kWriteKey = 6;
constexpr uint8_t kGetKeyFromIndex = 8;
constexpr uint8_t kGetKeyInfo = 9;
// Results (byte 40).
constexpr uint8_t kSuccess = 0;
constexpr uint8_t kError = 1;
constexpr uint8_t kKeyNotFound = 132;

// Four characters packed big-endian, the first in the top byte.
uint32_t code(std::string_view name);
std::string text(uint32_t code);
}  // namespace smc

// One write the SMC took, in the order it took them.
struct SMCWrite {
  std::string key;
  std::vector<uint8_t> bytes;
  bool operator==(const SMCWrite&) const = default;
};

class SMC {
 public:
  explicit SMC(const std::vector<SMCKeySetup>& keys);

  bool has(std::string_view name) const;
  // The key's bytes (as many as its size); absent for a key it lacks.
  std::optional<std::vector<uint8_t>> value(std::string_view name) const;
  // Sets a key the machine itself drives (a sensor); ignored when absent.
  void setValue(std::string_view name, const std::vector<uint8_t>& bytes);
  // Number of keys, "#KEY" included.
  size_t keyCount() const { return _keys.size(); }
  // The writes callers made that went through, oldest first: every one of
  // the last kWritesKept, and at times up to as many before them.
  static constexpr size_t kWritesKept = 4096;
  const std::vector<SMCWrite>& writes() const { return _writes; }

  // Answers one command. `input` and `output` must be whole blocks.
  // `mayWrite`: the connection's caller is root.
  platform::machine::Status answer(std::span<const uint8_t> input, std::span<uint8_t> output, bool mayWrite);

 private:
  struct Key {
    uint32_t type = 0;
    uint32_t size = 0;
    std::vector<uint8_t> bytes;  // exactly `size`
    bool writable = false;
  };

  const Key* find(uint32_t code) const;

  std::map<uint32_t, Key> _keys;  // in the order of their codes, as indices count them
  std::vector<SMCWrite> _writes;
};

}  // namespace simmac
