// Result codes of the code-signing calls and their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::security {

using Status = int32_t;

// The values are ours; only their meaning follows the platform's.
inline constexpr Status kStatusOK = 0;
inline constexpr Status kStatusNotSigned = -7001;
inline constexpr Status kStatusSignatureInvalid = -7002;
inline constexpr Status kStatusSignatureMalformed = -7003;
inline constexpr Status kStatusRequirementFailed = -7004;
inline constexpr Status kStatusRequirementSyntax = -7005;
inline constexpr Status kStatusInvalidAuditToken = -7006;
inline constexpr Status kStatusNoSuchGuest = -7007;
inline constexpr Status kStatusCodeUnreadable = -7008;
inline constexpr Status kStatusSignerNotForCodeSigning = -7009;
// A running guest that is not what it was when it was checked, or that
// others may have changed (checkGuestIntegrity).
inline constexpr Status kStatusGuestExecutableChanged = -7010;
inline constexpr Status kStatusGuestTraced = -7011;
inline constexpr Status kStatusGuestNotSealed = -7012;
inline constexpr Status kStatusGuestUntrustedCode = -7013;
inline constexpr Status kStatusGuestCodeChanged = -7014;
// The executable of a bundle whose signature seals nothing, and a bundle
// that is not the one the signature sealed (bundle_seal.h).
inline constexpr Status kStatusResourcesNotSealed = -7015;
inline constexpr Status kStatusResourceChanged = -7016;
// The process that checks signatures failed (security.h, checkSignaturesIn).
inline constexpr Status kStatusSignatureUncheckable = -7017;

// The text for `status`; nothing for a status that has none.
std::optional<std::string> copyErrorMessage(Status status);

}  // namespace platform::security
