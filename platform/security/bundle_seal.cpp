#include "platform/security/bundle_seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/fileio/fileio.h"
#include "platform/security/internal.h"

namespace platform::security {
namespace fs = std::filesystem;

namespace {

// Folders deeper than this are not a bundle anyone builds.
constexpr int kMaxDepth = 32;
// Files found matching their seal, by identity and hash; emptied when full.
constexpr size_t kMaxRememberedFiles = 4096;

std::mutex gMutex;
std::unordered_set<std::string> gMatching;

std::string matchKey(const struct stat& info, const Sha256& hash) {
  const FileIdentity file = FileIdentity::of(info);
  return std::to_string(file.device) + ":" + std::to_string(file.inode) + ":" + std::to_string(file.size) + ":" +
         std::to_string(file.modified.tv_sec) + "." + std::to_string(file.modified.tv_nsec) + ":" +
         std::to_string(file.changed.tv_sec) + "." + std::to_string(file.changed.tv_nsec) + "|" + detail::toHex(hash);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One entry of a bundle's folder, as the walk finds it.
struct Entry {
  int folder;  // borrowed
  std::string name;
  std::string path;  // relative to Contents/
  struct stat info;
};

// Calls `visit` for every entry below the open folder `folder` (folders
// first, then what they hold), never following a symbolic link. False when
// a folder cannot be read, is too deep, or `visit` says stop.
template <class Visit>
bool walk(int folder, const std::string& prefix, int depth, Visit& visit) {
  if (depth > kMaxDepth) return false;
  fileio::UniqueFd listing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return false;
  DIR* dir = fdopendir(listing.get());
  if (!dir) return false;
  listing.release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  const bool listed = errno == 0;
  closedir(dir);
  if (!listed) return false;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Entry entry{folder, name, prefix + name, {}};
    if (fstatat(folder, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!visit(entry)) return false;
    if (S_ISDIR(entry.info.st_mode)) {
      fileio::UniqueFd inner(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      if (inner.get() < 0 || fstat(inner.get(), &opened) != 0 || !sameFile(opened, entry.info)) return false;
      if (!walk(inner.get(), entry.path + "/", depth + 1, visit)) return false;
    }
  }
  return true;
}

// The hash of the regular file the entry names, which must still be the file
// the walk saw and stay so while it is read.
std::optional<Sha256> hashEntry(const Entry& entry) {
  fileio::UniqueFd fd(openat(entry.folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat before {};
  if (fd.get() < 0 || fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
      !(FileIdentity::of(before) == FileIdentity::of(entry.info))) {
    return std::nullopt;
  }
  auto hash = hashPrefix(fd.get(), static_cast<uint64_t>(before.st_size));
  struct stat after {};
  if (!hash || fstat(fd.get(), &after) != 0 || !(FileIdentity::of(after) == FileIdentity::of(before))) {
    return std::nullopt;
  }
  return hash;
}

}  // namespace

std::optional<fs::path> bundleContentsOf(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (!executable.has_filename() || folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents") {
    return std::nullopt;
  }
  return folder.parent_path();
}

std::vector<SealedFile> sealBundle(const fs::path& contents, const fs::path& executable) {
  fileio::UniqueFd top(open(contents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat self {};
  if (top.get() < 0 || stat(executable.c_str(), &self) != 0) {
    throw SigningError("cannot read the bundle " + contents.string() + ": " + std::strerror(errno));
  }
  const std::string selfPath = "MacOS/" + executable.filename().string();
  std::vector<SealedFile> files;
  std::string fault;
  auto visit = [&](const Entry& entry) {
    if (S_ISDIR(entry.info.st_mode)) return true;
    if (!S_ISREG(entry.info.st_mode)) {
      fault = (contents / entry.path).string() + " is neither a folder nor a regular file";
      return false;
    }
    if (entry.path == selfPath && sameFile(entry.info, self)) return true;
    if (!isValidSealedPath(entry.path)) {
      fault = "the name of " + (contents / entry.path).string() + " cannot be sealed";
      return false;
    }
    if (files.size() == kMaxSealedFiles) {
      fault = "the bundle holds more than " + std::to_string(kMaxSealedFiles) + " files";
      return false;
    }
    auto hash = hashEntry(entry);
    if (!hash) {
      fault = "cannot read " + (contents / entry.path).string();
      return false;
    }
    files.push_back({entry.path, *hash});
    return true;
  };
  if (!walk(top.get(), "", 0, visit)) {
    throw SigningError(fault.empty() ? "cannot read the bundle " + contents.string() : fault);
  }
  std::sort(files.begin(), files.end(), [](const SealedFile& a, const SealedFile& b) { return a.path < b.path; });
  return files;
}

Status checkBundleSeal(const fs::path& location, const FileIdentity& executable,
                       const std::optional<std::vector<SealedFile>>& seal) {
  const auto contents = bundleContentsOf(location);
  // A sealed executable away from its bundle has lost what it sealed.
  if (!contents) return seal ? kStatusResourceChanged : kStatusOK;
  if (!seal) return kStatusResourcesNotSealed;

  // The folder the executable lies in now, which must hold this very file.
  fileio::UniqueFd top(open(contents->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return kStatusResourceChanged;
  const std::string self = "MacOS/" + location.filename().string();
  struct stat found {};
  if (fstatat(top.get(), self.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(found.st_mode) ||
      found.st_dev != executable.device || found.st_ino != executable.inode) {
    return kStatusResourceChanged;
  }

  size_t matched = 0;
  std::vector<std::string> learnt;
  auto visit = [&](const Entry& entry) {
    if (S_ISDIR(entry.info.st_mode)) return true;
    // A link, a pipe or a device: nothing a seal lists.
    if (!S_ISREG(entry.info.st_mode)) return false;
    if (entry.path == self && sameFile(entry.info, found)) return true;
    const auto sealed =
        std::lower_bound(seal->begin(), seal->end(), entry.path,
                         [](const SealedFile& file, const std::string& path) { return file.path < path; });
    if (sealed == seal->end() || sealed->path != entry.path) return false;
    const std::string key = matchKey(entry.info, sealed->hash);
    {
      std::lock_guard lock(gMutex);
      if (gMatching.contains(key)) return ++matched, true;
    }
    // Unreadable or changed while read: not the sealed file either way.
    auto hash = hashEntry(entry);
    if (!hash || *hash != sealed->hash) return false;
    if (detail::isSettled(entry.info)) learnt.push_back(key);
    ++matched;
    return true;
  };
  const bool walked = walk(top.get(), "", 0, visit);
  if (!learnt.empty()) {
    detail::addMatchingSealedFiles(learnt);
    detail::sealedFilesMatched();
  }
  if (!walked) return kStatusResourceChanged;
  // Every sealed file was found once: none is missing.
  return matched == seal->size() ? kStatusOK : kStatusResourceChanged;
}

void forgetSealedFiles() {
  std::lock_guard lock(gMutex);
  gMatching.clear();
}

std::vector<std::string> detail::matchingSealedFiles() {
  std::lock_guard lock(gMutex);
  return {gMatching.begin(), gMatching.end()};
}

void detail::addMatchingSealedFiles(const std::vector<std::string>& keys) {
  std::lock_guard lock(gMutex);
  for (const std::string& key : keys) {
    if (gMatching.size() >= kMaxRememberedFiles) gMatching.clear();
    gMatching.insert(key);
  }
}

}  // namespace platform::security
