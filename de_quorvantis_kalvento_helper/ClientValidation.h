// Which callers the helper serves: the application and the installer, each
// recognised by a code signature that chains to the platform's anchor, names
// its identifier and comes from the maker's team, and running as the
// platform's hardened runtime would keep it on the Mac.
#pragma once

#include <memory>
#include <string>

#include "platform/security/security.h"
#include "platform/xpc/xpc.h"

struct ClientRequirements {
  std::string application;
  std::string installer;

  // The two run-time requirement texts, built once on first use.
  static const ClientRequirements& runtime();
};

// A caller that passed: its running code, checked again before each call
// that changes the machine.
class AdmittedClient {
 public:
  explicit AdmittedClient(platform::security::CodeRef code) : _code(std::move(code)) {}
  // Still the same process running the same admitted executable, untraced,
  // sealed and without foreign code (security::checkGuestIntegrity); a
  // failure is logged. Reads a few small /proc files, hashes nothing.
  bool isStillValid() const;

 private:
  platform::security::CodeRef _code;
};

// Checks the caller's running code against both requirements (either one
// admits it), then its integrity. Null, with the reason logged, when refused.
std::shared_ptr<AdmittedClient> admitClient(const platform::xpc::Peer* connection,
                                            const ClientRequirements& requirements = ClientRequirements::runtime());

bool isValidClient(const platform::xpc::Peer* connection,
                   const ClientRequirements& requirements = ClientRequirements::runtime());
