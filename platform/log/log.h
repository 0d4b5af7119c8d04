// The system log: syslog(3) opened with LOG_PERROR, so every line also
// reaches standard error. Tests install a sink to capture the lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level { error, warning, notice, info, debug };

// Names the process in the log; called once at start. Without it the
// program's name is used.
void open(std::string_view identity);

void write(std::string_view message, Level level = Level::notice);

using Sink = std::function<void(Level, std::string_view)>;
// While a sink is installed, lines go to it instead of syslog and stderr.
void setSink(Sink sink);

// Captures the lines written while it lives.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;
  size_t count(std::string_view line) const;
  // How many lines have `part` in them.
  size_t countContaining(std::string_view part) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace platform::log
