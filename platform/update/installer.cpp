/*
 * Turns a downloaded archive into the installed bundle in stages. verifyArchive checks length and
 * signature, and StagedUpdate unpacks into a hidden folder beside the installed bundle and checks
 * the result. swapIn then exchanges or renames it into place, and relaunchWhenProcessEnds starts
 * the program again once the running process has gone. The staging folder is the shared state: it
 * holds the new bundle, after the swap the old one, and is removed when the StagedUpdate is
 * destroyed.
 */
#include "platform/update/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/bundle/bundle.h"
#include "platform/fileio/fileio.h"
#include "platform/update/archive.h"
#include "platform/update/signature.h"

namespace platform::update {
namespace fs = std::filesystem;

void verifyArchive(const std::vector<uint8_t>& archive, const Enclosure& enclosure, std::string_view publicKey) {
  // Size is compared before the signature, so a short or overlong download is reported as such
  // instead of as a bad signature.
  if (publicKey.empty()) throw InstallError("the application has no public key to check updates with");
  if (archive.size() != enclosure.length)
    throw InstallError("the download is incomplete or too long (" + std::to_string(archive.size()) + " of " +
                       std::to_string(enclosure.length) + " bytes)");
  if (enclosure.edSignature.empty()) throw InstallError("the update is not signed");
  std::string why;
  if (!verify(publicKey, archive, enclosure.edSignature, &why)) throw InstallError("signature check failed: " + why);
}

StagedUpdate::StagedUpdate(const std::vector<uint8_t>& archive, fs::path installedBundle, const std::string& version)
    : _installed(std::move(installedBundle)) {
  const bundle::Bundle installed(_installed);
  const auto identifier = installed.bundleIdentifier();
  if (!identifier) throw InstallError("the installed application has no bundle identifier");
  // mkdtemp replaces the trailing XXXXXX and creates the folder with owner-only permissions. For
  // "/opt/Foo.app" the pattern is "/opt/.Foo.app.update-XXXXXX", on the same file system as the
  // bundle.
  std::string pattern = (_installed.parent_path() / ("." + _installed.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw InstallError("cannot make a folder beside " + _installed.string() + ": " + std::strerror(errno));
  _folder = pattern;
  // A constructor that throws never runs the destructor, so this outer handler removes the folder
  // itself on every failure after mkdtemp.
  try {
    try {
      unpack(archive, _folder);
    } catch (const ArchiveError& e) {
      throw InstallError(std::string("the archive cannot be unpacked: ") + e.what());
    }
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(_folder)) top.push_back(entry.path());
    // symlink_status makes a symbolic link to a folder fail this check; two top-level entries, or
    // a single plain file, fail too.
    if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top[0])) || top[0].extension() != ".app")
      throw InstallError("the archive does not hold exactly one application bundle");
    _newBundle = top[0];
    const bundle::Bundle next(_newBundle);
    // Both sides are optionals and the installed one is known to be set, so a new bundle without
    // an identifier is refused as well.
    if (next.bundleIdentifier() != identifier)
      throw InstallError("the update is for another application (" + next.bundleIdentifier().value_or("none") + ")");
    if (next.stringForInfoKey("CFBundleVersion") != version)
      throw InstallError("the update's bundle has version " +
                         next.stringForInfoKey("CFBundleVersion").value_or("none") + ", the feed announced " + version);
    const auto executable = bundleExecutable(_newBundle);
    struct stat info {};
    // lstat refuses a symbolic link as the executable; it must be a regular file with the owner's
    // execute bit.
    if (!executable || ::lstat(executable->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR))
      throw InstallError("the update's bundle has no executable");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(_folder, ignored);
    throw;
  }
}

StagedUpdate::~StagedUpdate() {
  std::error_code ignored;
  fs::remove_all(_folder, ignored);
}

void StagedUpdate::swapIn(const SwapOptions& options) {
  if (options.exchange) {
    // On success the old bundle sits at _newBundle inside _folder, where the destructor removes
    // it.
    if (::renameat2(AT_FDCWD, _newBundle.c_str(), AT_FDCWD, _installed.c_str(), RENAME_EXCHANGE) == 0) return;
    // These errors mean the kernel or file system has no atomic exchange, and the code falls back
    // to two renames; any other error throws with both bundles where they were.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
      throw InstallError("cannot swap in the new bundle: " + std::string(std::strerror(errno)));
  }
  const fs::path old = _folder / "previous";
  if (::rename(_installed.c_str(), old.c_str()) != 0)
    throw InstallError("cannot move the installed bundle aside: " + std::string(std::strerror(errno)));
  // Between the two renames no bundle is at the installed path.
  if (options.betweenRenames) options.betweenRenames();
  if (::rename(_newBundle.c_str(), _installed.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    // Puts the old bundle back; if that fails too, the message names where it was left.
    if (::rename(old.c_str(), _installed.c_str()) != 0)
      throw InstallError("cannot move the new bundle in (" + why + "), and the old one could not be put back from " +
                         old.string() + ": " + std::strerror(errno));
    throw InstallError("cannot move the new bundle in: " + why);
  }
}

std::optional<fs::path> bundleExecutable(const fs::path& bundlePath) {
  return bundle::Bundle(bundlePath).executablePath();
}

void relaunchWhenProcessEnds(pid_t pid, const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw std::runtime_error("nothing to relaunch");
  // Everything the child needs is made before fork: after it, a child of a
  // process with threads may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A pidfd becomes readable when the process ends; if pidfd_open fails the value is negative and
  // the child polls with kill instead.
  const fileio::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int watched = pidfd.get();
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error(std::string("cannot start the relauncher: ") + std::strerror(errno));
  }
  if (child == 0) {
    ::setsid();
    // The intermediate child exits at once and the parent reaps it below, so the grandchild runs
    // on without the caller ever waiting for it.
    if (::fork() != 0) ::_exit(0);  // the grandchild is nobody's child we wait for
    // Closes every inherited descriptor above standard error but the pidfd.
    unsigned from = 3;
    bool closed = true;
    // Example: with the pidfd at 5, descriptors 3 to 4 are closed, then 6 upwards; at 3, only 4
    // upwards; below 3, everything from 3. If either close_range fails, a loop closes 3 to 65535
    // one by one, sparing the pidfd.
    if (watched >= 3) {
      if (watched > 3) closed = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(watched) - 1, 0u) == 0;
      from = static_cast<unsigned>(watched) + 1;
    }
    closed = closed && ::syscall(SYS_close_range, from, ~0u, 0u) == 0;
    if (!closed)
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != watched) ::close(fd);
    // Without a pidfd the process is checked every 100 ms; EPERM still means it exists. With one,
    // poll is retried on EINTR and any other error ends the wait.
    if (watched >= 0) {
      pollfd p{watched, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(watched);
    } else {
      while (::kill(pid, 0) == 0 || errno == EPERM) ::usleep(100'000);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Waits only for the short-lived intermediate child, retrying on EINTR.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform::update
