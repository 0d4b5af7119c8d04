// Application bundles: a folder "<Name>.app" with Contents/Info.plist,
// Contents/MacOS/<executable> and Contents/Resources/. The main bundle is the
// one this program runs from: the folder set by setMainBundlePath(), else
// $KALVENTO_MAIN_BUNDLE, else the bundle around the running executable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cf/value.h"

namespace platform::bundle {

class Bundle {
 public:
  // Reads Contents/Info.plist now; a missing or unreadable one reads as empty.
  explicit Bundle(std::filesystem::path path);

  const std::filesystem::path& bundlePath() const { return _path; }
  const cf::Dictionary& infoDictionary() const { return _info; }
  std::optional<std::string> stringForInfoKey(std::string_view key) const { return _info.getString(key); }
  std::optional<std::string> bundleIdentifier() const { return stringForInfoKey("CFBundleIdentifier"); }
  // Contents/MacOS/<CFBundleExecutable>; absent without that key.
  std::optional<std::filesystem::path> executablePath() const;
  // Contents/Resources/<name>.<type> when the file exists.
  std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view type) const;

 private:
  std::filesystem::path _path;
  cf::Dictionary _info;
};

// Absent when the program runs from no bundle.
std::shared_ptr<const Bundle> mainBundle();
void setMainBundlePath(std::filesystem::path path);

}  // namespace platform::bundle
