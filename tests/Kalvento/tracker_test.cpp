/*
 * Checks Tracker and analytics::AnalyticsClient against a local HTTP server that answers 204:
 * which event kinds each configuration switch lets through, the form fields of each POST, slider
 * rounding, when the daily ping is sent and the radar date it leaves behind, and the client's
 * bounded queue. The fixture hands the tracker a clock that returns the member `now` and a random
 * source that cycles through 7 and 30, so tests move time and know the random draws.
 * Configurations come from test bundles whose "app-config" holds the switches. `sent()` waits
 * until the client is idle, then takes and clears the server's requests, so each call sees only
 * what went out since the previous one.
 */
#include "Kalvento/Tracker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"
#include "tests/support/test_bundle.h"

using namespace platform;
using testsupport::HttpServer;
using Fields = std::vector<std::pair<std::string, std::string>>;
using std::chrono::system_clock;

namespace {

constexpr const char* kEndpoint = "/analytics/kalvento/event";

// Written into the bundle's "app-config" under the keys "5" to "8", in this order.
struct Switches {
  bool optOut = false, appOptOut = false, userOptOut = false, logOptOut = false;
};

// Uses the current TZ; tm_isdst = -1 lets mktime decide whether daylight saving time applies on
// that date.
system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&t));
}

// Goes through time_t, so fractions of a second are dropped.
cf::Date toDate(system_clock::time_point time) {
  return cf::Date::fromUnix(static_cast<double>(system_clock::to_time_t(time)));
}

// Answers the first value for `name`, or an empty string when the form has no such field.
std::string field(const Fields& fields, const std::string& name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return "";
}

// Local time is the time zone's for the life of the scope.
class TimeZone {
 public:
  explicit TimeZone(const char* name) { set(name); }
  // The environment is restored before tzset, so local-time conversions pick up the TZ the scope
  // found.
  ~TimeZone() {
    _env.reset();
    tzset();
  }
  // The ScopedEnv is made only once, so a later `set` still restores the TZ from before the first
  // one; tzset after each change applies the new zone.
  void set(const char* name) {
    if (!_env) _env = std::make_unique<testsupport::ScopedEnv>();
    _env->set("TZ", name);
    tzset();
  }

 private:
  std::unique_ptr<testsupport::ScopedEnv> _env;
};

// `zone` is declared first so TZ is already UTC when `now` is computed below; `store` precedes
// `settings`, which is built on it.
class TrackerTest : public ::testing::Test {
 protected:
  TimeZone zone{"UTC"};
  HttpServer server;
  testsupport::TempDir dir;
  std::shared_ptr<defaults::UserDefaults> store =
      std::make_shared<defaults::UserDefaults>(dir / "prefs.plist", std::nullopt);
  std::shared_ptr<QNUserDefaults> settings = std::make_shared<QNUserDefaults>(store);
  system_clock::time_point now = localTime(2025, 3, 10, 15, 0);
  // Each ping date draws twice, here 7 then 30, and the next ping date lands at 00:07:30 after
  // local midnight.
  std::vector<int> randoms{7, 30};
  size_t nextRandom = 0;

  // Every request gets an empty 204 unless a test says otherwise.
  TrackerTest() { server.setDefaultReply({204, ""}); }

  // A configuration whose first fetch has completed (there is no server),
  // so its switches answer the bundled values.
  std::shared_ptr<QNAppConfig> configuration(const Switches& s, bool ready = true) {
    // The counter gives each configuration its own bundle folder, so bundles made in one test
    // don't overwrite each other.
    static int count = 0;
    const auto app = testsupport::makeBundle(
        dir / ("Config" + std::to_string(++count) + ".app"), {{"CFBundleShortVersionString", "1.0"}},
        {{"app-config", cf::Dictionary{{"5", s.optOut}, {"6", s.appOptOut}, {"7", s.userOptOut}, {"8", s.logOptOut}}}});
    auto config = std::make_shared<QNAppConfig>(
        QNAppConfig::Environment{std::make_shared<bundle::Bundle>(app), store, dir.path()});
    if (ready) {
      config->setup();
      EXPECT_TRUE(testsupport::eventually([config] { return config->isReady(); }));
    }
    return config;
  }

  // The version and model given here come back as dimension1 and dimension2 in every request; the
  // lambdas read `now` and `randoms` at each call, so changes made by a test take effect on the
  // next draw.
  std::shared_ptr<Tracker> tracker(std::shared_ptr<QNAppConfig> config) {
    return Tracker::create(
        std::move(config), settings, Tracker::clientForServer(server.origin()), "2.1 beta 3", "MacBookPro18,3",
        [this] { return now; }, [this] { return randoms[nextRandom++ % randoms.size()]; });
  }

  // The 5-second wait fails the test when the client never goes idle.
  std::vector<Fields> sent(Tracker& t) {
    EXPECT_TRUE(t.tracker().waitUntilIdle(std::chrono::seconds(5)));
    std::vector<Fields> out;
    for (const auto& request : server.requests()) out.push_back(HttpServer::formFields(request.body));
    server.clearRequests();
    return out;
  }

  // Events with no action field count as "view".
  std::set<std::string> sentKinds(Tracker& t) {
    std::set<std::string> kinds;
    for (const auto& fields : sent(t)) {
      const std::string action = field(fields, "action");
      kinds.insert(action.empty() ? "view" : action);
    }
    return kinds;
  }
};

}  // namespace

TEST_F(TrackerTest, SwitchesDecideWhichEventKindsAreSent) {
  const std::set<std::string> all{"App - Launched", "App - Ping", "Log - ERROR", "User - Clicked", "view"};
  struct Case {
    const char* name;
    std::optional<Switches> switches;  // absent: no configuration at all
    bool ready;
    std::set<std::string> expected;
  } cases[] = {
      {"everything allowed", Switches{}, true, all},
      {"all analytics off", Switches{.optOut = true}, true, {}},
      {"launch event off", Switches{.appOptOut = true}, true, {"App - Ping", "Log - ERROR", "User - Clicked", "view"}},
      {"user events off", Switches{.userOptOut = true}, true, {"App - Launched", "App - Ping", "Log - ERROR"}},
      {"log events off", Switches{.logOptOut = true}, true, {"App - Launched", "App - Ping", "User - Clicked", "view"}},
      {"every switch but optOut",
       Switches{.appOptOut = true, .userOptOut = true, .logOptOut = true},
       true,
       {"App - Ping"}},
      {"first fetch not completed", Switches{}, false, {}},
      {"no configuration", std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    // A radar date 48 hours ahead keeps the ping attempt at creation from sending, so nothing may
    // be sent before the events.
    settings->setRadarDate(toDate(now + std::chrono::hours(48)));  // the ping at creation waits
    auto config = c.switches ? configuration(*c.switches, c.ready) : nullptr;
    auto t = tracker(config);
    EXPECT_TRUE(sentKinds(*t).empty()) << c.name;

    // An hour in the past the ping is due, so "App - Ping" can appear among the kinds.
    settings->setRadarDate(toDate(now - std::chrono::hours(1)));
    t->trackAppEvent(true);
    t->trackAppEvent(false);
    t->_trackLogEvent("ERROR", "boom");
    t->trackUserEvent("User - Clicked", "Status Item");
    t->trackView({"Preferences", "General"});
    EXPECT_EQ(sentKinds(*t), c.expected) << c.name;
  }
}

TEST_F(TrackerTest, EachEventIsOnePostWithSiteDimensionsAndItsFields) {
  // The date 48 hours ahead again keeps the ping out, so exactly the two requests below are made.
  settings->setRadarDate(toDate(now + std::chrono::hours(48)));
  auto t = tracker(configuration({}));
  t->trackUserEvent("User - Slided", "Upper Limit", Tracker::sliderValue(0.8049));
  t->trackView({"Preferences", "General"});
  EXPECT_TRUE(t->tracker().waitUntilIdle(std::chrono::seconds(5)));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kEndpoint);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].headers.at("user-agent"), analytics::AnalyticsClient::kDefaultUserAgent);
  EXPECT_EQ(HttpServer::formFields(requests[0].body), (Fields{{"site", "2"},
                                                              {"kind", "event"},
                                                              {"category", "User"},
                                                              {"action", "User - Slided"},
                                                              {"name", "Upper Limit"},
                                                              {"value", "0.8"},
                                                              {"dimension1", "2.1 beta 3"},
                                                              {"dimension2", "MacBookPro18,3"}}));
  EXPECT_EQ(HttpServer::formFields(requests[1].body), (Fields{{"site", "2"},
                                                              {"kind", "view"},
                                                              {"path", "Preferences"},
                                                              {"path", "General"},
                                                              {"dimension1", "2.1 beta 3"},
                                                              {"dimension2", "MacBookPro18,3"}}));
}

// Half away from zero: 0.125 gives 0.13, and 0.145 must give 0.15 although the double nearest
// 0.145 lies slightly below it.
TEST_F(TrackerTest, SliderValuesAreRoundedToTwoDecimalsHalfAwayFromZero) {
  EXPECT_FLOAT_EQ(Tracker::sliderValue(0.8049), 0.8f);
  EXPECT_FLOAT_EQ(Tracker::sliderValue(0.125), 0.13f);
  EXPECT_FLOAT_EQ(Tracker::sliderValue(0.145), 0.15f);
  EXPECT_FLOAT_EQ(Tracker::sliderValue(0.5), 0.5f);
  EXPECT_FLOAT_EQ(Tracker::sliderValue(0.994), 0.99f);
}

TEST_F(TrackerTest, PingGoesOutAtMostOnceADayAfterARandomMomentOfTheFirstHour) {
  // Creation happens at `now` (10 March, 15:00), before this date, so the first attempt sends
  // nothing.
  settings->setRadarDate(toDate(localTime(2025, 3, 11, 0, 20)));
  auto t = tracker(configuration({}));  // its first ping attempt is before the date
  ASSERT_NE(t->pingTimer(), nullptr);
  EXPECT_EQ(t->pingTimer()->interval(), std::chrono::seconds(120));
  EXPECT_EQ(t->pingTimer()->tolerance(), std::chrono::seconds(10));

  // Before the date nothing is sent and the date stays; at 00:21 a ping is sent and the date moves
  // to the next day at 00:07:30; later that day nothing is sent; on 14 March one ping is sent and
  // the next date is counted from that day, giving 15 March 00:07:30, not one day after the old
  // date.
  struct Step {
    system_clock::time_point at;
    bool sends;
    system_clock::time_point radarAfter;
  } steps[] = {
      {localTime(2025, 3, 10, 23, 59), false, localTime(2025, 3, 11, 0, 20)},
      {localTime(2025, 3, 11, 0, 19, 59), false, localTime(2025, 3, 11, 0, 20)},
      {localTime(2025, 3, 11, 0, 21), true, localTime(2025, 3, 12, 0, 7, 30)},
      {localTime(2025, 3, 11, 18, 0), false, localTime(2025, 3, 12, 0, 7, 30)},
      {localTime(2025, 3, 14, 9, 0), true, localTime(2025, 3, 15, 0, 7, 30)},
  };
  EXPECT_TRUE(sent(*t).empty());
  for (const auto& step : steps) {
    now = step.at;
    t->pingTimer()->fire();
    auto requests = sent(*t);
    EXPECT_EQ(requests.size(), step.sends ? 1u : 0u);
    if (!requests.empty()) {
      EXPECT_EQ(field(requests[0], "action"), "App - Ping");
    }
    EXPECT_EQ(settings->radarDate(), toDate(step.radarAfter));
  }
}

// A stored value that is not a date reads as absent; that attempt only sets the date to the next
// midnight plus 7 minutes 30 seconds and sends nothing.
TEST_F(TrackerTest, MissingPingDateIsSetAndThatAttemptSkipped) {
  settings->store().setObject("DefaultsRadarDateKey", "not a date");
  auto t = tracker(configuration({}));
  EXPECT_TRUE(sent(*t).empty());
  EXPECT_EQ(settings->radarDate(), toDate(localTime(2025, 3, 11, 0, 7, 30)));
}

// On 30 March the Berlin clocks jump from 02:00 to 03:00; with draws of 59 and 59 the next ping is
// 00:59:59, before the jump, so it is 12h 59m 59s after noon.
TEST_F(TrackerTest, NextPingDateFollowsTheLocalCalendarAcrossDaylightSavingTime) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time zone data";
  zone.set("Europe/Berlin");
  auto t = tracker(nullptr);
  randoms = {59, 59};
  now = localTime(2025, 3, 29, 12, 0);  // the clocks go forward in the night after
  const auto next = t->_nextPingDate();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, localTime(2025, 3, 30, 0, 59, 59));
  EXPECT_EQ(*next - now, std::chrono::hours(12) + std::chrono::minutes(59) + std::chrono::seconds(59));
}

// The radar date is 30 hours past, so a ping would be due; it must neither be sent nor advance the
// date.
TEST_F(TrackerTest, OptedOutOrWithoutConfigurationNothingIsSentAndThePingDateStays) {
  for (auto config : {configuration({.optOut = true}), std::shared_ptr<QNAppConfig>()}) {
    settings->setRadarDate(toDate(now - std::chrono::hours(30)));
    auto t = tracker(config);
    t->trackAppEvent(false);
    t->trackAppEvent(true);
    t->trackUserEvent("User - Clicked", "Charge to Full");
    t->trackView({"Preferences", "General"});
    EXPECT_TRUE(sent(*t).empty());
    EXPECT_EQ(settings->radarDate(), toDate(now - std::chrono::hours(30)));
  }
}

// Each reply takes 300 ms and the queue holds 3, so all ten calls return long before any reply.
// Dropping the oldest leaves A8 to A10 last. When the sender has already taken A1 before the rest
// arrive, A1 plus three queued are sent and 6 are dropped; otherwise three are sent and 7 dropped.
TEST(AnalyticsClient, FullQueueDropsTheOldestAndCallersNeverWait) {
  HttpServer server;
  server.setDefaultReply({204, "", {}, std::chrono::milliseconds(300)});
  analytics::AnalyticsClient client({.siteId = "2", .baseURL = server.origin() + kEndpoint, .maxQueued = 3});
  for (int i = 1; i <= 10; ++i) client.track({"App", "A" + std::to_string(i), std::nullopt, std::nullopt});
  EXPECT_FALSE(client.waitUntilIdle(std::chrono::milliseconds(0))) << "the caller came back before any reply";
  ASSERT_TRUE(client.waitUntilIdle(std::chrono::seconds(10)));
  const size_t dropped = client.droppedCount();
  EXPECT_TRUE(dropped == 6 || dropped == 7) << dropped;
  std::vector<std::string> actions;
  for (const auto& request : server.requests())
    actions.push_back(field(HttpServer::formFields(request.body), "action"));
  ASSERT_EQ(actions.size(), 10 - dropped);
  EXPECT_EQ(std::vector<std::string>(actions.end() - 3, actions.end()), (std::vector<std::string>{"A8", "A9", "A10"}));
}

// With an empty base URL nothing is queued, so the client is idle at once.
TEST(AnalyticsClient, WithoutEndpointNothingIsQueued) {
  analytics::AnalyticsClient client({.siteId = "2", .baseURL = ""});
  client.track({"App", "App - Launched", std::nullopt, std::nullopt});
  EXPECT_TRUE(client.waitUntilIdle(std::chrono::milliseconds(0)));
}
