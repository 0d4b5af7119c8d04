// Which callers the helper serves: the application and the installer, each
// recognised by a code signature that chains to the platform's anchor, names
// its identifier and comes from the maker's team.
#pragma once

#include <string>

#include "platform/xpc/xpc.h"

struct ClientRequirements {
  std::string application;
  std::string installer;

  // The two run-time requirement texts, built once on first use.
  static const ClientRequirements& runtime();
};

// Checks the caller's running code against both requirements; either one
// admits it. Every refusal is logged with the reason.
bool isValidClient(const platform::xpc::Peer* connection,
                   const ClientRequirements& requirements = ClientRequirements::runtime());
