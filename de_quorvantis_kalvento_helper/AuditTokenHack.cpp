#include "de_quorvantis_kalvento_helper/AuditTokenHack.h"

#include "platform/security/security.h"

namespace security = platform::security;

std::vector<uint8_t> AuditTokenHack::getAuditTokenDataFromNSXPCConnection(const platform::xpc::Peer* connection) {
  security::AuditToken token{};
  if (connection) {
    // A caller that has already gone keeps its pid and user in the token but
    // no start time, so no later process with the same pid can pass for it.
    token = security::makeAuditToken(connection->pid, connection->uid)
                .value_or(security::encodeAuditToken({connection->pid, connection->uid, 0}));
  }
  return {token.begin(), token.end()};
}
