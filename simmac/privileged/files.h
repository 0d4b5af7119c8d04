// Files the privileged services write under the system root: root's own,
// not writable by others, and complete or absent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace simmac::privileged {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Closes the descriptor it holds.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : _fd(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }

 private:
  int _fd;
};

// At most `limit` bytes from `fd`; throws FileError when it cannot read.
std::vector<uint8_t> readAll(int fd, size_t limit);
bool writeAll(int fd, std::span<const uint8_t> bytes);

// Creates the missing folders of `folder` with mode 0755. Throws FileError.
void makeFolders(const std::filesystem::path& folder);

// A file written under a temporary name in its folder; commit() renames it
// into place, and a file never committed is removed.
class PendingFile {
 public:
  // Throws FileError.
  PendingFile(std::filesystem::path path, std::span<const uint8_t> bytes, mode_t mode);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void commit();

 private:
  std::filesystem::path _path;
  std::filesystem::path _temporary;
  bool _committed = false;
};

}  // namespace simmac::privileged
