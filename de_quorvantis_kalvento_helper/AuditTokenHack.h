// The caller's audit token. XPC hands it out only through a property it does
// not publish; here the bus reports the caller's process and user id, and
// the token is made from them while the caller is known to run.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/xpc/xpc.h"

class AuditTokenHack {
 public:
  // The connection's 32-byte token; 32 zero bytes for an absent connection.
  static std::vector<uint8_t> getAuditTokenDataFromNSXPCConnection(const platform::xpc::Peer* connection);
};
