// Localised texts. Every text the user sees is looked up with its English
// text as the key; the application carries no translation tables, so the
// key is what the user sees.
#pragma once

#include <string>
#include <string_view>

namespace platform::bundle {

std::string localizedString(std::string_view key);

// `format` with each "%d" replaced by `value` and each "%%" by "%"; any
// other "%" stays as it is.
std::string localizedFormat(std::string_view format, long value);

}  // namespace platform::bundle
