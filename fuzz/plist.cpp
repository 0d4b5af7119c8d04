// Property lists, XML and binary, as parsePlist reads them.
// They come from downloads, files a user can edit, bus peers and sections of a
// helper being installed.
#include "fuzz/fuzz.h"
#include "platform/cf/plist.h"

namespace cf = platform::cf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // parsePlist promises a value or PlistError; anything else escaping is a finding.
  try {
    static fuzz::GuardedCopy copy(cf::PlistLimits{}.maxBytes + 1);
    (void)cf::parsePlist(copy.place(std::span<const uint8_t>(data, size)));
  } catch (const cf::PlistError&) {
  }
  return 0;
}
