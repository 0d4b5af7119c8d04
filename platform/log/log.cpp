/*
 * Sends each log line either to syslog, opened on first use with an echo to stderr, or to an
 * installed sink function. One mutex guards the sink, the identity and the opened flag. write
 * copies the sink under that mutex and calls it only after releasing it, so a sink may log or call
 * setSink without deadlocking. Capture installs a sink that appends lines to shared state. Calling
 * open before the first write sets the identity; without it, the first write opens syslog with
 * none.
 */
#include "platform/log/log.h"

#include <syslog.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace platform::log {
namespace {

std::mutex gMutex;
// Empty means no sink, and write then goes to syslog.
Sink gSink;
std::string gIdentity;  // openlog keeps the pointer
// Lets write open syslog only when open was never called.
bool gOpened = false;

// The trailing return maps a value outside the five enumerators, such as a cast integer, to
// notice.
int priority(Level level) {
  switch (level) {
    case Level::error: return LOG_ERR;
    case Level::warning: return LOG_WARNING;
    case Level::notice: return LOG_NOTICE;
    case Level::info: return LOG_INFO;
    case Level::debug: return LOG_DEBUG;
  }
  return LOG_NOTICE;
}

void openLocked(std::string_view identity) {
  gIdentity = identity;
  // A null identity makes syslog use the program's name; LOG_PID adds the process id to each line.
  openlog(gIdentity.empty() ? nullptr : gIdentity.c_str(), LOG_PERROR | LOG_PID, LOG_USER);
  gOpened = true;
}

}  // namespace

void open(std::string_view identity) {
  std::lock_guard lock(gMutex);
  openLocked(identity);
}

void write(std::string_view message, Level level) {
  Sink sink;
  {
    std::lock_guard lock(gMutex);
    sink = gSink;
    if (!sink) {
      if (!gOpened) openLocked("");
      // "%.*s" with an explicit length prints exactly the view's bytes, which need not end in a
      // NUL, and keeps any '%' in the message from acting as a format directive.
      syslog(priority(level), "%.*s", static_cast<int>(message.size()), message.data());
      return;
    }
  }
  sink(level, message);
}

void setSink(Sink sink) {
  std::lock_guard lock(gMutex);
  gSink = std::move(sink);
}

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

// The lambda owns a shared_ptr to the state, so a sink copy still running inside write after this
// Capture is gone appends to live memory.
Capture::Capture() : _state(std::make_shared<State>()) {
  setSink([state = _state](Level, std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

// Removes whichever sink is installed at that moment, sending later writes back to syslog.
Capture::~Capture() { setSink(nullptr); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(_state->mutex);
  return _state->lines;
}

bool Capture::contains(std::string_view line) const { return count(line) > 0; }

size_t Capture::count(std::string_view line) const {
  std::lock_guard lock(_state->mutex);
  // Only lines equal to the whole of `line` count; countContaining matches parts.
  return static_cast<size_t>(std::count(_state->lines.begin(), _state->lines.end(), line));
}

size_t Capture::countContaining(std::string_view part) const {
  std::lock_guard lock(_state->mutex);
  return static_cast<size_t>(std::count_if(_state->lines.begin(), _state->lines.end(), [part](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

void Capture::clear() {
  std::lock_guard lock(_state->mutex);
  _state->lines.clear();
}

}  // namespace platform::log
