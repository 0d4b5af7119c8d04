/*
 * Returns each key unchanged as the localised text. localizedFormat() scans once: "%d%% done" with
 * 5 gives "5% done".
 */
#include "platform/bundle/localized.h"

namespace platform::bundle {

std::string localizedString(std::string_view key) { return std::string(key); }

std::string localizedFormat(std::string_view format, long value) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    // A trailing "%" or a sequence such as "%s" is copied through unchanged.
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == '%' || format[i + 1] == 'd')) {
      out += format[i + 1] == '%' ? "%" : std::to_string(value);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace platform::bundle
