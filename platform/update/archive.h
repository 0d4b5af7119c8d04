// The update archive: a POSIX tar (ustar) of one folder, the new bundle,
// uncompressed. Packing and unpacking need no shell and no other program.
// Unpacking treats the archive as outside input: nothing lands outside the
// destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::update {

struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes ustar entries as given, without judging them (tests make hostile
// archives with it); packFolder decides what may go in.
class TarWriter {
 public:
  // `type`: '0' file, '5' folder, '2' symbolic link, or any other type byte.
  void add(const std::string& name, char type, uint32_t mode, const std::vector<uint8_t>& content = {},
           const std::string& link = "");
  // The archive with its closing blocks.
  std::vector<uint8_t> finish();

 private:
  std::vector<uint8_t> _out;
};

// The folder and everything in it, named "<folder's name>/…": folders,
// regular files (permission bits 0755 at most) and symbolic links that stay
// inside the folder. Anything else, or a path too long for ustar, throws
// ArchiveError.
std::vector<uint8_t> packFolder(const std::filesystem::path& folder);

struct UnpackLimits {
  size_t maxEntries = 100'000;
  size_t maxDepth = 64;
  uint64_t maxBytes = 1ull << 30;  // the files' sizes added up
};

// Unpacks into `destination`, an existing folder. Refused (ArchiveError,
// with what was wrong), whatever was unpacked before staying in
// `destination` for the caller to remove: absolute paths, ".." anywhere, an
// entry twice, a path through a symbolic link, a link that points outside
// the tree or anywhere absolute, hard links, devices, pipes, extended
// headers, a bad header checksum, a truncated archive and the limits above.
// Set-user-id, set-group-id and write bits for others are dropped. What it
// unpacked, files and folders, is synced before it returns.
void unpack(const std::vector<uint8_t>& archive, const std::filesystem::path& destination,
            const UnpackLimits& limits = {});

}  // namespace platform::update
