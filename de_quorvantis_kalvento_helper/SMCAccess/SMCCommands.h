// One complete SMC command each: open the user client, one call, close it
// again, the whole sequence under the library's lock so commands from
// different threads never share the one connection handle. They throw
// SMCError; a key that is not four characters ends the program.
#pragma once

#include <cstdint>
#include <string_view>

// Reads four bytes, byte 0 in the top eight bits.
uint32_t readUInt32(std::string_view key);
// Writes four bytes, big-endian.
void writeUInt32(std::string_view key, uint32_t value);
// Writes one byte.
void writeUInt8(std::string_view key, uint8_t value);
