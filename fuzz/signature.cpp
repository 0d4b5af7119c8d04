// Signed executables: trailer, CMS SignedData, code directory, chain.
// Read from a file as admission and installation read them.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "platform/security/signature.h"

namespace security = platform::security;

namespace {

fuzz::MemoryFile* file;
std::shared_ptr<const security::Requirement> application;

uint64_t littleEndian(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The build's system root holds the development anchor, so that signed
  // seeds reach the chain and the requirement.
  platform::paths::setSystemRoot(KV_FUZZ_SYSTEM_ROOT);
  file = new fuzz::MemoryFile;
  const std::string text =
      "anchor apple generic and identifier \"de.quorvantis.kalvento\" and certificate leaf[subject.OU] = "
      "\"K8RW3TQ5VJ\"";
  if (security::createRequirement(text, &application) != security::kStatusOK) fuzz::violated("the requirement parses");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The code directory is only read once the signature over it holds, which
  // no mutation forges: its parser also gets the bytes as they are.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto directory = security::parseCodeDirectory(text);
      directory && security::serializeCodeDirectory(*directory) != text) {
    fuzz::violated("a code directory is read only in the form it is written");
  }

  file->replace(std::span<const uint8_t>(data, size));
  security::CodeRef code;
  if (security::createStaticCode(file->path(), &code) != security::kStatusOK) fuzz::violated("the file opens");
  if (security::checkValidity(*code, *application) != security::kStatusOK) return 0;
  security::SigningInformation info;
  if (security::copySigningInformation(*code, &info) != security::kStatusOK || !info.anchored ||
      info.identifier != "de.quorvantis.kalvento" || info.contentLength > size) {
    fuzz::violated("admitted code is anchored, signed as the application and inside the file");
  }
  return 0;
}

// Most mutations of a signed file change its length and so only break the
// trailer. Three times in four this mutates the signature alone and writes a
// trailer that fits, so that the runs reach the CMS and its certificates.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::minstd_rand random(seed);
  const bool whole = random() % 4 == 0;
  if (whole || size < security::kTrailerSize + 1 || std::memcmp(data + size - 8, security::kTrailerMagic, 8) != 0) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  const uint64_t content = littleEndian(data + size - security::kTrailerSize);
  const uint64_t signature = littleEndian(data + size - security::kTrailerSize + 8);
  if (content > size - security::kTrailerSize || signature == 0 ||
      signature != size - security::kTrailerSize - content || maxSize < content + security::kTrailerSize + 1) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  const size_t room = maxSize - content - security::kTrailerSize;
  std::vector<uint8_t> mutated(data + content, data + content + signature);
  mutated.resize(room);
  const size_t length = LLVMFuzzerMutate(mutated.data(), signature, room);
  std::memcpy(data + content, mutated.data(), length);
  const auto trailer = security::makeTrailer({content, length});
  std::memcpy(data + content + length, trailer.data(), trailer.size());
  return content + length + trailer.size();
}
