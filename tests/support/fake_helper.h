// A helper tool that keeps a little state and records what it was sent, and
// a helper service that hands it out (or cannot) and records installing and
// removing. Replies come on a queue of the fake's own, as from a
// connection's; a test may hold, silence or fail each operation.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelper.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "platform/dispatch/dispatch.h"

namespace testsupport {

// All mutable state sits behind `_mutex`, and each RemoteHelper method takes one path: log the
// selector and read or change `_state` under the lock, then pass the reply to deliver(), which
// drops it, parks it, or queues it on `_replies` outside the lock. Replies therefore run on the
// serial queue after the call returns, never inside it. Answers set by failCommand, answerState,
// answerScripts or answerLEDMode are read when a request arrives, so they must be set before the
// call they should affect.
class FakeHelper final : public RemoteHelper {
 public:
  // By default the helper reports that it can do everything and that nothing is disabled or
  // prevented.
  struct State {
    std::string version{kHelperVersion};
    bool canDisableCharging = true;
    bool canDisconnect = true;
    bool supportsLED = true;
    bool chargingDisabled = false;
    bool adapterDisconnected = false;
    bool systemSleepPrevented = false;
    bool displaySleepPrevented = false;
    uint8_t ledMode = 4;
  };

  // Returns a copy taken under the lock, so a test can read it while replies are being sent from
  // the queue.
  State state() const {
    std::lock_guard lock(_mutex);
    return _state;
  }
  // `edit` runs while `_mutex` is held. It must not call back into this fake (state(), calls(),
  // ...), because std::mutex is not recursive and the call would deadlock.
  void change(const std::function<void(State&)>& edit) {
    std::lock_guard lock(_mutex);
    edit(_state);
  }

  // Every request in the order sent; "setMagSafeLEDMode::" carries its byte
  // ("setMagSafeLEDMode::6").
  std::vector<std::string> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }
  // Exact matches only: LED writes are logged with their byte, so count("setMagSafeLEDMode::")
  // finds none, while count("setMagSafeLEDMode::6") does.
  size_t count(const std::string& selector) const {
    std::lock_guard lock(_mutex);
    return static_cast<size_t>(std::count(_calls.begin(), _calls.end(), selector));
  }
  // The commands sent, without the queries.
  std::vector<std::string> commands() const {
    // "executeScriptAt:then:" and every "setMagSafeLEDMode::<byte>" are missing from this set, so
    // both count as commands.
    static const std::set<std::string> queries = {
        "isChargingDisabled:", "isPowerAdapterDisconnected:", "isSystemSleepPrevented:", "isDisplaySleepPrevented:",
        "helperVersion:",      "canDisconnectPowerAdapter:",  "canDisableCharging:",     "magSafeLEDMode:",
        "supportsMagSafeLED:"};
    std::vector<std::string> found;
    // calls() returns a copy, so the filter runs without holding the lock.
    for (const auto& call : calls())
      if (!queries.contains(call)) found.push_back(call);
    return found;
  }
  // Empties the call log only; state, set errors and answers, held selectors and parked replies
  // all stay.
  void clearCalls() {
    std::lock_guard lock(_mutex);
    _calls.clear();
  }

  // The command answers with this error and changes nothing.
  void failCommand(const std::string& selector, std::string error) {
    std::lock_guard lock(_mutex);
    // Replaces any earlier error for this selector. Nothing here removes it, so every later call
    // with the selector fails. It applies to command() selectors and to the bare
    // "setMagSafeLEDMode::".
    _commandErrors[selector] = std::move(error);
  }
  // The state query answers this instead of the state.
  void answerState(const std::string& selector, std::optional<bool> value, Error error) {
    std::lock_guard lock(_mutex);
    // Only queryState() reads this map, so only "isChargingDisabled:" and
    // "isPowerAdapterDisconnected:" take these answers; the BoolReply queries ignore it.
    _stateAnswers[selector] = {value, std::move(error)};
  }
  // Every script "runs" with this answer (at first: no output, "not here").
  void answerScripts(std::optional<std::string> output, Error error) {
    std::lock_guard lock(_mutex);
    _scriptAnswer = {std::move(output), std::move(error)};
  }
  void answerLEDMode(std::optional<uint8_t> value, Error error) {
    std::lock_guard lock(_mutex);
    // Once set, this answer replaces `ledMode` for every later magSafeLEDMode() call; nothing
    // clears it.
    _ledAnswer = {value, std::move(error)};
  }
  // Replies to `selector` wait for release(); silenced ones never come.
  void hold(const std::string& selector) {
    std::lock_guard lock(_mutex);
    // Affects only replies delivered after this call; replies already on `_replies` still arrive.
    _held.insert(selector);
  }
  void silence(const std::string& selector) {
    std::lock_guard lock(_mutex);
    // deliver() checks silencing before holding, so a selector both held and silenced loses its
    // replies. No method lifts a silence.
    _silenced.insert(selector);
  }
  // Sends the replies held for `selector`; answers how many.
  size_t release(const std::string& selector) {
    // Replies are collected under the lock and queued after it is released. `_held` is cleared
    // first, so calls after release() reply at once. Parked replies go out in arrival order: two
    // held "disableCharging:" calls are sent in order and 2 is returned.
    std::vector<platform::dispatch::Work> replies;
    {
      std::lock_guard lock(_mutex);
      _held.erase(selector);
      for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->first == selector) {
          replies.push_back(std::move(it->second));
          it = _pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& reply : replies) _replies->async(std::move(reply));
    return replies.size();
  }
  // Counts replies parked for `selector` that have not yet been released.
  size_t heldReplies(const std::string& selector) const {
    std::lock_guard lock(_mutex);
    return static_cast<size_t>(
        std::count_if(_pending.begin(), _pending.end(), [&](const auto& entry) { return entry.first == selector; }));
  }

  // --- RemoteHelper --------------------------------------------------------------
  void executeScriptAt(const std::string&, OutputReply reply) override {
    // The script path is ignored; the reply carries a copy of the answer set at request time.
    std::pair<std::optional<std::string>, Error> answer;
    {
      std::lock_guard lock(_mutex);
      _calls.push_back("executeScriptAt:then:");
      answer = _scriptAnswer;
    }
    deliver("executeScriptAt:then:", [reply, answer] { reply(answer.first, answer.second); });
  }
  void isChargingDisabled(StateReply reply) override {
    queryState("isChargingDisabled:", &State::chargingDisabled, reply);
  }
  void isPowerAdapterDisconnected(StateReply reply) override {
    queryState("isPowerAdapterDisconnected:", &State::adapterDisconnected, reply);
  }
  void disableCharging(ErrorReply reply) override {
    command("disableCharging:", &State::chargingDisabled, true, reply);
  }
  void enableCharging(ErrorReply reply) override { command("enableCharging:", &State::chargingDisabled, false, reply); }
  void disconnectPowerAdapter(ErrorReply reply) override {
    command("disconnectPowerAdapter:", &State::adapterDisconnected, true, reply);
  }
  void reconnectPowerAdapter(ErrorReply reply) override {
    command("reconnectPowerAdapter:", &State::adapterDisconnected, false, reply);
  }
  void allowSystemSleep(ErrorReply reply) override {
    command("allowSystemSleep:", &State::systemSleepPrevented, false, reply);
  }
  void preventSystemSleep(ErrorReply reply) override {
    command("preventSystemSleep:", &State::systemSleepPrevented, true, reply);
  }
  void allowDisplaySleep(ErrorReply reply) override {
    command("allowDisplaySleep:", &State::displaySleepPrevented, false, reply);
  }
  void preventDisplaySleep(ErrorReply reply) override {
    command("preventDisplaySleep:", &State::displaySleepPrevented, true, reply);
  }
  // A null field pointer makes command() log the call and apply any set error, but change no
  // state.
  void resetAll(ErrorReply reply) override { command("resetAll:", nullptr, false, reply); }
  void isSystemSleepPrevented(BoolReply reply) override {
    queryFlag("isSystemSleepPrevented:", &State::systemSleepPrevented, reply);
  }
  void isDisplaySleepPrevented(BoolReply reply) override {
    queryFlag("isDisplaySleepPrevented:", &State::displaySleepPrevented, reply);
  }
  void canDisconnectPowerAdapter(BoolReply reply) override {
    queryFlag("canDisconnectPowerAdapter:", &State::canDisconnect, reply);
  }
  void canDisableCharging(BoolReply reply) override {
    queryFlag("canDisableCharging:", &State::canDisableCharging, reply);
  }
  void supportsMagSafeLED(BoolReply reply) override { queryFlag("supportsMagSafeLED:", &State::supportsLED, reply); }
  void helperVersion(VersionReply reply) override {
    // The version is copied from the snapshot taken when the request arrives, so a later change()
    // does not alter this reply.
    const std::string version = record("helperVersion:").version;
    deliver("helperVersion:", [reply, version] { reply(version); });
  }
  void magSafeLEDMode(LEDModeReply reply) override {
    const State state = record("magSafeLEDMode:");
    // The current LED mode with no error, unless answerLEDMode() has set an answer.
    std::pair<std::optional<uint8_t>, Error> answer{state.ledMode, std::nullopt};
    {
      std::lock_guard lock(_mutex);
      if (_ledAnswer) answer = *_ledAnswer;
    }
    deliver("magSafeLEDMode:", [reply, answer] { reply(answer.first, answer.second); });
  }
  // The log entry carries the byte, but the error lookup and the delivery use the bare selector,
  // so failCommand("setMagSafeLEDMode::") and hold("setMagSafeLEDMode::") cover every mode. A
  // failed write leaves `ledMode` unchanged.
  void setMagSafeLEDMode(uint8_t mode, ErrorReply reply) override {
    Error error;
    {
      std::lock_guard lock(_mutex);
      _calls.push_back("setMagSafeLEDMode::" + std::to_string(mode));
      if (auto it = _commandErrors.find("setMagSafeLEDMode::"); it != _commandErrors.end())
        error = it->second;
      else
        _state.ledMode = mode;
    }
    deliver("setMagSafeLEDMode::", [reply, error] { reply(error); });
  }

 private:
  // Logs the selector and returns a copy of the state, both under one lock, so the value matches
  // the moment the call was logged.
  State record(const std::string& selector) {
    std::lock_guard lock(_mutex);
    _calls.push_back(selector);
    return _state;
  }

  // BoolReply carries no error, so set errors and answerState() have no effect on these queries.
  void queryFlag(const std::string& selector, bool State::*field, const BoolReply& reply) {
    const bool value = record(selector).*field;
    deliver(selector, [reply, value] { reply(value); });
  }

  void queryState(const std::string& selector, bool State::*field, const StateReply& reply) {
    std::pair<std::optional<bool>, Error> answer{record(selector).*field, std::nullopt};
    {
      std::lock_guard lock(_mutex);
      if (auto it = _stateAnswers.find(selector); it != _stateAnswers.end()) answer = it->second;
    }
    deliver(selector, [reply, answer] { reply(answer.first, answer.second); });
  }

  // An error set with failCommand wins over the state change, so a failing command leaves `_state`
  // unchanged.
  void command(const std::string& selector, bool State::*field, bool value, const ErrorReply& reply) {
    Error error;
    {
      std::lock_guard lock(_mutex);
      _calls.push_back(selector);
      if (auto it = _commandErrors.find(selector); it != _commandErrors.end())
        error = it->second;
      else if (field)
        _state.*field = value;
    }
    deliver(selector, [reply, error] { reply(error); });
  }

  // Replies come on a thread of their own, as from a connection's queue.
  void deliver(const std::string& selector, platform::dispatch::Work reply) {
    {
      // The silenced check comes first, so a silenced reply is dropped even if its selector is
      // held.
      std::lock_guard lock(_mutex);
      if (_silenced.contains(selector)) return;
      if (_held.contains(selector)) {
        _pending.emplace_back(selector, std::move(reply));
        return;
      }
    }
    // Queued outside the lock. A reply can then call back into this fake without deadlocking.
    _replies->async(std::move(reply));
  }

  mutable std::mutex _mutex;
  State _state;
  std::vector<std::string> _calls;
  // Keyed by bare selector; entries persist until the fake is destroyed.
  std::map<std::string, std::string> _commandErrors;
  std::map<std::string, std::pair<std::optional<bool>, Error>> _stateAnswers;
  std::optional<std::pair<std::optional<uint8_t>, Error>> _ledAnswer;
  std::pair<std::optional<std::string>, Error> _scriptAnswer{std::nullopt, "not here"};
  std::set<std::string> _held;
  std::set<std::string> _silenced;
  // Parked replies in arrival order, kept in a vector rather than a map so that repeated calls to
  // one selector are all kept.
  std::vector<std::pair<std::string, platform::dispatch::Work>> _pending;
  // A serial queue, so replies run one at a time in the order they were queued.
  platform::dispatch::QueuePtr _replies = platform::dispatch::makeSerialQueue("fake-helper.replies");
};

// Hands out its helper, if it has one: from the `failFrom`th request on (and
// always without a helper) it has none. Installing and removing run on the
// main thread, as the real service's do: each is recorded in `calls`
// ("installHelperTool", "uninstallHelperTool"), told to `onCall`, and throws
// the error set for it.
class FakeHelperService final : public RemoteHelperService {
 public:
  // With no helper, every remoteHelperProxy() call throws.
  FakeHelperService() = default;
  explicit FakeHelperService(std::shared_ptr<RemoteHelper> helper) : _helper(std::move(helper)) {}

  std::vector<std::string> calls;
  std::optional<KalventoError> installError;
  std::optional<KalventoError> uninstallError;
  std::function<void(const std::string& call)> onCall;

  void installHelperTool() override;
  void uninstallHelperTool() override;
  std::shared_ptr<RemoteHelper> remoteHelperProxy() override;

  // Counts from the requests made so far: after 3 requests, failProxies(2) sets the fail point to
  // 5, so the next two requests succeed and the third throws. With the default 0, the next request
  // throws.
  void failProxies(int fromRequest = 0) { _failFrom = _requests + fromRequest; }
  // Moves the fail point out of reach; a service with no helper still throws.
  void restoreProxies() { _failFrom = INT_MAX; }
  // Includes requests that threw.
  int proxyRequests() const { return _requests; }

 private:
  void record(const std::string& call);

  std::shared_ptr<RemoteHelper> _helper;
  // Raised on every proxy request before the check, so failed requests move it too.
  std::atomic<int> _requests{0};
  std::atomic<int> _failFrom{INT_MAX};
};

}  // namespace testsupport
