// Owning descriptors and writing files whole: every file the programs and the
// helper replace goes through here, so they all sync, finish partial writes
// and set modes the same way. No Qt; any thread (each object on one thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fileio {

// Owns one descriptor and closes it; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  // The descriptor, no longer owned.
  int release();
  // Closes what it owned (errno kept) and owns `fd`.
  void reset(int fd = -1);

 private:
  int _fd = -1;
};

// What went wrong: the errno and what was being done to which path
// ("cannot write /x/y"); message() adds the reason.
struct FileError {
  int code = 0;
  std::string context;
  // "cannot write /x/y: No space left on device"
  std::string message() const;
};

FileError fileError(int code, std::string_view what, const std::filesystem::path& path);

// Writes every byte, going on after partial writes and EINTR. False with
// errno set (EIO when the file took nothing) when it cannot.
[[nodiscard]] bool writeAll(int fd, std::span<const uint8_t> bytes);
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

// Everything up to the end of the file, or nothing with errno set: a read
// error, or EFBIG when it holds more than `limit` bytes. Bytes is std::string
// or std::vector<uint8_t>.
template <class Bytes = std::string>
std::optional<Bytes> readAll(int fd, size_t limit);

// Reading a file a user or another program may have put in our way (a FIFO
// that never answers, a device, a link to somewhere else): opened with
// O_NONBLOCK, so a FIFO cannot hold the open up, and with O_NOFOLLOW unless
// a link is expected; then fstat, and anything but a regular file is
// refused. Reads at most `limit` bytes.
struct ReadOptions {
  size_t limit = 8u << 20;
  bool followLinks = false;
};

struct ReadResult {
  std::vector<uint8_t> bytes;
  // Set when nothing was read: "cannot read /x/y: it is not a regular file
  // (a FIFO)", "…: it is a symbolic link", "…: No such file or directory".
  std::optional<FileError> error;
};

[[nodiscard]] ReadResult readRegularFile(const std::filesystem::path& path, const ReadOptions& options = {});

struct WriteOptions {
  // Set exactly, whatever the umask.
  mode_t mode = 0600;
  struct Owner {
    uid_t uid;
    gid_t gid;
  };
  std::optional<Owner> owner;
  // fsync of the file before the rename and of its folder after it.
  bool sync = true;
};

// A file written under a temporary name beside its target
// ("<name>.tmp-XXXXXX", created with O_EXCL|O_NOFOLLOW, never through a
// link, and locked with flock while it is written) and renamed over the
// target by commit(). Until then the target is untouched; a file never
// committed, or whose writing failed, is removed. The first error sticks:
// later writes do nothing and commit() answers it.
class AtomicFile {
 public:
  AtomicFile(std::filesystem::path target, WriteOptions options);
  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::optional<FileError>& error() const { return _error; }
  // The temporary file's descriptor (-1 after a failure or once finished).
  int fd() const { return _file.get(); }
  AtomicFile& write(std::span<const uint8_t> bytes);
  AtomicFile& write(std::string_view bytes);
  // Owner, mode and sync: everything but the rename. commit() calls it too.
  [[nodiscard]] std::optional<FileError> finish();
  // Renames the file over the target; the folder's sync after it is best effort.
  [[nodiscard]] std::optional<FileError> commit();

 private:
  void fail(int code, std::string_view what, const std::filesystem::path& path);
  void discard();

  std::filesystem::path _target;
  WriteOptions _options;
  UniqueFd _folder;
  UniqueFd _file;
  std::string _name;  // the temporary file's, in _folder; empty once gone
  bool _finished = false;
  std::optional<FileError> _error;
};

// One AtomicFile written with `bytes` and committed.
[[nodiscard]] std::optional<FileError> writeFileAtomically(const std::filesystem::path& path,
                                                           std::span<const uint8_t> bytes, const WriteOptions& options);
[[nodiscard]] std::optional<FileError> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                           const WriteOptions& options);

// Whether `name` is the name of one of `target`'s temporary files.
bool isTemporaryNameOf(std::string_view name, const std::filesystem::path& target);
// Removes the temporary files of `target` that a killed writer left; those of
// a writer still at work are locked and stay. Answers how many it removed.
size_t removeAbandonedTemporaryFiles(const std::filesystem::path& target);

}  // namespace platform::fileio
