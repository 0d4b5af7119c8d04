/*
 * Packs a folder into a reproducible ustar archive, and unpacks such an archive into a destination
 * folder without letting any entry land outside it. packFolder lists the tree in sorted order and
 * feeds each folder, file and relative link to TarWriter. TarWriter writes a 512-byte header per
 * entry, then the content padded to whole blocks, then two zero blocks at the end. unpack gives
 * the bytes to an Unpacker, which checks each header's checksum, magic and sizes against the
 * limits. It then creates every entry relative to a descriptor of the destination, opening folders
 * with O_NOFOLLOW. Both directions refuse absolute paths, ".." and links whose target could leave
 * the tree.
 */
#include "platform/update/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fileio/fileio.h"

namespace platform::update {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBlock = 512;
// Only the permission bits in 0755 survive either way: setuid, setgid, sticky and group or other
// write are dropped.
constexpr mode_t kModeMask = 0755;

// Field offsets and sizes of a ustar header.
struct Field {
  size_t offset;
  size_t size;
};
// Offsets follow the POSIX ustar layout. The fields from 265 to 345 (owner names, device numbers)
// stay zero when packing and are ignored when unpacking.
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kType{156, 1}, kLink{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kPrefix{345, 155};

// A path of an archive entry or a link target, split into its names; none
// for an absolute path, a ".." or nothing at all.
std::optional<std::vector<std::string>> names(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the last slash so a trailing name is taken. For "a//./b/" it
  // yields {"a","b"}, because empty names and "." are skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") out.emplace_back(name);
    start = end + 1;
  }
  // A path of only slashes and dots, such as "./", names nothing and is refused like an absolute
  // one.
  if (out.empty()) return std::nullopt;
  return out;
}

// A link may only point at or below its own folder: relative, no "..".
// With every link so, no chain of links leads out of the tree.
bool linkTargetStaysInside(std::string_view target) {
  // "." alone would fail names(), but a link to its own folder cannot leave the tree, so it is
  // allowed.
  if (target == ".") return true;
  return names(target).has_value();
}

// Sums all 512 header bytes, counting the eight checksum bytes as spaces. The largest possible
// sum, 512 * 255 = 130560, fits the six octal digits that add writes.
unsigned checksum(const uint8_t* header) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= kChecksum.offset && i < kChecksum.offset + kChecksum.size) ? ' ' : header[i];
  return sum;
}

// ---- packing

void putText(std::vector<uint8_t>& header, Field field, std::string_view text) {
  std::copy(text.begin(), text.end(), header.begin() + static_cast<long>(field.offset));
}

void putOctal(std::vector<uint8_t>& header, Field field, uint64_t value) {
  // Writes field.size - 1 zero-padded octal digits and leaves the last byte as the zero
  // terminator; for kMode and 0755 that is "0000755". A value needing more digits throws instead
  // of being cut.
  std::string digits(field.size - 1, '0');
  for (size_t i = digits.size(); i > 0 && value; --i, value >>= 3) digits[i - 1] = static_cast<char>('0' + (value & 7));
  if (value) throw ArchiveError("a number does not fit into a tar header");
  putText(header, field, digits);
}

void putName(std::vector<uint8_t>& header, const std::string& name) {
  // A path of exactly 100 bytes fills the field with no terminator; fieldText reads it back with
  // strnlen bounded by the field.
  if (name.size() <= kName.size) {
    putText(header, kName, name);
    return;
  }
  // ustar keeps a longer path as prefix and name, split at a "/".
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (slash <= kPrefix.size && name.size() - slash - 1 <= kName.size && slash + 1 < name.size()) {
      putText(header, kPrefix, name.substr(0, slash));
      putText(header, kName, name.substr(slash + 1));
      return;
    }
  }
  throw ArchiveError("path too long for a tar archive: " + name);
}

}  // namespace

void TarWriter::add(const std::string& name, char type, uint32_t mode, const std::vector<uint8_t>& content,
                    const std::string& link) {
  std::vector<uint8_t>& out = _out;
  std::vector<uint8_t> header(kBlock, 0);
  putName(header, name);
  putOctal(header, kMode, mode & kModeMask);
  putOctal(header, kUid, 0);
  putOctal(header, kGid, 0);
  putOctal(header, kSize, content.size());
  putOctal(header, kMtime, 0);  // the same bundle packs to the same bytes
  header[kType.offset] = static_cast<uint8_t>(type);
  if (link.size() > kLink.size) throw ArchiveError("link target too long for a tar archive: " + name);
  putText(header, kLink, link);
  // POSIX form: "ustar", a NUL, then version "00". run() only checks that the magic begins with
  // "ustar".
  putText(header, kMagic, std::string_view("ustar\0", 6));
  putText(header, kVersion, "00");
  std::string sum(6, '0');
  unsigned value = checksum(header.data());
  // The checksum is computed with its own field read as spaces, then stored as six octal digits, a
  // NUL and a space.
  for (size_t i = sum.size(); i > 0; --i, value >>= 3) sum[i - 1] = static_cast<char>('0' + (value & 7));
  putText(header, kChecksum, sum + std::string("\0 ", 2));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), content.begin(), content.end());
  // Pads the content to the next block boundary: 700 bytes get 324 zeros, 1024 bytes get none.
  out.resize(out.size() + (kBlock - content.size() % kBlock) % kBlock, 0);
}

std::vector<uint8_t> TarWriter::finish() {
  // Two zero blocks end the archive; the bytes are moved to the caller, so the writer is spent
  // afterwards.
  _out.resize(_out.size() + 2 * kBlock, 0);
  return std::move(_out);
}

namespace {

std::vector<uint8_t> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ArchiveError("cannot read " + path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- unpacking

std::string fieldText(const uint8_t* header, Field field) {
  const char* begin = reinterpret_cast<const char*>(header + field.offset);
  // A field filled to its full width has no NUL; strnlen stops at the field's end so the text
  // never runs into the next field.
  return std::string(begin, strnlen(begin, field.size));
}

// Skips leading spaces and stops at the first NUL or space, so " 644" and "0000644" both give 420.
// A field with no digits, or with any other character, is refused.
std::optional<uint64_t> fieldOctal(const uint8_t* header, Field field) {
  uint64_t value = 0;
  size_t i = 0;
  while (i < field.size && header[field.offset + i] == ' ') ++i;
  bool any = false;
  for (; i < field.size; ++i) {
    const uint8_t c = header[field.offset + i];
    if (c == 0 || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + (c - '0');
    any = true;
  }
  return any ? std::optional<uint64_t>(value) : std::nullopt;
}

class Unpacker {
 public:
  Unpacker(const fs::path& destination, const UnpackLimits& limits) : _limits(limits) {
    _root = fileio::UniqueFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!_root) throw ArchiveError("cannot open " + destination.string() + ": " + std::strerror(errno));
  }

  void run(const std::vector<uint8_t>& archive) {
    size_t position = 0;
    size_t entries = 0;
    for (;;) {
      // A single all-zero block ends the archive. Running out of bytes before finding one counts
      // as truncation.
      if (position + kBlock > archive.size()) throw ArchiveError("the archive is truncated");
      const uint8_t* header = archive.data() + position;
      if (std::all_of(header, header + kBlock, [](uint8_t b) { return b == 0; })) break;
      if (++entries > _limits.maxEntries) throw ArchiveError("the archive has too many entries");
      const auto recorded = fieldOctal(header, kChecksum);
      // The checksum is tested before anything else, so a damaged header's size or mode is never
      // used.
      if (!recorded || *recorded != checksum(header)) throw ArchiveError("a tar header is damaged (checksum)");
      if (fieldText(header, kMagic).rfind("ustar", 0) != 0) throw ArchiveError("not a ustar archive");
      const auto size = fieldOctal(header, kSize);
      const auto mode = fieldOctal(header, kMode);
      if (!size || !mode) throw ArchiveError("a tar header is damaged (size or mode)");
      std::string path = fieldText(header, kName);
      if (const std::string prefix = fieldText(header, kPrefix); !prefix.empty()) path = prefix + "/" + path;
      position += kBlock;
      // Compares the size with the bytes left instead of adding it to position, so a huge recorded
      // size cannot overflow.
      if (*size > archive.size() - position) throw ArchiveError("the archive is truncated");
      // Counts the declared size of every entry, folders and links included, against one total for
      // the whole archive.
      _bytes += *size;
      if (_bytes > _limits.maxBytes) throw ArchiveError("the archive unpacks to too many bytes");
      extract(path, static_cast<char>(header[kType.offset]), static_cast<mode_t>(*mode), archive.data() + position,
              static_cast<size_t>(*size), fieldText(header, kLink));
      // Advances by whole blocks: a 700-byte file moves position on by 1024.
      position += static_cast<size_t>((*size + kBlock - 1) / kBlock * kBlock);
    }
    // On disk before anyone swaps the tree in: a crash then leaves no empty files.
    for (const auto& folder : _filled) {
      // Adding an empty leaf makes openParent open the folder itself; the root's empty name list
      // gives path "." and a copy of the root descriptor. Its fsync makes the names of the new
      // entries durable.
      std::string path = ".";
      for (const std::string& name : folder) path += "/" + name;
      std::vector<std::string> parts = folder;
      parts.emplace_back();
      if (::fsync(openParent(parts, path).get()) != 0) fail("cannot write", path);
    }
  }

 private:
  void extract(const std::string& path, char type, mode_t mode, const uint8_t* data, size_t size,
               const std::string& link) {
    const auto parts = names(path);
    if (!parts) throw ArchiveError("unsafe path in the archive: \"" + path + "\"");
    // Depth counts names after cleaning, so "a/./b/c" has depth 3.
    if (parts->size() > _limits.maxDepth) throw ArchiveError("path nested too deeply: " + path);
    const std::string& leaf = parts->back();
    switch (type) {
      case '0':
      case '\0': {
        fileio::UniqueFd parent = openParent(*parts, path);
        // O_EXCL makes an existing file, link or repeated entry at this path fail, and fail()
        // reports it as a duplicate. The file starts at 0600 and gets its archive mode only after
        // its content is written and synced.
        fileio::UniqueFd file(
            ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) fail("cannot create", path);
        if (!fileio::writeAll(file.get(), std::span(data, size)) || ::fsync(file.get()) != 0)
          fail("cannot write", path);
        if (::fchmod(file.get(), mode & kModeMask) != 0) fail("cannot set the mode of", path);
        // Records the parent's names so run() syncs each such folder once at the end, however many
        // entries it received.
        _filled.emplace(parts->begin(), parts->end() - 1);
        return;
      }
      case '5': {
        fileio::UniqueFd parent = openParent(*parts, path);
        fileio::UniqueFd folder = openFolder(parent.get(), leaf, path);
        // Owner rwx is forced on so later entries can still be created inside, even for a folder
        // archived as 0555.
        if (::fchmod(folder.get(), (mode & kModeMask) | 0700) != 0) fail("cannot set the mode of", path);
        _filled.emplace(parts->begin(), parts->end() - 1);
        return;
      }
      case '2': {
        // Only the target is checked here. Later entries cannot pass through this link, because
        // openFolder opens with O_NOFOLLOW.
        if (!linkTargetStaysInside(link))
          throw ArchiveError("link in the archive points outside its folder: \"" + path + "\" -> \"" + link + "\"");
        fileio::UniqueFd parent = openParent(*parts, path);
        if (::symlinkat(link.c_str(), parent.get(), leaf.c_str()) != 0) fail("cannot create", path);
        _filled.emplace(parts->begin(), parts->end() - 1);
        return;
      }
      case '1': throw ArchiveError("hard links are not allowed in the archive: " + path);
      default:
        throw ArchiveError(std::string("entry of a kind not allowed in the archive (type '") + type + "'): " + path);
    }
  }

  // The folder an entry goes into, made as needed, never through a link.
  fileio::UniqueFd openParent(const std::vector<std::string>& parts, const std::string& path) {
    // Each entry starts again from a copy of the root descriptor, so every walk begins at the
    // destination itself.
    fileio::UniqueFd current(::dup(_root.get()));
    if (!current) fail("cannot open the destination for", path);
    for (size_t i = 0; i + 1 < parts.size(); ++i) current = openFolder(current.get(), parts[i], path);
    return current;
  }

  fileio::UniqueFd openFolder(int parent, const std::string& name, const std::string& path) {
    // An existing folder is accepted, so a folder entry may repeat or follow entries inside it.
    // What gets opened must still be a real folder.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create a folder for", path);
    fileio::UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      // O_NOFOLLOW gives ELOOP on a link, and O_DIRECTORY gives ENOTDIR on a file.
      if (errno == ELOOP || errno == ENOTDIR)
        throw ArchiveError("path in the archive goes through a link or a file: \"" + path + "\"");
      fail("cannot open a folder for", path);
    }
    return folder;
  }

  [[noreturn]] static void fail(const char* what, const std::string& path) {
    // errno is saved before the message is built. EEXIST always means the path already held an
    // entry and is reported as a duplicate, whichever step hit it.
    const int error = errno;
    if (error == EEXIST) throw ArchiveError("entry appears twice in the archive: \"" + path + "\"");
    throw ArchiveError(std::string(what) + " \"" + path + "\": " + std::strerror(error));
  }

  const UnpackLimits _limits;
  fileio::UniqueFd _root;
  uint64_t _bytes = 0;
  std::set<std::vector<std::string>> _filled;  // folders given entries, as names from the root
};

}  // namespace

std::vector<uint8_t> packFolder(const fs::path& folder) {
  const fs::path normal = folder.lexically_normal();
  // A path that only ends in a slash is cut back to its last name, so "out/app/" and "out/app"
  // both pack under "app/". A path that normalizes to "." or ".." has no name and is refused.
  const fs::path base = normal.has_filename() ? normal : normal.parent_path();
  const std::string root = base.filename().string();
  if (root.empty() || root == "." || root == "..") throw ArchiveError("not a folder to pack: " + folder.string());
  std::error_code error;
  // symlink_status does not follow links, so a link to a folder is refused as the base.
  if (!fs::is_directory(fs::symlink_status(base, error))) throw ArchiveError("not a folder: " + folder.string());

  std::vector<fs::path> paths;
  // The iterator does not descend through links to folders; they are listed as links. The first
  // error stops the walk and is reported.
  for (auto it = fs::recursive_directory_iterator(base, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    paths.push_back(it->path());
  if (error) throw ArchiveError("cannot list " + base.string() + ": " + error.message());
  // Sorting gives the same order on every run and puts each folder before its contents, because a
  // path sorts before any longer path that starts with it.
  std::sort(paths.begin(), paths.end());

  TarWriter out;
  struct stat info {};
  if (::lstat(base.c_str(), &info) != 0) throw ArchiveError("cannot read " + base.string());
  // The root's own entry carries the base folder's mode, so unpacking recreates it with that mode.
  out.add(root + "/", '5', info.st_mode);
  for (const fs::path& path : paths) {
    const std::string name = root + "/" + path.lexically_relative(base).generic_string();
    if (::lstat(path.c_str(), &info) != 0) throw ArchiveError("cannot read " + path.string());
    if (S_ISDIR(info.st_mode)) {
      out.add(name + "/", '5', info.st_mode);
    } else if (S_ISREG(info.st_mode)) {
      out.add(name, '0', info.st_mode, readWholeFile(path));
    } else if (S_ISLNK(info.st_mode)) {
      const std::string target = fs::read_symlink(path).string();
      // Uses the same rule as unpacking, so an archive this function writes is never refused by
      // unpack for its links.
      if (!linkTargetStaysInside(target))
        throw ArchiveError("link points outside its folder: " + path.string() + " -> " + target);
      // The mode stored for a link is masked to 0755 and then ignored on unpacking, where
      // symlinkat sets none.
      out.add(name, '2', 0777, {}, target);
    } else {
      throw ArchiveError("neither a file, a folder nor a link: " + path.string());
    }
  }
  return out.finish();
}

void unpack(const std::vector<uint8_t>& archive, const fs::path& destination, const UnpackLimits& limits) {
  // The Unpacker is temporary: its root descriptor closes when unpack returns or throws. Entries
  // created before a throw stay in the destination.
  Unpacker(destination, limits).run(archive);
}

}  // namespace platform::update
