// Which callers the helper serves: the application and the installer, each
// recognised by a code signature that chains to the platform's anchor, names
// its identifier and comes from the maker's team, and running as the
// platform's hardened runtime would keep it on the Mac.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/security/security.h"
#include "platform/xpc/xpc.h"

struct ClientRequirements {
  std::string application;
  std::string installer;

  // The two run-time requirement texts, built once on first use.
  static const ClientRequirements& runtime();
};

// Where refusals are logged, with a bound: a user whose programs keep
// connecting anew could otherwise grow the log without end. Of each user's
// refusals in an interval the first few are logged in full, the rest only
// counted; the count is logged once the interval is over. Any thread.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t refusalsPerInterval = 10;
    Clock::duration interval = std::chrono::minutes(1);
    std::function<void(const std::string&)> write;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Asked to call flush() after a while, when a count waits to be logged;
    // none for tests, which call it themselves.
    std::function<void(Clock::duration, std::function<void()>)> later;
  };

  explicit RefusalLog(Options options);
  // The helper's: to the system log, flushed by a timer of its own.
  static RefusalLog& shared();

  // One refusal of a client of user `uid`, told in `lines`.
  void refused(uid_t uid, const std::vector<std::string>& lines);
  // Logs the counts of intervals that are over, and forgets those users.
  void flush();

 private:
  struct User {
    Clock::time_point since;
    size_t refusals = 0;
  };
  // Lock held: ends the intervals that are over, answering the lines to
  // write; whether the caller must ask for a flush.
  std::vector<std::string> endIntervals(Clock::time_point now);
  bool planFlush();
  void flushLater();

  Options _options;
  std::mutex _mutex;
  std::map<uid_t, User> _users;
  bool _flushPlanned = false;
};

// A caller that passed: its running code, checked again before each call
// that changes the machine.
class AdmittedClient {
 public:
  AdmittedClient(platform::security::CodeRef code, uid_t uid) : _code(std::move(code)), _uid(uid) {}
  // Still the same process running the same admitted executable, untraced,
  // sealed and without foreign code (security::checkGuestIntegrity); a
  // failure is logged. Reads a few small /proc files, hashes nothing.
  bool isStillValid() const;

 private:
  platform::security::CodeRef _code;
  uid_t _uid;
};

// Checks the caller's running code against both requirements (either one
// admits it), then its integrity. Null, with the reason logged, when refused.
std::shared_ptr<AdmittedClient> admitClient(const platform::xpc::Peer* connection,
                                            const ClientRequirements& requirements = ClientRequirements::runtime());

bool isValidClient(const platform::xpc::Peer* connection,
                   const ClientRequirements& requirements = ClientRequirements::runtime());
