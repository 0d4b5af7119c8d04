// Code signing checks: who is calling, and is their code what it claims.
// Shaped after the platform's code-signing calls:
//   copyGuestWithAuditToken   ↔ SecCodeCopyGuestWithAttributes (audit token)
//   createStaticCode          ↔ SecStaticCodeCreateWithPath
//   createRequirement         ↔ SecRequirementCreateWithString
//   checkValidity             ↔ SecCodeCheckValidity / SecStaticCodeCheckValidity
//   copyErrorMessage          ↔ SecCopyErrorMessageString (status.h)
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/process.h"
#include "platform/security/requirement.h"
#include "platform/security/status.h"

namespace platform::security {

// The machine's trust anchors: PEM certificates at this path under the
// system root. "anchor apple generic" holds for a chain that ends at one.
inline constexpr std::string_view kAnchorsMacPath = "/System/Library/Security/anchors.pem";
std::filesystem::path anchorsPath();

// A caller's identity as the bus reports it, plus the start time of its
// process so that a reused pid is told apart.
inline constexpr size_t kAuditTokenSize = 32;
using AuditToken = std::array<uint8_t, kAuditTokenSize>;

struct AuditTokenFields {
  pid_t pid = 0;
  uid_t uid = 0;
  uint64_t startTime = 0;  // clock ticks after boot (/proc/<pid>/stat, field 22)
};
AuditToken encodeAuditToken(const AuditTokenFields& fields);
std::optional<AuditTokenFields> decodeAuditToken(std::span<const uint8_t> token);
// The token for the live process `pid` with the user id the bus reported;
// nothing when there is no such process.
std::optional<AuditToken> makeAuditToken(pid_t pid, uid_t uid);

// A code object: an opened executable, of a running process or on disk.
class Code;
using CodeRef = std::shared_ptr<const Code>;

// The executable of the process the token names, opened through
// /proc/<pid>/exe; the process must still be the one the token was made for.
Status copyGuestWithAuditToken(std::span<const uint8_t> token, CodeRef* code);
Status createStaticCode(const std::filesystem::path& path, CodeRef* code);

// `reason`, when given, receives what is wrong with a rejected text.
Status createRequirement(std::string_view text, std::shared_ptr<const Requirement>* requirement,
                         std::string* reason = nullptr);

// Signature, content hash, signing certificate and (for a process) that it
// still runs; then the requirement. The executable is read and hashed once
// per file identity (process.h): both requirements of one caller, and every
// caller running the same file, share what was found, as long as the file
// provably has not changed.
Status checkValidity(const Code& code, const Requirement& requirement);
Status checkValidity(const Code& code);
// The file on disk against a requirement.
Status checkStaticValidity(const std::filesystem::path& path, const Requirement& requirement);

// Forgets what examining files found, so that benchmarks can time the
// first examination of a file.
void forgetExaminations();

// Keeps what examining files found in `file` as well (at most 64 files,
// for this boot only), so that a later process, the helper started again,
// need not read and hash them again. The file is believed, and written,
// only while it and its folders up to `top` are root's alone. An empty path
// keeps nothing on disk.
void persistExaminations(const std::filesystem::path& file, const std::filesystem::path& top);

// Where signatures and certificate chains are checked (libcrypto's share of
// checking code; reading and hashing the code stays in the caller). Without
// a checker, in this process. The helper sets one so that libcrypto's pages
// never stay in its long-running process: `program` is run with
// `arguments` and an empty environment, handed the signature bytes it read
// and the anchors in a sealed memfd as standard input, answers on a pipe
// as standard output, and must have answered and ended within `timeout`.
// A checker that fails (does not start, ends by a signal or with a status,
// overruns, answers nonsense) fails the check with
// kStatusSignatureUncheckable and one "Error:" line; nothing is kept of it.
struct SignatureCheckerProcess {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};
void checkSignaturesIn(std::optional<SignatureCheckerProcess> checker);

// The helper's argument for its checker mode.
inline constexpr std::string_view kSignatureCheckerArgument = "--check-signature";
// The checker's side, for its program's main: refuses (status 2) unless
// standard input is a sealed memfd and standard output a pipe, as
// checkSignaturesIn hands them; run as root, it first becomes "nobody"
// (uid and gid 65534, no new privileges; status 4 if it cannot); status 3
// for a request it cannot read; 0 once it has answered.
int runSignatureChecker();

// What the hardened runtime guarantees of a process on the Mac, checked on
// Linux for a guest (no hashing, a few small /proc files): it is still the
// process of the token (pid and start time), runs the executable file it ran
// when it was copied, unchanged, is not traced, is sealed unless it runs as
// root (seal.h), and maps executable code only from that executable and from
// files only root may write; the kernel's [vdso] and [vsyscall] aside,
// anonymous, memfd and deleted executable mappings are refused. Mappings
// that passed are remembered, so a later check reads them again but looks
// only at new ones. Call it for each call that matters.
Status checkGuestIntegrity(const Code& code);

struct SigningInformation {
  std::string identifier;
  uint64_t contentLength = 0;
  std::string sha256;  // hex
  bool anchored = false;
  std::vector<std::string> certificateSubjects;  // leaf first
  std::optional<size_t> sealedFiles;             // a bundle's executable: the files its seal lists
};
// Fills `info` for validly signed code; the status says why not otherwise.
Status copySigningInformation(const Code& code, SigningInformation* info);

}  // namespace platform::security
