/*
 * Wraps single reads and writes in withUserClient, so each one opens, calls and closes under the
 * library's lock.
 */
#include "de_quorvantis_kalvento_helper/SMCAccess/SMCCommands.h"

#include "de_quorvantis_kalvento_helper/SMCAccess/SMCAccess.h"

namespace {

// The data type is never sent; only the size travels.
void write(std::string_view key, const DataType& size, const SMCBytes& bytes) {
  SMCKey smcKey{fourCharCode(key), size};
  SMCAccess::withUserClient([&] { SMCAccess::writeKey(smcKey, bytes); });
}

}  // namespace

uint32_t readUInt32(std::string_view key) {
  SMCKey smcKey{fourCharCode(key), DataTypes::UInt32};
  return SMCAccess::withUserClient([&] { return bigEndianUInt32(SMCAccess::readKey(smcKey)); });
}

void writeUInt32(std::string_view key, uint32_t value) {
  // E.g. 0x01020304 fills bytes 0 to 3 with 01 02 03 04; the remaining 28 bytes stay zero.
  write(key, DataTypes::UInt32,
        SMCBytes{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value)});
}

// The value lands in byte 0, and the rest of the block is zero.
void writeUInt8(std::string_view key, uint8_t value) { write(key, DataTypes::UInt8, SMCBytes{value}); }
