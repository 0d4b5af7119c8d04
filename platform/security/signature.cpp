/*
 * Builds, reads and writes the signature appended to executables. The code directory is converted
 * to and from text, and the parser accepts only the exact text the serializer writes; the fixed
 * trailer is read and written alongside it. signFile joins these steps: it finds where any old
 * signature starts, hashes the bytes before it, and adds a bundle seal when bundleContentsOf finds
 * a bundle. It then signs the directory as CMS through libcrypto and rewrites the file as the
 * original bytes, the signature and a new trailer.
 */
#include "platform/security/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/fileio/fileio.h"
#include "platform/security/bundle_seal.h"
#include "platform/security/internal.h"
#include "platform/security/sha256.h"

namespace platform::security {

namespace detail {

// ERR_get_error yields the oldest queued error; the rest are cleared so later calls do not report
// stale errors.
std::string takeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown libcrypto error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Lowercase, two digits per byte: the bytes 0x0a and 0xff give 0aff.
std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

constexpr std::string_view kDirectoryHeader = "kalvento-code-directory 1";
constexpr uint32_t kFormatVersion = 1;

// Requires exactly 64 digits, two per byte. from_chars also accepts uppercase, which would let the
// text differ from what toHex writes, so the round trip rejects AB where ab was written.
std::optional<Sha256> unhex(std::string_view text) {
  Sha256 out{};
  if (text.size() != 2 * out.size()) return std::nullopt;
  for (size_t i = 0; i < out.size(); ++i) {
    auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    if (error != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  if (toHex(out) != text) return std::nullopt;  // only the lowercase form we write
  return out;
}

// Loops because pread may return fewer bytes than asked for; EINTR retries, and end of file (n
// zero) fails like an error.
bool preadAll(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

Cert readCertificate(const std::filesystem::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw SigningError("cannot read certificate " + path.string() + ": " + takeOpenSSLError());
  return cert;
}

Key readKey(const std::filesystem::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) throw SigningError("cannot read private key " + path.string() + ": " + takeOpenSSLError());
  return key;
}

// No detached flag is passed, so the directory text travels inside the SignedData; CMS_BINARY
// keeps its bytes from text canonicalisation, so they stay exactly what parseCodeDirectory reads.
std::vector<uint8_t> signDirectory(const std::string& directory, const SigningIdentity& identity) {
  Cert cert = readCertificate(identity.certificate);
  Key key = readKey(identity.key);
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    throw SigningError("the private key does not belong to " + identity.certificate.string());
  }
  CertStack chain(sk_X509_new_null());
  for (const auto& path : identity.chain) {
    Cert extra = readCertificate(path);
    // sk_X509_push owns the certificate only on success, so extra releases it only after that;
    // when the push fails, extra still frees it.
    if (!chain || !sk_X509_push(chain.get(), extra.get())) throw SigningError("out of memory");
    extra.release();
  }
  Bio content(BIO_new_mem_buf(directory.data(), static_cast<int>(directory.size())));
  Cms cms(CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) throw SigningError("signing failed: " + takeOpenSSLError());
  unsigned char* der = nullptr;
  int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) throw SigningError("encoding the signature failed: " + takeOpenSSLError());
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  // A larger signature, which locateSignature would call malformed, is never written.
  if (out.size() > kMaxSignatureBytes) throw SigningError("the signature is too large");
  return out;
}

}  // namespace

// Every line, the last included, ends in a newline, which parseCodeDirectory requires; the
// sealed-files section appears whenever sealedFiles holds a list, even an empty one.
std::string serializeCodeDirectory(const CodeDirectory& directory) {
  std::string text = std::string(kDirectoryHeader) + "\nidentifier " + directory.identifier + "\ncontent-length " +
                     std::to_string(directory.contentLength) + "\nsha256 " + toHex(directory.hash) + "\n";
  if (directory.sealedFiles) {
    text += "sealed-files " + std::to_string(directory.sealedFiles->size()) + "\n";
    for (const SealedFile& file : *directory.sealedFiles) text += "file " + toHex(file.hash) + " " + file.path + "\n";
  }
  return text;
}

std::optional<CodeDirectory> parseCodeDirectory(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text without a final newline is rejected, so a truncated directory never parses.
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 4 || lines[0] != kDirectoryHeader) return std::nullopt;
  // The key must be followed by a space, so identifierX and a bare identifier are both rejected;
  // an empty value after the space is left to each caller's own check.
  auto value = [&](size_t i, std::string_view key) -> std::optional<std::string_view> {
    if (!lines[i].starts_with(key) || lines[i].size() <= key.size() || lines[i][key.size()] != ' ') return std::nullopt;
    return lines[i].substr(key.size() + 1);
  };
  auto identifier = value(1, "identifier");
  auto length = value(2, "content-length");
  auto hash = value(3, "sha256");
  if (!identifier || !length || !hash || !isValidIdentifier(*identifier)) return std::nullopt;
  CodeDirectory directory;
  directory.identifier = std::string(*identifier);
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), directory.contentLength);
  if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
  // Only canonical digits pass: 007 parses to 7, whose to_string is 7 rather than 007, so it is
  // rejected.
  if (std::to_string(directory.contentLength) != *length) return std::nullopt;
  auto digest = unhex(*hash);
  if (!digest) return std::nullopt;
  directory.hash = *digest;
  // Four lines mean there is no sealed-files section, so sealedFiles stays empty rather than
  // holding an empty list.
  if (lines.size() == 4) return directory;

  auto count = value(4, "sealed-files");
  size_t files = 0;
  if (!count) return std::nullopt;
  auto [countEnd, countError] = std::from_chars(count->data(), count->data() + count->size(), files);
  // files is bounded before 5 + files is computed, so a huge count cannot wrap the sum; the line
  // count must then match exactly, so no extra or missing file line passes.
  if (countError != std::errc() || countEnd != count->data() + count->size() || std::to_string(files) != *count ||
      files > kMaxSealedFiles || lines.size() != 5 + files) {
    return std::nullopt;
  }
  directory.sealedFiles.emplace();
  for (size_t i = 5; i < lines.size(); ++i) {
    auto entry = value(i, "file");
    // An entry is 64 hex digits, a space and a path of at least one byte, so 66 bytes is the
    // minimum; the path is the rest of the line and may contain spaces.
    if (!entry || entry->size() < 66 || (*entry)[64] != ' ') return std::nullopt;
    auto fileHash = unhex(entry->substr(0, 64));
    const std::string_view path = entry->substr(65);
    // Strictly ascending: one form for each seal.
    if (!fileHash || !isValidSealedPath(path) ||
        (!directory.sealedFiles->empty() && directory.sealedFiles->back().path >= path)) {
      return std::nullopt;
    }
    directory.sealedFiles->push_back({std::string(path), *fileHash});
  }
  return directory;
}

// Splits on slashes and checks each name: Resources/icon.png passes, while /a, a/, a//b and a/../b
// each produce an empty or dot name and fail. Bytes from 0x80 upward pass, so UTF-8 names are
// allowed.
bool isValidSealedPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxSealedPathBytes) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  for (size_t start = 0;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool isValidIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier.size() <= 255 &&
         std::all_of(identifier.begin(), identifier.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
         });
}

// Trailer fields: content length at byte 0, signature length at 8, version at 16, a zero word at
// 20 and the magic at 24. A file that is too short or lacks the magic counts as absent; a read
// error or inconsistent fields count as malformed. location is written only when the signature is
// present.
SignatureLayout locateSignature(int fd, uint64_t fileSize, SignatureLocation* location) {
  if (fileSize < kTrailerSize) return SignatureLayout::absent;
  uint8_t trailer[kTrailerSize];
  if (!preadAll(fd, trailer, kTrailerSize, fileSize - kTrailerSize)) return SignatureLayout::malformed;
  if (std::memcmp(trailer + 24, kTrailerMagic, 8) != 0) return SignatureLayout::absent;
  SignatureLocation found{getLittleEndian(trailer, 8), getLittleEndian(trailer + 8, 8)};
  const bool consistent = getLittleEndian(trailer + 16, 4) == kFormatVersion && getLittleEndian(trailer + 20, 4) == 0 &&
                          found.signatureLength > 0 && found.signatureLength <= kMaxSignatureBytes &&
                          found.contentLength <= fileSize - kTrailerSize - found.signatureLength &&
                          found.contentLength + found.signatureLength + kTrailerSize == fileSize;
  if (!consistent) return SignatureLayout::malformed;
  *location = found;
  return SignatureLayout::present;
}

// Bytes 20 to 23 stay zero from the value-initialised array, which matches locateSignature's
// check.
std::array<uint8_t, kTrailerSize> makeTrailer(const SignatureLocation& location) {
  std::array<uint8_t, kTrailerSize> trailer{};
  putLittleEndian(trailer.data(), location.contentLength, 8);
  putLittleEndian(trailer.data() + 8, location.signatureLength, 8);
  putLittleEndian(trailer.data() + 16, kFormatVersion, 4);
  std::memcpy(trailer.data() + 24, kTrailerMagic, 8);
  return trailer;
}

// Reads in 64 KiB chunks at explicit offsets; a length of zero hashes no bytes and returns the
// digest of empty input.
std::optional<Sha256> hashPrefix(int fd, uint64_t length) {
  Sha256Context context;
  std::vector<uint8_t> buffer(1 << 16);
  for (uint64_t offset = 0; offset < length;) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    if (!preadAll(fd, buffer.data(), chunk, offset)) return std::nullopt;
    context.update(std::span(buffer.data(), chunk));
    offset += chunk;
  }
  return context.finish();
}

void signFile(const std::filesystem::path& file, std::string_view identifier, const SigningIdentity& identity) {
  if (!isValidIdentifier(identifier)) throw SigningError("invalid identifier '" + std::string(identifier) + "'");
  const fileio::UniqueFd input(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (input.get() < 0 || fstat(input.get(), &info) != 0) {
    throw SigningError("cannot open " + file.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw SigningError(file.string() + " is not a regular file");
  const auto size = static_cast<uint64_t>(info.st_size);
  SignatureLocation existing;
  // When a signature is present, only the bytes before it are hashed and copied, so re-signing
  // replaces the old signature instead of covering it; a damaged trailer stops signing rather than
  // guess where the content ends.
  uint64_t contentLength = size;
  switch (locateSignature(input.get(), size, &existing)) {
    case SignatureLayout::absent: break;
    case SignatureLayout::present: contentLength = existing.contentLength; break;
    case SignatureLayout::malformed:
      throw SigningError(file.string() + " ends in a damaged signature; rebuild it before signing");
  }
  auto hash = hashPrefix(input.get(), contentLength);
  if (!hash) throw SigningError("cannot read " + file.string());
  CodeDirectory directory{std::string(identifier), contentLength, *hash, std::nullopt};
  // Sealed before the temporary file appears beside the executable.
  if (auto contents = bundleContentsOf(std::filesystem::absolute(file))) {
    directory.sealedFiles = sealBundle(*contents, std::filesystem::absolute(file));
  }
  const auto signature = signDirectory(serializeCodeDirectory(directory), identity);
  const auto trailer = makeTrailer({contentLength, signature.size()});

  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
  // st_mode.
  fileio::AtomicFile output(file, {.mode = static_cast<mode_t>(info.st_mode & 07777)});
  std::vector<uint8_t> buffer(1 << 16);
  // Copying stops once output reports an error; whatever error commit returns is thrown after the
  // signature and trailer are appended.
  for (uint64_t offset = 0; !output.error() && offset < contentLength;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), contentLength - offset));
    if (!preadAll(input.get(), buffer.data(), chunk, offset))
      throw SigningError("cannot read " + file.string() + ": " + std::strerror(errno));
    output.write(std::span(buffer.data(), chunk));
    offset += chunk;
  }
  if (auto error = output.write(signature).write(trailer).commit()) throw SigningError(error->message());
}

}  // namespace platform::security
