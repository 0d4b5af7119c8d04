// SHA-256 without libcrypto: the helper hashes executables and sealed files
// itself, so that a helper which examines a client never maps the library
// (only the short-lived signature checker does; see signature_checker.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::security {

class Sha256Context {
 public:
  // `portable` keeps to the plain code even where the processor has SHA
  // instructions (tests compare the two).
  enum class Engine { fastest, portable };
  explicit Sha256Context(Engine engine = Engine::fastest);

  void update(std::span<const uint8_t> bytes);
  std::array<uint8_t, 32> finish();

  // Whether this processor's SHA instructions are used.
  static bool accelerated();

 private:
  void compress(const uint8_t* blocks, size_t count);

  std::array<uint32_t, 8> _state;
  std::array<uint8_t, 64> _pending{};
  size_t _pendingBytes = 0;
  uint64_t _totalBytes = 0;
  bool _accelerated = false;
};

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

}  // namespace platform::security
