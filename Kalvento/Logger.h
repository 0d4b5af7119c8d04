// Typed log lines to the system log, written only for the enabled types.
// Every "ERROR" line, written or not, also goes to usage analytics.
#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

class Logger {
 public:
  static inline std::atomic<bool> showFile{false};
  static inline std::atomic<bool> showFunction{false};
  static inline std::atomic<bool> showLine{false};

  static void log(std::string_view message, std::string_view type, std::string_view file, std::string_view function,
                  long line);
  // Takes file, function and line from the call site.
  static void log(std::string_view message, std::string_view type,
                  const std::source_location& location = std::source_location::current());

  static void enable(std::string type);
  // Removes the first entry equal to `type`.
  static void disable(std::string_view type);
  static std::vector<std::string> enabledTypes();
  static void setEnabledTypes(std::vector<std::string> types);

  // The line as written, with the parts that the switches ask for.
  static std::string formatted(std::string_view message, std::string_view file, std::string_view function, long line);
};
