/*
 * Turns each privileged-services request into one bus call on the daemon's privileged interface,
 * with the reply's typed values collected by an Answer whose reader fills a shared tuple. When the
 * transport reports a Failure, unreachable logs it and builds its text, and each method maps that
 * text to its own error shape: an internal authorization status, a serviceUnavailable bless error,
 * or an error dictionary with number -1. createAuthorization, jobBless and the script call pass
 * their own time-outs; freeAuthorization waits the transport's.
 */
#include "simmac/client/privileged_client.h"

#include "platform/cf/plist.h"
#include "platform/log/log.h"
#include "simmac/bus/protocol.h"
#include "simmac/client/reply.h"

namespace simmac::client {

namespace log = platform::log;

PrivilegedClient::PrivilegedClient(std::string address, std::chrono::milliseconds timeout)
    : _transport(std::move(address), timeout) {}

// An access-denied failure shows only the daemon's message after "refused"; any other failure
// shows its error name and message, or the bare message when the call never got an answer. The
// text is logged at error level and also returned, so jobBless and the script call can carry it
// back to their callers.
std::string PrivilegedClient::unreachable(const Failure& failure) const {
  const std::string where =
      "The privileged services (" + std::string(bus::kBusName) + " on " + _transport.address() + ")";
  const std::string text = failure.name == bus::kAccessDenied ? where + " refused: " + failure.message
                                                              : where + " did not answer: " + failure.text();
  log::write(text, log::Level::error);
  return text;
}

sm::AuthorizationStatus PrivilegedClient::createAuthorization(const std::vector<std::string>& rights,
                                                              sm::AuthorizationFlags flags,
                                                              sm::AuthorizationReference* reference) {
  // answer.values is read only after call returned no failure; by then the reader has filled every
  // element, because a reader that throws turns the call into a failure.
  Answer<int32_t, uint64_t> answer;
  if (auto failure = _transport.call(
          bus::kPrivilegedInterface, "CreateAuthorization", [&](sdbus::MethodCall& call) { call << rights << flags; },
          answer.reader(), kAuthorizationTimeout)) {
    unreachable(*failure);
    return sm::kAuthorizationInternal;
  }
  const auto [status, made] = *answer.values;
  // The reference is written only on success and only when the caller passed somewhere to put it;
  // on any other status it is left as it was.
  if (status == sm::kAuthorizationSuccess && reference) *reference = made;
  return status;
}

sm::AuthorizationStatus PrivilegedClient::freeAuthorization(sm::AuthorizationReference reference,
                                                            sm::AuthorizationFlags flags) {
  Answer<int32_t> answer;
  if (auto failure = _transport.call(
          bus::kPrivilegedInterface, "FreeAuthorization", [&](sdbus::MethodCall& call) { call << reference << flags; },
          answer.reader())) {
    unreachable(*failure);
    return sm::kAuthorizationInternal;
  }
  return std::get<0>(*answer.values);
}

std::optional<sm::BlessError> PrivilegedClient::jobBless(sm::Domain domain, const std::string& label,
                                                         sm::AuthorizationReference authorization) {
  Answer<int32_t, std::string> answer;
  if (auto failure = _transport.call(
          bus::kPrivilegedInterface, "JobBless",
          [&](sdbus::MethodCall& call) { call << static_cast<uint32_t>(domain) << label << authorization; },
          answer.reader(), kBlessTimeout)) {
    // The logged text becomes the error's description, so the caller sees the same words as the
    // log.
    return sm::BlessError{sm::BlessErrorCode::serviceUnavailable, unreachable(*failure)};
  }
  const auto& [code, description] = *answer.values;
  // The daemon answers code 0 and an empty description on success; any other number is cast to
  // BlessErrorCode as it stands.
  if (code == 0) return std::nullopt;
  return sm::BlessError{static_cast<sm::BlessErrorCode>(code), description};
}

std::optional<platform::cf::Dictionary> PrivilegedClient::runScriptWithAdministratorPrivileges(
    const std::filesystem::path& script) {
  Answer<bus::OptionalBytes> answer;
  if (auto failure = _transport.call(
          bus::kPrivilegedInterface, "RunScript", [&](sdbus::MethodCall& call) { call << script.string(); },
          answer.reader(), kScriptTimeout)) {
    // Uses the same two keys as the daemon's own script errors, with number -1 marking that the
    // daemon was never reached.
    return platform::cf::Dictionary{{std::string(sm::kScriptErrorMessage), unreachable(*failure)},
                                    {std::string(sm::kScriptErrorNumber), -1}};
  }
  try {
    // An empty optional is the daemon's way of saying the script succeeded; a decoded value that
    // is not a dictionary, or bytes that fail to decode, fall through to the malformed-answer
    // dictionary below.
    const auto error = bus::decodeOptional(std::get<0>(*answer.values));
    if (!error) return std::nullopt;
    if (const platform::cf::Dictionary* dictionary = error->asDictionary()) return *dictionary;
  } catch (const platform::cf::PlistError&) {
  }
  return platform::cf::Dictionary{
      {std::string(sm::kScriptErrorMessage), "A malformed answer from the privileged services."},
      {std::string(sm::kScriptErrorNumber), -1}};
}

}  // namespace simmac::client
