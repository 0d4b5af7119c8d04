// RemoteHelper across a private bus: an object exported with
// exportedInterface() in this process, called through RemoteHelperProxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kalvento-Common/RemoteHelperXPC.h"
#include "platform/dispatch/dispatch.h"
#include "tests/support/fake_helper.h"
#include "tests/support/support.h"

namespace xpc = platform::xpc;
namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;
using testsupport::FakeHelper;

namespace {

using Error = RemoteHelper::Error;

// An engaged Error renders as "error " followed by its text and an empty one as "ok", so every
// reply can be compared as one plain string.
std::string text(const Error& error) { return error ? "error " + *error : "ok"; }
// The error wins over the value: value true with error "x" gives "error x"; no error and no value
// gives "absent".
std::string text(const std::optional<bool>& value, const Error& error) {
  return error ? text(error) : !value ? "absent" : *value ? "true" : "false";
}
std::string text(bool value) { return value ? "true" : "false"; }

// What one call through the proxy came to: the reply's text, or the error
// handler's error name.
class Outcome {
 public:
  // A normal reply is prefixed "reply " and an error-handler call "failed " plus the bus error
  // name, so an expectation tells which path the call took.
  void replied(const std::string& answer) { finish("reply " + answer); }
  void failed(const xpc::Error& error) { finish("failed " + error.name); }

  // Waits for the first callback; any later one shows up as "twice".
  std::string wait() {
    // Waits at most 10 s for the first callback, so a call that never answers fails the test as
    // "no answer" instead of hanging it.
    if (!_done.wait(dispatch::after(10s))) return "no answer";
    // The short pause gives a second callback for the same call time to be counted before the
    // result is read.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(_mutex);
    // Any count above one gives "twice: " plus the first text, whatever the exact count.
    return _calls == 1 ? _text : "twice: " + _text;
  }

 private:
  // Only the first callback's text is kept. The count is taken under the mutex because replies and
  // error reports can arrive on other threads. The semaphore is signalled on every call, but
  // wait() consumes only one signal.
  void finish(const std::string& text) {
    {
      std::lock_guard lock(_mutex);
      if (++_calls == 1) _text = text;
    }
    _done.signal();
  }
  dispatch::Semaphore _done;
  std::mutex _mutex;
  int _calls = 0;
  std::string _text;
};

// The proxy and its connection are made once per test. Each call's result lands in whichever
// Outcome the `outcome` member points at when the callback fires.
class RemoteHelperXPC : public testing::Test {
 protected:
  // The proxy's error handler reports into the outcome of the call in flight.
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  // The handler reads `outcome` when an error arrives, not when the proxy is built, so replacing
  // the member sends later failures to the call now in flight.
  RemoteHelperProxy proxy{remotehelper::makeConnection(), [this](const xpc::Error& error) { outcome->failed(error); }};

  // Exports the fake helper under the service name. The delegate decides per peer whether it is
  // admitted, and the default admits every peer. Calling serve again replaces the previous
  // listener.
  void serve(std::function<bool(const xpc::Peer&)> delegate = [](const xpc::Peer&) { return true; }) {
    listener = std::make_unique<xpc::Listener>(std::string(remotehelper::kMachServiceName),
                                               remotehelper::exportedInterface(helper));
    listener->setDelegate(std::move(delegate));
    listener->resume();
  }

  // Runs `call` with a fresh outcome and answers what it came to.
  std::string through(const std::function<void(RemoteHelper&, std::shared_ptr<Outcome>)>& call) {
    // A new Outcome per call means a late callback from an earlier call reaches only the Outcome
    // that call captured.
    outcome = std::make_shared<Outcome>();
    call(proxy, outcome);
    return outcome->wait();
  }

  // Answers every operation the same way, or (failing) with "<operation>
  // failed" where the operation can fail.
  void script(bool failing) {
    // These values are what the "succeeded" column of operations() reads back, e.g.
    // canDisableCharging false gives "reply false" and ledMode 200 gives "reply 200".
    helper.change([](FakeHelper::State& s) {
      s = {.canDisableCharging = false, .chargingDisabled = true, .systemSleepPrevented = true, .ledMode = 200};
    });
    if (!failing) {
      helper.answerScripts("ran /tmp/a b.sh", std::nullopt);
      return;
    }
    // In failing mode every operation that carries an Error answers with no value and with "<name>
    // failed". The bool-only operations keep their scripted state, so both columns agree for them.
    helper.answerScripts(std::nullopt, "script failed");
    for (const char* query : {"isChargingDisabled:", "isPowerAdapterDisconnected:"})
      helper.answerState(query, std::nullopt, failure(query));
    helper.answerLEDMode(std::nullopt, "magSafeLEDMode failed");
    for (const char* command : {"disableCharging:", "enableCharging:", "disconnectPowerAdapter:",
                                "reconnectPowerAdapter:", "allowSystemSleep:", "preventSystemSleep:",
                                "allowDisplaySleep:", "preventDisplaySleep:", "resetAll:", "setMagSafeLEDMode::"})
      helper.failCommand(command, failure(command));
  }
  // Cuts the selector at its first colon: "setMagSafeLEDMode::" becomes "setMagSafeLEDMode
  // failed".
  static std::string failure(std::string selector) { return selector.substr(0, selector.find(':')) + " failed"; }

  testsupport::PrivateBus bus;
  FakeHelper helper;
  // Declared last, so it is destroyed before the helper whose interface it exports.
  std::unique_ptr<xpc::Listener> listener;
};

using Call = std::function<void(RemoteHelper&, std::shared_ptr<Outcome>)>;

// One row per RemoteHelper selector: the selector names the trace, and the two strings are what
// the call must come to in succeeding and in failing mode.
struct Operation {
  const char* selector;
  Call call;
  std::string succeeded;
  std::string failed;
};

// Adapts any RemoteHelper member that takes an ErrorReply into a Call. The reply is rendered with
// text(e), so success reads "reply ok".
Call errorCall(void (RemoteHelper::*operation)(RemoteHelper::ErrorReply)) {
  return [operation](RemoteHelper& h, std::shared_ptr<Outcome> o) {
    (h.*operation)([o](Error e) { o->replied(text(e)); });
  };
}
// The same adapter for StateReply members, rendering an optional bool plus an error through the
// two-argument text().
Call stateCall(void (RemoteHelper::*operation)(RemoteHelper::StateReply)) {
  return [operation](RemoteHelper& h, std::shared_ptr<Outcome> o) {
    (h.*operation)([o](std::optional<bool> v, Error e) { o->replied(text(v, e)); });
  };
}
// The same adapter for BoolReply members. These carry no error, so their result is identical in
// both modes.
Call boolCall(void (RemoteHelper::*operation)(RemoteHelper::BoolReply)) {
  return [operation](RemoteHelper& h, std::shared_ptr<Outcome> o) {
    (h.*operation)([o](bool v) { o->replied(text(v)); });
  };
}

// Rows are in the same order as RemoteHelper::kSelectors. The first test checks that the counts
// match, and the wire test checks the order.
const std::vector<Operation>& operations() {
  using H = RemoteHelper;
  static const std::vector<Operation> all = {
      {"executeScriptAt:then:",
       [](H& h, std::shared_ptr<Outcome> o) {
         // The path contains a space, so the scripted reply shows the argument crossed the bus
         // unsplit.
         h.executeScriptAt("/tmp/a b.sh", [o](std::optional<std::string> output, Error e) {
           o->replied(e ? text(e) : output.value_or("absent"));
         });
       },
       "reply ran /tmp/a b.sh", "reply error script failed"},
      {"isChargingDisabled:", stateCall(&H::isChargingDisabled), "reply true", "reply error isChargingDisabled failed"},
      {"disableCharging:", errorCall(&H::disableCharging), "reply ok", "reply error disableCharging failed"},
      {"enableCharging:", errorCall(&H::enableCharging), "reply ok", "reply error enableCharging failed"},
      {"isPowerAdapterDisconnected:", stateCall(&H::isPowerAdapterDisconnected), "reply false",
       "reply error isPowerAdapterDisconnected failed"},
      {"disconnectPowerAdapter:", errorCall(&H::disconnectPowerAdapter), "reply ok",
       "reply error disconnectPowerAdapter failed"},
      {"reconnectPowerAdapter:", errorCall(&H::reconnectPowerAdapter), "reply ok",
       "reply error reconnectPowerAdapter failed"},
      {"isSystemSleepPrevented:", boolCall(&H::isSystemSleepPrevented), "reply true", "reply true"},
      {"isDisplaySleepPrevented:", boolCall(&H::isDisplaySleepPrevented), "reply false", "reply false"},
      {"allowSystemSleep:", errorCall(&H::allowSystemSleep), "reply ok", "reply error allowSystemSleep failed"},
      {"preventSystemSleep:", errorCall(&H::preventSystemSleep), "reply ok", "reply error preventSystemSleep failed"},
      {"allowDisplaySleep:", errorCall(&H::allowDisplaySleep), "reply ok", "reply error allowDisplaySleep failed"},
      {"preventDisplaySleep:", errorCall(&H::preventDisplaySleep), "reply ok",
       "reply error preventDisplaySleep failed"},
      {"helperVersion:",
       [](H& h, std::shared_ptr<Outcome> o) { h.helperVersion([o](std::string v) { o->replied(v); }); }, "reply 0.5.1",
       "reply 0.5.1"},
      {"canDisconnectPowerAdapter:", boolCall(&H::canDisconnectPowerAdapter), "reply true", "reply true"},
      {"canDisableCharging:", boolCall(&H::canDisableCharging), "reply false", "reply false"},
      {"resetAll:", errorCall(&H::resetAll), "reply ok", "reply error resetAll failed"},
      {"magSafeLEDMode:",
       [](H& h, std::shared_ptr<Outcome> o) {
         h.magSafeLEDMode([o](std::optional<uint8_t> mode, Error e) {
           // The byte is printed as a number, so mode 200 becomes "200" rather than a character.
           o->replied(e ? text(e) : mode ? std::to_string(*mode) : "absent");
         });
       },
       "reply 200", "reply error magSafeLEDMode failed"},
      {"setMagSafeLEDMode::",
       [](H& h, std::shared_ptr<Outcome> o) { h.setMagSafeLEDMode(255, [o](Error e) { o->replied(text(e)); }); },
       "reply ok", "reply error setMagSafeLEDMode failed"},
      {"supportsMagSafeLED:", boolCall(&H::supportsMagSafeLED), "reply true", "reply true"},
  };
  return all;
}

}  // namespace

TEST_F(RemoteHelperXPC, EveryOperationCrossesWithItsValuesAndItsErrorText) {
  // Tying the table's size to kSelectors makes a newly added selector without a row fail here.
  ASSERT_EQ(operations().size(), RemoteHelper::kSelectors.size());
  serve();
  // The succeeding pass runs first and the failing pass second. script() rewrites the fake's
  // answers before each pass.
  for (bool failing : {false, true}) {
    script(failing);
    for (const Operation& operation : operations()) {
      SCOPED_TRACE(std::string(operation.selector) + (failing ? " failing" : ""));
      EXPECT_EQ(through(operation.call), failing ? operation.failed : operation.succeeded);
    }
  }
  // setMagSafeLEDMode sends 255 in both passes, and the fake records the argument even when it
  // fails the command, hence a count of 2.
  EXPECT_EQ(helper.count("setMagSafeLEDMode::255"), 2u);
}

// Checks the bus methods exported for the helper: their names and their signatures in D-Bus type
// codes ('s' string, 'b' boolean, 'y' byte, 'a' array of).
TEST_F(RemoteHelperXPC, OneBusMethodPerSelectorInProtocolOrder) {
  struct Wire {
    std::string member;
    std::string in;
    std::string out;
    bool operator==(const Wire&) const = default;
  };
  const std::vector<Wire> expected = {
      {"executeScriptAt_then_", "s", "asas"},
      {"isChargingDisabled_", "", "abas"},
      {"disableCharging_", "", "as"},
      {"enableCharging_", "", "as"},
      {"isPowerAdapterDisconnected_", "", "abas"},
      {"disconnectPowerAdapter_", "", "as"},
      {"reconnectPowerAdapter_", "", "as"},
      {"isSystemSleepPrevented_", "", "b"},
      {"isDisplaySleepPrevented_", "", "b"},
      {"allowSystemSleep_", "", "as"},
      {"preventSystemSleep_", "", "as"},
      {"allowDisplaySleep_", "", "as"},
      {"preventDisplaySleep_", "", "as"},
      {"helperVersion_", "", "s"},
      {"canDisconnectPowerAdapter_", "", "b"},
      {"canDisableCharging_", "", "b"},
      {"resetAll_", "", "as"},
      {"magSafeLEDMode_", "", "ayas"},
      {"setMagSafeLEDMode__", "y", "as"},
      {"supportsMagSafeLED_", "", "b"},
  };
  const xpc::Interface interface = remotehelper::exportedInterface(helper);
  EXPECT_EQ(interface.name, "de.quorvantis.kalvento.helper.RemoteHelper");
  EXPECT_EQ(interface.objectPath, "/de/quorvantis/kalvento/helper");
  std::vector<Wire> exported;
  for (const xpc::Method& method : interface.methods)
    exported.push_back({method.name, method.inputSignature, method.outputSignature});
  EXPECT_EQ(exported, expected);
  // memberName turns each selector's colons into underscores, e.g. "setMagSafeLEDMode::" into
  // "setMagSafeLEDMode__". Index i of kSelectors must match index i of the exported methods.
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(remotehelper::memberName(RemoteHelper::kSelectors[i]), expected[i].member);
}

TEST_F(RemoteHelperXPC, AReplyGivenLaterOnAnotherThreadReachesTheCaller) {
  helper.failCommand("disableCharging:", "later");
  // The fake keeps the disableCharging reply instead of sending it, so it can be released later
  // from another thread.
  helper.hold("disableCharging:");
  serve();
  outcome = std::make_shared<Outcome>();
  proxy.disableCharging([o = outcome](Error e) { o->replied(text(e)); });
  // Releasing before the fake holds the reply could race with the request still being on its way.
  ASSERT_TRUE(testsupport::eventually([&] { return helper.heldReplies("disableCharging:") == 1; }));
  // The release runs on a separate thread that is joined, so the held reply is sent from a thread
  // other than the one that took the call.
  std::thread([&] { helper.release("disableCharging:"); }).join();
  EXPECT_EQ(outcome->wait(), "reply error later");
}

TEST_F(RemoteHelperXPC, AFailedCallRunsTheErrorHandlerInsteadOfTheReply) {
  struct Case {
    const char* name;
    // With serving false no listener exists at all. admitted is what the delegate answers for this
    // client.
    bool serving;
    bool admitted;
    std::string expected;
  };
  const Case cases[] = {
      {"nobody serves the name", false, false, "failed org.freedesktop.DBus.Error.ServiceUnknown"},
      {"the service refuses this client", true, false, "failed org.freedesktop.DBus.Error.AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the previous case's listener keeps its service from answering this case.
    listener.reset();
    if (c.serving) serve([admitted = c.admitted](const xpc::Peer&) { return admitted; });
    // A new proxy and connection per case, because the earlier one is invalid after its failure.
    // Its error handler still reports into the fixture's `outcome`.
    RemoteHelperProxy fresh(remotehelper::makeConnection(),
                            [this](const xpc::Error& error) { outcome->failed(error); });
    outcome = std::make_shared<Outcome>();
    fresh.resetAll([o = outcome](Error e) { o->replied(text(e)); });
    EXPECT_EQ(outcome->wait(), c.expected);
    // The connection is invalid now: later calls fail at once, each once.
    for (int i = 0; i < 2; ++i) {
      outcome = std::make_shared<Outcome>();
      fresh.helperVersion([o = outcome](std::string v) { o->replied(v); });
      EXPECT_EQ(outcome->wait(), "failed kalvento.xpc.Error.ConnectionInvalid");
    }
  }
}
