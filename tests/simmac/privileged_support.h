// Shared pieces of the tests of installing the helper: the stand-in bundle
// the build lays out, copies of it to change, and system roots.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/security/signature.h"

namespace privtest {

namespace fs = std::filesystem;

inline constexpr const char* kLabel = "de.quorvantis.kalvento.helper";

// The stand-in application's bundle as the build lays it out.
inline fs::path builtBundle() { return STANDIN_BUNDLE; }

inline fs::path executableIn(const fs::path& app) { return app / "Contents/MacOS/Kalvento"; }
inline fs::path helperIn(const fs::path& app) { return app / "Contents/Library/LaunchServices" / kLabel; }

// A copy of the built bundle at `app`.
inline fs::path copyBundle(const fs::path& app) {
  fs::create_directories(app.parent_path());
  fs::copy(builtBundle(), app, fs::copy_options::recursive);
  return app;
}

inline void replaceFile(const fs::path& target, const fs::path& with) {
  fs::copy_file(with, target, fs::copy_options::overwrite_existing);
}

inline std::vector<char> bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Changes one byte of the program text that the signature covers.
inline void modifySignedBytes(const fs::path& file) {
  auto bytes = bytesOf(file);
  const std::string marker = "kalvento-stand-in-helper-marker";
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  *at = 'K';
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Signs the bundle's executable again, as `identifier`: its seal then
// covers the bundle as it is now, as if the team had built it so.
inline void resealed(const fs::path& app, const std::string& identifier = "de.quorvantis.kalvento") {
  const fs::path signing = fs::path(KV_SIGNING_DIR) / "dev";
  platform::security::signFile(executableIn(app), identifier,
                               {signing / "leaf.key", signing / "leaf.pem", {signing / "intermediate.pem"}});
}

// Changes to a copy of the bundle `app` for a refused installation; each
// answers the program that asks.
inline fs::path callerOutsideTheBundle(const fs::path& app, const fs::path& dir) {
  fs::copy_file(executableIn(app), dir / "Kalvento");
  return dir / "Kalvento";
}
inline fs::path callerOfAnotherIdentifier(const fs::path& app, const fs::path&) {
  replaceFile(executableIn(app), STANDIN_APP_OTHER);
  resealed(app, "de.quorvantis.kalvento.other");
  return executableIn(app);
}
inline fs::path helperModifiedAfterSigning(const fs::path& app, const fs::path&) {
  modifySignedBytes(helperIn(app));
  resealed(app);
  return executableIn(app);
}
// The application's own bundle, edited after it was signed.
inline fs::path bundleEditedAfterSigning(const fs::path& app, const fs::path&) {
  std::ofstream(app / "Contents/Resources/uninstall_helper.sh", std::ios::app) << "\n";
  return executableIn(app);
}

// Every file below `root`, relative to it.
inline std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// A system root holding the build's anchor, so signatures check as on the
// machine the build is for.
inline fs::path makeSystemRoot(const fs::path& root) {
  const fs::path anchors = "System/Library/Security/anchors.pem";
  fs::create_directories((root / anchors).parent_path());
  fs::copy_file(fs::path(KV_SYSTEM_ROOT) / anchors, root / anchors);
  return root;
}

// What installing writes, relative to the system root.
inline std::vector<std::string> installedFiles() {
  return {std::string("Library/PrivilegedHelperTools/") + kLabel,
          std::string("Library/LaunchDaemons/") + kLabel + ".plist",
          std::string("usr/share/dbus-1/system-services/") + kLabel + ".service",
          std::string("etc/dbus-1/system.d/") + kLabel + ".conf"};
}

}  // namespace privtest
