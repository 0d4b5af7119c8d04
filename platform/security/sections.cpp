/*
 * Finds one named section of an ELF file and returns its bytes, refusing anything that would read
 * outside the file. readSection builds an ElfFile, whose constructor opens the path and records
 * its size, then calls read once. read checks the identification bytes, picks the 32- or 64-bit
 * Layout and the byte order, finds the section header table and its name table, then walks the
 * headers comparing each name with the wanted one. Every failure throws SectionError with a Reason
 * and a message naming the path and section. All reads use pread at explicit offsets.
 */
#include "platform/security/sections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include "platform/fileio/fileio.h"

namespace platform::security {
namespace {

using Reason = SectionError::Reason;

// A section of this type occupies no bytes in the file, so its offset and size point at nothing
// readable.
constexpr uint32_t kSectionNoBits = 8;       // SHT_NOBITS
// When the name table index holds this value, the real index is the link field of section header
// 0.
constexpr uint16_t kExtendedIndex = 0xffff;  // SHN_XINDEX
// Caps the name table at 4 MiB (4 << 20 bytes), so a forged size cannot force a huge allocation.
constexpr uint64_t kMaxNameTableBytes = 4u << 20;

// Byte offsets of the fields read, which differ between the two ELF classes; get reads each one
// with wordBytes or a fixed width of 2 or 4.
struct Layout {
  size_t headerSize, shoff, shentsize, shnum, shstrndx;  // offsets in the file header
  size_t sectionSize, name, type, offset, size, link;    // offsets in a section header
  int wordBytes;                                         // width of shoff, offset and size
};
// In a 32-bit file a section header is 40 bytes, with offset at 16 and size at 20, each 4 bytes
// wide; in kElf64 they sit at 24 and 32 and are 8 bytes wide.
constexpr Layout kElf32{52, 0x20, 0x2e, 0x30, 0x32, 40, 0, 4, 16, 20, 24, 4};
constexpr Layout kElf64{64, 0x28, 0x3a, 0x3c, 0x3e, 64, 0, 4, 24, 32, 40, 8};

struct Section {
  uint32_t name = 0, type = 0, link = 0;
  uint64_t offset = 0, size = 0;
};

class ElfFile {
 public:
  // The size recorded here bounds every later read.
  ElfFile(const std::filesystem::path& path, std::string_view name) : _path(path.string()), _wanted(name) {
    _fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!_fd) fail(Reason::unreadable, std::strerror(errno));
    struct stat info {};
    if (fstat(_fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) fail(Reason::unreadable, "not a regular file");
    _fileSize = static_cast<uint64_t>(info.st_size);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  std::vector<uint8_t> read(size_t maxBytes) {
    uint8_t ident[16];
    if (_fileSize < sizeof ident) fail(Reason::notElf, "too short for an ELF file");
    readAt(ident, sizeof ident, 0);
    if (std::memcmp(ident,
                    "\x7f"
                    "ELF",
                    4) != 0)
      fail(Reason::notElf, "not an ELF file");
    // Class 1 is 32-bit and 2 is 64-bit; byte order 1 is little-endian and 2 is big-endian.
    if (ident[4] != 1 && ident[4] != 2) fail(Reason::malformed, "unknown ELF class");
    if (ident[5] != 1 && ident[5] != 2) fail(Reason::malformed, "unknown ELF byte order");
    _layout = ident[4] == 1 ? &kElf32 : &kElf64;
    _bigEndian = ident[5] == 2;

    std::vector<uint8_t> header = bytes(0, _layout->headerSize, "truncated ELF header");
    _shoff = get(header, _layout->shoff, _layout->wordBytes);
    _entrySize = get(header, _layout->shentsize, 2);
    uint64_t count = get(header, _layout->shnum, 2);
    uint64_t namesIndex = get(header, _layout->shstrndx, 2);
    if (_shoff == 0) fail(Reason::missing, "the file has no section headers");
    if (_entrySize < _layout->sectionSize) fail(Reason::malformed, "section headers are too small");
    if (count == 0 || namesIndex == kExtendedIndex) {
      // Large counts and indices live in the first section header.
      Section first = section(0, 1);
      if (count == 0) count = first.size;
      if (namesIndex == kExtendedIndex) namesIndex = first.link;
    }
    // Divides instead of multiplying, so count times entry size cannot overflow. For a 1000-byte
    // file with shoff 900 and 64-byte entries, at most 1 header fits; a shoff past the end leaves
    // room for none.
    if (count == 0 || count > (_fileSize - std::min(_fileSize, _shoff)) / _entrySize) {
      fail(Reason::malformed, "the section header table extends past the end of the file");
    }
    if (namesIndex >= count) fail(Reason::malformed, "the section name table index is out of range");

    Section namesSection = section(namesIndex, count);
    if (namesSection.type == kSectionNoBits) fail(Reason::malformed, "the section name table has no contents");
    if (namesSection.size > kMaxNameTableBytes) fail(Reason::malformed, "the section name table is too large");
    std::vector<uint8_t> names =
        bytes(namesSection.offset, namesSection.size, "the section name table extends past the end of the file");

    // The first section with the wanted name ends the search.
    for (uint64_t i = 0; i < count; ++i) {
      Section candidate = section(i, count);
      if (candidate.name >= names.size()) fail(Reason::malformed, "a section name lies outside the name table");
      const auto* start = reinterpret_cast<const char*>(names.data()) + candidate.name;
      // Bounded by the rest of the name table, so an unterminated last name cannot be read past
      // the vector.
      const void* terminator = std::memchr(start, '\0', names.size() - candidate.name);
      if (!terminator) fail(Reason::malformed, "a section name is not terminated");
      if (std::string_view(start, static_cast<const char*>(terminator) - start) != _wanted) continue;
      if (candidate.type == kSectionNoBits) fail(Reason::malformed, "the section has no contents in the file");
      // Checked before bytes allocates, so maxBytes bounds the memory taken.
      if (candidate.size > maxBytes) {
        fail(Reason::tooLarge,
             "the section holds " + std::to_string(candidate.size) + " bytes, more than " + std::to_string(maxBytes));
      }
      return bytes(candidate.offset, candidate.size, "the section extends past the end of the file");
    }
    fail(Reason::missing, "no such section");
  }

 private:
  [[noreturn]] void fail(Reason reason, const std::string& what) const {
    throw SectionError(reason, _path + ": section \"" + _wanted + "\": " + what);
  }

  // Loops because pread may return fewer bytes than asked. A zero return means the file is now
  // shorter than its recorded size.
  void readAt(void* out, size_t length, uint64_t offset) const {
    auto* cursor = static_cast<uint8_t*>(out);
    while (length > 0) {
      ssize_t n = pread(_fd.get(), cursor, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(Reason::unreadable, std::strerror(errno));
      if (n == 0) fail(Reason::malformed, "the file is truncated");
      cursor += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
  }

  std::vector<uint8_t> bytes(uint64_t offset, uint64_t length, const char* pastEnd) const {
    // Compares against the room left after offset rather than adding offset and length, which
    // could wrap around.
    if (offset > _fileSize || length > _fileSize - offset) fail(Reason::malformed, pastEnd);
    std::vector<uint8_t> out(static_cast<size_t>(length));
    readAt(out.data(), out.size(), offset);
    return out;
  }

  // Most significant byte first; little-endian data is read from its last byte, so bytes 34 12 at
  // width 2 give 0x1234.
  uint64_t get(const std::vector<uint8_t>& data, size_t at, int width) const {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      const uint8_t byte = data[at + static_cast<size_t>(_bigEndian ? i : width - 1 - i)];
      value = (value << 8) | byte;
    }
    return value;
  }

  Section section(uint64_t index, uint64_t count) const {
    if (index >= count) fail(Reason::malformed, "section index out of range");
    const std::vector<uint8_t> raw = bytes(_shoff + index * _entrySize, _layout->sectionSize,
                                           "the section header table extends past the end of the file");
    Section s;
    s.name = static_cast<uint32_t>(get(raw, _layout->name, 4));
    s.type = static_cast<uint32_t>(get(raw, _layout->type, 4));
    s.offset = get(raw, _layout->offset, _layout->wordBytes);
    s.size = get(raw, _layout->size, _layout->wordBytes);
    s.link = static_cast<uint32_t>(get(raw, _layout->link, 4));
    return s;
  }

  std::string _path;
  std::string _wanted;
  fileio::UniqueFd _fd;
  uint64_t _fileSize = 0;
  const Layout* _layout = nullptr;
  bool _bigEndian = false;
  uint64_t _shoff = 0;
  uint64_t _entrySize = 0;
};

}  // namespace

std::vector<uint8_t> readSection(const std::filesystem::path& path, std::string_view name, size_t maxBytes) {
  ElfFile file(path, name);
  return file.read(maxBytes);
}

}  // namespace platform::security
