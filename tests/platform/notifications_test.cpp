// The notification centre against a recording notification service on a
// private session bus: what it sends, clicks coming back, and deliveries
// that fail (no service, a service or bus that does not answer, a bus that
// goes away), each reported once and never as delivered.
#include "platform/notifications/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "tests/support/notification_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"
#include "tests/support/test_bundle.h"

namespace {

using namespace std::chrono_literals;
namespace dispatch = platform::dispatch;
using platform::notifications::Center;
using platform::notifications::CenterDelegate;
using platform::notifications::Notification;
using testsupport::NotificationServer;

class RecordingDelegate final : public CenterDelegate {
 public:
  void didDeliver(Center&, const Notification& notification) override { add(_delivered, notification); }
  void didActivate(Center&, const Notification& notification) override { add(_activated, notification); }

  std::vector<Notification> delivered() const {
    std::lock_guard lock(_mutex);
    return _delivered;
  }
  std::vector<Notification> activated() const {
    std::lock_guard lock(_mutex);
    return _activated;
  }
  bool offMain() const { return _offMain; }

 private:
  void add(std::vector<Notification>& to, const Notification& notification) {
    if (!dispatch::isMainThread()) _offMain = true;
    std::lock_guard lock(_mutex);
    to.push_back(notification);
  }
  mutable std::mutex _mutex;
  std::vector<Notification> _delivered;
  std::vector<Notification> _activated;
  std::atomic<bool> _offMain{false};
};

// What one delivery's handler was told.
struct Outcome {
  int calls = 0;
  std::optional<std::string> failure;
};

const Notification kHot{"Battery too Hot 🔥", "Power off your MacBook to prevent battery wear",
                        std::string(platform::notifications::defaultSoundName)};
const Notification kQuiet{"Charging Stopped", "Kalvento has stopped charging", std::nullopt};

class NotificationCenterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const testsupport::TempDir folder{"kalvento-notifications"};
    platform::bundle::setMainBundlePath(
        testsupport::makeBundle(folder / "Kalvento.app", platform::cf::Dictionary{{"CFBundleName", "Kalvento"}}));
  }

  std::shared_ptr<Center> makeCenter(dispatch::Duration replyTimeout = 5s) {
    auto center = Center::create({.replyTimeout = replyTimeout});
    center->setDelegate(delegate);
    return center;
  }

  // Delivers and serves the main loop until the handler was told.
  std::shared_ptr<Outcome> deliver(Center& center, const Notification& notification, bool await = true) {
    auto outcome = std::make_shared<Outcome>();
    center.deliver(notification, [outcome](const std::optional<std::string>& failure) {
      ++outcome->calls;
      outcome->failure = failure;
    });
    if (await) {
      EXPECT_TRUE(serveUntil([&] { return outcome->calls > 0; }));
    }
    return outcome;
  }

  static bool serveUntil(const std::function<bool()>& done, dispatch::Duration limit = 10s) {
    return dispatch::RunLoop::main()->runUntil(done, limit);
  }
  // Serves the main loop for a while, for what should not happen.
  static void serveFor(dispatch::Duration time) {
    dispatch::RunLoop::main()->runUntil([] { return false; }, time);
  }

  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(NotificationCenterTest, SendsTitleTextSoundAndTheDefaultAction) {
  testsupport::PrivateBus bus;
  NotificationServer server(bus.address());
  auto center = makeCenter();
  EXPECT_EQ(center->applicationName(), "Kalvento");

  struct Case {
    Notification notification;
    std::map<std::string, std::string> hints;
  };
  const std::vector<Case> cases{
      {kHot, {{"sound-name", "message-new-instant"}}},
      {kQuiet, {{"suppress-sound", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notification.title);
    server.clear();
    const auto outcome = deliver(*center, c.notification);
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->failure, std::nullopt);
    ASSERT_TRUE(server.waitForCalls(1));
    const auto call = server.calls().at(0);
    EXPECT_EQ(call.appName, "Kalvento");
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.summary, c.notification.title);
    EXPECT_EQ(call.body, c.notification.informativeText);
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(call.hints, c.hints);
    EXPECT_EQ(call.expireTimeout, -1);
  }
  ASSERT_TRUE(serveUntil([&] { return delegate->delivered().size() == 2; }));
  EXPECT_EQ(delegate->delivered(), (std::vector<Notification>{kHot, kQuiet}));
  EXPECT_EQ(center->deliveredNotifications(), (std::vector<Notification>{kHot, kQuiet}));
  EXPECT_FALSE(delegate->offMain());
}

TEST_F(NotificationCenterTest, AClickOnTheNotificationReachesTheDelegate) {
  testsupport::PrivateBus bus;
  NotificationServer server(bus.address());
  auto center = makeCenter();
  deliver(*center, kHot);
  deliver(*center, kQuiet);
  ASSERT_TRUE(server.waitForCalls(2));
  const uint32_t hot = server.calls()[0].id;
  const uint32_t quiet = server.calls()[1].id;

  // Buttons, unknown ids and other programs on the bus are no click.
  server.invokeAction(hot, "settings");
  server.invokeAction(quiet + 100, "default");
  testsupport::impersonateNotificationService(bus.address(), quiet, "default");
  server.invokeAction(hot, "default");
  ASSERT_TRUE(serveUntil([&] { return !delegate->activated().empty(); }));
  serveFor(100ms);
  EXPECT_EQ(delegate->activated(), std::vector<Notification>{kHot});
  EXPECT_FALSE(delegate->offMain());

  // A closed notification is forgotten.
  server.closed(quiet);
  ASSERT_TRUE(serveUntil([&] { return center->deliveredNotifications().size() == 1; }));
  server.invokeAction(quiet, "default");
  server.invokeAction(hot, "default");
  ASSERT_TRUE(serveUntil([&] { return delegate->activated().size() == 2; }));
  EXPECT_EQ(delegate->activated(), (std::vector<Notification>{kHot, kHot}));
}

// Ids are the service's own: a service started anew counts from 1 again and
// must not click what the one before showed.
TEST_F(NotificationCenterTest, AServiceSpeaksOnlyForWhatItShowed) {
  testsupport::PrivateBus bus;
  auto first = std::make_unique<NotificationServer>(bus.address());
  auto center = makeCenter();
  deliver(*center, kHot);
  ASSERT_TRUE(first->waitForCalls(1));
  const uint32_t id = first->calls()[0].id;
  first.reset();

  NotificationServer second(bus.address());
  second.invokeAction(id, "default");
  deliver(*center, kQuiet);
  ASSERT_TRUE(second.waitForCalls(1));
  ASSERT_EQ(second.calls()[0].id, id);
  second.invokeAction(id, "default");
  ASSERT_TRUE(serveUntil([&] { return !delegate->activated().empty(); }));
  serveFor(100ms);
  EXPECT_EQ(delegate->activated(), std::vector<Notification>{kQuiet});
}

TEST_F(NotificationCenterTest, AFailedDeliveryIsReportedOnceAndNeverAsDelivered) {
  struct Case {
    std::string name;
    bool server;
    bool hang;
    std::string address;  // "": the private bus; "silent": a bus that never answers
    std::string failure;
  };
  const std::vector<Case> cases{
      {"no service", false, false, "", "Notify failed with org.freedesktop.DBus.Error.ServiceUnknown"},
      {"hung service", true, true, "", "the notification service did not answer within 0.3 s"},
      {"no bus", false, false, "unix:path=/nonexistent/bus", "cannot connect to the session bus"},
      {"silent bus", false, false, "silent", "the notification service did not answer within 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PrivateBus bus;
    testsupport::SilentBus silent;
    testsupport::ScopedEnv env;
    if (!c.address.empty()) env.set("DBUS_SESSION_BUS_ADDRESS", c.address == "silent" ? silent.address() : c.address);
    std::unique_ptr<NotificationServer> server;
    if (c.server) server = std::make_unique<NotificationServer>(bus.address());
    if (c.hang) server->hang(true);
    platform::log::Capture log;
    auto center = makeCenter(300ms);

    // With a handler the handler hears of it; without, the log does.
    const auto outcome = deliver(*center, kHot, false);
    center->deliver(kQuiet);
    EXPECT_EQ(outcome->calls, 0);  // deliver() did not wait
    ASSERT_TRUE(serveUntil([&] { return outcome->calls > 0 && !log.lines().empty(); }));
    serveFor(400ms);
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->failure);
    EXPECT_TRUE(outcome->failure->starts_with(c.failure)) << *outcome->failure;
    ASSERT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.lines()[0].starts_with("notifications: \"Charging Stopped\" was not delivered: " + c.failure))
        << log.lines()[0];
    EXPECT_TRUE(delegate->delivered().empty());
    EXPECT_TRUE(center->deliveredNotifications().empty());
    if (c.hang) {
      EXPECT_EQ(server->calls().size(), 2u);
    }
    // The centre's thread still waits for the silent bus; this ends that.
    silent.close();
  }
}

// A service that answers after the delivery gave up takes the notification
// off the screen again, so what the centre reported stays true.
TEST_F(NotificationCenterTest, ALateAnswerIsTakenBack) {
  testsupport::PrivateBus bus;
  NotificationServer server(bus.address());
  server.hang(true);
  auto center = makeCenter(200ms);
  const auto outcome = deliver(*center, kHot);
  ASSERT_TRUE(outcome->failure);
  ASSERT_TRUE(server.waitForCalls(1));
  EXPECT_EQ(server.answerHeld(), 1u);
  ASSERT_TRUE(testsupport::eventually([&] { return !server.closeRequests().empty(); }));
  EXPECT_EQ(server.closeRequests(), std::vector<uint32_t>{server.calls()[0].id});
  serveFor(100ms);
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_TRUE(delegate->delivered().empty());
  EXPECT_TRUE(center->deliveredNotifications().empty());

  // Answered in time again, it is delivered.
  server.hang(false);
  EXPECT_EQ(deliver(*center, kQuiet)->failure, std::nullopt);
}

// A delivery waiting for its answer fails when the bus goes away; the next
// one connects to the bus there is then.
TEST_F(NotificationCenterTest, ALostBusFailsWhatWaitsAndIsConnectedAgain) {
  auto bus = std::make_unique<testsupport::PrivateBus>();
  auto server = std::make_unique<NotificationServer>(bus->address());
  server->hang(true);
  auto center = makeCenter(30s);
  const auto waiting = deliver(*center, kHot, false);
  ASSERT_TRUE(server->waitForCalls(1));
  bus.reset();
  server.reset();
  ASSERT_TRUE(serveUntil([&] { return waiting->calls > 0; }));
  ASSERT_TRUE(waiting->failure);
  // sd-bus ends the call itself as the connection closes, or the loop finds
  // the connection broken first.
  EXPECT_TRUE(waiting->failure->starts_with("Notify failed with org.freedesktop.DBus.Error.NoReply") ||
              waiting->failure->starts_with("the session bus connection broke"))
      << *waiting->failure;

  testsupport::PrivateBus next;
  NotificationServer nextServer(next.address());
  EXPECT_EQ(deliver(*center, kQuiet)->failure, std::nullopt);
  EXPECT_TRUE(nextServer.waitForCalls(1));
}

}  // namespace
