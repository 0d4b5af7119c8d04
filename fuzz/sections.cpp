// ELF files: the launchd job and Info.plist sections, read and parsed.
// As installation reads them from the helper it is given.
#include "fuzz/fuzz.h"
#include "platform/cf/plist.h"
#include "platform/security/sections.h"

namespace cf = platform::cf;
namespace security = platform::security;

namespace {
fuzz::MemoryFile* file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  file = new fuzz::MemoryFile;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The limits installation applies.
  constexpr cf::PlistLimits kLimits{.maxBytes = 256u << 10, .maxDepth = 8};
  file->replace(std::span<const uint8_t>(data, size));
  for (auto name : {security::kInfoPlistSection, security::kLaunchdPlistSection}) {
    std::vector<uint8_t> bytes;
    try {
      bytes = security::readSection(file->path(), name, kLimits.maxBytes);
    } catch (const security::SectionError&) {
      continue;
    }
    if (bytes.size() > kLimits.maxBytes || bytes.size() > size)
      fuzz::violated("a section lies inside the file and the limit");
    try {
      (void)cf::parsePlist(std::span<const uint8_t>(bytes), kLimits);
    } catch (const cf::PlistError&) {
    }
  }
  return 0;
}
