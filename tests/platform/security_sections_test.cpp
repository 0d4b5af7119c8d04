/*
 * Reads named sections out of ELF files with readSection, which returns the section's bytes or
 * throws a SectionError whose reason sorts out non-ELF input, malformed headers, a missing
 * section, a section over the byte limit, or an unreadable path. The tests read the embedded
 * plists of a signed fixture and check that its signature still holds. They build all four ELF
 * class and byte-order variants with objcopy. They also corrupt header fields of the 64-bit
 * little-endian fixture at their standard offsets to reach each reason.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cf/plist.h"
#include "platform/paths/paths.h"
#include "platform/security/sections.h"
#include "platform/security/security.h"
#include "tests/platform/security_fixtures/bytes.h"
#include "tests/support/support.h"

using namespace platform::security;
namespace fs = std::filesystem;
using securitytest::readBytes;
using securitytest::writeBytes;
using Reason = SectionError::Reason;

namespace {

// Expects readSection to throw, checks that the message names the path, and returns the reason. If
// the read succeeds instead, the test is marked failed and unreadable is returned.
Reason failureOf(const fs::path& path, std::string_view name, size_t maxBytes = kMaxSectionBytes) {
  try {
    readSection(path, name, maxBytes);
  } catch (const SectionError& error) {
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    return error.reason();
  }
  ADD_FAILURE() << path << " " << name << " was read";
  return Reason::unreadable;
}

}  // namespace

TEST(EmbeddedPlists, ReadBackFromASignedProgram) {
  EXPECT_EQ(readSection(KV_CLIENT_EMBEDDED, kLaunchdPlistSection), readBytes(fs::path(KV_FIXTURES) / "launchd.plist"));
  EXPECT_EQ(readSection(KV_CLIENT_EMBEDDED, kInfoPlistSection), readBytes(fs::path(KV_FIXTURES) / "info.plist"));
  auto job = platform::cf::parsePlist(readSection(KV_CLIENT_EMBEDDED, kLaunchdPlistSection));
  ASSERT_NE(job.asDictionary(), nullptr);
  const auto* label = job.asDictionary()->find("Label");
  ASSERT_TRUE(label && label->asString());
  EXPECT_EQ(*label->asString(), "de.quorvantis.kalvento.test-client");

  // Embedding came before signing, so the signature covers the sections.
  platform::paths::setSystemRoot(KV_SYSTEM_ROOT);
  // checkStaticValidity runs with the fixtures' system root set just above, and the root is put
  // back to / after the check.
  std::shared_ptr<const Requirement> requirement;
  ASSERT_EQ(createRequirement("anchor apple generic and identifier \"de.quorvantis.kalvento.helper\"", &requirement),
            kStatusOK);
  EXPECT_EQ(checkStaticValidity(KV_CLIENT_EMBEDDED, *requirement), kStatusOK);
  platform::paths::setSystemRoot("/");
}

TEST(EmbeddedPlists, EveryElfClassAndByteOrderIsRead) {
  testsupport::TempDir dir;
  const std::string payload = "<plist>payload</plist>";
  std::ofstream(dir / "payload") << payload;
  for (const std::string format : {"elf32-little", "elf32-big", "elf64-little", "elf64-big"}) {
    const fs::path out = dir / format;
    std::string output;
    // objcopy wraps the raw payload as a .data section and renames it, so each output holds the
    // payload under the section kInfoPlistSection names, in the chosen class and byte order.
    ASSERT_EQ(testsupport::run({KV_OBJCOPY, "-I", "binary", "-O", format, "--rename-section", ".data=__info_plist",
                                (dir / "payload").string(), out.string()},
                               &output),
              0)
        << output;
    const auto bytes = readSection(out, kInfoPlistSection);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), payload) << format;
  }
}

TEST(EmbeddedPlists, BadFilesGiveClearErrors) {
  testsupport::TempDir dir;
  const auto elf = readBytes(KV_CLIENT_EMBEDDED);
  ASSERT_GT(elf.size(), 64u);
  // Copies the fixture and overwrites bytes starting at at.
  auto patched = [&](size_t at, std::vector<uint8_t> values) {
    auto b = elf;
    std::copy(values.begin(), values.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    Reason reason;
  };
  // The offsets follow the 64-bit ELF header. Byte 4 is the class and byte 5 the byte order. 0x28
  // is the section header offset: 0x7f in its top byte points far past the end, and zero means
  // there is no table and so no section. 0x3a is the entry size, too small at 8. 0x3e is the name
  // table index, where 0xfffe lies past the count.
  const std::vector<Case> cases = {
      {"empty", {}, Reason::notElf},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!', '!', '!', '!'}, Reason::notElf},
      {"truncated header", std::vector<uint8_t>(elf.begin(), elf.begin() + 40), Reason::malformed},
      {"truncated before the section headers", std::vector<uint8_t>(elf.begin(), elf.begin() + 4096),
       Reason::malformed},
      {"unknown class", patched(4, {7}), Reason::malformed},
      {"unknown byte order", patched(5, {9}), Reason::malformed},
      {"section headers past the end", patched(0x28, {0, 0, 0, 0, 0, 0, 0, 0x7f}), Reason::malformed},
      {"no section headers", patched(0x28, {0, 0, 0, 0, 0, 0, 0, 0}), Reason::missing},
      {"tiny section header entries", patched(0x3a, {8, 0}), Reason::malformed},
      {"name table index out of range", patched(0x3e, {0xfe, 0xff}), Reason::malformed},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "bad";
    writeBytes(file, c.bytes);
    EXPECT_EQ(failureOf(file, kInfoPlistSection), c.reason) << c.name;
  }
  // A missing name, a program without the embedded plist, a 16-byte limit below the plist's size,
  // an absent path and a folder cover the remaining reasons.
  EXPECT_EQ(failureOf(KV_CLIENT_EMBEDDED, "__no_such_section"), Reason::missing);
  EXPECT_EQ(failureOf(KV_CLIENT_APP, kInfoPlistSection), Reason::missing);
  EXPECT_EQ(failureOf(KV_CLIENT_EMBEDDED, kInfoPlistSection, 16), Reason::tooLarge);
  EXPECT_EQ(failureOf(dir / "absent", kInfoPlistSection), Reason::unreadable);
  EXPECT_EQ(failureOf(dir.path(), kInfoPlistSection), Reason::unreadable);
}

TEST(EmbeddedPlists, SectionsPointingOutsideTheFileAreRefused) {
  testsupport::TempDir dir;
  const fs::path file = dir / "grown";
  fs::copy_file(KV_CLIENT_EMBEDDED, file);
  // Rewrite the size of the wanted section to reach past the end.
  auto bytes = readBytes(file);
  const auto plist = readSection(file, kInfoPlistSection);
  // The section header table's 8-byte little-endian offset is at 0x28 and its count at 0x3c. Each
  // 64-byte header keeps its size at byte 32.
  uint64_t shoff = 0;
  for (int i = 7; i >= 0; --i) shoff = (shoff << 8) | bytes[0x28 + static_cast<size_t>(i)];
  const uint16_t count = static_cast<uint16_t>(bytes[0x3c] | bytes[0x3d] << 8);
  bool found = false;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t header = shoff + 64u * i;
    uint64_t size = 0;
    for (int b = 7; b >= 0; --b) size = (size << 8) | bytes[header + 32 + static_cast<size_t>(b)];
    // The wanted section is taken to be the first whose size equals the plist's length.
    if (size != plist.size()) continue;
    // Only byte 3 is set, giving 0x10 << 24 = 268435456 bytes.
    for (int b = 0; b < 8; ++b) bytes[header + 32 + static_cast<size_t>(b)] = b == 3 ? 0x10 : 0;  // 256 MiB
    found = true;
    break;
  }
  ASSERT_TRUE(found);
  writeBytes(file, bytes);
  // The 1 GiB limit is above the forged size, so the refusal must come from the section reaching
  // past the file and not from tooLarge.
  EXPECT_EQ(failureOf(file, kInfoPlistSection, 1u << 30), Reason::malformed);
}
