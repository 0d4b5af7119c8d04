/*
 * Tests QNLoginItem against a desktop autostart entry kept under a temporary XDG config folder.
 * The fixture points XDG_CONFIG_HOME at that folder and builds a bundle that becomes the main
 * bundle. It then creates a QNLoginItem whose observer appends each reported start-at-login value
 * to `heard`. Sandboxing is switched through APP_SANDBOX_CONTAINER_ID before each item is built.
 * Tests read the entry file directly to check what setStartAtLogin wrote or removed, and compare
 * `heard` with the notifications they expect.
 */
#include "qn-utilities/QNLoginItem.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/log/log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"
#include "tests/support/test_bundle.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Exact log line expected when a sandboxed item is asked to turn off an entry written in the
// session style, which it cannot remove.
const char* kMorvessa = "'Morvessa' is running in a sandbox. Please remove the 'Morvessa' login item yourself.";

// Each test gets a fresh temp folder and environment, so entries and variables do not leak between
// tests.
class LoginItem : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  // The file name is the bundle identifier that app() writes plus ".desktop"; every test checks
  // this one path.
  fs::path entry = dir / "config" / "autostart" / "de.quorvantis.kalvento.desktop";
  // Observer values in call order. Tests compare it to prove that each real change notifies
  // exactly once and that calls which change nothing notify nothing.
  std::vector<bool> heard;

  LoginItem() {
    // Redirects the autostart folder into the temp dir, and clears the sandbox variable so the
    // default run counts as not sandboxed.
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("APP_SANDBOX_CONTAINER_ID", std::nullopt);
  }

  // Each call writes the bundle under `folder` and replaces the main bundle path, so later
  // `bundle::mainBundle()` calls see the most recent folder.
  std::shared_ptr<const bundle::Bundle> app(const fs::path& folder) {
    auto path = testsupport::makeBundle(folder / "Kalvento.app", {{"CFBundleIdentifier", "de.quorvantis.kalvento"},
                                                                  {"CFBundleExecutable", "Kalvento"}});
    bundle::setMainBundlePath(path);
    return bundle::mainBundle();
  }

  std::unique_ptr<QNLoginItem> item(bool sandboxed, const fs::path& folder) {
    // The variable is set before the item is built, so each item is constructed with the sandbox
    // state the test asked for.
    env.set("APP_SANDBOX_CONTAINER_ID",
            sandboxed ? std::optional<std::string>("de.quorvantis.kalvento") : std::nullopt);
    auto loginItem = std::make_unique<QNLoginItem>(app(folder));
    loginItem->observeStartAtLogin([this](bool value) { heard.push_back(value); });
    return loginItem;
  }
  // The default folder matches the Exec path that the tests expect in the entry.
  std::unique_ptr<QNLoginItem> item(bool sandboxed) { return item(sandboxed, dir / "Applications"); }
};

}  // namespace

TEST_F(LoginItem, OnAndOffRoundTripThroughTheAutostartEntry) {
  auto loginItem = item(false);
  EXPECT_FALSE(loginItem->startAtLogin());
  EXPECT_TRUE(loginItem->canChange());

  loginItem->setStartAtLogin(true);
  EXPECT_TRUE(loginItem->startAtLogin());
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = testsupport::readFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  // The executable path is written in double quotes and ends the line.
  EXPECT_NE(text.find("Exec=\"" + (dir / "Applications/Kalvento.app/Contents/MacOS/Kalvento").string() + "\"\n"),
            std::string::npos)
      << text;
  // An entry written by an unsandboxed run carries no service key.
  EXPECT_EQ(text.find("X-Kalvento-LoginItemService"), std::string::npos);
  // A new instance (the next run) sees the same state.
  EXPECT_TRUE(QNLoginItem(bundle::mainBundle()).startAtLogin());

  loginItem->setStartAtLogin(false);
  EXPECT_FALSE(loginItem->startAtLogin());
  EXPECT_FALSE(fs::exists(entry));
  // One notification for on and one for off; the second instance built above registered no
  // observer.
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST_F(LoginItem, SettingTheCurrentValueTouchesNothing) {
  auto loginItem = item(false);
  // Already off: the autostart folder must not even be created.
  loginItem->setStartAtLogin(false);
  EXPECT_FALSE(fs::exists(entry.parent_path()));
  loginItem->setStartAtLogin(true);
  // Appends a line, so any rewrite of the file by the next call would drop it.
  std::ofstream(entry, std::ios::app) << "# kept\n";
  loginItem->setStartAtLogin(true);
  EXPECT_NE(testsupport::readFile(entry).find("# kept"), std::string::npos);
  // Only the first switch to on is heard; the repeated true changes nothing.
  EXPECT_EQ(heard, (std::vector<bool>{true}));
}

// Each case puts one entry in place, builds an item, checks its state, sets a value and checks the
// result. For example, "sandboxed, session entry, off" reads as on but cannot change, so setting
// false keeps it on, logs kMorvessa and leaves the file. "not sandboxed, service entry" reads as
// off, so setting true writes the file.
TEST_F(LoginItem, SandboxedRunsUseTheServiceEntryAndCannotRemoveTheSessionOne) {
  struct Case {
    const char* name;
    bool sandboxed;
    enum { none, session, service } before;
    bool startsAtLogin;
    bool canChange;
    bool set;
    bool startsAfter;
    bool logsMorvessa;
  } cases[] = {
      {"sandboxed, none, on", true, Case::none, false, true, true, true, false},
      {"sandboxed, service entry, off", true, Case::service, true, true, false, false, false},
      {"sandboxed, session entry, off", true, Case::session, true, false, false, true, true},
      {"not sandboxed, service entry is not the session list", false, Case::service, false, true, true, true, false},
      {"not sandboxed, session entry, off", false, Case::session, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    // Each case starts with no autostart folder.
    fs::remove_all(entry.parent_path());
    // Creates the bundle on disk before an entry for it is written.
    app(dir / "Applications");
    if (c.before == Case::session) QNLoginItem::setStartAtLoginOldStyle(dir / "Applications/Kalvento.app", true);
    if (c.before == Case::service) QNLoginItem::setStartAtLogin("de.quorvantis.kalvento", true);

    auto loginItem = item(c.sandboxed);
    EXPECT_EQ(loginItem->startAtLogin(), c.startsAtLogin) << c.name;
    EXPECT_EQ(loginItem->canChange(), c.canChange) << c.name;
    // Captures only what the set call logs.
    log::Capture log;
    loginItem->setStartAtLogin(c.set);
    EXPECT_EQ(loginItem->startAtLogin(), c.startsAfter) << c.name;
    EXPECT_EQ(log.contains(kMorvessa), c.logsMorvessa) << c.name;
    EXPECT_EQ(fs::exists(entry), c.startsAfter) << c.name;
  }
}

// The call reports false when nothing is there. After an entry is written it reports true and
// deletes the file.
TEST_F(LoginItem, RemoveSandboxStyleLoginItemAnswersWhatItFound) {
  auto loginItem = item(true);
  EXPECT_FALSE(loginItem->removeSandboxStyleLoginItem());
  loginItem->setStartAtLogin(true);
  EXPECT_TRUE(loginItem->willStartAtLoginSandboxStyle());
  EXPECT_TRUE(loginItem->removeSandboxStyleLoginItem());
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(LoginItem, PathsWithSpecialCharactersAreQuotedAndFoundAgain) {
  // The folder name holds a double quote, a dollar sign, a percent sign, a backslash and
  // backticks.
  auto loginItem = item(false, dir / "We\"ird $App% \\ `x`");
  loginItem->setStartAtLogin(true);
  const std::string text = testsupport::readFile(entry);
  // In the file, `"` appears as `\\"`, `$` as `\\$`, a backtick as a backslash pair plus the
  // backtick, `%` as `%%`, and one backslash as four.
  EXPECT_NE(text.find("We\\\\\"ird \\\\$App%% \\\\\\\\ \\\\`x\\\\`"), std::string::npos) << text;
  // A fresh instance still finds the entry, so reading reverses the escaping.
  EXPECT_TRUE(QNLoginItem(bundle::mainBundle()).startAtLogin());
  loginItem->setStartAtLogin(false);
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(LoginItem, PathThatAnEntryCannotHoldIsNotWritten) {
  // A newline in the path cannot be stored on the single Exec line.
  auto loginItem = item(false, dir / "two\nlines");
  log::Capture log;
  loginItem->setStartAtLogin(true);
  EXPECT_FALSE(loginItem->startAtLogin());
  EXPECT_FALSE(fs::exists(entry));
  // The refusal is logged exactly once and nothing is written.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(LoginItem, AnEntryThatCannotBeMovedInPlaceIsAFailure) {
  // A folder where the entry goes: the finished file cannot replace it.
  fs::create_directories(entry / "taken");
  auto loginItem = item(true);
  log::Capture log;
  loginItem->setStartAtLogin(true);
  EXPECT_TRUE(log.contains("Failed to add app to LoginItems!"));
  // The old-style static call fails the same way and names the bundle path in its message.
  QNLoginItem::setStartAtLoginOldStyle(dir / "Applications/Kalvento.app", true);
  EXPECT_TRUE(log.contains("Could not write the autostart entry for " + (dir / "Applications/Kalvento.app").string()));
  // The blocking folder is the only thing in the autostart folder, so a failed write leaves no
  // partial file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(LoginItem, HiddenEntriesAndOtherProgramsDoNotCount) {
  auto loginItem = item(false);
  fs::create_directories(entry.parent_path());
  const std::string exec = "Exec=\"" + (dir / "Applications/Kalvento.app/Contents/MacOS/Kalvento").string() + "\"\n";
  // An entry for this program marked Hidden=true must read as off.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\n" << exec << "Hidden=true\n";
  std::ofstream(entry.parent_path() / "other.desktop") << "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n";
  EXPECT_FALSE(loginItem->startAtLogin());
  // Turning on still succeeds while the hidden entry is at the same path.
  loginItem->setStartAtLogin(true);
  EXPECT_TRUE(loginItem->startAtLogin());
  loginItem->setStartAtLogin(false);
  // Turning off removes only this program's entry; another program's file stays.
  EXPECT_TRUE(fs::exists(entry.parent_path() / "other.desktop"));
}
