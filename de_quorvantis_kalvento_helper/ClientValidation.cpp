/*
 * Decides whether an XPC peer may be served. It builds an audit token from the peer, looks up the
 * peer's running code, and checks that code against two requirement texts, either of which admits
 * it. A final integrity check wraps the code in an `AdmittedClient` that can repeat the check
 * later. Every refusal goes through `RefusalLog`, which logs the first few refusals per user per
 * interval in full and counts the rest. Those counts are written when the interval ends, either on
 * the next refusal or by a flush that a timer schedules.
 */
#include "de_quorvantis_kalvento_helper/ClientValidation.h"

#include <memory>

#include "de_quorvantis_kalvento_helper/AuditTokenHack.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/security/security.h"

namespace security = platform::security;

namespace {

constexpr const char* kTeamIdentifier = "K8RW3TQ5VJ";
const std::string kRefused = "🛑 NSXPC client does not meet the requirements. ";

// Names the identifier and the team constant above as the leaf certificate's organisational unit,
// each in quotes.
std::string requirementText(const std::string& identifier) {
  return std::string("anchor apple generic and identifier ") + "\"" + identifier + "\"" +
         " and certificate leaf[subject.OU] = " + "\"" + kTeamIdentifier + "\"";
}

// Falls back to a fixed text when the status has no message.
std::string messageOf(security::Status status) { return security::copyErrorMessage(status).value_or("Unknown error"); }

void refused(const platform::xpc::Peer* connection, const std::vector<std::string>& lines) {
  // A refusal with no connection is logged under user 0.
  RefusalLog::shared().refused(connection ? connection->uid : 0, lines);
}

// Truncates to whole seconds: 61.9 s becomes "61 s".
std::string secondsText(RefusalLog::Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

RefusalLog::RefusalLog(Options options) : _options(std::move(options)) {}

RefusalLog& RefusalLog::shared() {
  static auto* log = new RefusalLog(Options{
      .write = [](const std::string& line) { platform::log::write(line); },
      .later =
          [](Clock::duration delay, std::function<void()> work) {
            platform::dispatch::globalQueue(platform::dispatch::QoS::utility)
                ->asyncAfter(platform::dispatch::after(delay), std::move(work));
          },
  });  // never destroyed: a timer may still call it at exit
  return *log;
}

// Lines are gathered under the lock and written after it is released, so a slow write never holds
// the mutex. Intervals that are over end first, so a user whose interval has passed starts
// counting again.
void RefusalLog::refused(uid_t uid, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool plan = false;
  {
    std::lock_guard lock(_mutex);
    const auto now = _options.now();
    out = endIntervals(now);
    auto [it, isNew] = _users.try_emplace(uid);
    // The interval starts at the user's first refusal.
    if (isNew) it->second.since = now;
    // With the default limit of 10, refusals 1 to 10 are logged in full and the 11th onward are
    // only counted.
    if (++it->second.refusals <= _options.refusalsPerInterval) {
      out.insert(out.end(), lines.begin(), lines.end());
    } else {
      // True only while no flush is planned, so at most one timer is pending.
      plan = planFlush();
    }
  }
  for (const std::string& line : out) _options.write(line);
  if (plan) flushLater();
}

void RefusalLog::flush() {
  std::vector<std::string> out;
  bool plan = false;
  {
    std::lock_guard lock(_mutex);
    out = endIntervals(_options.now());
    // Counts of intervals not over yet wait for another flush.
    for (const auto& [uid, user] : _users) {
      // `planFlush` comes first so it is still evaluated once `plan` is true; it returns true at
      // most once.
      if (user.refusals > _options.refusalsPerInterval) plan = planFlush() || plan;
    }
  }
  for (const std::string& line : out) _options.write(line);
  if (plan) flushLater();
}

bool RefusalLog::planFlush() {
  // Without a `later` function, no flush is ever planned and the caller must flush.
  if (_flushPlanned || !_options.later) return false;
  _flushPlanned = true;
  return true;
}

void RefusalLog::flushLater() {
  // The flag is cleared before `flush`, so that flush can plan the next one if counts are still
  // waiting.
  _options.later(_options.interval, [this] {
    {
      std::lock_guard lock(_mutex);
      _flushPlanned = false;
    }
    flush();
  });
}

std::vector<std::string> RefusalLog::endIntervals(Clock::time_point now) {
  std::vector<std::string> out;
  for (auto it = _users.begin(); it != _users.end();) {
    const User& user = it->second;
    // Users still inside their interval are kept.
    if (now - user.since < _options.interval) {
      ++it;
      continue;
    }
    if (user.refusals > _options.refusalsPerInterval) {
      // For 14 refusals against a limit of 10 this reports "4 more clients".
      out.push_back("🛑 " + std::to_string(user.refusals - _options.refusalsPerInterval) + " more clients of user " +
                    std::to_string(it->first) + " were refused in " + secondsText(now - user.since) +
                    " and not logged one by one.");
    }
    it = _users.erase(it);
  }
  return out;
}

const ClientRequirements& ClientRequirements::runtime() {
  // Built once; the static initialisation is thread-safe.
  static const ClientRequirements requirements{requirementText("de.quorvantis.kalvento"),
                                               requirementText("de.quorvantis.kalvento.helper.installer")};
  return requirements;
}

std::shared_ptr<AdmittedClient> admitClient(const platform::xpc::Peer* connection,
                                            const ClientRequirements& requirements) {
  // An absent connection yields an all-zero token.
  const std::vector<uint8_t> token = AuditTokenHack::getAuditTokenDataFromNSXPCConnection(connection);

  security::CodeRef secCode;
  if (security::Status status = security::copyGuestWithAuditToken(token, &secCode); status != security::kStatusOK) {
    refused(connection, {"🛑 Could not get 'secCode' with the audit token. " + messageOf(status)});
    return nullptr;
  }

  std::shared_ptr<const security::Requirement> application;
  std::shared_ptr<const security::Requirement> installer;
  security::Status status = security::createRequirement(requirements.application, &application);
  // The installer text is parsed only if the application text parsed, so the status reported is
  // that of the first failure.
  if (status == security::kStatusOK) status = security::createRequirement(requirements.installer, &installer);
  if (status != security::kStatusOK) {
    refused(connection, {"🛑 Unable to create the requirement string. " + messageOf(status)});
    return nullptr;
  }

  // Both run, whatever the first says; the executable is read once for both.
  const security::Status applicationStatus = security::checkValidity(*secCode, *application);
  const security::Status installerStatus = security::checkValidity(*secCode, *installer);
  // Refused only when both checks fail, and both reasons are logged.
  if (applicationStatus != security::kStatusOK && installerStatus != security::kStatusOK) {
    refused(connection, {kRefused + messageOf(applicationStatus), kRefused + messageOf(installerStatus)});
    return nullptr;
  }

  // What the hardened runtime would hold on the Mac: no debugger, no code
  // from elsewhere, nobody else of the user reaching into the process.
  auto client = std::make_shared<AdmittedClient>(std::move(secCode), connection ? connection->uid : 0);
  // A failed integrity check has already been logged by `isStillValid`.
  if (!client->isStillValid()) return nullptr;
  return client;
}

bool AdmittedClient::isStillValid() const {
  const security::Status status = security::checkGuestIntegrity(*_code);
  if (status == security::kStatusOK) return true;
  // Logged under the uid stored at admission.
  RefusalLog::shared().refused(_uid, {kRefused + messageOf(status)});
  return false;
}

bool isValidClient(const platform::xpc::Peer* connection, const ClientRequirements& requirements) {
  // Runs the full admission and discards the client.
  return admitClient(connection, requirements) != nullptr;
}
