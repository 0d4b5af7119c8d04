// The seal of an application bundle: every file under Contents/ but the
// bundle's executable (Contents/MacOS/<name>), Info.plist included, named
// relative to Contents/ with its SHA-256, listed in the executable's code
// directory. A bare executable, one not at Contents/MacOS/<name>, has none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/process.h"
#include "platform/security/signature.h"
#include "platform/security/status.h"

namespace platform::security {

// The Contents folder of the bundle whose executable lies at `executable`
// (".../Contents/MacOS/<name>"); nothing for a bare executable.
std::optional<std::filesystem::path> bundleContentsOf(const std::filesystem::path& executable);

// For signing: every file under `contents` but `executable`, sorted by path.
// A symbolic link or a special file in the bundle throws SigningError, as
// does a bundle of more than kMaxSealedFiles files.
std::vector<SealedFile> sealBundle(const std::filesystem::path& contents, const std::filesystem::path& executable);

// Whether the bundle around the executable at `location` (the file
// `executable`) is the one `seal` describes: exactly the sealed files, each
// with its hash, and nothing else but folders and the executable. A bare
// executable passes without a seal and fails with one; a bundle's executable
// fails without one. Files are opened without following symbolic links, and
// each is read at most once per call: one whose identity (device, inode,
// size, modification and change time) was found with the sealed hash before,
// and had not changed for 5 seconds then, is not read again.
Status checkBundleSeal(const std::filesystem::path& location, const FileIdentity& executable,
                       const std::optional<std::vector<SealedFile>>& seal);

// Forgets the files found matching their seal (benchmarks).
void forgetSealedFiles();

namespace detail {
// The files found matching their seal (identity and hash), for the kept
// examinations, and those read back from them.
std::vector<std::string> matchingSealedFiles();
void addMatchingSealedFiles(const std::vector<std::string>& keys);
// Told when files were found matching (examinations.cpp keeps them).
void sealedFilesMatched();
}  // namespace detail

}  // namespace platform::security
