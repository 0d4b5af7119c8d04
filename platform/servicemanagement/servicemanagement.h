// Installing a privileged helper and running a script with administrator
// rights. Shaped after the platform's calls:
//   authorizationCreate / authorizationFree  ↔ AuthorizationCreate / AuthorizationFree
//   jobBless                                  ↔ SMJobBless
//   runScriptWithAdministratorPrivileges      ↔ NSAppleScript "do shell script … with
//                                               administrator privileges"
// Every call is a request to the machine's privileged services (see
// privileged_services.h); who asks is told by the caller's process, never by
// an argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cf/value.h"

namespace platform::servicemanagement {

// --- authorization -----------------------------------------------------------

// The values are ours; only their meaning follows the platform's.
using AuthorizationStatus = int32_t;
inline constexpr AuthorizationStatus kAuthorizationSuccess = 0;
inline constexpr AuthorizationStatus kAuthorizationInvalidSet = -8001;
inline constexpr AuthorizationStatus kAuthorizationInvalidReference = -8002;
inline constexpr AuthorizationStatus kAuthorizationDenied = -8003;
inline constexpr AuthorizationStatus kAuthorizationCanceled = -8004;
inline constexpr AuthorizationStatus kAuthorizationInteractionNotAllowed = -8005;
inline constexpr AuthorizationStatus kAuthorizationInternal = -8006;
inline constexpr AuthorizationStatus kAuthorizationInvalidFlags = -8007;

using AuthorizationFlags = uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;
inline constexpr AuthorizationFlags kAuthorizationKnownFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagDestroyRights |
    kAuthorizationFlagPreAuthorize;

// The right to install a privileged helper.
inline constexpr std::string_view kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";

// A right set holds at most this many rights, each name at most this long.
inline constexpr size_t kMaxAuthorizationRights = 16;
inline constexpr size_t kMaxRightNameLength = 256;

struct AuthorizationItem {
  std::string name;
  uint32_t flags = 0;
};
using AuthorizationRights = std::vector<AuthorizationItem>;

class Authorization;
// Freed by authorizationFree, or at the latest when the last copy goes.
using AuthorizationRef = std::shared_ptr<Authorization>;

// Creates an authorization; with rights and kAuthorizationFlagExtendRights the
// administrator is asked (kAuthorizationFlagInteractionAllowed) and the rights
// are granted or the call fails. On success `authorization` holds the new
// reference, else it is emptied; an earlier reference it held is freed.
AuthorizationStatus authorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags,
                                        AuthorizationRef* authorization);
// Frees the reference (a second free is harmless) and empties it.
AuthorizationStatus authorizationFree(AuthorizationRef& authorization, AuthorizationFlags flags);

// --- installing a helper -------------------------------------------------------

enum class Domain { systemLaunchd, userLaunchd };

// The values are ours; only their meaning follows the platform's.
enum class BlessErrorCode : int32_t {
  internalFailure = 2,       // the service could not do its work (files, the bus)
  invalidArgument = 3,       // a domain or label that cannot be installed
  authorizationFailure = 4,  // no valid authorization with the bless right
  callerNotValid = 5,        // not an application bundle, or not a client the helper accepts
  toolNotValid = 6,          // the helper is missing, unsigned, modified or not the one the application names
  invalidPlist = 7,          // a property list is missing, malformed or does not match the label
  serviceUnavailable = 8,    // the privileged services cannot be reached
};

struct BlessError {
  BlessErrorCode code = BlessErrorCode::internalFailure;
  std::string localizedDescription;
};

// Installs the helper `label` that the calling application's bundle carries
// in Contents/Library/LaunchServices/ and registers its launchd job.
// Nothing on success.
std::optional<BlessError> jobBless(Domain domain, std::string_view label, const AuthorizationRef& authorization);

// --- administrator scripts ---------------------------------------------------------

// Keys of the error information.
inline constexpr std::string_view kScriptErrorMessage = "NSAppleScriptErrorMessage";
inline constexpr std::string_view kScriptErrorNumber = "NSAppleScriptErrorNumber";
// The number of an error the administrator caused by refusing.
inline constexpr int64_t kScriptUserCanceled = -128;

// Runs the script file at `script` (an absolute path, passed as one argument,
// never through a shell string) with administrator rights, after asking the
// administrator. Nothing on success; else the error information: the
// script's output (or why it did not run) under kScriptErrorMessage and a
// number under kScriptErrorNumber.
std::optional<cf::Dictionary> runScriptWithAdministratorPrivileges(const std::filesystem::path& script);

}  // namespace platform::servicemanagement
