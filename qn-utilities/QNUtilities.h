// System facts and settings the helper tool needs.
#pragma once

#include <functional>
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
  // `whenChanged` runs only when the call did switch the setting, while the
  // setting's lock is still held: concurrent callers see one change, and
  // what it does (a log line) comes in the order of the changes.
  //
  // Answers whether sleep is now prevented by this process.
  static bool preventSystemWideSleep(const std::function<void()>& whenChanged = {});
  // Answers whether the setting is (or stayed) back on.
  static bool allowSystemWideSleep(const std::function<void()>& whenChanged = {});
  static bool systemWideSleepPrevented();
};
