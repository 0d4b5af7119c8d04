// Property-list files, XML and binary. Input from outside (downloads, files a
// user can edit, bus peers) is bounded in size and nesting; malformed input is
// an error, never a crash or a partial value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/cf/value.h"

namespace platform::cf {

class PlistError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class PlistFormat { xml, binary };

struct PlistLimits {
  size_t maxBytes = 8u << 20;
  int maxDepth = 64;
};

Value parsePlist(std::span<const uint8_t> bytes, const PlistLimits& limits = {});
Value parsePlist(std::string_view text, const PlistLimits& limits = {});
std::vector<uint8_t> serializePlist(const Value& value, PlistFormat format);

// Opened without blocking and refused unless it is a regular file (a FIFO or
// a device in its place is an error, never a wait); a symbolic link is
// refused too unless `followLinks`.
Value readPlistFile(const std::filesystem::path& path, const PlistLimits& limits = {}, bool followLinks = true);
// Writes with mode 0644 through fileio::writeFileAtomically (a locked
// temporary file "<name>.tmp-XXXXXX", synced, and a rename), so a reader sees
// the old file or the new one, never a torn one; fileio's
// removeAbandonedTemporaryFiles removes what a killed writer left. Throws
// std::system_error.
void writePlistFileAtomically(const std::filesystem::path& path, const Value& value,
                              PlistFormat format = PlistFormat::xml);

}  // namespace platform::cf
