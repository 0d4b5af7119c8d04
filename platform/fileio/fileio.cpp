/*
 * Reads files that may not be regular files, and writes files whole through a locked temporary
 * file beside the target that is then renamed over it. AtomicFile opens the target's folder once
 * and creates a uniquely named temporary in it with O_EXCL. It holds an flock on that file while
 * writing and renames it within the same folder descriptor on commit.
 * removeAbandonedTemporaryFiles depends on that lock and skips any temporary it cannot lock at
 * once. The first failure is kept in _error and removes the temporary, so later write, finish and
 * commit calls only return that error.
 */
#include "platform/fileio/fileio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/fileio/testing.h"

namespace platform::fileio {

namespace fs = std::filesystem;

namespace {

// Temporary names are the target's leaf, this suffix and kRandomLength letters, such as
// "cfg.tmp-a8Zq0b"; isTemporaryNameOf matches exactly this shape, so both values must stay in step
// with it.
constexpr std::string_view kTemporarySuffix = ".tmp-";
constexpr size_t kRandomLength = 6;

std::string (*gLettersForTesting)() = nullptr;

// If getrandom yields fewer than all six bytes, rand() refills every byte.
std::string randomLetters() {
  if (gLettersForTesting) return gLettersForTesting();
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t bytes[kRandomLength] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Names need not be secret, only new: O_EXCL sees to that.
    for (size_t i = 0; i < kRandomLength; ++i) bytes[i] = static_cast<uint8_t>(rand());
  }
  std::string letters;
  // Each byte is reduced modulo the 62 letters, so every character is alphanumeric as
  // isTemporaryNameOf requires; a byte of 200 gives kLetters[200 % 62] = kLetters[14], which is
  // 'o'.
  for (uint8_t b : bytes) letters += kLetters[b % kLetters.size()];
  return letters;
}

// A bare leaf such as "cfg" has no parent path, so the current folder "." is opened and scanned.
fs::path folderOf(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

// Device and inode together identify a file; this confirms that a name still refers to the file
// behind a descriptor opened earlier.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void setTemporaryLettersForTesting(std::string (*letters)()) { gLettersForTesting = letters; }

int UniqueFd::release() { return std::exchange(_fd, -1); }

// errno is saved around close so that a caller reading errno after a failed call still sees the
// cause of that failure, not close's result.
void UniqueFd::reset(int fd) {
  const int old = std::exchange(_fd, fd);
  if (old >= 0) {
    const int saved = errno;
    ::close(old);
    errno = saved;
  }
}

// fileError(ENOSPC, "cannot write", "/x/y") gives the context "cannot write /x/y", and message()
// later appends strerror's text.
FileError fileError(int code, std::string_view what, const fs::path& path) {
  return {code, std::string(what) + " " + path.string()};
}

std::string FileError::message() const {
  // A code of 0: the context says it all.
  return code == 0 ? context : context + ": " + std::strerror(code);
}

namespace {

// Reached only after S_ISREG has failed, so regular files need no case; a symbolic link cannot
// appear here because fstat describes the opened file itself.
std::string_view kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

}  // namespace

ReadResult readRegularFile(const fs::path& path, const ReadOptions& options) {
  ReadResult result;
  // O_NOCTTY keeps a terminal device opened here from becoming the process's controlling terminal.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!options.followLinks) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // With O_NOFOLLOW, open fails with ELOOP when the last path component is a link, and that case
    // gets its own message with code 0.
    if (errno == ELOOP && !options.followLinks) {
      result.error = FileError{0, "cannot read " + path.string() + ": it is a symbolic link"};
    } else {
      result.error = fileError(errno, "cannot read", path);
    }
    return result;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    result.error = fileError(errno, "cannot read", path);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = FileError{
        0, "cannot read " + path.string() + ": it is not a regular file (" + std::string(kindOf(info.st_mode)) + ")"};
    return result;
  }
  if (static_cast<uint64_t>(info.st_size) > options.limit) {
    result.error =
        FileError{0, "cannot read " + path.string() + ": larger than " + std::to_string(options.limit) + " bytes"};
    return result;
  }
  // A regular file never blocks; the flag only guarded the open.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  auto bytes = readAll<std::vector<uint8_t>>(fd.get(), options.limit);
  // The file can grow after fstat, so readAll enforces the limit again; its EFBIG is turned into
  // the same "larger than" message as the size check above.
  if (!bytes) {
    result.error =
        errno == EFBIG
            ? FileError{0, "cannot read " + path.string() + ": larger than " + std::to_string(options.limit) + " bytes"}
            : fileError(errno, "cannot read", path);
    return result;
  }
  result.bytes = std::move(*bytes);
  return result;
}

// A write that returns 0 for a nonempty buffer would loop forever, so it is reported as EIO; a
// partial write advances the span, so 10 bytes written out of 16 leave the last 6 for the next
// call.
bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

template <class Bytes>
std::optional<Bytes> readAll(int fd, size_t limit) {
  Bytes bytes;
  // Reads in 16 KiB chunks from a buffer on the stack.
  uint8_t buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // The room left is compared instead of size + n, so the sum cannot overflow. With a limit of
    // 100, 90 bytes already held and a read of 16, 16 > 10 gives EFBIG. A file of exactly `limit`
    // bytes is accepted, because the final zero-length read ends the loop first.
    if (static_cast<size_t>(n) > limit - bytes.size()) {
      errno = EFBIG;
      return std::nullopt;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

// The template body lives only in this file, so only these two Bytes types can be linked against.
template std::optional<std::string> readAll(int, size_t);
template std::optional<std::vector<uint8_t>> readAll(int, size_t);

AtomicFile::AtomicFile(fs::path target, WriteOptions options) : _target(std::move(target)), _options(options) {
  const std::string leaf = _target.filename().string();
  // A target ending in "/", "." or ".." names a folder rather than a file to replace, so it fails
  // with EISDIR before anything is created.
  if (leaf.empty() || leaf == "." || leaf == "..") {
    fail(EISDIR, "cannot write", _target);
    return;
  }
  // Holding the folder open makes every later openat, fstatat, unlinkat and renameat refer to the
  // same folder, even if its path is changed meanwhile.
  _folder.reset(::open(folderOf(_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!_folder) {
    fail(errno, "cannot create a file beside", _target);
    return;
  }
  // A cleaner may remove the file between its creation and the lock, so the
  // name is checked to still be this file.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Up to 16 names are tried. EEXIST only means the name is taken, so another is drawn, while
    // any other open error ends the attempt at once. After 16 tries the result is EAGAIN.
    const std::string name = leaf + std::string(kTemporarySuffix) + randomLetters();
    UniqueFd file(
        ::openat(_folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!file) {
      if (errno == EEXIST) continue;
      fail(errno, "cannot create a file beside", _target);
      return;
    }
    struct stat opened {
    }, named{};
    // flock waits until the lock is held; a cleaner that got the lock first may have unlinked the
    // name, and fstatat then finds it missing or pointing at another inode, so a new name is
    // tried.
    if (::flock(file.get(), LOCK_EX) == 0 && ::fstat(file.get(), &opened) == 0 &&
        ::fstatat(_folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named)) {
      _file = std::move(file);
      _name = name;
      return;
    }
  }
  fail(EAGAIN, "cannot create a file beside", _target);
}

// _name is taken with exchange so that the moved-from object's destructor finds it empty and does
// not unlink the file this object now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : _target(std::move(other._target)),
      _options(other._options),
      _folder(std::move(other._folder)),
      _file(std::move(other._file)),
      _name(std::exchange(other._name, {})),
      _finished(other._finished),
      _error(std::move(other._error)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  // Removed while still locked, so no cleaner is misled.
  if (!_name.empty()) ::unlinkat(_folder.get(), _name.c_str(), 0);
  // A second call finds _name empty and an empty descriptor, so discard does nothing more.
  _name.clear();
  _file.reset();
}

void AtomicFile::fail(int code, std::string_view what, const fs::path& path) {
  // Only the first error is kept, so the message names the step that failed first; the temporary
  // is removed in either case.
  if (!_error) _error = fileError(code, what, path);
  discard();
}

AtomicFile& AtomicFile::write(std::span<const uint8_t> bytes) {
  // Once finished, further bytes are ignored, so the file that commit renames is exactly what was
  // synced.
  if (_error || _finished) return *this;
  if (!writeAll(_file.get(), bytes)) fail(errno, "cannot write", _target);
  return *this;
}

AtomicFile& AtomicFile::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Repeated calls return the stored result without repeating the steps. Owner, mode and sync run in
// that order, and a failure at any step stops the later ones.
std::optional<FileError> AtomicFile::finish() {
  if (_error || _finished) return _error;
  // Owner first: a change of owner clears set-id bits of the mode.
  if (_options.owner && ::fchown(_file.get(), _options.owner->uid, _options.owner->gid) != 0) {
    fail(errno, "cannot set the owner of", _target);
  } else if (::fchmod(_file.get(), _options.mode) != 0) {
    fail(errno, "cannot set the mode of", _target);
  } else if (_options.sync && ::fsync(_file.get()) != 0) {
    fail(errno, "cannot write", _target);
  } else {
    // Only a fully successful finish marks the file finished; a failed one has already discarded
    // it through fail.
    _finished = true;
  }
  return _error;
}

std::optional<FileError> AtomicFile::commit() {
  // The rename that follows stays within the one folder descriptor and replaces the target in a
  // single step, so readers see either the old file or the new one, whole.
  if (auto error = finish()) return error;
  // Renamed while still locked, so no cleaner takes it first.
  if (::renameat(_folder.get(), _name.c_str(), _folder.get(), _target.filename().c_str()) != 0) {
    fail(errno, "cannot replace", _target);
    return _error;
  }
  // Clearing _name first keeps the destructor from unlinking that name, which after the rename may
  // belong to another writer's new temporary.
  _name.clear();
  _file.reset();
  // Its result is ignored, because the rename has already taken effect.
  if (_options.sync) ::fsync(_folder.get());
  return std::nullopt;
}

std::optional<FileError> writeFileAtomically(const fs::path& path, std::span<const uint8_t> bytes,
                                             const WriteOptions& options) {
  // When construction fails, write and commit pass the stored error through, so this one
  // expression covers every outcome.
  AtomicFile file(path, options);
  return file.write(bytes).commit();
}

std::optional<FileError> writeFileAtomically(const fs::path& path, std::string_view bytes,
                                             const WriteOptions& options) {
  AtomicFile file(path, options);
  return file.write(bytes).commit();
}

// For the target "/a/cfg", "cfg.tmp-a8Zq0b" matches: 8 + 6 = 14 characters, with an
// all-alphanumeric tail. "cfg.tmp-a8Zq0" is one character short and does not match.
bool isTemporaryNameOf(std::string_view name, const fs::path& target) {
  const std::string prefix = target.filename().string() + std::string(kTemporarySuffix);
  if (name.size() != prefix.size() + kRandomLength || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Folder errors, files that cannot be opened, non-regular files and files locked by a writer still
// at work are all skipped without error; only successful unlinks are counted.
size_t removeAbandonedTemporaryFiles(const fs::path& target) {
  std::error_code error;
  fs::directory_iterator entries(folderOf(target), error);
  if (error) return 0;
  size_t removed = 0;
  for (const auto& entry : entries) {
    if (!isTemporaryNameOf(entry.path().filename().string(), target)) continue;
    // O_NONBLOCK keeps a FIFO given a temporary name from holding up the open, and O_NOFOLLOW
    // keeps a link from being followed.
    const UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    struct stat opened {
    }, named{};
    // LOCK_NB fails at once on a file a writer still holds. The lstat match then confirms that the
    // name still belongs to the locked inode before it is unlinked, so a file renamed or recreated
    // in between is left alone.
    if (::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(entry.path().c_str(), &named) == 0 && sameFile(opened, named) && ::unlink(entry.path().c_str()) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace platform::fileio
