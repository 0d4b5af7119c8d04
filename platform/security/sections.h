// Named sections of an ELF file. The build embeds a program's property lists
// in sections of their own (see kalvento_embed_plists); this reads them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::security {

inline constexpr std::string_view kLaunchdPlistSection = "__launchd_plist";
inline constexpr std::string_view kInfoPlistSection = "__info_plist";
inline constexpr size_t kMaxSectionBytes = 1u << 20;

class SectionError : public std::runtime_error {
 public:
  enum class Reason { unreadable, notElf, malformed, missing, tooLarge };
  SectionError(Reason reason, const std::string& what) : std::runtime_error(what), _reason(reason) {}
  Reason reason() const { return _reason; }

 private:
  Reason _reason;
};

// The bytes of the section `name` of the ELF file at `path` (32 or 64 bit,
// either byte order). Throws SectionError.
std::vector<uint8_t> readSection(const std::filesystem::path& path, std::string_view name,
                                 size_t maxBytes = kMaxSectionBytes);

}  // namespace platform::security
