/*
 * Maps each status code declared in status.h to a fixed English text, for callers that show or log
 * why a code-signing call failed.
 */
#include "platform/security/status.h"

namespace platform::security {

// Builds a new string on each call. The switch covers exactly the named statuses, so an empty
// result tells a caller the value is none of them.
std::optional<std::string> copyErrorMessage(Status status) {
  switch (status) {
    case kStatusOK: return "The operation completed successfully.";
    case kStatusNotSigned: return "code object is not signed at all";
    case kStatusSignatureInvalid: return "invalid signature (code or signature have been modified)";
    case kStatusSignatureMalformed: return "the code signature is malformed or truncated";
    case kStatusRequirementFailed: return "code failed to satisfy specified code requirement(s)";
    case kStatusRequirementSyntax: return "the code requirement text is invalid";
    case kStatusInvalidAuditToken: return "the audit token is malformed";
    case kStatusNoSuchGuest: return "no running process matches the audit token";
    case kStatusCodeUnreadable: return "the code could not be read";
    case kStatusSignerNotForCodeSigning: return "the signing certificate is not valid for code signing";
    case kStatusGuestExecutableChanged: return "the process no longer runs the executable that was checked";
    case kStatusGuestTraced: return "the process is being traced";
    case kStatusGuestNotSealed: return "the process is open to other processes of its user (not sealed)";
    case kStatusGuestUntrustedCode:
      return "the process runs code that is neither its executable nor a file only root may write";
    case kStatusGuestCodeChanged: return "the process runs code that was changed in memory";
    case kStatusResourcesNotSealed:
      return "the code is the executable of a bundle but its signature seals no resources";
    case kStatusResourceChanged: return "a sealed resource is missing or invalid";
    // Every failure of the checker process shares this one text. The particular reason (no pidfd,
    // timeout, signal, exit status, unreadable answer) appears only in the log line that
    // uncheckable writes when the verdict is made.
    case kStatusSignatureUncheckable: return "the code signature could not be checked";
    // Any other value, including positive ones, yields no text rather than a generic one, so
    // callers must handle the empty result themselves.
    default: return std::nullopt;
  }
}

}  // namespace platform::security
