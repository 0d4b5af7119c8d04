// Files the privileged services write under the system root: root's own,
// not writable by others, and complete or absent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fileio/fileio.h"

namespace simmac::privileged {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// At most `limit` bytes from `fd`; throws FileError when it cannot read.
std::vector<uint8_t> readAll(int fd, size_t limit);

// Creates the missing folders of `folder` with mode 0755. Throws FileError.
void makeFolders(const std::filesystem::path& folder);

// A file written whole and synced under a temporary name in its folder (made
// as needed), owned by root when we are root; commit() renames it into place,
// and a file never committed is removed. Throws FileError.
platform::fileio::AtomicFile stageFile(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode);
void commit(platform::fileio::AtomicFile& file);

}  // namespace simmac::privileged
