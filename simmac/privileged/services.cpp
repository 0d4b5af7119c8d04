/*
 * Keeps the authorization server's state under one mutex: a map from reference numbers to grants,
 * each owned by a process id and holding the rights it obtained, plus the administrator's set
 * answer. createAuthorization checks flags and rights, caps the grants per process, consults the
 * answer only when rights are to be extended, and hands out the next reference; freeAuthorization
 * and holdsRight accept a reference only from its owner, and processEnded drops every grant of a
 * process. admitScript applies the same answer to scripts, and scriptError builds the dictionary
 * that scripts and refusals both return.
 */
#include "simmac/privileged/services.h"

#include <algorithm>

namespace simmac::privileged {

Services::Services(Settings settings) : _settings(std::move(settings)) {}

void Services::setAnswer(Answer answer) {
  std::lock_guard lock(_mutex);
  _answer = answer;
}

Services::Answer Services::answer() const {
  std::lock_guard lock(_mutex);
  return _answer;
}

namespace {

// One to kMaxRightNameLength characters, each printable ASCII other than space; a control
// character, space or any byte outside 0x21..0x7e is refused.
bool usableRightName(const std::string& name) {
  return !name.empty() && name.size() <= sm::kMaxRightNameLength &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// Takes no lock and reads no state: it mirrors createAuthorization's checks so a caller can tell
// beforehand whether a request would reach the answer step; an empty rights list never does.
bool Services::asksAdministrator(const std::vector<std::string>& rights, sm::AuthorizationFlags flags) {
  return (flags & ~sm::kAuthorizationKnownFlags) == 0 && !rights.empty() &&
         rights.size() <= sm::kMaxAuthorizationRights && std::all_of(rights.begin(), rights.end(), usableRightName) &&
         (flags & sm::kAuthorizationFlagExtendRights) && (flags & sm::kAuthorizationFlagInteractionAllowed);
}

sm::AuthorizationStatus Services::createAuthorization(const Caller& caller, const std::vector<std::string>& rights,
                                                      sm::AuthorizationFlags flags,
                                                      sm::AuthorizationReference* reference,
                                                      std::optional<bool> answered) {
  if ((flags & ~sm::kAuthorizationKnownFlags) != 0) return sm::kAuthorizationInvalidFlags;
  if (rights.size() > sm::kMaxAuthorizationRights || !std::all_of(rights.begin(), rights.end(), usableRightName)) {
    return sm::kAuthorizationInvalidSet;
  }
  std::lock_guard lock(_mutex);
  const auto held = std::count_if(_grants.begin(), _grants.end(),
                                  [&](const auto& grant) { return grant.second.owner == caller.pid; });
  // Counted before any answer is sought, so a process already holding 32 grants gets
  // kAuthorizationInternal even for a request naming no rights.
  if (static_cast<size_t>(held) >= kMaxAuthorizationsPerProcess) return sm::kAuthorizationInternal;

  Grant grant{caller.pid, {}};
  // Without kAuthorizationFlagExtendRights the rights are only named, not
  // obtained; obtaining them takes the administrator's answer.
  if (!rights.empty() && (flags & sm::kAuthorizationFlagExtendRights)) {
    if (!(flags & sm::kAuthorizationFlagInteractionAllowed)) return sm::kAuthorizationInteractionNotAllowed;
    // With no per-request answer only allow passes; deny and ask both give kAuthorizationDenied.
    if (!answered.value_or(_answer == Answer::allow)) return sm::kAuthorizationDenied;
    grant.rights.insert(rights.begin(), rights.end());
  }
  // References start at 1 and grow by one for each grant made, whether or not it carries rights.
  const sm::AuthorizationReference made = _nextReference++;
  _grants.emplace(made, std::move(grant));
  if (reference) *reference = made;
  return sm::kAuthorizationSuccess;
}

sm::AuthorizationStatus Services::freeAuthorization(const Caller& caller, sm::AuthorizationReference reference,
                                                    sm::AuthorizationFlags flags) {
  if ((flags & ~sm::kAuthorizationKnownFlags) != 0) return sm::kAuthorizationInvalidFlags;
  std::lock_guard lock(_mutex);
  auto grant = _grants.find(reference);
  // An unknown reference and another process's reference give the same status.
  if (grant == _grants.end() || grant->second.owner != caller.pid) return sm::kAuthorizationInvalidReference;
  _grants.erase(grant);
  return sm::kAuthorizationSuccess;
}

bool Services::holdsRight(const Caller& caller, sm::AuthorizationReference reference, std::string_view right) const {
  std::lock_guard lock(_mutex);
  auto grant = _grants.find(reference);
  return grant != _grants.end() && grant->second.owner == caller.pid &&
         grant->second.rights.contains(std::string(right));
}

std::optional<cf::Dictionary> Services::admitScript(std::optional<bool> answered) const {
  if (answered.value_or(answer() == Answer::allow)) return std::nullopt;
  return scriptError("User canceled.", sm::kScriptUserCanceled);
}

void Services::processEnded(pid_t pid) {
  std::lock_guard lock(_mutex);
  std::erase_if(_grants, [pid](const auto& grant) { return grant.second.owner == pid; });
}

cf::Dictionary scriptError(const std::string& message, int64_t number) {
  return cf::Dictionary{{std::string(sm::kScriptErrorMessage), message}, {std::string(sm::kScriptErrorNumber), number}};
}

}  // namespace simmac::privileged
