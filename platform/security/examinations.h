// What examining a code file found, kept per file identity (this folder's
// own; the API is security.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/requirement.h"
#include "platform/security/signature.h"
#include "platform/security/status.h"

namespace platform::security::detail {

struct Examination {
  CodeDirectory directory;
  CodeFacts facts;
  std::vector<std::string> subjects;
};

inline constexpr size_t kMaxAnchorsBytes = 1u << 20;

// What the signature says, before the code is hashed.
struct SignatureVerdict {
  // The signature and the code directory it signs: kStatusOK,
  // kStatusSignatureMalformed, kStatusSignatureInvalid, or
  // kStatusSignatureUncheckable when the checker process failed.
  Status status = kStatusOK;
  // The signer's certificate: kStatusOK, kStatusSignatureMalformed or
  // kStatusSignerNotForCodeSigning; it counts only once the code's hash
  // matched, as a damaged file says so first.
  Status signer = kStatusOK;
  // The code directory; with a good signer also the chain's facts.
  Examination examination;
};

// Checks the DER signature `der` against the PEM `anchors`: in the checker
// process when one is set (checkSignaturesIn), which runs while the caller
// hashes the code; else here, at once. A check not waited for is ended (its
// process killed and reaped) when it is destroyed.
class SignatureCheck {
 public:
  SignatureCheck(std::span<const uint8_t> der, std::string_view anchors);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // The verdict if it is known without waiting.
  const SignatureVerdict* ready() const { return _verdict ? &*_verdict : nullptr; }
  // Waits for the checker's answer (at most its timeout).
  SignatureVerdict& verdict();

  struct Process;

 private:
  std::unique_ptr<Process> _process;
  std::optional<SignatureVerdict> _verdict;
};
// In this process, with libcrypto (signature_check.cpp).
SignatureVerdict checkSignatureHere(std::span<const uint8_t> der, std::string_view anchors);

// The checker's answer; nothing for a text that does not read whole.
std::string serializeVerdict(const SignatureVerdict& verdict);
std::optional<SignatureVerdict> parseVerdict(std::string_view text);

struct Remembered {
  Status status = kStatusOK;
  Examination examination;
};

// `key` names the file's identity and the anchors it was judged against;
// `user`, whose program it is (the caller's user, or the file's owner when
// no process runs it). Each user has a share of what is kept: a user's
// examinations push out only that user's least recently used ones, and when
// the whole store is full, the user who holds the most gives one up. An
// examination several users' programs use stays while any of them keeps it.
std::optional<Remembered> recall(const std::string& key, uid_t user);
void remember(const std::string& key, const Remembered& remembered, uid_t user);
inline constexpr size_t kMaxExaminations = 64;
inline constexpr size_t kMaxExaminationsPerUser = 16;
void forgetExaminedFiles();
// See persistExaminations (security.h).
void keepExaminationsIn(const std::filesystem::path& file, const std::filesystem::path& top);

// The text form of the store, with the sealed files found matching
// (bundle_seal.h); nothing for a text that does not read whole.
std::string serializeExaminations(const std::vector<std::pair<std::string, Remembered>>& entries,
                                  const std::vector<std::string>& matchingSealedFiles = {});
std::optional<std::vector<std::pair<std::string, Remembered>>> parseExaminations(
    std::string_view text, std::vector<std::string>* matchingSealedFiles = nullptr);

}  // namespace platform::security::detail
