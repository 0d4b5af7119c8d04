/*
 * Filesystem steps for the privileged installs: a capped read, folder creation with a fixed mode,
 * and atomic files staged and then committed. stageFile must come before commit. Every failure
 * becomes a FileError, most of them carrying the strerror text.
 */
#include "simmac/privileged/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace simmac::privileged {

namespace fs = std::filesystem;
namespace fileio = platform::fileio;

namespace {

// Reads errno when called, so it must follow the failing call directly.
[[noreturn]] void fail(const std::string& what) { throw FileError(what + ": " + std::strerror(errno)); }

}  // namespace

std::vector<uint8_t> readAll(int fd, size_t limit) {
  auto bytes = fileio::readAll<std::vector<uint8_t>>(fd, limit);
  // EFBIG is told apart so the message names the size limit rather than an error text.
  if (!bytes && errno == EFBIG) throw FileError("more than " + std::to_string(limit) + " bytes");
  if (!bytes) fail("cannot read");
  return std::move(*bytes);
}

// Builds the path one component at a time: "/a/b" tries "/", "/a", then "/a/b". Folders that
// already exist keep their mode.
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

fileio::AtomicFile stageFile(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode) {
  makeFolders(path.parent_path());
  std::optional<fileio::WriteOptions::Owner> owner;
  // Root ownership is requested only when the effective uid is 0; otherwise the file keeps this
  // process's owner.
  if (geteuid() == 0) owner = fileio::WriteOptions::Owner{0, 0};
  fileio::AtomicFile file(path, {.mode = mode, .owner = owner});
  if (auto error = file.write(bytes).finish()) throw FileError(error->message());
  return file;
}

void commit(fileio::AtomicFile& file) {
  // The rename happens here; a file not passed to commit is left staged.
  if (auto error = file.commit()) throw FileError(error->message());
}

}  // namespace simmac::privileged
