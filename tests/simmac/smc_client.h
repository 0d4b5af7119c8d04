// Talks to the current machine's SMC through platform/iokit with 80-byte
// blocks laid out here independently of the model, so a wrong offset on
// either side shows.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/iokit/iokit.h"

namespace smcclient {

using Block = std::array<uint8_t, 80>;

// Packs four characters big-endian, first character highest: "CH0C" puts 'C' in the top byte. The
// name needs at least four characters.
inline uint32_t code(const std::string& name) {
  return (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) | (uint32_t(uint8_t(name[2])) << 8) |
         uint32_t(uint8_t(name[3]));
}

// Inverse of code(): unpacks the four bytes back into characters, top byte first.
inline std::string text(uint32_t c) {
  return {char(c >> 24), char((c >> 16) & 0xFF), char((c >> 8) & 0xFF), char(c & 0xFF)};
}

// Header fields are copied in host byte order. The #KEY count inside the data bytes is decoded
// big-endian by its callers instead.
inline void put32(Block& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline uint32_t get32(const Block& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The block starts zeroed, so a failed open leaves result() at 0, which equals the success code.
// Callers must check status first.
struct Answer {
  platform::iokit::Status status = -1;
  Block block{};
  uint8_t result() const { return block[40]; }
  uint32_t key() const { return get32(block, 0); }
  uint32_t dataSize() const { return get32(block, 28); }
  uint32_t dataType() const { return get32(block, 32); }
  uint8_t attributes() const { return block[36]; }
  // Copies n data bytes starting at offset 48; n must stay at most 32 to remain inside the 80-byte
  // block.
  std::vector<uint8_t> bytes(size_t n) const { return {block.begin() + 48, block.begin() + 48 + long(n)}; }
};

// One open, call and close, as the product's SMC library does it.
inline Answer call(const Block& input) {
  namespace iokit = platform::iokit;
  // The service object is released right after opening, whether the open worked or not. The
  // connection is closed after the call whatever the call returned, so no connection outlives
  // call().
  Answer answer;
  iokit::Object service = iokit::getMatchingService(iokit::serviceMatching("AppleSMC"));
  iokit::Connection connection = 0;
  answer.status = iokit::serviceOpen(service, 0, connection);
  iokit::objectRelease(service);
  if (answer.status != iokit::kSuccess) return answer;
  size_t outputSize = answer.block.size();
  answer.status =
      iokit::connectCallStructMethod(connection, 2, input.data(), input.size(), answer.block.data(), outputSize);
  iokit::serviceClose(connection);
  return answer;
}

// Key code at offset 0, data size at 28, command byte at 42; everything else stays zero.
inline Block command(uint8_t cmd, const std::string& key = "\0\0\0\0", uint32_t dataSize = 0) {
  Block b{};
  put32(b, 0, code(key));
  put32(b, 28, dataSize);
  b[42] = cmd;
  return b;
}

inline Answer read(const std::string& key, uint32_t dataSize = 4) { return call(command(5, key, dataSize)); }

// Data goes in at offset 48, so at most 32 bytes fit. The declared size is the byte count given.
inline Block writeBlock(const std::string& key, const std::vector<uint8_t>& bytes) {
  Block b = command(6, key, uint32_t(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), b.begin() + 48);
  return b;
}

inline Answer write(const std::string& key, const std::vector<uint8_t>& bytes) { return call(writeBlock(key, bytes)); }

inline Answer info(const std::string& key) { return call(command(9, key)); }

// Index goes at offset 44; the key found there comes back in the answer's key field.
inline Answer keyAt(uint32_t index) {
  Block b = command(8);
  put32(b, 44, index);
  return call(b);
}

}  // namespace smcclient
