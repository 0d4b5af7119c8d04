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

  // System-wide sleep through the power setting "SleepDisabled". Only what
  // this process switched off is ever switched back on: the setting itself
  // is never read, so a value left by another process stays as it is.
  //
  // Answers whether sleep is now prevented by this process.
  static bool preventSystemWideSleep();
  // Answers whether the setting is (or stayed) back on.
  static bool allowSystemWideSleep();
  static bool systemWideSleepPrevented();
};
