// The simulated Mac's privileged services in this process: authorization,
// installing a helper for a caller that runs inside a bundle (a child
// process), scripts with administrator rights, and the launchd stand-in.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/cf/plist.h"
#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "simmac/privileged/local.h"
#include "simmac/privileged/services.h"
#include "tests/simmac/privileged_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace {

using namespace privtest;
namespace cf = platform::cf;
namespace sm = platform::servicemanagement;
namespace security = platform::security;
using simmac::privileged::Caller;
using simmac::privileged::LocalServices;
using simmac::privileged::Services;
using testsupport::Process;
using testsupport::TempDir;

// The usual request flags. The authorization cases show that without interaction allowed the
// answer is InteractionNotAllowed, and that without ExtendRights the named right is not granted.
constexpr sm::AuthorizationFlags kAskFlags =
    sm::kAuthorizationFlagInteractionAllowed | sm::kAuthorizationFlagExtendRights | sm::kAuthorizationFlagPreAuthorize;
// The only right that bless checks in these tests.
const std::vector<std::string> kBlessRight{std::string(sm::kSMRightBlessPrivilegedHelper)};

// Creates any missing parent directories, truncates the file, then sets its mode; the default
// owner_all leaves scripts executable by their owner.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// Splits text on newlines; a trailing newline produces no empty last element, because getline
// stops at the end of the stream.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class PrivilegedTest : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so `root` already exists here. Setting it makes
  // the platform's system paths resolve under the temporary root for the whole test.
  PrivilegedTest() { platform::paths::setSystemRoot(root); }

  // A process running `executable`, once it runs it.
  std::unique_ptr<Process> startCaller(const fs::path& executable) {
    auto process = std::make_unique<Process>(Process::Options{{executable.string(), "idle"}});
    // Right after the child starts, /proc/<pid>/exe can still point at the test binary. bless
    // looks at the caller's program through its pid, so the test waits until the link resolves to
    // the requested executable.
    const fs::path exe = "/proc/" + std::to_string(process->pid()) + "/exe";
    EXPECT_TRUE(testsupport::eventually([&] {
      std::error_code error;
      return fs::read_symlink(exe, error) == fs::canonical(executable);
    }));
    return process;
  }

  // The test's uid combined with the child's pid, so services see the child as the caller.
  Caller callerOf(const Process& process) { return {getuid(), process.pid()}; }

  // Records a failure and returns reference 0 if the bless right is not granted.
  sm::AuthorizationReference authorize(const Caller& caller, sm::AuthorizationFlags flags = kAskFlags) {
    sm::AuthorizationReference reference = 0;
    EXPECT_EQ(services.createAuthorization(caller, kBlessRight, flags, &reference), sm::kAuthorizationSuccess);
    return reference;
  }

  TempDir dir{"kalvento-privileged"};
  // The folder name holds a blank and an apostrophe, so every generated file and command must
  // quote this path; the Exec line check relies on that.
  const fs::path root = makeSystemRoot(dir / "system root's");
  int reloads = 0;
  // Counts reloads: a successful bless must cause exactly one, and a refusal none.
  Services services{{LAUNCHER, [this] { ++reloads; }}};
};

// --- authorization --------------------------------------------------------------------

struct AuthorizationCase {
  const char* name;
  std::vector<std::string> rights;
  sm::AuthorizationFlags flags;
  // Passed to setAuthorizationAllowed to make the administrator allow or deny the request.
  bool administratorAllows;
  sm::AuthorizationStatus status;
  // Whether the reference gets bless past the authorization check; when it does, bless stops at
  // the caller check instead.
  bool grantsBless;

  // Makes gtest print the case name rather than the struct's bytes.
  friend void PrintTo(const AuthorizationCase& c, std::ostream* os) { *os << c.name; }
};

class AuthorizationTest : public PrivilegedTest, public ::testing::WithParamInterface<AuthorizationCase> {};

TEST_P(AuthorizationTest, AnswersAndGrants) {
  const auto& c = GetParam();
  services.setAuthorizationAllowed(c.administratorAllows);
  const Caller self = Caller::self();
  sm::AuthorizationReference reference = 0;
  EXPECT_EQ(services.createAuthorization(self, c.rights, c.flags, &reference), c.status);
  // Only successful authorizations go on to bless.
  if (c.status != sm::kAuthorizationSuccess) return;
  EXPECT_NE(reference, 0u);
  // This process is no application: holding the right gets it past the
  // authorization to the check of the caller.
  const auto error = services.bless(self, sm::Domain::systemLaunchd, kLabel, reference);
  // bless must fail here, because this test binary is not a bundled application; the error code
  // shows which check stopped it.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, c.grantsBless ? sm::BlessErrorCode::callerNotValid : sm::BlessErrorCode::authorizationFailure)
      << error->localizedDescription;
}

// TooManyRights asks for one more right than kMaxAuthorizationRights, and UnknownFlag sets bit 9
// on top of the known flags. NamedButNotExtended and EmptyPreAuthorized both succeed but hold no
// bless right. Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizationTest,
    ::testing::Values(
        AuthorizationCase{
            "EmptyPreAuthorized", {}, sm::kAuthorizationFlagPreAuthorize, true, sm::kAuthorizationSuccess, false},
        AuthorizationCase{"ExtendedAllowed", kBlessRight, kAskFlags, true, sm::kAuthorizationSuccess, true},
        AuthorizationCase{"ExtendedDenied", kBlessRight, kAskFlags, false, sm::kAuthorizationDenied, false},
        AuthorizationCase{"ExtendWithoutInteraction", kBlessRight, sm::kAuthorizationFlagExtendRights, true,
                          sm::kAuthorizationInteractionNotAllowed, false},
        AuthorizationCase{"NamedButNotExtended", kBlessRight, sm::kAuthorizationFlagPreAuthorize, true,
                          sm::kAuthorizationSuccess, false},
        AuthorizationCase{"UnknownFlag", kBlessRight, kAskFlags | (1u << 9), true, sm::kAuthorizationInvalidFlags,
                          false},
        AuthorizationCase{"EmptyRightName", {""}, kAskFlags, true, sm::kAuthorizationInvalidSet, false},
        AuthorizationCase{
            "RightNameWithControlCharacter", {"a\nb"}, kAskFlags, true, sm::kAuthorizationInvalidSet, false},
        AuthorizationCase{"TooManyRights", std::vector<std::string>(sm::kMaxAuthorizationRights + 1, "right"),
                          kAskFlags, true, sm::kAuthorizationInvalidSet, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivilegedTest, AnAuthorizationIsItsCreatorsUntilFreedOrItEnds) {
  const Caller self = Caller::self();
  // Same uid, different pid: only the pid is compared, and it does not need to belong to a real
  // process.
  const Caller other{getuid(), self.pid + 1};
  const auto mine = authorize(self);
  EXPECT_EQ(services.freeAuthorization(other, mine, 0), sm::kAuthorizationInvalidReference);
  EXPECT_EQ(services.freeAuthorization(self, mine, 0), sm::kAuthorizationSuccess);
  // A second free of the same reference finds nothing.
  EXPECT_EQ(services.freeAuthorization(self, mine, 0), sm::kAuthorizationInvalidReference);

  const auto ended = authorize(self);
  // When the owning process ends, its authorizations are dropped.
  services.processEnded(self.pid);
  EXPECT_EQ(services.freeAuthorization(self, ended, 0), sm::kAuthorizationInvalidReference);
}

TEST_F(PrivilegedTest, AProcessHoldsABoundedNumberOfAuthorizations) {
  const Caller self = Caller::self();
  // Fills this process up to the limit; one more request answers kAuthorizationInternal.
  for (size_t i = 0; i < simmac::privileged::kMaxAuthorizationsPerProcess; ++i) authorize(self);
  sm::AuthorizationReference reference = 0;
  EXPECT_EQ(services.createAuthorization(self, {}, 0, &reference), sm::kAuthorizationInternal);
  // The limit applies per process: another pid is still served.
  EXPECT_EQ(services.createAuthorization({getuid(), self.pid + 1}, {}, 0, &reference), sm::kAuthorizationSuccess);
}

// --- bless ----------------------------------------------------------------------------

TEST_F(PrivilegedTest, BlessInstallsTheCheckedHelperItsJobAndItsBusFiles) {
  const fs::path app = copyBundle(dir / "My Apps" / "Kalvento.app");
  auto caller = startCaller(executableIn(app));
  // The authorization is created under the child's identity, the same caller that then asks for
  // bless.
  const auto error = services.bless(callerOf(*caller), sm::Domain::systemLaunchd, kLabel, authorize(callerOf(*caller)));
  ASSERT_FALSE(error) << error->localizedDescription;
  EXPECT_EQ(reloads, 1);
  for (const auto& file : installedFiles()) EXPECT_TRUE(fs::exists(root / file)) << file;

  // installedFiles() lists the helper, the job plist, the bus activation file and the bus policy,
  // in that order; the indexes below depend on it.
  const fs::path helper = root / installedFiles()[0];
  EXPECT_EQ(bytesOf(helper), bytesOf(helperIn(app)));
  struct stat info {};
  ASSERT_EQ(stat(helper.c_str(), &info), 0);
  // Masking with 07777 drops the file type bits and keeps the permission bits, which must be
  // exactly 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_uid, geteuid());
  std::shared_ptr<const security::Requirement> requirement;
  ASSERT_EQ(security::createRequirement(
                "anchor apple generic and identifier \"de.quorvantis.kalvento.helper\" and certificate "
                "leaf[subject.OU] = \"K8RW3TQ5VJ\"",
                &requirement),
            security::kStatusOK);
  // The installed copy must still satisfy the helper's signing requirement.
  EXPECT_EQ(security::checkStaticValidity(helper, *requirement), security::kStatusOK);

  const cf::Value job = cf::readPlistFile(root / installedFiles()[1]);
  ASSERT_TRUE(job.asDictionary());
  EXPECT_EQ(job.asDictionary()->getString("Label"), kLabel);
  // Program names the helper's path on the target system, without the temporary root in front of
  // it.
  EXPECT_EQ(job.asDictionary()->getString("Program"), std::string("/Library/PrivilegedHelperTools/") + kLabel);
  EXPECT_EQ(job.asDictionary()->getString("StandardOutPath"), "/var/log/de.quorvantis.kalvento.helper.log");

  // The Exec line splits, as a shell would split it, into exactly the three arguments.
  const std::string activation = testsupport::readFile(root / installedFiles()[2]);
  EXPECT_NE(activation.find(std::string("\nName=") + kLabel + "\n"), std::string::npos) << activation;
  const auto exec = activation.find("\nExec=");
  ASSERT_NE(exec, std::string::npos);
  // The value starts 6 characters after the match, the length of "\nExec=", and runs up to the
  // next newline; searching from exec + 1 skips the newline that begins the match.
  const std::string line = activation.substr(exec + 6, activation.find('\n', exec + 1) - exec - 6);
  std::string command;  // as the bus reads it: two backslashes are one
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      // Each backslash must be doubled. For example, a line holding two backslashes becomes a
      // single one in `command`.
      ASSERT_TRUE(i + 1 < line.size() && line[i + 1] == '\\') << "a lone backslash makes the file unreadable: " << line;
      ++i;
    }
    command += line[i];
  }
  std::string split;
  // The command is pasted into the script text, so the shell parses its quoting and splits it into
  // words; each word is printed on its own line.
  testsupport::run({"sh", "-c", "for a in " + command + "; do printf '%s\\n' \"$a\"; done"}, &split);
  // Expects exactly three words, the root with its blank and apostrophe kept whole.
  EXPECT_EQ(lines(split), (std::vector<std::string>{LAUNCHER, root.string(), (root / installedFiles()[1]).string()}));

  const std::string policy = testsupport::readFile(root / installedFiles()[3]);
  // Root may own the helper's bus name, and a deny rule for that name must also appear.
  EXPECT_NE(policy.find("<policy user=\"root\">\n    <allow own=\"de.quorvantis.kalvento.helper\"/>"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("<deny own=\"de.quorvantis.kalvento.helper\"/>"), std::string::npos) << policy;
}

TEST_F(PrivilegedTest, BlessingAgainEndsTheHelperThatRunsTheReplacedFile) {
  const fs::path app = copyBundle(dir / "Kalvento.app");
  auto caller = startCaller(executableIn(app));
  ASSERT_FALSE(services.bless(callerOf(*caller), sm::Domain::systemLaunchd, kLabel, authorize(callerOf(*caller))));
  // Runs the installed helper file the way the job would, with "idle" so that it keeps running.
  Process running({{(root / installedFiles()[0]).string(), "idle"}});
  ASSERT_TRUE(testsupport::eventually([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe", error) ==
           fs::canonical(root / installedFiles()[0]);
  }));
  ASSERT_FALSE(services.bless(callerOf(*caller), sm::Domain::systemLaunchd, kLabel, authorize(callerOf(*caller))));
  // The second bless must end that process with SIGTERM within 5 seconds; its status is 128 plus
  // the signal number.
  EXPECT_EQ(running.wait(std::chrono::seconds(5)), 128 + SIGTERM);
}

struct Refusal {
  const char* name;
  sm::BlessErrorCode code;
  // Changes the copy of the bundle; answers the program the caller runs.
  std::function<fs::path(const fs::path& app, const fs::path& dir)> prepare;
  // These defaults let most cases give only a name, an error code and a preparation.
  std::string label = kLabel;
  sm::Domain domain = sm::Domain::systemLaunchd;
  sm::AuthorizationFlags flags = kAskFlags;
  // When false, this test process creates the authorization instead of the child, so the reference
  // belongs to another process.
  bool authorizeCaller = true;

  friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

// Maps `label` to `requirement` in SMPrivilegedExecutables, or leaves that dictionary empty when
// the requirement is empty. Callers reseal the bundle afterwards, since an edit after signing is
// refused as BundleEditedAfterSigning shows.
void setPrivilegedExecutable(const fs::path& app, const std::string& label, const std::string& requirement) {
  cf::Value info = cf::readPlistFile(app / "Contents/Info.plist");
  cf::Dictionary executables;
  if (!requirement.empty()) executables.set(label, requirement);
  info.asDictionary()->set("SMPrivilegedExecutables", executables);
  cf::writePlistFileAtomically(app / "Contents/Info.plist", info);
}

const char* const kHelperRequirement =
    "anchor apple generic and identifier \"de.quorvantis.kalvento.helper\" and certificate leaf[subject.OU] = "
    "\"K8RW3TQ5VJ\"";

class BlessRefusalTest : public PrivilegedTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BlessRefusalTest, AnswersWhyAndWritesNothing) {
  const auto& c = GetParam();
  const fs::path app = copyBundle(dir / "Apps" / "Kalvento.app");
  // Changes the copy, then answers the program the child will run.
  const fs::path program = c.prepare(app, dir.path());
  auto caller = startCaller(program);
  // Taken before authorizing and blessing; comparing it afterwards shows that a refusal leaves the
  // root unchanged.
  const auto before = filesUnder(root);
  const Caller owner = c.authorizeCaller ? callerOf(*caller) : Caller::self();
  sm::AuthorizationReference reference = 0;
  // Authorization is set up to succeed in every case, so the refusal comes from bless itself.
  ASSERT_EQ(services.createAuthorization(owner, kBlessRight, c.flags, &reference), sm::kAuthorizationSuccess);

  const auto error = services.bless(callerOf(*caller), c.domain, c.label, reference);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, c.code) << error->localizedDescription;
  EXPECT_FALSE(error->localizedDescription.empty());
  EXPECT_EQ(filesUnder(root), before);
  EXPECT_EQ(reloads, 0);
}

// Leaves the bundle as built and runs its own executable.
fs::path inBundle(const fs::path& app, const fs::path&) { return executableIn(app); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BlessRefusalTest,
    ::testing::Values(
        Refusal{"CallerOutsideABundle", sm::BlessErrorCode::callerNotValid, callerOutsideTheBundle},
        Refusal{"CallerOfAnotherIdentifier", sm::BlessErrorCode::callerNotValid, callerOfAnotherIdentifier},
        Refusal{"BundleEditedAfterSigning", sm::BlessErrorCode::callerNotValid, bundleEditedAfterSigning},
        Refusal{"HelperModifiedAfterSigning", sm::BlessErrorCode::toolNotValid, helperModifiedAfterSigning},
        Refusal{"NoHelperInTheBundle", sm::BlessErrorCode::toolNotValid,
                [](const fs::path& app, const fs::path&) {
                  // No helper file at the label's path.
                  fs::remove(helperIn(app));
                  return executableIn(app);
                }},
        Refusal{"ApplicationNamesNoRequirement", sm::BlessErrorCode::invalidPlist,
                [](const fs::path& app, const fs::path&) {
                  // With an empty requirement the label is missing from SMPrivilegedExecutables,
                  // which is answered as invalidPlist.
                  setPrivilegedExecutable(app, kLabel, "");
                  resealed(app);
                  return executableIn(app);
                }},
        Refusal{"ApplicationRequiresAnotherHelper", sm::BlessErrorCode::toolNotValid,
                [](const fs::path& app, const fs::path&) {
                  // The bundle names a requirement the shipped helper does not meet, so the tool
                  // is refused.
                  setPrivilegedExecutable(app, kLabel, "identifier \"de.quorvantis.kalvento.other\"");
                  resealed(app);
                  return executableIn(app);
                }},
        Refusal{"JobLabelledOtherwise", sm::BlessErrorCode::invalidPlist,
                [](const fs::path& app, const fs::path&) {
                  // The file name, the Info.plist entry and the label passed to bless (the extra
                  // argument below) all agree on the other label, yet the expected answer is
                  // invalidPlist.
                  fs::rename(helperIn(app), helperIn(app).parent_path() / "de.quorvantis.kalvento.other");
                  setPrivilegedExecutable(app, "de.quorvantis.kalvento.other", kHelperRequirement);
                  resealed(app);
                  return executableIn(app);
                },
                "de.quorvantis.kalvento.other"},
        Refusal{"RightNotObtained", sm::BlessErrorCode::authorizationFailure, inBundle, kLabel,
                sm::Domain::systemLaunchd, sm::kAuthorizationFlagPreAuthorize},
        Refusal{"AuthorizationOfAnotherProcess", sm::BlessErrorCode::authorizationFailure, inBundle, kLabel,
                sm::Domain::systemLaunchd, kAskFlags, false},
        Refusal{"UserDomain", sm::BlessErrorCode::invalidArgument, inBundle, kLabel, sm::Domain::userLaunchd},
        Refusal{"LabelLeavingItsFolder", sm::BlessErrorCode::invalidArgument, inBundle, "../../../etc/passwd"},
        Refusal{"LabelOfNoHelper", sm::BlessErrorCode::toolNotValid, inBundle, "de.quorvantis.kalvento.other"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- administrator scripts -----------------------------------------------------------------

class ScriptTest : public PrivilegedTest {
 protected:
  // Scripts run through LocalServices, with the launcher and a reload that does nothing.
  LocalServices local{{LAUNCHER, [] {}}};
  // Answers nullopt when the script succeeds, or an error dictionary otherwise.
  std::optional<cf::Dictionary> run(const fs::path& script) {
    return local.runScriptWithAdministratorPrivileges(script);
  }
};

TEST_F(ScriptTest, APathWithBlanksAndSemicolonRunsAsThatOneFile) {
  // A blank, a semicolon and an apostrophe in the directory name: if this path reached a shell
  // unquoted, the part after the semicolon would run as a second command.
  const fs::path script = dir / "a b; touch kalvento-injected" / "it's mine.sh";
  writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > \"$KALVENTO_SYSTEM_ROOT/ran\"\n");
  EXPECT_FALSE(run(script));
  // $0 is the full path and $# is 0, so the script got the path as one word and no arguments.
  EXPECT_EQ(lines(testsupport::readFile(root / "ran")), (std::vector<std::string>{script.string(), "0"}));
  // The working directory is "/", as the environment test shows, so the stray file is looked for
  // both there and in the directory.
  EXPECT_FALSE(fs::exists("/kalvento-injected"));
  EXPECT_FALSE(fs::exists(dir / "kalvento-injected"));
}

TEST_F(ScriptTest, AScriptWithoutInterpreterLineRunsInTheShell) {
  const fs::path script = dir / "plain";
  // With no "#!" line, the script still runs through the shell.
  writeFile(script, "echo plain > \"$KALVENTO_SYSTEM_ROOT/plain\"\n");
  EXPECT_FALSE(run(script));
  EXPECT_EQ(testsupport::readFile(root / "plain"), "plain\n");
}

TEST_F(ScriptTest, RunsInACleanEnvironmentWithTheSystemRoot) {
  // Set only in this process; the script must not inherit it.
  testsupport::ScopedEnv leak("KALVENTO_TEST_LEAK", "1");
  const fs::path script = dir / "env.sh";
  writeFile(script, "#!/bin/sh\nenv > \"$KALVENTO_SYSTEM_ROOT/env\"\npwd >> \"$KALVENTO_SYSTEM_ROOT/env\"\n");
  EXPECT_FALSE(run(script));
  const auto environment = lines(testsupport::readFile(root / "env"));
  auto has = [&](const std::string& line) {
    return std::find(environment.begin(), environment.end(), line) != environment.end();
  };
  EXPECT_TRUE(has("KALVENTO_SYSTEM_ROOT=" + root.string()));
  // The working directory is printed last, after env, and must be "/".
  EXPECT_TRUE(has("/"));
  EXPECT_FALSE(has("KALVENTO_TEST_LEAK=1"));
}

struct FailingScript {
  const char* name;
  // The expected text needs only to appear somewhere in the message.
  std::string content;  // empty: no file
  std::string message;
  int64_t number;

  friend void PrintTo(const FailingScript& c, std::ostream* os) { *os << c.name; }
};

class FailingScriptTest : public ScriptTest, public ::testing::WithParamInterface<FailingScript> {};

TEST_P(FailingScriptTest, AnswersTheErrorInformation) {
  const auto& c = GetParam();
  const fs::path script = dir / "failing.sh";
  if (!c.content.empty()) writeFile(script, c.content);
  const auto error = run(script);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->getInteger(sm::kScriptErrorNumber), c.number);
  const auto message = error->getString(sm::kScriptErrorMessage).value_or("");
  EXPECT_NE(message.find(c.message), std::string::npos) << message;
}

// OutputIsTheMessage shows that standard output and standard error make up the message together,
// in that order. A signal death is reported as 128 plus the signal number, and a missing file as
// 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingScriptTest,
    ::testing::Values(
        FailingScript{"OutputIsTheMessage", "#!/bin/sh\necho out\necho 'it broke' >&2\nexit 3\n", "out\nit broke", 3},
        FailingScript{"SilentFailure", "#!/bin/sh\nexit 4\n", "The command exited with a non-zero status.", 4},
        FailingScript{"EndedBySignal", "#!/bin/sh\nkill -KILL $$\n", "signal 9", 128 + 9},
        FailingScript{"Missing", "", "No such file or directory", 127}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptTest, ARelativePathIsRefused) {
  const auto error = run("uninstall_helper.sh");
  ASSERT_TRUE(error);
  EXPECT_NE(error->getString(sm::kScriptErrorMessage).value_or("").find("not absolute"), std::string::npos);
}

TEST_F(ScriptTest, DeniedTheScriptDoesNotRun) {
  // With the administrator refusing, the answer is the user-canceled error and the script never
  // starts.
  local.services().setAuthorizationAllowed(false);
  const fs::path script = dir / "denied.sh";
  writeFile(script, "#!/bin/sh\ntouch \"$KALVENTO_SYSTEM_ROOT/ran\"\n");
  const auto error = run(script);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->getString(sm::kScriptErrorMessage), "User canceled.");
  EXPECT_EQ(error->getInteger(sm::kScriptErrorNumber), sm::kScriptUserCanceled);
  EXPECT_FALSE(fs::exists(root / "ran"));
}

TEST_F(ScriptTest, AProgramLeftInTheBackgroundDoesNotHoldTheAnswer) {
  const fs::path script = dir / "background.sh";
  // The background sleep outlives the script. The answer must come well before its 60 seconds run
  // out, and 702 then kills it using the pid the script saved.
  writeFile(script, "#!/bin/sh\nsleep 60 &\necho $! > \"$KALVENTO_SYSTEM_ROOT/pid\"\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(script));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  kill(std::stoi(testsupport::readFile(root / "pid")), SIGKILL);
}

// --- the launchd stand-in ----------------------------------------------------------------------

class LauncherTest : public PrivilegedTest {
 protected:
  // Writes the job to a file and runs the launcher with the root and that file, answering the
  // launcher's exit status.
  int launch(const cf::Dictionary& job, std::string* output = nullptr) {
    cf::writePlistFileAtomically(dir / "job.plist", job);
    return testsupport::run({LAUNCHER, root.string(), (dir / "job.plist").string()}, output);
  }
};

TEST_F(LauncherTest, AppendsTheProgramsOutputToItsLogsUnderTheSystemRoot) {
  // The program lives under the root, while Program names it as "/bin/prog"; the expected output
  // shows the launcher finds it there.
  writeFile(root / "bin/prog", "#!/bin/sh\necho \"out $1 $KALVENTO_SYSTEM_ROOT\"\necho err >&2\n");
  cf::Dictionary job{{"Label", "test"},
                     {"Program", "/bin/prog"},
                     {"ProgramArguments", cf::Array{"/bin/prog", "one arg"}},
                     {"StandardOutPath", "/var/log/deep/job.log"},
                     {"StandardErrorPath", "/var/log/deep/job.log"}};
  ASSERT_EQ(launch(job), 0);
  ASSERT_EQ(launch(job), 0);
  const std::string once = "out one arg " + root.string() + "\nerr\n";
  // Both runs append to the same log, standard output before standard error in each.
  EXPECT_EQ(testsupport::readFile(root / "var/log/deep/job.log"), once + once);

  // With a separate error path, that log gets only "err".
  job.set("StandardErrorPath", "/var/log/errors.log");
  ASSERT_EQ(launch(job), 0);
  EXPECT_EQ(testsupport::readFile(root / "var/log/errors.log"), "err\n");
}

TEST_F(LauncherTest, LogsWhenStartedWithStandardOutputOrErrorClosed) {
  writeFile(root / "bin/prog", "#!/bin/sh\necho out\necho err >&2\n");
  struct Case {
    const char* name;
    const char* closing;  // the redirections of the launcher's start
    bool oneLog;
  };
  const Case cases[] = {
      {"BothClosedOneLog", ">&- 2>&-", true},
      {"BothClosedTwoLogs", ">&- 2>&-", false},
      {"ErrorClosedTwoLogs", "2>&-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = std::string("/var/log/") + c.name + ".log";
    const std::string err = c.oneLog ? out : std::string("/var/log/") + c.name + "-errors.log";
    cf::writePlistFileAtomically(
        dir / "job.plist",
        cf::Dictionary{{"Program", "/bin/prog"}, {"StandardOutPath", out}, {"StandardErrorPath", err}});
    // `exec "$@"` runs the launcher with the given descriptors closed, and "sh" fills $0. With 1
    // or 2 closed, the first files the launcher opens can receive those numbers, yet each log must
    // still get only its own lines.
    ASSERT_EQ(testsupport::run({"sh", "-c", std::string("exec \"$@\" ") + c.closing, "sh", LAUNCHER, root.string(),
                                (dir / "job.plist").string()}),
              0);
    if (c.oneLog) {
      EXPECT_EQ(testsupport::readFile(root / out.substr(1)), "out\nerr\n");
    } else {
      EXPECT_EQ(testsupport::readFile(root / out.substr(1)), "out\n");
      EXPECT_EQ(testsupport::readFile(root / err.substr(1)), "err\n");
    }
  }
}

TEST_F(LauncherTest, RefusesAJobItCannotFollow) {
  struct Case {
    const char* name;
    cf::Dictionary job;
    int status;
  };
  const Case cases[] = {
      {"NoProgram", {{"Label", "test"}}, 1},
      {"RelativeLog", {{"Program", "/bin/prog"}, {"StandardOutPath", "var/log/x.log"}}, 1},
      {"ProgramMissing", {{"Program", "/bin/missing"}}, 127},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(launch(c.job, &output), c.status) << c.name;
    EXPECT_NE(output.find("kalvento-launchd-exec: "), std::string::npos) << c.name << ": " << output;
  }
  // A file that does not parse as a property list also ends with status 1.
  writeFile(dir / "job.plist", "not a property list");
  std::string output;
  EXPECT_EQ(testsupport::run({LAUNCHER, root.string(), (dir / "job.plist").string()}, &output), 1) << output;
}

}  // namespace
