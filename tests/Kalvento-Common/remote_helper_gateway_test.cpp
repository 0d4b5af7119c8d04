// The helper client: the gateway's two waited calls and the service's
// shape.
#include "Kalvento-Common/RemoteHelperGateway.h"

#include <gtest/gtest.h>

#include "tests/Kalvento/controller_test_support.h"

using namespace controllertest;

namespace {

// Outcomes of the asynchronous calls, as they come.
template <class Value>
struct Outcomes {
  // Completions may arrive on other threads, so every access to `all` takes the mutex.
  std::mutex mutex;
  std::vector<std::pair<Value, std::optional<KalventoError>>> all;
  // Set once any completion runs on the main thread, and never reset.
  std::atomic<bool> onMain{false};

  // Records one completion's value and error in arrival order.
  void add(Value value, std::optional<KalventoError> error) {
    if (platform::dispatch::isMainThread()) onMain = true;
    std::lock_guard lock(mutex);
    all.emplace_back(std::move(value), std::move(error));
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return all.size();
  }
  // Returns a copy, so the caller holds no reference into a vector that a later completion may
  // grow.
  std::pair<Value, std::optional<KalventoError>> at(size_t i) {
    std::lock_guard lock(mutex);
    return all.at(i);
  }
};

class RemoteHelperGatewayTest : public testing::Test {
 protected:
  // User folders are redirected once for the whole suite.
  static void SetUpTestSuite() { powertest::useOwnUserFolders(); }
  void SetUp() override {
    // Only ERROR lines are enabled, and a fresh capture collects them for each test.
    Logger::setEnabledTypes({"ERROR"});
    log = std::make_unique<platform::log::Capture>();
  }
  void TearDown() override {
    // The capture is dropped before logging is switched off, leaving the default for the next
    // test.
    log.reset();
    Logger::setEnabledTypes({});
  }

  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  std::shared_ptr<FakeHelperService> service = std::make_shared<FakeHelperService>(helper);
  // The second argument is the wait for a reply; 100 ms keeps the time-out tests short.
  RemoteHelperGateway gateway{service, std::chrono::milliseconds(100)};
  std::unique_ptr<platform::log::Capture> log;
};

// An empty text stands for no error, so the checks can search the text in either case.
std::string description(const std::optional<KalventoError>& error) {
  return error ? error->localizedDescription() : "";
}

// The asynchronous form delivers the fake's version with no error and off the main thread. The
// blocking form returns the same value. An empty version is returned as is, not treated as a
// failure.
TEST_F(RemoteHelperGatewayTest, HelperVersion) {
  helper->change([](FakeHelper::State& s) { s.version = "0.6"; });
  Outcomes<std::optional<std::string>> outcomes;
  gateway.getHelperVersion([&](auto version, auto error) { outcomes.add(version, error); });
  ASSERT_TRUE(testsupport::eventually([&] { return outcomes.size() == 1; }));
  EXPECT_EQ(outcomes.at(0).first, "0.6");
  EXPECT_FALSE(outcomes.at(0).second);
  EXPECT_FALSE(outcomes.onMain);
  EXPECT_EQ(gateway.blockingHelperVersion(), "0.6");
  helper->change([](FakeHelper::State& s) { s.version = ""; });
  EXPECT_EQ(gateway.blockingHelperVersion(), "") << "an empty text is an answer";
}

TEST_F(RemoteHelperGatewayTest, NoProxy) {
  // With no proxy available, both calls must fail without reaching the helper.
  service->failProxies();
  Outcomes<std::optional<std::string>> versions;
  gateway.getHelperVersion([&](auto version, auto error) { versions.add(version, error); });
  Outcomes<bool> stops;
  gateway.stopCharging([&](auto error) { stops.add(true, error); });
  ASSERT_TRUE(testsupport::eventually([&] { return versions.size() == 1 && stops.size() == 1; }));
  // The version call and the stop call must report the same shape of error.
  for (const auto& error : {versions.at(0).second, stops.at(0).second}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KalventoError::Case::helperConnection);
    // The outer connection error wraps an inner one's full description, which starts at the fake
    // helper's origin and ends in "No connection.".
    EXPECT_NE(description(error).find(" - Helper connection error. Error communicating with helper. "
                                      "Tests/fake_helper:"),
              std::string::npos)
        << description(error);
    EXPECT_TRUE(description(error).ends_with(" - Helper connection error. No connection.")) << description(error);
  }
  EXPECT_THROW(gateway.blockingHelperVersion(), KalventoError);
  EXPECT_THROW(gateway.blockingStopCharging(), KalventoError);
  // No command reached the fake helper at all.
  EXPECT_TRUE(helper->calls().empty());
}

// A reply after the wait still reaches the completion, after the time-out.
TEST_F(RemoteHelperGatewayTest, VersionTimeOutThenLateReply) {
  // Holding the reply makes the gateway's wait expire first, so the first outcome carries no value
  // and a time-out.
  helper->hold("helperVersion:");
  Outcomes<std::optional<std::string>> outcomes;
  gateway.getHelperVersion([&](auto version, auto error) { outcomes.add(version, error); });
  ASSERT_TRUE(testsupport::eventually([&] { return outcomes.size() == 1; }));
  EXPECT_FALSE(outcomes.at(0).first);
  EXPECT_TRUE(description(outcomes.at(0).second)
                  .ends_with(" - Helper connection error. Error communicating with helper. Connection timed out."));
  // Once released, the held reply still arrives as a second outcome carrying the fake's version.
  helper->release("helperVersion:");
  ASSERT_TRUE(testsupport::eventually([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes.at(1).first, "0.5.1");

  // The blocking form takes the first outcome; the late reply that follows
  // finds nobody waiting and harms nothing.
  helper->hold("helperVersion:");
  try {
    gateway.blockingHelperVersion();
    ADD_FAILURE() << "no time-out";
  } catch (const KalventoError& error) {
    EXPECT_TRUE(std::string(error.what()).ends_with("Error communicating with helper. Connection timed out."));
  }
  // release answers how many held replies it let go. Exactly one shows the blocking call's request
  // reached the helper, and its late reply is harmless.
  EXPECT_EQ(helper->release("helperVersion:"), 1u);
}

TEST_F(RemoteHelperGatewayTest, StopCharging) {
  // On success the fake's state shows charging disabled.
  gateway.blockingStopCharging();
  EXPECT_TRUE(helper->state().chargingDisabled);

  // A failing command is thrown as a connection error ending in the helper's own text.
  helper->failCommand("disableCharging:", "SMC refused");
  try {
    gateway.blockingStopCharging();
    ADD_FAILURE() << "no error";
  } catch (const KalventoError& error) {
    EXPECT_TRUE(std::string(error.what())
                    .ends_with(" - Helper connection error. Error stop charging using helper: SMC refused"));
  }
  // Neither the success nor the command failure writes an error line.
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(RemoteHelperGatewayTest, StopChargingTimeOutIsLogged) {
  // The command gets no reply, so the blocking call can only time out.
  helper->silence("disableCharging:");
  // showFunction is static state. It is switched on so the logged line carries
  // "stopCharging(completion:)", and switched off again for later tests.
  Logger::showFunction = true;
  EXPECT_THROW(gateway.blockingStopCharging(), KalventoError);
  Logger::showFunction = false;
  EXPECT_TRUE(log->contains("stopCharging(completion:), Error stop charging using helper: Connection timed out."));
}

}  // namespace
