// Where things live. Absolute macOS paths ("/Library/PrivilegedHelperTools/…",
// "/var/log/…") resolve under the machine's system root; the user's
// preferences, Application Support and caches map to the XDG folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::paths {

// The system root: KALVENTO_SYSTEM_ROOT, else "/".
std::filesystem::path systemRoot();
// For tests and the simulated Mac; takes precedence over the environment.
void setSystemRoot(std::filesystem::path root);

// `macPath` is an absolute path as the Mac names it.
std::filesystem::path resolve(std::string_view macPath);

// $XDG_CONFIG_HOME (default ~/.config): the preferences folder.
std::filesystem::path userConfigDir();
// $XDG_DATA_HOME/kalvento (default ~/.local/share/kalvento): Application Support.
std::filesystem::path applicationSupportDir();
// $XDG_CACHE_HOME/kalvento (default ~/.cache/kalvento).
std::filesystem::path cacheDir();

// A number an environment variable's text holds, when the whole text is one
// lying in [low, high]; nothing for an unset, empty or other text. The
// settings that tests give programs through the environment read this way.
std::optional<double> numberInRange(const char* text, double low, double high);

}  // namespace platform::paths
