// Pictures the platform draws itself, as SVG: the application icon used
// when the bundle carries none, and the caution sign of warning and critical
// alerts. Drawn for this project.
#pragma once

#include <string_view>

namespace platform::appkit::icons {

std::string_view applicationIcon();
std::string_view caution();

}  // namespace platform::appkit::icons
