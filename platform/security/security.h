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
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// still runs; then the requirement.
Status checkValidity(const Code& code, const Requirement& requirement);
Status checkValidity(const Code& code);
// The file on disk against a requirement.
Status checkStaticValidity(const std::filesystem::path& path, const Requirement& requirement);

struct SigningInformation {
  std::string identifier;
  uint64_t contentLength = 0;
  std::string sha256;                              // hex
  bool anchored = false;
  std::vector<std::string> certificateSubjects;    // leaf first
};
// Fills `info` for validly signed code; the status says why not otherwise.
Status copySigningInformation(const Code& code, SigningInformation* info);

}  // namespace platform::security
