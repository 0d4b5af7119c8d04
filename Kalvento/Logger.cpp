/*
 * Formats a message, writes it to the platform log when its type is in a process-wide list of
 * enabled types, and sends every "ERROR" message to Tracker analytics whether it was written or
 * not. The two short log overloads turn a source_location or a Site into file, function and line,
 * then call the full overload. The mutex guards only the enabled list, and it is held just for a
 * lookup or an edit. It is never held while writing or forwarding.
 */
#include "Kalvento/Logger.h"

#include <algorithm>
#include <mutex>

#include "Kalvento/Tracker.h"
#include "platform/log/log.h"

namespace {

std::mutex gMutex;
std::vector<std::string> gEnabledTypes;

// Set while an "ERROR" line is on its way to analytics, so that a line
// logged on the way there is not sent again.
thread_local bool tForwarding = false;

std::string_view lastPathComponent(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "void Type::name(int)" gives "Type::name".
std::string_view shortFunctionName(std::string_view signature) {
  std::string_view name = signature.substr(0, signature.find('('));
  const size_t blank = name.find_last_of(' ');
  return blank == std::string_view::npos ? name : name.substr(blank + 1);
}

}  // namespace

std::string Logger::formatted(std::string_view message, std::string_view file, std::string_view function, long line) {
  std::string s(message);
  if (showLine) s = "Line: " + std::to_string(line) + "] " + s;
  if (showFunction) s = std::string(function) + ", " + s;
  if (showFile) s = "[" + std::string(lastPathComponent(file)) + ", " + s;
  return s;
}

void Logger::log(std::string_view message, std::string_view type, std::string_view file, std::string_view function,
                 long line) {
  const std::string s = formatted(message, file, function, line);
  bool enabled;
  {
    std::lock_guard lock(gMutex);
    // The list can hold a type more than once, because enable appends without checking. A type
    // enabled twice stays enabled after one disable.
    enabled = std::find(gEnabledTypes.begin(), gEnabledTypes.end(), type) != gEnabledTypes.end();
  }
  if (enabled) platform::log::write(s);

  // The forwarded text uses the bare message, not the formatted line, so the switches never change
  // what analytics receives.
  if (type == "ERROR" && !tForwarding) {
    // The flag is cleared in a destructor, so it is reset even if trackLogEvent throws.
    struct Forwarding {
      Forwarding() { tForwarding = true; }
      ~Forwarding() { tForwarding = false; }
    } forwarding;
    Tracker::trackLogEvent("ERROR", std::string(message) + " - " + std::string(lastPathComponent(file)) +
                                        ", Line:" + std::to_string(line) + ", " + std::string(function));
  }
}

void Logger::log(std::string_view message, std::string_view type, const std::source_location& location) {
  log(message, type, location.file_name(), shortFunctionName(location.function_name()), location.line());
}

void Logger::log(std::string_view message, std::string_view type, const Site& site) {
  log(message, type, site.where.file_name(), site.function, site.where.line());
}

void Logger::enable(std::string type) {
  std::lock_guard lock(gMutex);
  gEnabledTypes.push_back(std::move(type));
}

void Logger::disable(std::string_view type) {
  std::lock_guard lock(gMutex);
  if (auto it = std::find(gEnabledTypes.begin(), gEnabledTypes.end(), type); it != gEnabledTypes.end())
    gEnabledTypes.erase(it);
}

std::vector<std::string> Logger::enabledTypes() {
  std::lock_guard lock(gMutex);
  return gEnabledTypes;
}

// Replaces the whole list, duplicates included, in one locked step.
void Logger::setEnabledTypes(std::vector<std::string> types) {
  std::lock_guard lock(gMutex);
  gEnabledTypes = std::move(types);
}
