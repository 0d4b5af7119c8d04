/*
 * Tests the QNHelper functions that read system facts. The system version is parsed from a
 * SystemVersion.plist under a temporary root, with a fallback for unreadable values. Other tests
 * cover the sandbox variable, dark mode from the global preferences, and MacBook detection by
 * model name or extra list. Simulated machines installed with machine::setCurrent() supply
 * architecture, model, version and lid state, and each test removes them again. Some values are
 * read once per run, so later changes to their source are checked to have no effect.
 */
#include "qn-utilities/QNHelper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/cf/plist.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Writes a minimal SystemVersion.plist under root; productVersion may be of any kind, to test
// non-string values.
void writeSystemVersion(const fs::path& root, const cf::Value& productVersion) {
  const fs::path file = root / "System/Library/CoreServices/SystemVersion.plist";
  fs::create_directories(file.parent_path());
  cf::writePlistFileAtomically(file, cf::Dictionary{{"ProductName", "macOS"}, {"ProductVersion", productVersion}});
}

}  // namespace

// A version that cannot be read counts as the newest known system, so the
// application does not take the old-system paths on a new system.
TEST(QNHelperVersion, ProductVersionSplitsIntoMajorMinorAndBugfix) {
  // The fallback for any version that cannot be read, which the log reports as 26.0.0.
  const QNHelper::SystemVersion newest = QNHelper::kNewestKnownSystem;
  struct Case {
    // Extra components are ignored and a non-numeric minor reads as 0 without logging. A lone
    // major, an empty string, a leading dot or a number instead of a string fall back with one log
    // line.
    cf::Value productVersion;
    int32_t major, minor, bugfix;
    bool logged;
  } cases[] = {
      {"14.5", 14, 5, 0, false},
      {"26.0.1", 26, 0, 1, false},
      {"10.14.4", 10, 14, 4, false},
      {"15.1.2.3", 15, 1, 2, false},
      {"15.x", 15, 0, 0, false},
      {"11", newest.major, newest.minor, newest.bugfix, true},
      {"", newest.major, newest.minor, newest.bugfix, true},
      {"abc.def", newest.major, newest.minor, newest.bugfix, true},
      {".5", newest.major, newest.minor, newest.bugfix, true},
      {14.5, newest.major, newest.minor, newest.bugfix, true},
  };
  testsupport::TempDir root;
  for (const auto& c : cases) {
    writeSystemVersion(root.path(), c.productVersion);
    log::Capture log;
    auto v = QNHelper::systemVersionFromFile(root / "System/Library/CoreServices/SystemVersion.plist");
    EXPECT_EQ(v.major, c.major) << cf::describe(c.productVersion);
    EXPECT_EQ(v.minor, c.minor) << cf::describe(c.productVersion);
    EXPECT_EQ(v.bugfix, c.bugfix) << cf::describe(c.productVersion);
    EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u) << cf::describe(c.productVersion);
  }
  // A missing file falls back the same way and logs once.
  log::Capture log;
  auto missing = QNHelper::systemVersionFromFile(root / "nothing.plist");
  EXPECT_EQ(missing.major, newest.major);
  EXPECT_EQ(missing.minor, newest.minor);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("assuming 26.0.0"), std::string::npos) << log.lines()[0];
  EXPECT_TRUE(QNHelper::versionIsAtLeast(newest, 26, 0, 0));
}

TEST(QNHelperVersion, OrLaterComparesMajorThenMinorThenBugfix) {
  struct Case {
    // Each case differs from 10.14.4 in one position, showing that a higher major wins whatever
    // its minor and bugfix.
    QNHelper::SystemVersion version;
    bool atLeast10_14_4;
  } cases[] = {
      {{10, 14, 4}, true},  {{10, 14, 3}, false}, {{11, 0, 0}, true},  {{10, 15, 0}, true},
      {{10, 13, 9}, false}, {{9, 99, 99}, false}, {{10, 14, 5}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNHelper::versionIsAtLeast(c.version, 10, 14, 4), c.atLeast10_14_4)
        << c.version.major << "." << c.version.minor << "." << c.version.bugfix;
  }
}

TEST(QNHelperVersion, SystemVersionComesFromTheSystemRootOncePerRun) {
  testsupport::TempDir root;
  writeSystemVersion(root.path(), "14.5");
  paths::setSystemRoot(root.path());
  // bugfix starts at -1 to show that getSystemVersion() writes it.
  int32_t major = 0, minor = 0, bugfix = -1;
  QNHelper::getSystemVersion(&major, &minor, &bugfix);
  EXPECT_EQ(major, 14);
  EXPECT_EQ(minor, 5);
  EXPECT_EQ(bugfix, 0);
  EXPECT_EQ(QNHelper::macOSVersion(), "14.5.0");
  EXPECT_TRUE(QNHelper::is_macOX_10_14_4_orLater());
  EXPECT_TRUE(QNHelper::check_OS_VersionOrLaterWithMajor(14, 5, 0));
  EXPECT_FALSE(QNHelper::check_OS_VersionOrLaterWithMajor(14, 5, 1));

  // The value from the first read is kept, so this rewrite is not seen.
  writeSystemVersion(root.path(), "15.0");
  EXPECT_EQ(QNHelper::macOSVersion(), "14.5.0");
}

TEST(QNHelperEnvironment, SandboxIsTheContainerVariableBeingSetToAnything) {
  // The variable starts unset; then even an empty value counts as a sandbox.
  testsupport::ScopedEnv env("APP_SANDBOX_CONTAINER_ID", std::nullopt);
  EXPECT_FALSE(QNHelper::isSandboxEnvironment());
  env.set("APP_SANDBOX_CONTAINER_ID", "");
  EXPECT_TRUE(QNHelper::isSandboxEnvironment());
  env.set("APP_SANDBOX_CONTAINER_ID", "de.quorvantis.kalvento");
  EXPECT_TRUE(QNHelper::isSandboxEnvironment());
}

TEST(QNHelperEnvironment, DarkModeIsTheInterfaceStyleOfTheGlobalDomain) {
  testsupport::TempDir config;
  // Points the global preferences at a temporary folder; resetStandard() makes the standard
  // defaults open again from there.
  testsupport::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  defaults::UserDefaults::resetStandard();
  EXPECT_FALSE(QNHelper::isDarkMode());

  cf::writePlistFileAtomically(config / ".GlobalPreferences.plist", cf::Dictionary{{"AppleInterfaceStyle", "Dark"}});
  // The file was written behind the defaults' back, so they are synchronized before reading.
  defaults::UserDefaults::standard()->synchronize();
  EXPECT_TRUE(QNHelper::isDarkMode());

  // The comparison is case-sensitive: "dark" does not count.
  cf::writePlistFileAtomically(config / ".GlobalPreferences.plist", cf::Dictionary{{"AppleInterfaceStyle", "dark"}});
  defaults::UserDefaults::standard()->synchronize();
  EXPECT_FALSE(QNHelper::isDarkMode());
  // Drops the defaults tied to the temporary folder before it is removed.
  defaults::UserDefaults::resetStandard();
}

TEST(QNHelperModel, MacBookByNameOrByTheExtraList) {
  struct Case {
    const char* model;
    std::vector<std::string> list;
    bool macBook;
  } cases[] = {
      {"MacBookAir10,1", {}, true},   {"MacBookPro18,3", {"Mac14,2"}, true},     {"Mac14,2", {}, false},
      {"Mac14,2", {"Mac14,2"}, true}, {"Mac14,2", {"Mac14,20", "Mac14"}, false}, {"Macmini9,1", {"Mac14,2"}, false},
      {"Unknown Mac", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(QNHelper::isMacBook(c.model, c.list), c.macBook) << c.model;
}

namespace {

// Each simulated Mac, with what QNHelper should read from it.
struct MacCase {
  const char* profile;
  const char* architecture;
  const char* model;
  QNHelper::SystemVersion version;
  // Expected answer of isMacBookWithModelIdentifiers() with an empty extra list.
  bool macBook;                   // with no extra identifiers
  std::optional<bool> lidCloses;  // absent: no lid
};

// Names the case by its profile in failure messages.
void PrintTo(const MacCase& c, std::ostream* os) { *os << c.profile; }

class QNHelperOnEachMac : public ::testing::TestWithParam<MacCase> {
 protected:
  // Installs the profile's simulated machine for the QNHelper calls in the test; TearDown removes
  // it.
  void SetUp() override {
    mac = simmac::SimulatedMac::fromProfile(GetParam().profile);
    machine::setCurrent(mac);
  }
  void TearDown() override { machine::setCurrent(nullptr); }
  std::shared_ptr<simmac::SimulatedMac> mac;
};

}  // namespace

TEST_P(QNHelperOnEachMac, ReadsArchitectureModelVersionAndLid) {
  const MacCase& c = GetParam();
  EXPECT_EQ(QNHelper::currentMachineHardwareArchitecture(), c.architecture);
  EXPECT_EQ(QNHelper::modelIdentifier(), c.model);
  EXPECT_EQ(QNHelper::isMacBookWithModelIdentifiers({}), c.macBook);
  // Listing the machine's own model always makes it count as a MacBook.
  EXPECT_TRUE(QNHelper::isMacBookWithModelIdentifiers({"Mac99,1", c.model}));

  testsupport::TempDir root;
  mac->writeSystemVersion(root.path());
  auto version = QNHelper::systemVersionFromFile(root / "System/Library/CoreServices/SystemVersion.plist");
  EXPECT_EQ(version.major, c.version.major);
  EXPECT_EQ(version.minor, c.version.minor);
  EXPECT_EQ(version.bugfix, c.version.bugfix);

  // The lid starts open, and only profiles with a lid are closed and reopened.
  EXPECT_FALSE(QNHelper::isClamshellMode());
  if (c.lidCloses) {
    mac->setLidClosed(true);
    EXPECT_TRUE(QNHelper::isClamshellMode());
    mac->setLidClosed(false);
    EXPECT_FALSE(QNHelper::isClamshellMode());
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, QNHelperOnEachMac,
                         ::testing::Values(MacCase{"macbook-air-m2", "arm64", "Mac14,2", {14, 5, 0}, false, true},
                                           MacCase{"macbook-pro-m4", "arm64", "Mac16,1", {26, 0, 1}, false, true},
                                           MacCase{
                                               "macbook-pro-intel", "x86_64", "MacBookPro16,1", {14, 7, 0}, true, true},
                                           MacCase{"macbook-air-m1", "arm64", "MacBookAir10,1", {11, 2, 3}, true, true},
                                           MacCase{"mac-mini-m2", "arm64", "Mac14,3", {15, 1, 0}, false, std::nullopt}),
                         [](const auto& info) {
                           // Test names allow no hyphens, so the profile name is rewritten with
                           // underscores.
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(QNHelperMachine, UnreachableMachineGivesTheDefaultAnswers) {
  // Nothing listens at this address, and a malformed choice cannot be made at all.
  for (const char* choice : {"unix:path=/nonexistent/bus.socket", "no-such-kind-of-machine"}) {
    // Clearing the current machine makes the next call choose one from this variable.
    testsupport::ScopedEnv env("KALVENTO_MACHINE", choice);
    machine::setCurrent(nullptr);
    EXPECT_EQ(QNHelper::modelIdentifier(), "Unknown Mac") << choice;
    EXPECT_EQ(QNHelper::currentMachineHardwareArchitecture(), "Unknown Architecture") << choice;
    EXPECT_FALSE(QNHelper::isClamshellMode()) << choice;
  }
}

TEST(QNHelperMachine, ArchitectureIsReadOncePerRun) {
  machine::setCurrent(simmac::SimulatedMac::fromProfile("macbook-pro-intel"));
  // The architecture from the first read is kept for the whole run, even after the machine is
  // replaced.
  const std::string first = QNHelper::machineHardwareArchitecture();
  machine::setCurrent(simmac::SimulatedMac::fromProfile("macbook-air-m2"));
  EXPECT_EQ(QNHelper::machineHardwareArchitecture(), first);
  // Clears the simulated machine so that later tests start without one.
  machine::setCurrent(nullptr);
}
