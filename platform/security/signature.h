// The signature of an executable: a CMS SignedData (DER) whose content is a
// small code directory, appended to the executable behind a fixed trailer.
//
//   [ executable bytes | CMS SignedData | trailer (32 bytes) ]
//   trailer: content length (u64 LE), signature length (u64 LE),
//            format version (u32 LE, 1), zero (u32), "KVCODSIG"
//
// The code directory is text, one "key value" line each:
//   kalvento-code-directory 1 / identifier ID / content-length N / sha256 HEX
// and, for the executable of a bundle, its seal (bundle_seal.h):
//   sealed-files N, then N lines "file HEX PATH", sorted by PATH
// The executable bytes stay untouched, so a signed program runs, and a copy
// keeps its signature.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::security {

inline constexpr char kTrailerMagic[] = "KVCODSIG";
inline constexpr size_t kTrailerSize = 32;
inline constexpr uint64_t kMaxSignatureBytes = 1u << 20;
inline constexpr size_t kMaxSealedFiles = 1000;
inline constexpr size_t kMaxSealedPathBytes = 1024;
inline constexpr size_t kMaxCodeDirectoryBytes = 4096 + kMaxSealedFiles * (kMaxSealedPathBytes + 71);

using Sha256 = std::array<uint8_t, 32>;

// A file of a bundle: its path relative to Contents/ and its hash.
struct SealedFile {
  std::string path;
  Sha256 hash{};
  bool operator==(const SealedFile&) const = default;
};

struct CodeDirectory {
  std::string identifier;
  uint64_t contentLength = 0;
  Sha256 hash{};
  // Present for a bundle's executable, even when it seals no file.
  std::optional<std::vector<SealedFile>> sealedFiles;
};

std::string serializeCodeDirectory(const CodeDirectory& directory);
// Nothing unless the text is exactly what serializeCodeDirectory writes.
std::optional<CodeDirectory> parseCodeDirectory(std::string_view text);

// 1 to 255 characters from letters, digits, '.', '-' and '_'.
bool isValidIdentifier(std::string_view identifier);
// Relative, "/" between names, no empty, "." or ".." name, no control
// character, at most kMaxSealedPathBytes bytes.
bool isValidSealedPath(std::string_view path);

struct SignatureLocation {
  uint64_t contentLength = 0;
  uint64_t signatureLength = 0;
};
enum class SignatureLayout { absent, malformed, present };
// Looks at the trailer of the open file `fd` of `fileSize` bytes.
SignatureLayout locateSignature(int fd, uint64_t fileSize, SignatureLocation* location);
std::array<uint8_t, kTrailerSize> makeTrailer(const SignatureLocation& location);

// SHA-256 of the first `length` bytes of `fd`; nothing on a read error.
std::optional<Sha256> hashPrefix(int fd, uint64_t length);

class SigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SigningIdentity {
  std::filesystem::path key;                 // PEM private key of the leaf
  std::filesystem::path certificate;         // PEM leaf certificate
  std::vector<std::filesystem::path> chain;  // PEM intermediates (and anchor)
};

// Signs `file` in place (through a temporary file and a rename, keeping its
// mode); an existing signature is replaced. The executable of a bundle
// (.../Contents/MacOS/<name>) also seals every other file of the bundle, so
// it is signed last. Throws SigningError.
void signFile(const std::filesystem::path& file, std::string_view identifier, const SigningIdentity& identity);

}  // namespace platform::security
