/*
 * A simulated SMC key store that answers fixed-size parameter blocks. The constructor builds a map
 * of keys ordered by their four-character codes, and adds a "#KEY" key that holds the key count.
 * answer() copies the block in, reads the key code and the command, then reads, describes, writes
 * or indexes keys in that map and fills a zeroed output block. Writes made through answer() need
 * privilege and a writable key, and each one that succeeds is logged in _writes. setValue()
 * changes a key directly, with no writable check and no log entry.
 */
#include "simmac/model/smc.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace simmac {

namespace machine = platform::machine;

namespace smc {

// Shifts each character in from the right, so a shorter name is padded with zero bytes and
// characters past the fourth are ignored; "#KEY" becomes 0x234B4559.
uint32_t code(std::string_view name) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value = (value << 8) | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
  }
  return value;
}

// The reverse of code(): the output always has four characters, and a zero byte stays a NUL
// character rather than being trimmed.
std::string text(uint32_t code) {
  std::string out(4, ' ');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return out;
}

}  // namespace smc

namespace {

// Where the fields sit in the parameter block. Multi-byte fields are in the
// machine's own byte order, as the kernel structure holds them.
constexpr size_t kKeyAt = 0;
constexpr size_t kDataSizeAt = 28;
constexpr size_t kDataTypeAt = 32;
constexpr size_t kAttributesAt = 36;
constexpr size_t kResultAt = 40;
constexpr size_t kCommandAt = 42;
// Holds the key index that kGetKeyFromIndex reads.
constexpr size_t kData32At = 44;
constexpr size_t kBytesAt = 48;
constexpr size_t kBytesSize = 32;
// The data area ends the block exactly, 48 + 32 = 80, so a key's bytes copied at kBytesAt fill at
// most the rest of the block.
static_assert(kBytesAt + kBytesSize == machine::kSMCBlockSize);

// Attribute bits of a key's information.
constexpr uint8_t kReadable = 0x80;
constexpr uint8_t kWritable = 0x40;

// memcpy avoids an unaligned access and keeps the host byte order, so key codes in the block are
// compared as the machine stores them.
uint32_t load32(std::span<const uint8_t> block, size_t at) {
  uint32_t v;
  std::memcpy(&v, block.data() + at, sizeof v);
  return v;
}

void store32(std::span<uint8_t> block, size_t at, uint32_t v) { std::memcpy(block.data() + at, &v, sizeof v); }

// Key values are big-endian, unlike the block's own fields, so a count of 4 becomes {0, 0, 0, 4}.
std::vector<uint8_t> bigEndian32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

const uint32_t kCountKey = smc::code("#KEY");

}  // namespace

// Each value is resized to its declared size, so short setup bytes are zero-filled and long ones
// are cut; a repeated name keeps the last setup.
SMC::SMC(const std::vector<SMCKeySetup>& keys) {
  for (const SMCKeySetup& setup : keys) {
    Key key{smc::code(setup.type), setup.size, setup.bytes, setup.writable};
    key.bytes.resize(setup.size, 0);
    _keys[smc::code(setup.name)] = std::move(key);
  }
  // The +1 counts "#KEY" itself, so three setup keys give a count of 4.
  const uint32_t count = static_cast<uint32_t>(_keys.size() + 1);
  _keys[kCountKey] = Key{smc::code("ui32"), 4, bigEndian32(count), false};
}

const SMC::Key* SMC::find(uint32_t code) const {
  auto it = _keys.find(code);
  return it == _keys.end() ? nullptr : &it->second;
}

// A name that is not exactly four characters never matches, even though code() would pad or cut
// it.
bool SMC::has(std::string_view name) const { return name.size() == 4 && find(smc::code(name)); }

std::optional<std::vector<uint8_t>> SMC::value(std::string_view name) const {
  if (name.size() != 4) return std::nullopt;
  const Key* key = find(smc::code(name));
  if (!key) return std::nullopt;
  return key->bytes;
}

// Keeps at most `size` bytes and zero-pads the rest, so a 2-byte key given {1, 2, 3} holds {1, 2}
// and given {7} holds {7, 0}.
void SMC::setValue(std::string_view name, const std::vector<uint8_t>& bytes) {
  if (name.size() != 4) return;
  auto it = _keys.find(smc::code(name));
  if (it == _keys.end()) return;
  Key& key = it->second;
  key.bytes.assign(bytes.begin(), bytes.begin() + static_cast<long>(std::min<size_t>(bytes.size(), key.size)));
  key.bytes.resize(key.size, 0);
}

// Problems with the transport (wrong block size, no privilege) come back as the machine status;
// SMC outcomes come back as kSuccess, with the result in byte 40.
machine::Status SMC::answer(std::span<const uint8_t> input, std::span<uint8_t> output, bool mayWrite) {
  if (input.size() != machine::kSMCBlockSize || output.size() != machine::kSMCBlockSize) return machine::kBadArgument;

  // Copy first: the caller may pass the same block in and out.
  std::vector<uint8_t> in(input.begin(), input.end());
  // Zeroing first leaves every field the command does not set at zero, even when input and output
  // share one buffer.
  std::fill(output.begin(), output.end(), 0);
  const uint32_t code = load32(in, kKeyAt);
  const uint8_t command = in[kCommandAt];

  auto result = [&](uint8_t r) {
    output[kResultAt] = r;
    return machine::kSuccess;
  };

  switch (command) {
    case smc::kReadKey:
    // Both commands echo the key code, size and type; a read also copies the bytes into the data
    // area, and an info request sets the attribute byte instead.
    case smc::kGetKeyInfo: {
      store32(output, kKeyAt, code);
      const Key* key = find(code);
      if (!key) return result(smc::kKeyNotFound);
      store32(output, kDataSizeAt, key->size);
      store32(output, kDataTypeAt, key->type);
      if (command == smc::kReadKey) {
        std::copy(key->bytes.begin(), key->bytes.end(), output.begin() + kBytesAt);
      } else {
        output[kAttributesAt] = static_cast<uint8_t>(kReadable | (key->writable ? kWritable : 0));
      }
      return result(smc::kSuccess);
    }
    case smc::kWriteKey: {
      // Privilege is the connection's, checked before the key is looked at.
      if (!mayWrite) return machine::kNotPrivileged;
      store32(output, kKeyAt, code);
      auto it = _keys.find(code);
      if (it == _keys.end()) return result(smc::kKeyNotFound);
      Key& key = it->second;
      // The declared data size must equal the key's size exactly, and only that many bytes are
      // taken from the data area.
      if (!key.writable || load32(in, kDataSizeAt) != key.size) return result(smc::kError);
      key.bytes.assign(in.begin() + kBytesAt, in.begin() + kBytesAt + key.size);
      _writes.push_back({smc::text(code), key.bytes});
      // A daemon runs for long: only recent writes are kept, dropped in halves.
      if (_writes.size() > 2 * kWritesKept) _writes.erase(_writes.begin(), _writes.end() - kWritesKept);
      return result(smc::kSuccess);
    }
    case smc::kGetKeyFromIndex: {
      // Indices follow the map's code order, so 0 is the smallest code; an index equal to the key
      // count is out of range.
      const uint32_t index = load32(in, kData32At);
      if (index >= _keys.size()) return result(smc::kError);
      store32(output, kKeyAt, std::next(_keys.begin(), index)->first);
      return result(smc::kSuccess);
    }
    // An unknown command still succeeds at the transport level and reports kError in the result
    // byte.
    default: return result(smc::kError);
  }
}

}  // namespace simmac
