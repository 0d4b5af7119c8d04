#include "simmac/privileged/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace simmac::privileged {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw FileError(what + ": " + std::strerror(errno)); }

}  // namespace

Descriptor::~Descriptor() {
  if (_fd >= 0) close(_fd);
}

std::vector<uint8_t> readAll(int fd, size_t limit) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read");
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<size_t>(n) > limit) throw FileError("more than " + std::to_string(limit) + " bytes");
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

void makeFolders(const fs::path& folder) {
  fs::path path;
  for (const fs::path& part : folder) {
    path /= part;
    if (mkdir(path.c_str(), 0755) == 0) {
      // Not left to the umask: nobody else may add files here.
      if (chmod(path.c_str(), 0755) != 0) fail("cannot set the mode of " + path.string());
    } else if (errno != EEXIST) {
      fail("cannot create " + path.string());
    }
  }
}

PendingFile::PendingFile(fs::path path, std::span<const uint8_t> bytes, mode_t mode) : _path(std::move(path)) {
  makeFolders(_path.parent_path());
  std::string name = (_path.parent_path() / ("." + _path.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a file in " + _path.parent_path().string());
  _temporary = name;
  const bool written =
      writeAll(fd, bytes) && fchmod(fd, mode) == 0 && (geteuid() != 0 || fchown(fd, 0, 0) == 0) && fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!written) {
    errno = error;
    fail("cannot write " + _path.string());
  }
}

PendingFile::~PendingFile() {
  if (!_committed && !_temporary.empty()) unlink(_temporary.c_str());
}

void PendingFile::commit() {
  if (rename(_temporary.c_str(), _path.c_str()) != 0) fail("cannot put " + _path.string() + " in place");
  _committed = true;
}

}  // namespace simmac::privileged
