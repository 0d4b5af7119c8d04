// Installing a downloaded update: the checks before anything is unpacked,
// unpacking beside the installed bundle, the swap and the relaunch. Every
// failure before the swap leaves the installed bundle as it was; a failed
// swap puts it back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/update/feed.h"

namespace platform::update {

struct InstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws InstallError unless the archive has the enclosure's length and its
// Ed25519 signature verifies against `publicKey` (base64; empty: none).
void verifyArchive(const std::vector<uint8_t>& archive, const Enclosure& enclosure, std::string_view publicKey);

// A new bundle unpacked into a private folder beside the installed one (same
// file system, so the swap is a rename). Destroying it removes that folder,
// which after swapIn() holds the old bundle.
class StagedUpdate {
 public:
  // Unpacks and checks the new bundle: one folder "….app" whose Info.plist
  // has the installed bundle's identifier and the version `version`, and
  // whose executable is there. Throws InstallError.
  StagedUpdate(const std::vector<uint8_t>& archive, std::filesystem::path installedBundle, const std::string& version);
  ~StagedUpdate();
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;

  const std::filesystem::path& newBundle() const { return _newBundle; }

  struct SwapOptions {
    bool exchange = true;                  // false: two renames even where an atomic exchange works
    std::function<void()> betweenRenames;  // tests: runs between the two renames
  };
  // Puts the new bundle where the installed one is. With an atomic exchange
  // (renameat2 RENAME_EXCHANGE) there is no moment without a bundle; where
  // the file system has none, two renames, the first undone when the
  // second fails. Throws InstallError.
  void swapIn(const SwapOptions& options);
  void swapIn() { swapIn(SwapOptions{}); }

 private:
  std::filesystem::path _installed;
  std::filesystem::path _folder;
  std::filesystem::path _newBundle;
};

// The executable of the bundle at `bundle` (Info.plist "CFBundleExecutable").
std::optional<std::filesystem::path> bundleExecutable(const std::filesystem::path& bundle);

// Starts `arguments` (the first is the program) once the process `pid` has
// ended, from a process of its own that outlives the caller; standard input,
// output and error are inherited, other descriptors closed. Throws
// std::runtime_error when no process can be started.
void relaunchWhenProcessEnds(pid_t pid, const std::vector<std::string>& arguments);

}  // namespace platform::update
