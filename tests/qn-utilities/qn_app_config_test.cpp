/*
 * Tests the application configuration object against a local HTTP server, a temporary bundle, a
 * preferences file and a cache folder. Each test builds a QNAppConfig through the fixture's
 * make(), calls setup() or load(), and waits on completedFetches() because fetches finish off the
 * calling thread. The tests check which values apply: the bundled file, the cache or the served
 * file. They also check when the cache is rewritten and when the date of the last fetch is stored,
 * since that date decides whether update() and timer ticks fetch again. The delegate's single
 * notification is checked here as well.
 */
#include "qn-utilities/QNAppConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/cf/plist.h"
#include "platform/log/log.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"
#include "tests/support/test_bundle.h"

using namespace platform;
using cf::Array;
using cf::Dictionary;
using testsupport::HttpServer;
namespace fs = std::filesystem;

namespace {

const Dictionary kBundled{
    {"0", "support@quorvantis.de"},
    {"1", "https://kalvento.quorvantis.de/"},
    {"2", "https://kalvento.quorvantis.de/help"},
    {"3", "1"},
    {"4", false},
    {"5", false},
    {"6", true},
    {"7", false},
    {"8", true},
    {"9", "https://kalvento.quorvantis.de/news"},
    {"11", Array{"Mac14,2"}},
};

// Differs from kBundled at most keys, and its version "7" is what later tests use to tell a served
// or cached file from the bundled one.
const Dictionary kServed{
    {"0", "help@quorvantis.de"},
    {"1", "https://kalvento.quorvantis.de/app"},
    {"2", "https://kalvento.quorvantis.de/faq"},
    {"3", "7"},
    {"5", true},
    {"9", "https://kalvento.quorvantis.de/news-7"},
    {"11", Array{"Mac14,2", "Mac15,3"}},
};

// Turns a value into the XML plist text that the test server sends as a reply body.
std::string xml(const cf::Value& value) {
  auto bytes = cf::serializePlist(value, cf::PlistFormat::xml);
  return std::string(bytes.begin(), bytes.end());
}

// Current time as seconds since the cf::Date reference date, the unit in which fetch dates are
// stored and compared.
double nowSinceReferenceDate() {
  using namespace std::chrono;
  return cf::Date::fromUnix(duration<double>(system_clock::now().time_since_epoch()).count()).secondsSinceReferenceDate;
}

// Takes the port of a temporary server that is gone when the statement ends, as an address where
// no configuration is served.
uint16_t closedPort() { return HttpServer().port(); }

// Counts notifications; sawReady records whether the configuration was ready with optOut false at
// the moment of the call, and onMain records which thread made the call.
struct CountingDelegate : QNAppConfigDelegate {
  std::atomic<int> calls{0};
  std::atomic<bool> sawReady{false};
  std::atomic<bool> onMain{false};
  void appConfigDelegateIsReady(QNAppConfig& config) override {
    sawReady = config.isReady() && config.optOut() == false;
    onMain = dispatch::isMainThread();
    ++calls;
  }
};

// The members are declared in the order they are built: dir must exist before prefs and cacheFile
// are derived from it.
class AppConfig : public ::testing::Test {
 protected:
  // The double slash belongs to the requested target, and the version "2.1 beta 3" shows up with
  // hyphens in the file name.
  const std::string kPath = "/kalvento/configurations//app-config-2.1-beta-3.plist";
  HttpServer server;
  testsupport::TempDir dir;
  std::shared_ptr<defaults::UserDefaults> prefs =
      std::make_shared<defaults::UserDefaults>(dir / "prefs.plist", std::nullopt);
  fs::path cacheFile = dir / "support" / "app-config-2.1-beta-3.plist";

  // With no origin, the bundle's Info dictionary lacks the server key, so the configuration has no
  // URL to fetch. The bundled app-config resource is always kBundled.
  std::shared_ptr<QNAppConfig> make(std::optional<std::string> origin) {
    Dictionary info{{"CFBundleShortVersionString", "2.1 beta 3"}};
    if (origin) info.set(std::string(QNAppConfig::kServerInfoKey), *origin);
    auto app = testsupport::makeBundle(dir / "Kalvento.app", info, {{"app-config", kBundled}});
    fs::create_directories(dir / "support");
    return std::make_shared<QNAppConfig>(
        QNAppConfig::Environment{std::make_shared<bundle::Bundle>(app), prefs, dir / "support"});
  }
  std::shared_ptr<QNAppConfig> make() { return make(server.origin()); }

  // Replaces whatever reply kPath had, so later fetches see the new file.
  void serve(const cf::Value& value) { server.setReply(kPath, {200, xml(value)}); }

  // The system log's lines while the fixture lives.
  std::mutex logMutex;
  std::vector<std::string> logged;
  // The sink may be called from fetch threads, hence the mutex around the shared vector.
  void captureLog() {
    log::setSink([this](log::Level, std::string_view line) {
      std::lock_guard lock(logMutex);
      logged.emplace_back(line);
    });
  }
  // Returns the lines gathered so far and empties the list, so each case sees only its own lines.
  std::vector<std::string> takeLog() {
    std::lock_guard lock(logMutex);
    return std::exchange(logged, {});
  }
  // The sink captures this, so it is removed before the fixture dies.
  void TearDown() override { log::setSink(nullptr); }

  // completedFetches() only grows, so callers pass the running total they expect, not the number
  // of new fetches.
  static void waitForFetches(const QNAppConfig& config, size_t count) {
    ASSERT_TRUE(testsupport::eventually([&] { return config.completedFetches() >= count; }));
  }

  // Sets the configuration up and waits for its first fetch.
  std::shared_ptr<QNAppConfig> ready(std::shared_ptr<QNAppConfig> config) {
    config->setup();
    waitForFetches(*config, 1);
    return config;
  }

  // Absent when no date has been stored, for example after a fetch that brought no data.
  std::optional<double> fetchDate() const {
    auto date = prefs->dateForKey(QNAppConfig::kDateLastConfigUpdateKey);
    return date ? std::optional(date->secondsSinceReferenceDate) : std::nullopt;
  }

  // Runs what setup() left for the main queue: the first check and the timer.
  static void runMainQueue(const QNAppConfig& config) {
    ASSERT_TRUE(
        dispatch::RunLoop::main()->runUntil([&] { return config.updateTimer() != nullptr; }, std::chrono::seconds(5)));
  }
};

// Key "5" feeds optOut, which reads false when the key is absent.
void expectValues(const QNAppConfig& config, const Dictionary& values) {
  EXPECT_EQ(config.email(), values.getString("0"));
  EXPECT_EQ(config.appUrl(), values.getString("1"));
  EXPECT_EQ(config.helpUrl(), values.getString("2"));
  EXPECT_EQ(config.version(), values.getString("3"));
  EXPECT_EQ(config.newsUrl(), values.getString("9"));
  EXPECT_EQ(config.optOut(), values.getBool("5").value_or(false));
}

}  // namespace

TEST_F(AppConfig, FileNameReplacesBlanksAndUrlAppendsItAfterTheBasePath) {
  // "2.1 beta 3" becomes "2.1-beta-3", and the base path is appended after the origin's trailing
  // slash.
  auto config = make("https://kalvento.quorvantis.de/");
  EXPECT_EQ(config->configFileName(), "app-config-2.1-beta-3.plist");
  EXPECT_EQ(config->configURL(), "https://kalvento.quorvantis.de/kalvento/configurations//app-config-2.1-beta-3.plist");
  EXPECT_EQ(config->configFilePath(), cacheFile);
  EXPECT_EQ(make(std::nullopt)->configURL(), std::nullopt);
}

TEST_F(AppConfig, WithoutServerTheBundledValuesApplyAndTheConfigurationBecomesReadyOnce) {
  // Nothing answers at this port, so the fetch fails without data.
  auto config = make("http://127.0.0.1:" + std::to_string(closedPort()));
  CountingDelegate delegate;
  config->setDelegate(&delegate);
  config->setup();
  // Before the first fetch completes every switch reads as opted out.
  if (!config->isReady()) {
    EXPECT_TRUE(config->appOptOut() && config->userOptOut() && config->killSwitch());
  }
  // The bundled values are there right after setup(), without waiting for any fetch.
  EXPECT_EQ(config->email(), "support@quorvantis.de");
  waitForFetches(*config, 1);

  EXPECT_TRUE(config->isReady());
  expectValues(*config, kBundled);
  EXPECT_TRUE(config->appOptOut());
  EXPECT_FALSE(config->userOptOut());
  EXPECT_FALSE(config->killSwitch());
  EXPECT_EQ(config->modelIdentifiers(), (std::vector<std::string>{"Mac14,2"}));
  EXPECT_EQ(delegate.calls.load(), 1);
  EXPECT_TRUE(delegate.sawReady.load());
  // A failed fetch stores no date and writes no cache file.
  EXPECT_EQ(fetchDate(), std::nullopt);
  EXPECT_FALSE(fs::exists(cacheFile));

  // A second completed fetch must not notify the delegate again.
  config->load();
  waitForFetches(*config, 2);
  EXPECT_EQ(delegate.calls.load(), 1);
}

TEST_F(AppConfig, NoServerNamedInTheBundleStillBecomesReady) {
  auto config = ready(make(std::nullopt));
  EXPECT_TRUE(config->isReady());
  expectValues(*config, kBundled);
}

TEST_F(AppConfig, GoodFileReplacesTheValuesWritesTheCacheAndStoresTheDate) {
  serve(kServed);
  // Captures log lines written during this test.
  platform::log::Capture log;
  const double before = nowSinceReferenceDate();
  auto config = ready(make());

  expectValues(*config, kServed);
  EXPECT_EQ(config->modelIdentifiers(), (std::vector<std::string>{"Mac14,2", "Mac15,3"}));
  EXPECT_EQ(cf::readPlistFile(cacheFile), cf::Value(kServed));
  ASSERT_TRUE(fetchDate());
  // A one-second margin covers rounding between this clock reading and the one the configuration
  // stores.
  EXPECT_GE(*fetchDate(), before - 1);
  EXPECT_TRUE(log.contains("Found new mirco update."));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, kPath);
  // The fetch asks the server not to answer from a cache.
  EXPECT_EQ(server.requests()[0].headers["cache-control"], "no-cache");

  // The next run starts from the cache, before any fetch.
  auto next = make("http://127.0.0.1:" + std::to_string(closedPort()));
  next->setup();
  EXPECT_EQ(next->version(), "7");
}

TEST_F(AppConfig, UnchangedVersionLeavesTheCacheAloneButUsesTheNewValues) {
  serve(kServed);
  auto config = ready(make());
  const std::string cached = testsupport::readFile(cacheFile);

  // Keeps version "7" but changes the email: the new email applies, yet the cache file stays byte
  // for byte the same.
  Dictionary sameVersion = kServed;
  sameVersion.set("0", "other@quorvantis.de");
  serve(sameVersion);
  config->load();
  waitForFetches(*config, 2);
  EXPECT_EQ(config->email(), "other@quorvantis.de");
  EXPECT_EQ(testsupport::readFile(cacheFile), cached);

  // Only a changed version rewrites the cache.
  Dictionary newVersion = sameVersion;
  newVersion.set("3", "8");
  serve(newVersion);
  config->load();
  waitForFetches(*config, 3);
  EXPECT_EQ(cf::readPlistFile(cacheFile), cf::Value(newVersion));
}

// A reply with data counts as a fetch even when it cannot be used, so a
// broken server is asked once a day; one without data does not.
TEST_F(AppConfig, BadRepliesKeepThePreviousValuesAndTheCacheAndOnlyThoseWithDataStoreTheDate) {
  // Forty nested arrays for the "deeply nested" case.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<array>";
  for (int i = 0; i < 40; ++i) deep += "</array>";
  struct Case {
    const char* name;
    HttpServer::Reply reply;
    bool storesDate;
  } cases[] = {
      {"not found", {404, xml(Dictionary{{"3", "404"}})}, false},
      {"server error", {500, ""}, false},
      {"empty body", {200, ""}, false},
      {"garbage", {200, "<html>maintenance</html>"}, true},
      {"truncated", {200, xml(Dictionary{{"3", "99"}}).substr(0, 60)}, true},
      {"array instead of dictionary", {200, xml(Array{"3", "99"})}, true},
      {"string instead of dictionary", {200, xml(cf::Value("99"))}, true},
      // Refused by the loader before it is data.
      {"oversized", {200, xml(Dictionary{{"3", "99"}, {"pad", std::string(300 * 1024, 'x')}})}, false},
      {"deeply nested",
       {200,
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>3</key><string>99</string>"
        "<key>x</key>" +
            deep + "</dict></plist>"},
       true},
  };
  // Every case starts from the served values and the cache they wrote, which a bad reply must not
  // disturb.
  serve(kServed);
  auto config = ready(make());
  const std::string cached = testsupport::readFile(cacheFile);

  // The first fetch was done by ready(), so the count starts at one.
  size_t fetches = 1;
  captureLog();
  for (const auto& c : cases) {
    takeLog();
    // A known old date, so a case that stores no date leaves exactly 1000 and one that does stores
    // at least before.
    prefs->setObject(QNAppConfig::kDateLastConfigUpdateKey, cf::Date{1000});
    server.setReply(kPath, c.reply);
    const double before = nowSinceReferenceDate();
    config->load();
    waitForFetches(*config, ++fetches);
    expectValues(*config, kServed);
    EXPECT_EQ(testsupport::readFile(cacheFile), cached) << c.name;
    if (c.storesDate) {
      EXPECT_GE(fetchDate().value_or(0), before) << c.name;
    } else {
      EXPECT_EQ(fetchDate(), 1000) << c.name;
    }
    // Each bad answer is said once, the same way, whatever was wrong.
    const auto lines = takeLog();
    // Whatever went wrong, exactly one line with this start and end must appear per bad reply.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.starts_with("Configuration from http") &&
                                     line.ends_with("; keeping the current values");
                            }),
              1)
        << c.name << ": " << testing::PrintToString(lines);
  }
}

TEST_F(AppConfig, ServerThatSendsWhatCannotBeReadIsAskedOnceADay) {
  // Data that cannot be read still stores the date, so no retry follows within the day.
  server.setReply(kPath, {200, "<html>maintenance</html>"});
  auto config = ready(make());
  // The first check finds the date stored just now and does not fetch.
  runMainQueue(*config);  // the first check: a fetch happened just now
  config->updateTimer()->fire();
  config->updateTimer()->fire();
  // Two timer ticks and a direct update() all leave the single request from setup.
  config->update();  // as at a wake from sleep
  EXPECT_EQ(server.requestCount(), 1u);
  expectValues(*config, kBundled);

  // A day and a minute ago, so the next tick is due to fetch.
  prefs->setObject(QNAppConfig::kDateLastConfigUpdateKey, cf::Date{nowSinceReferenceDate() - 24 * 3600 - 60});
  config->updateTimer()->fire();
  waitForFetches(*config, 2);
  EXPECT_EQ(server.requestCount(), 2u);
}

// The news page may be what URL loading accepts: https anywhere, http only
// to this machine (a local server in tests).
TEST_F(AppConfig, TheNewsUrlIsHttpsOrHttpToLoopback) {
  // Each case serves a file holding only the news URL, and a fresh configuration reads it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://news.example/kalvento/", true}, {"http://127.0.0.1:8080/news/", true},
      {"http://news.example/kalvento/", false}, {"file:///etc/passwd", false},
      {"kalvento-news://open", false},
  };
  for (const auto& [url, accepted] : cases) {
    serve(Dictionary{{"9", url}});
    auto config = ready(make());
    EXPECT_EQ(config->newsUrl(), accepted ? std::optional<std::string>(url) : std::nullopt) << url;
  }
}

// Every value here has the wrong kind or an unsafe form, so each reads as absent instead of
// falling back to the bundled value.
TEST_F(AppConfig, ValuesOfTheWrongKindOrUnsafeUrlsReadAsAbsent) {
  serve(Dictionary{
      {"0", "help@quorvantis.de?subject=x&body=y"},
      {"1", "http://kalvento.quorvantis.de/"},
      {"2", Array{"https://kalvento.quorvantis.de/help"}},
      {"3", 9},
      {"5", "YES"},
      {"6", 1},
      {"7", cf::Data{1}},
      {"9", "javascript:alert(1)"},
      {"11", Array{"Mac14,2", 3}},
  });
  // One non-string entry in the model list makes the whole list absent, not just that entry.
  auto config = ready(make());
  EXPECT_EQ(config->email(), std::nullopt);
  EXPECT_EQ(config->appUrl(), std::nullopt);
  EXPECT_EQ(config->helpUrl(), std::nullopt);
  EXPECT_EQ(config->version(), std::nullopt);
  EXPECT_EQ(config->newsUrl(), std::nullopt);
  EXPECT_EQ(config->modelIdentifiers(), std::nullopt);
  // The string "YES" is not a Boolean, so optOut stays false.
  EXPECT_FALSE(config->optOut());
  EXPECT_TRUE(config->appOptOut());  // a number counts as a Boolean
  EXPECT_FALSE(config->userOptOut());
  EXPECT_FALSE(config->logOptOut());  // absent
}

TEST_F(AppConfig, EmailMustBeABareAddress) {
  struct Case {
    const char* address;
    bool kept;
  } cases[] = {
      {"support@quorvantis.de", true},
      {"first.last+kalvento@quorvantis.de", true},
      {"support@quorvantis.de?cc=other@example.org", false},
      {"support@quorvantis.de&body=x", false},
      {"a@b@c", false},
      {"@quorvantis.de", false},
      {"support@", false},
      {"support quorvantis.de", false},
      {"sup port@quorvantis.de", false},
      {"support@quorvantis.de\n", false},
  };
  // The first case starts the configuration with setup(); each later case fetches again with
  // load().
  auto config = make();
  size_t fetches = 0;
  for (const auto& c : cases) {
    serve(Dictionary{{"0", c.address}});
    if (fetches == 0)
      config->setup();
    else
      config->load();
    // Each case adds one completed fetch.
    waitForFetches(*config, ++fetches);
    EXPECT_EQ(config->email().has_value(), c.kept) << c.address;
  }
}

TEST_F(AppConfig, SetupDoesNotWaitForASlowServer) {
  // The server holds its reply until it stops, which ends the exchange.
  serve(kServed);
  auto config = ready(make());
  {
    // Holding its reply for sixty seconds, this server keeps the other configuration unready while
    // the scope lasts, and leaving the scope stops it.
    HttpServer slow;
    slow.setDefaultReply({200, xml(Dictionary{{"3", "99"}}), {}, std::chrono::seconds(60)});
    auto other = make(slow.origin());
    other->setup();
    // The request has reached the server, yet setup() has already returned.
    EXPECT_TRUE(testsupport::eventually([&] { return slow.requestCount() == 1; }));
    EXPECT_FALSE(other->isReady());
  }
  // The first configuration is untouched by the other's pending fetch.
  EXPECT_EQ(config->version(), "7");
}

TEST_F(AppConfig, UpdateFetchesOnlyWhenADayHasPassedSinceTheLastGoodFetch) {
  serve(kServed);
  auto config = ready(make());
  // Ages are counted back from this instant; a negative age puts the date in the future.
  const double now = nowSinceReferenceDate();
  struct Case {
    const char* name;
    std::optional<double> age;
    bool fetches;
  } cases[] = {
      {"never fetched", std::nullopt, true},
      {"yesterday at the same minute", 24 * 3600 + 60, true},
      {"a week ago", 7 * 24 * 3600, true},
      {"23 hours ago", 23 * 3600, false},
      {"just now", 0, false},
      {"in the future", -3600, false},
  };
  // Cases that do not fetch add nothing to the count.
  size_t fetches = 1;
  for (const auto& c : cases) {
    if (c.age)
      prefs->setObject(QNAppConfig::kDateLastConfigUpdateKey, cf::Date{now - *c.age});
    else
      prefs->removeObject(QNAppConfig::kDateLastConfigUpdateKey);
    // Makes requestCount() count only this case's request.
    server.clearRequests();
    config->update();
    if (c.fetches) waitForFetches(*config, ++fetches);
    EXPECT_EQ(server.requestCount(), c.fetches ? 1u : 0u) << c.name;
  }
}

TEST_F(AppConfig, TimerTicksRetryUntilAFetchSucceedsThenWaitADay) {
  // No file is served yet, so the fetch gets a 404 and stores no date.
  auto config = ready(make());  // the server has no file yet: 404
  runMainQueue(*config);        // the first check fetches again: no date is stored
  waitForFetches(*config, 2);
  auto* timer = config->updateTimer();
  // Ticks come every thirty minutes with ten seconds of tolerance.
  EXPECT_EQ(timer->interval(), std::chrono::minutes(30));
  EXPECT_EQ(timer->tolerance(), std::chrono::seconds(10));

  timer->fire();
  waitForFetches(*config, 3);
  // A 404 brings no data, so the date stays absent and the next tick fetches again.
  EXPECT_EQ(fetchDate(), std::nullopt);

  serve(kServed);
  timer->fire();
  waitForFetches(*config, 4);
  // The good fetch stores the date, so the two ticks after it send no request, leaving four in
  // all.
  EXPECT_TRUE(fetchDate());

  timer->fire();
  timer->fire();
  EXPECT_EQ(server.requestCount(), 4u);
  EXPECT_EQ(config->version(), "7");
}

TEST_F(AppConfig, DelegateSetAfterTheFirstReplyIsToldOnceOffTheMainThread) {
  auto config = ready(make());
  CountingDelegate delegate;
  config->setDelegate(&delegate);
  // Setting the same delegate twice still yields one notification.
  config->setDelegate(&delegate);
  ASSERT_TRUE(testsupport::eventually([&] { return delegate.calls.load() == 1; }));
  EXPECT_TRUE(delegate.sawReady.load());
  // When the first reply has already completed, the notification is delivered off the main thread.
  EXPECT_FALSE(delegate.onMain.load());
  config->load();
  waitForFetches(*config, 2);
  EXPECT_EQ(delegate.calls.load(), 1);
  // The delegate is a local, so it is removed before the test ends.
  config->setDelegate(nullptr);
}

// The first reply and the delegate race: whichever comes first, the delegate
// hears of it exactly once.
TEST_F(AppConfig, DelegateSetWhileTheFirstReplyCompletesIsToldExactlyOnce) {
  constexpr int kRounds = 200;
  // A deque built at full size keeps each delegate at a fixed address while the configurations
  // hold pointers to it.
  std::vector<std::shared_ptr<QNAppConfig>> configs;
  std::deque<CountingDelegate> delegates(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    // No bundle is needed here, because the fetch is completed by hand.
    auto config =
        configs.emplace_back(std::make_shared<QNAppConfig>(QNAppConfig::Environment{nullptr, prefs, dir / "support"}));
    std::atomic<bool> replying{false};
    std::thread reply([config, &replying] {
      replying = true;
      // Completes a fetch with an empty URL and an empty response, racing the setDelegate() call
      // below.
      config->completeFetch("", url::Response{});
    });
    while (!replying.load()) std::this_thread::yield();
    config->setDelegate(&delegates[static_cast<size_t>(i)]);
    reply.join();
  }
  // Waits until every delegate has heard once at least, however the race went.
  ASSERT_TRUE(testsupport::eventually([&] {
    return std::all_of(delegates.begin(), delegates.end(), [](const auto& d) { return d.calls.load() >= 1; });
  }));
  // Once reset, no call comes any more: the counts are final.
  for (auto& config : configs) config->setDelegate(nullptr);
  for (const auto& delegate : delegates) EXPECT_EQ(delegate.calls.load(), 1);
}

// Each case plants an unreadable cache and expects the bundled version "1" together with a log
// line naming the file.
TEST_F(AppConfig, UnreadableCacheFallsBackToTheBundledFileAndSaysWhy) {
  // Garbage, a FIFO that would never answer a read, a link to elsewhere.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"garbage", [this] { std::ofstream(cacheFile) << "not a plist"; }},
      {"a FIFO", [this] { ASSERT_EQ(mkfifo(cacheFile.c_str(), 0600), 0); }},
      {"a symbolic link",
       [this] {
         // The link target holds the served values with version "7", so reading "1" shows the link
         // is not followed.
         std::ofstream(dir / "elsewhere.plist") << xml(kServed);
         fs::create_symlink(dir / "elsewhere.plist", cacheFile);
       }},
  };
  captureLog();
  for (const auto& [name, plant] : cases) {
    // Removes the previous case's file, FIFO or link, keeping the link's target.
    fs::create_directories(cacheFile.parent_path());
    fs::remove(cacheFile);
    plant();
    takeLog();
    auto config = make("http://127.0.0.1:" + std::to_string(closedPort()));
    config->setup();
    EXPECT_EQ(config->version(), "1") << name;
    const auto lines = takeLog();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [this](const std::string& line) {
                              return line.starts_with("Cached configuration " + cacheFile.string() + " cannot be read");
                            }))
        << name << ": " << testing::PrintToString(lines);
  }
}

// Loads the real shipped configuration file named by the SHIPPED_APP_CONFIG build definition.
TEST_F(AppConfig, ShippedFileCarriesEveryValueInItsKindWithAnalyticsOn) {
  auto app = testsupport::makeBundle(dir / "Shipped.app", {{"CFBundleShortVersionString", "1.0"}});
  fs::copy_file(SHIPPED_APP_CONFIG, app / "Contents/Resources/app-config.plist");
  auto config = std::make_shared<QNAppConfig>(
      QNAppConfig::Environment{std::make_shared<bundle::Bundle>(app), prefs, dir / "support"});
  ready(config);
  EXPECT_TRUE(config->email());
  EXPECT_TRUE(config->appUrl());
  EXPECT_TRUE(config->helpUrl());
  EXPECT_TRUE(config->newsUrl());
  EXPECT_TRUE(config->version());
  ASSERT_TRUE(config->modelIdentifiers());
  EXPECT_FALSE(config->modelIdentifiers()->empty());
  // Every switch in the shipped file must be off.
  EXPECT_FALSE(config->killSwitch() || config->optOut() || config->appOptOut() || config->userOptOut() ||
               config->logOptOut());
}
