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

  // Where a line is written: the file and line of the call, and the name
  // the line gives, which is that of the operation it speaks for: a reply
  // handler's lines name the method that sent the request, and some lines
  // carry a name as it stands ("openConnection()").
  struct Site {
    Site(std::string_view function, const std::source_location& where = std::source_location::current())
        : function(function), where(where) {}
    std::string_view function;
    std::source_location where;
  };

  static void log(std::string_view message, std::string_view type, std::string_view file, std::string_view function,
                  long line);
  // The one way the code names a line's call site: file, function and line
  // of the call.
  static void log(std::string_view message, std::string_view type,
                  const std::source_location& location = std::source_location::current());
  // As above, with the name of the operation instead of the calling function's.
  static void log(std::string_view message, std::string_view type, const Site& site);

  static void enable(std::string type);
  // Removes the first entry equal to `type`.
  static void disable(std::string_view type);
  static std::vector<std::string> enabledTypes();
  static void setEnabledTypes(std::vector<std::string> types);

  // The line as written, with the parts that the switches ask for.
  static std::string formatted(std::string_view message, std::string_view file, std::string_view function, long line);
};
