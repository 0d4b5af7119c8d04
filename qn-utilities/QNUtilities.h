// System facts and settings the helper tool needs.
#pragma once

#include <optional>
#include <string>

class QNUtilities {
 public:
  QNUtilities() = delete;

  // The machine field of uname ("arm64", "x86_64"); absent when uname
  // fails. Computed on the first call; every call returns the same object.
  static const std::optional<std::string>& machineHardwareArchitecture();
};
