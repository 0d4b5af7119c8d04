// Which running programs the helper admits, judged in this process from the
// pid and user id the bus would report.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "de_quorvantis_kalvento_helper/AuditTokenHack.h"
#include "de_quorvantis_kalvento_helper/ClientValidation.h"
#include "de_quorvantis_kalvento_helper/Helper.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "tests/de_quorvantis_kalvento_helper/helper_clients.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using platform::xpc::Peer;
using testsupport::Process;
using testsupport::TempDir;

namespace {

using helperclients::kRefused;
const std::string kRequirementFailed = "code failed to satisfy specified code requirement(s)";

// A client program that runs until the test ends.
class RunningClient {
 public:
  explicit RunningClient(const fs::path& program, TempDir& dir)
      : _output(dir / ("out-" + program.filename().string())),
        _process({.args = {program.string(), "--stay"}, .output = _output}) {
    EXPECT_TRUE(testsupport::eventually([&] {
      return testsupport::readFile(_output).find("ready") != std::string::npos;
    })) << program;
  }
  Peer peer() const { return {":1.42", _process.pid(), getuid()}; }

 private:
  fs::path _output;
  Process _process;
};

class ClientValidation : public testing::Test {
 protected:
  void SetUp() override { platform::paths::setSystemRoot(KV_SYSTEM_ROOT); }
  void TearDown() override { platform::paths::setSystemRoot("/"); }

  // The lines the validation logged, without the helper's own.
  std::vector<std::string> refusals() const {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
      if (line.starts_with("🛑")) lines.push_back(line);
    }
    return lines;
  }

  TempDir dir{"kalvento-validation"};
  platform::log::Capture log;
  Helper helper{std::string("test")};
};

struct Case {
  const char* name;
  std::string program;
  bool accepted;
  // What each of the two refusal lines names; empty when accepted.
  std::string reason;
};

TEST_F(ClientValidation, TheApplicationAndTheInstallerAreServedAndNoOtherCode) {
  const std::string modified = helperclients::modifiedCopy(KV_CLIENT_APP, dir / "modified").string();
  const std::vector<Case> cases = {
      {"application", KV_CLIENT_APP, true, ""},
      {"installer", KV_CLIENT_INSTALLER, true, ""},
      {"another identifier of the team", KV_CLIENT_OTHER, false, kRequirementFailed},
      {"the application's identifier from a foreign signer", KV_CLIENT_FOREIGN, false, kRequirementFailed},
      {"unsigned", KV_CLIENT_UNSIGNED, false, "code object is not signed at all"},
      {"modified after signing", modified, false, "invalid signature (code or signature have been modified)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningClient client(c.program, dir);
    log.clear();
    const Peer peer = client.peer();
    EXPECT_EQ(isValidClient(&peer), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(refusals().empty());
    } else {
      EXPECT_EQ(refusals(), (std::vector<std::string>{kRefused + c.reason, kRefused + c.reason}));
    }
  }
}

TEST_F(ClientValidation, ACallerWhoseCodeCannotBeFoundIsRefused) {
  pid_t gone = 0;
  {
    Process process({.args = {"/bin/true"}});
    process.wait(std::chrono::seconds(10));
    gone = process.pid();
  }
  struct Absent {
    const char* name;
    std::optional<Peer> peer;
    std::string reason;
  };
  const Absent cases[] = {
      {"a process that has ended", Peer{":1.7", gone, getuid()}, "no running process matches the audit token"},
      {"no process id", Peer{":1.7", 0, getuid()}, "the audit token is malformed"},
      {"no connection", std::nullopt, "the audit token is malformed"},
  };
  for (const Absent& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_FALSE(isValidClient(c.peer ? &*c.peer : nullptr));
    EXPECT_EQ(refusals(), std::vector<std::string>{"🛑 Could not get 'secCode' with the audit token. " + c.reason});
  }
}

TEST_F(ClientValidation, AnAbsentConnectionHasAnAllZeroToken) {
  EXPECT_EQ(AuditTokenHack::getAuditTokenDataFromNSXPCConnection(nullptr), std::vector<uint8_t>(32, 0));
  const Peer self{":1.1", getpid(), getuid()};
  const auto token = AuditTokenHack::getAuditTokenDataFromNSXPCConnection(&self);
  ASSERT_EQ(token.size(), 32u);
  const auto fields = platform::security::decodeAuditToken(token);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->pid, getpid());
  EXPECT_EQ(fields->uid, getuid());
}

TEST_F(ClientValidation, ARequirementThatCannotBeMadeRefusesEveryone) {
  RunningClient client(KV_CLIENT_APP, dir);
  const Peer peer = client.peer();
  const ClientRequirements broken[] = {
      {"identifier \"de.quorvantis.kalvento\" and (", ClientRequirements::runtime().installer},
      {ClientRequirements::runtime().application, "certificate leaf[subject.XX] = \"K8RW3TQ5VJ\""},
  };
  for (const ClientRequirements& requirements : broken) {
    log.clear();
    EXPECT_FALSE(isValidClient(&peer, requirements));
    EXPECT_EQ(refusals(), std::vector<std::string>{
                              "🛑 Unable to create the requirement string. the code requirement text is invalid"});
  }
}

TEST_F(ClientValidation, TheRuntimeRequirementsNameTheIdentifierAndTheTeam) {
  EXPECT_EQ(ClientRequirements::runtime().application,
            "anchor apple generic and identifier \"de.quorvantis.kalvento\" and certificate leaf[subject.OU] = "
            "\"K8RW3TQ5VJ\"");
  EXPECT_EQ(ClientRequirements::runtime().installer,
            "anchor apple generic and identifier \"de.quorvantis.kalvento.helper.installer\" and certificate "
            "leaf[subject.OU] = \"K8RW3TQ5VJ\"");
  EXPECT_EQ(&ClientRequirements::runtime(), &ClientRequirements::runtime());
}

// --- the bound on refusals in the log ---------------------------------------

class RefusalLogTest : public testing::Test {
 protected:
  RefusalLog::Clock::time_point now{};
  std::vector<std::string> written;
  RefusalLog refusals{{.refusalsPerInterval = 3,
                       .interval = std::chrono::minutes(1),
                       .write = [this](const std::string& line) { written.push_back(line); },
                       .now = [this] { return now; }}};
  const std::vector<std::string> lines = {kRefused + "code object is not signed at all",
                                          kRefused + "code object is not signed at all"};
};

TEST_F(RefusalLogTest, EachUserHasAFewRefusalsLoggedAMinuteAndTheRestCounted) {
  struct Step {
    int seconds;  // since the start
    uid_t uid;
    bool flush;  // a flush instead of a refusal
    size_t linesAfter;
  };
  const Step steps[] = {
      {0, 1000, false, 2},   {1, 1000, false, 4}, {2, 1000, false, 6},
      {3, 1000, false, 6},   {4, 1000, false, 6},  // counted only
      {5, 1001, false, 8},                         // another user is logged all the same
      {30, 0, true, 8},                            // the minute is not over
      {61, 0, true, 9},                            // now the count is told
      {62, 1000, false, 11},                       // and a new minute begins
  };
  for (const Step& step : steps) {
    now = RefusalLog::Clock::time_point{} + std::chrono::seconds(step.seconds);
    if (step.flush) {
      refusals.flush();
    } else {
      refusals.refused(step.uid, lines);
    }
    ASSERT_EQ(written.size(), step.linesAfter) << "at " << step.seconds << " s";
  }
  EXPECT_EQ(written[8], "🛑 2 more clients of user 1000 were refused in 61 s and not logged one by one.");
}

// Refusals of one account's clients for an hour, at 2,000 a second: far more
// than `attack_flood 50 10 renew` gets judged (a new sender on every
// connection; a few a second in flood_bench), and the log still grows by far
// less than a megabyte.
TEST(RefusalLog, AnHourOfRefusalsOfOneAccountAddsUnderAMegabyte) {
  RefusalLog::Clock::time_point now{};
  size_t bytes = 0;
  size_t told = 0;
  RefusalLog refusals{{.write =
                           [&](const std::string& line) {
                             bytes += line.size() + 64;  // and what syslog puts before it
                             ++told;
                           },
                       .now = [&] { return now; }}};
  const std::vector<std::string> lines = {kRefused + "code object is not signed at all",
                                          kRefused + "code object is not signed at all"};
  constexpr int kPerSecond = 2000;
  for (int second = 0; second < 3600; ++second) {
    for (int i = 0; i < kPerSecond; ++i) {
      now = RefusalLog::Clock::time_point{} + std::chrono::seconds(second) + std::chrono::microseconds(i * 500);
      refusals.refused(1000, lines);
    }
  }
  EXPECT_LT(bytes, 1'000'000u);
  EXPECT_GT(told, 60u * 10u);  // the first ones of every minute, with a count
}

}  // namespace
