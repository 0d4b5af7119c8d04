// What the notification tests read: the notifications a recording service
// showed, and the notices the dispatcher logged.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/notifications/notifications.h"
#include "tests/support/notification_server.h"
#include "tests/support/support.h"

namespace notificationtest {

// One notification as the service saw it: title, text and the sound hint
// ("sound-name=…" or "suppress-sound=true").
struct Seen {
  std::string title;
  std::string text;
  std::string sound;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{" << seen.title << " | " << seen.text << " | " << seen.sound << "}";
  }
};

inline const std::string kSound = "sound-name=message-new-instant";
inline const std::string kSilent = "suppress-sound=true";

// What `server` showed since the last call, in order, and forgets it. A
// marker delivered through `center` after everything handed over so far
// (the main queue served first) comes last, so nothing is missed.
inline std::vector<Seen> shown(testsupport::NotificationServer& server, platform::notifications::Center& center) {
  platform::dispatch::RunLoop::main()->drain();
  const std::string marker = "marker";
  center.deliver({marker, "", std::nullopt});
  EXPECT_TRUE(testsupport::eventually([&] {
    const auto calls = server.calls();
    return !calls.empty() && calls.back().summary == marker;
  }));
  std::vector<Seen> seen;
  for (const auto& call : server.calls()) {
    if (call.summary == marker) break;
    std::string sound;
    for (const auto& [key, value] : call.hints) sound += (sound.empty() ? "" : ",") + key + "=" + value;
    seen.push_back({call.summary, call.body, sound});
  }
  server.clear();
  return seen;
}

// The notices logged ("title, text") since the last call; clears the log.
inline std::vector<std::string> logged(platform::log::Capture& log) {
  const std::string prefix = "User notification: ";
  std::vector<std::string> lines;
  for (const auto& line : log.lines())
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  log.clear();
  return lines;
}

}  // namespace notificationtest
