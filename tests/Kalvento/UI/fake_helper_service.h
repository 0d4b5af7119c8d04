// A helper service that records what it is asked and fails when told, for
// the interface tests of the helper flows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperService.h"

class FakeHelperService final : public RemoteHelperService {
 public:
  std::vector<std::string> calls;
  std::optional<KalventoError> installError;
  std::optional<KalventoError> uninstallError;
  void installHelperTool() override {
    calls.push_back("install");
    if (installError) throw *installError;
  }
  void uninstallHelperTool() override {
    calls.push_back("uninstall");
    if (uninstallError) throw *uninstallError;
  }
};
