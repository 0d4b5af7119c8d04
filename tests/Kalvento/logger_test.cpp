/*
 * Tests Logger: how the file, function and line switches build the prefix of a written line, how
 * the call site defaults to the caller's own, how enabled types filter lines by exact name, and
 * how ERROR lines are forwarded to analytics as "Log - ERROR" events whether or not they are
 * written. Forwarding tests share one configuration, settings store and tracker that
 * sharedServices() builds on first use and points at a local HttpServer. LoggerTest clears the
 * enabled types and the switches before and after each test, because Logger keeps them in static
 * state shared by every test in the process.
 */
#include "Kalvento/Logger.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/Tracker.h"
#include "platform/log/log.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"
#include "tests/support/test_bundle.h"

using namespace platform;
using testsupport::HttpServer;

namespace {

// The run's shared configuration, settings and tracker, pointed at a local
// server. Made once per process, before anything else uses them; the
// server and the folder outlive them.
struct SharedServices {
  // Declared before the server, so the folder is made first and removed last, after the server has
  // stopped.
  testsupport::TempDir dir{"kalvento-logger"};
  HttpServer server;

  SharedServices() {
    // Every request gets 204 with an empty body, so the tracker's posts succeed without a reply
    // being set up for each one.
    server.setDefaultReply({204, ""});
    // The config and data folders point into the temporary folder, so the settings files the run
    // writes land there.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    unsetenv("APP_SANDBOX_CONTAINER_ID");
    machine::setCurrent(simmac::SimulatedMac::fromProfile("macbook-pro-intel"));
    // The bundle gives the configuration and the tracker the same local server origin, so both
    // kinds of request reach the one recording server.
    const auto app = testsupport::makeBundle(
        dir / "Kalvento.app",
        {{"CFBundleShortVersionString", "1.0"},
         {std::string(QNAppConfig::kServerInfoKey), server.origin()},
         {std::string(Tracker::kServerInfoKey), server.origin()}},
        {{"app-config", cf::Dictionary{{"5", false}, {"6", false}, {"7", false}, {"8", false}}}});
    // The main bundle is set before sharedAppConfiguration is first called on the next line.
    bundle::setMainBundlePath(app);
    auto config = QNAppConfig::sharedAppConfiguration();
    // EXPECT rather than ASSERT: a configuration that never gets ready fails the test, but
    // construction still finishes.
    EXPECT_TRUE(testsupport::eventually([&] { return config->isReady(); }));
  }
};

HttpServer& sharedServices() {
  // A function-local static, so it is built once, on the first call from any test, and lives until
  // the process exits.
  static SharedServices services;
  return services.server;
}

// Keeps only requests whose form has action exactly "Log - ERROR". A request with no name field
// adds an empty name, and if a name repeats, the last one wins.
std::vector<std::string> logEventNames(HttpServer& server) {
  std::vector<std::string> names;
  for (const auto& request : server.requests()) {
    auto fields = HttpServer::formFields(request.body);
    bool logEvent = false;
    std::string name;
    for (const auto& [key, value] : fields) {
      if (key == "action" && value == "Log - ERROR") logEvent = true;
      if (key == "name") name = value;
    }
    if (logEvent) names.push_back(name);
  }
  return names;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no types enabled nothing is written, and with every switch off a line is the bare
    // message.
    Logger::setEnabledTypes({});
    Logger::showFile = Logger::showFunction = Logger::showLine = false;
  }
  // The Logger state is static, so it is reset again here, and the next test does not inherit this
  // test's switches.
  void TearDown() override { SetUp(); }
};

}  // namespace

// The opening bracket belongs to the first part shown, and the closing bracket only to the line
// part. So file alone gives "[Kalvento.swift, " with no bracket closed, and the full path is cut
// to its last component.
TEST_F(LoggerTest, EachSwitchAddsItsOwnPartOfTheLine) {
  struct Case {
    bool file, function, line;
    const char* expected;
  } cases[] = {
      {false, false, false, "Charging stopped"},
      {true, true, true, "[Kalvento.swift, update(), Line: 42] Charging stopped"},
      {true, true, false, "[Kalvento.swift, update(), Charging stopped"},
      {true, false, true, "[Kalvento.swift, Line: 42] Charging stopped"},
      {false, true, true, "update(), Line: 42] Charging stopped"},
      {false, false, true, "Line: 42] Charging stopped"},
      {true, false, false, "[Kalvento.swift, Charging stopped"},
  };
  Logger::enable("INFO");
  for (const auto& c : cases) {
    Logger::showFile = c.file;
    Logger::showFunction = c.function;
    Logger::showLine = c.line;
    // A fresh capture in each case, so each case sees only its own line.
    log::Capture log;
    Logger::log("Charging stopped", "INFO", "/src/Kalvento/Kalvento.swift", "update()", 42);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.expected});
  }
}

// The call names its own site: file and line of the call, and the calling
// function or the operation named there.
TEST_F(LoggerTest, TheCallSiteIsTheCallersOwn) {
  Logger::enable("INFO");
  Logger::showFile = Logger::showFunction = Logger::showLine = true;
  const std::string file = std::filesystem::path(__FILE__).filename();
  log::Capture log;
  // The three calls below must stay on consecutive lines, since their expected line numbers are
  // first, first + 1 and first + 2.
  const long first = __LINE__ + 1;
  Logger::log("plain", "INFO");
  // A Site given by name replaces only the function part: the file and the line stay the caller's.
  Logger::log("named", "INFO", {"openConnection()"});
  const Logger::Site carried("resetAll()");
  Logger::log("carried", "INFO", carried);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[" + file + ", LoggerTest_TheCallSiteIsTheCallersOwn_Test::TestBody, Line: " +
                                          std::to_string(first) + "] plain",
                                      "[" + file + ", openConnection(), Line: " + std::to_string(first + 1) + "] named",
                                      "[" + file + ", resetAll(), Line: " + std::to_string(first + 2) + "] carried"}));
}

// Enabling INFO twice keeps two entries, so the first disable still leaves "e" written and only
// the second removes it. Types match case-sensitively, so "info" is dropped, and HELPER_TOOL was
// never enabled.
TEST_F(LoggerTest, OnlyEnabledTypesAreWrittenAndDisableRemovesOneEntry) {
  Logger::enable("INFO");
  Logger::enable("DEBUG");
  Logger::enable("INFO");
  log::Capture log;
  Logger::log("a", "INFO", "f", "g", 1);
  Logger::log("b", "DEBUG", "f", "g", 1);
  Logger::log("c", "HELPER_TOOL", "f", "g", 1);
  Logger::log("d", "info", "f", "g", 1);
  Logger::disable("INFO");
  Logger::log("e", "INFO", "f", "g", 1);
  Logger::disable("INFO");
  Logger::log("f", "INFO", "f", "g", 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_EQ(Logger::enabledTypes(), std::vector<std::string>{"DEBUG"});
}

// With showLine off there is no "Line:" part and no closing bracket, so the line ends in
// "TestBody, here".
TEST_F(LoggerTest, CallSiteIsTakenWhenNotGiven) {
  Logger::enable("INFO");
  Logger::showFile = Logger::showFunction = true;
  log::Capture log;
  Logger::log("here", "INFO");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("[logger_test.cpp, ")) << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with("::TestBody, here")) << log.lines()[0];
}

TEST_F(LoggerTest, ErrorLinesReachAnalyticsWhetherOrNotTheyAreWritten) {
  HttpServer& server = sharedServices();
  Logger::showFile = Logger::showFunction = Logger::showLine = true;
  log::Capture log;
  // ERROR is not enabled here (SetUp cleared the types), so nothing is written, yet the event is
  // still sent, named "message - file, Line:N, function".
  Logger::log("Helper not reachable", "ERROR", "/src/Kalvento/Kalvento.swift", "update()", 42);
  EXPECT_TRUE(log.lines().empty());
  const std::string expected = "Helper not reachable - Kalvento.swift, Line:42, update()";
  // Sending is asynchronous, so the test polls until exactly one matching event has arrived.
  EXPECT_TRUE(testsupport::eventually([&] {
    auto names = logEventNames(server);
    return std::count(names.begin(), names.end(), expected) == 1;
  }));

  Logger::enable("ERROR");
  Logger::log("Written too", "ERROR", "/src/Kalvento/Kalvento.swift", "update()", 43);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[Kalvento.swift, update(), Line: 43] Written too"});
  EXPECT_TRUE(testsupport::eventually([&] {
    auto names = logEventNames(server);
    return std::count(names.begin(), names.end(), "Written too - Kalvento.swift, Line:43, update()") == 1;
  }));
}

// The delegate is installed only around the outer call and cleared afterwards with an empty
// weak_ptr. waitUntilIdle lets every send finish before the requests are read, so a late Noisy
// event would still be counted.
TEST_F(LoggerTest, ErrorLoggedWhileAnErrorIsForwardedIsNotForwardedAgain) {
  // A settings delegate that logs an error on every change: the first ping
  // of a new tracker writes a setting while the outer line is on its way.
  struct Noisy : QNUserDefaultsDelegate {
    void userDefaultsDidChange(QNUserDefaults&, const std::string& key) override {
      Logger::log("Noisy " + key, "ERROR", "Noisy.swift", "changed()", 7);
    }
  };
  HttpServer& server = sharedServices();
  // The test holds the only shared_ptr, and setDelegate is also given a weak_ptr at the end, so
  // this local keeps the delegate alive while it is set.
  auto noisy = std::make_shared<Noisy>();
  QNUserDefaults::shared()->setDelegate(noisy);
  Logger::log("Outer", "ERROR", "Outer.swift", "run()", 1);
  QNUserDefaults::shared()->setDelegate(std::weak_ptr<QNUserDefaultsDelegate>());
  ASSERT_TRUE(Tracker::shared()->tracker().waitUntilIdle(std::chrono::seconds(5)));
  auto names = logEventNames(server);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Outer - Outer.swift, Line:1, run()"), 1);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("Noisy"); }), 0);
}
