// Lays out an application bundle for tests: Contents/Info.plist and
// property-list resources in Contents/Resources/.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/cf/plist.h"

namespace testsupport {

inline std::filesystem::path makeBundle(const std::filesystem::path& app, const platform::cf::Dictionary& info,
                                        const std::map<std::string, platform::cf::Value>& plistResources = {}) {
  std::filesystem::create_directories(app / "Contents" / "Resources");
  platform::cf::writePlistFileAtomically(app / "Contents" / "Info.plist", info);
  for (const auto& [name, value] : plistResources)
    platform::cf::writePlistFileAtomically(app / "Contents" / "Resources" / (name + ".plist"), value);
  return app;
}

}  // namespace testsupport
