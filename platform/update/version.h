// Comparing version texts of releases ("0.5.1", "1.10", "2.0b3").
#pragma once

#include <string_view>

namespace platform::update {

// Negative, zero or positive as `a` is older than, as old as or newer than
// `b`. Runs of digits compare as numbers, runs of letters as text, and a
// release is newer than its pre-releases: "1.2" < "1.10", "2.0b3" < "2.0",
// "2.0" < "2.0.1", "2.0" == "2.0.0".
int compareVersions(std::string_view a, std::string_view b);

}  // namespace platform::update
