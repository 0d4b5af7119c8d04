// Opening URLs (which ones, through the desktop portal on a private session
// bus, else xdg-open as a program with arguments) and the workspace's sleep
// and wake notifications from the machine.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/machine/machine.h"
#include "platform/paths/paths.h"
#include "platform/workspace/notifications.h"
#include "platform/workspace/url_opener.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
namespace workspace = platform::workspace;
using namespace std::chrono_literals;
using testsupport::eventually;

// Both mayOpenURL and openURL must refuse every entry here. The list covers other schemes, file
// URLs other than the battery pane, mailto with two addressees, markup or no address, plain http,
// https with no host, a space or a newline, an empty string and plain text. The portal test
// expects one log line for each entry, so adding one raises that count.
const std::vector<std::string> kRefused{
    "file:///etc/passwd",
    "file:///System/Library/PreferencePanes/Other.prefPane",
    "kalvento://open?x=1",
    "x-apple.systempreferences:com.apple.preference.battery",
    "javascript:alert(1)",
    "mailto:someone@example.com,other@example.com",
    "mailto:someone@example.com?subject=<b>",
    "mailto:",
    "http://example.com/",
    "https://",
    "https:///path-without-host",
    "https://example.com/a b",
    "https://example.com/\n",
    "",
    "not a url",
};

// Accepted URLs are https with a query and fragment, an upper-case scheme and host, the battery
// settings URL, and a mailto whose subject is percent-encoded. A well-formed https URL with a
// 9000-character path is still refused, so length alone can cause a refusal.
TEST(OpeningURLs, OnlyHttpsAndTheBatterySettingsMayBeOpened) {
  EXPECT_TRUE(workspace::mayOpenURL("https://kalvento.quorvantis.de/help?x=1#top"));
  EXPECT_TRUE(workspace::mayOpenURL("HTTPS://Example.com"));
  EXPECT_TRUE(workspace::mayOpenURL(workspace::batterySettingsURL()));
  EXPECT_TRUE(workspace::mayOpenURL("mailto:someone@example.com?subject=Kalvento%202.0"));
  EXPECT_TRUE(workspace::batterySettingsURL().starts_with("file:///"));
  EXPECT_TRUE(workspace::batterySettingsURL().ends_with("/System/Library/PreferencePanes/Battery.prefPane"));
  for (const auto& url : kRefused) EXPECT_FALSE(workspace::mayOpenURL(url)) << url;
  EXPECT_FALSE(workspace::mayOpenURL("https://example.com/" + std::string(9000, 'a')));
}

// The desktop portal's OpenURI, recording what it is asked.
class FakePortal {
 public:
  // Takes the portal's well-known name on the bus at `address` and serves OpenURI at the portal's
  // object path, so an opener on that bus finds it there. The handler ignores the parent window
  // and the options. It records the URI and answers with a fixed request path. The event loop is
  // started last, once the method is registered.
  explicit FakePortal(const std::string& address) : _bus(sdbus::createSessionBusConnectionWithAddress(address)) {
    _bus->requestName("org.freedesktop.portal.Desktop");
    _object = sdbus::createObject(*_bus, "/org/freedesktop/portal/desktop");
    _object->registerMethod("OpenURI")
        .onInterface("org.freedesktop.portal.OpenURI")
        .implementedAs([this](const std::string&, const std::string& uri,
                              const std::map<std::string, sdbus::Variant>&) -> sdbus::ObjectPath {
          // The handler runs on the bus's event-loop thread while the test reads uris() from its
          // own thread, so both sides take _mutex.
          std::lock_guard lock(_mutex);
          _uris.push_back(uri);
          return sdbus::ObjectPath("/org/freedesktop/portal/desktop/request/1/t");
        });
    _object->finishRegistration();
    _bus->enterEventLoopAsync();
  }
  // Stops the event-loop thread before the object and the members are destroyed, so the handler,
  // which captures this, cannot run against a dying portal.
  ~FakePortal() {
    _bus->leaveEventLoop();
    _object.reset();
  }
  // Returns a copy taken under the lock, so callers polling it through eventually() never see the
  // vector in the middle of a push.
  std::vector<std::string> uris() {
    std::lock_guard lock(_mutex);
    return _uris;
  }

 private:
  std::unique_ptr<sdbus::IConnection> _bus;
  std::unique_ptr<sdbus::IObject> _object;
  std::mutex _mutex;
  std::vector<std::string> _uris;
};

// Each test gets a temporary folder. Its "root" subfolder becomes the system root, and its
// "xdg-open" is a shell script used as the opener's program. The script is written after the
// opener is created, which works because the program is only run when a URL is opened.
class DesktopOpener : public testing::Test {
 protected:
  void SetUp() override {
    platform::paths::setSystemRoot(folder.path() / "root");
    workspace::setURLOpener(std::make_shared<workspace::DesktopURLOpener>(
        workspace::DesktopURLOpener::Options{.xdgOpen = (folder.path() / "xdg-open").string()}));
    std::ofstream script(folder.path() / "xdg-open");
    // printf writes the argument count and then each argument on its own line. A URL passed as one
    // argument therefore leaves exactly "1\n<url>\n" in "opened".
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << (folder.path() / "opened").string() << "'\n";
    script.close();
    // Without the execute bit the opener would fail with the permission error that a later test
    // expects.
    fs::permissions(folder.path() / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    // Puts back the global opener and the system root, so later tests in the same process see the
    // defaults.
    workspace::setURLOpener(nullptr);
    platform::paths::setSystemRoot("/");
  }
  std::string opened() { return testsupport::readFile(folder.path() / "opened"); }

  testsupport::TempDir folder{"opener"};
  testsupport::PrivateBus bus;  // our session bus while it lives
};

// openURL returns true for the two accepted URLs and false for every refused one. The portal
// answers asynchronously, so the test waits with eventually() and then checks that exactly the two
// accepted URLs arrived, in the order they were opened.
TEST_F(DesktopOpener, ThePortalReceivesHttpsAndTheBatterySettingsOnly) {
  FakePortal portal(bus.address());
  platform::log::Capture log;
  const std::string https = "https://kalvento.quorvantis.de/news?id=7";
  EXPECT_TRUE(workspace::openURL(https));
  for (const auto& url : kRefused) EXPECT_FALSE(workspace::openURL(url)) << url;
  EXPECT_TRUE(workspace::openURL(workspace::batterySettingsURL()));

  ASSERT_TRUE(eventually([&] { return portal.uris().size() == 2; }));
  EXPECT_EQ(portal.uris(), (std::vector<std::string>{https, workspace::batterySettingsURL()}));
  EXPECT_EQ(opened(), "") << "with a portal, xdg-open is not asked";
  // Every refusal is logged, with the scheme and without the rest.
  EXPECT_EQ(log.countContaining("Refused to open a URL of scheme"), kRefused.size());
  // Two entries of kRefused are file URLs, so exactly two refusals name the scheme "file".
  EXPECT_EQ(log.countContaining("Refused to open a URL of scheme \"file\": only https URLs"), 2u);
  // The /etc/passwd URL shows that no part of a refused URL's path reaches the log.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("passwd"), std::string::npos) << line;
}

// No FakePortal is created here, so nothing holds the portal name and the opener falls back to the
// script. The URL contains ;, $( ), &, quotes and |, yet mayOpenURL accepts it. The "1\n" line
// shows the script got it as one argument, and the missing file x shows no shell ran the $(touch
// ...) part.
TEST_F(DesktopOpener, WithoutAPortalXdgOpenGetsTheURLAsItsOneArgument) {
  const std::string url = "https://example.com/a;b$(touch%20x)&c='1'|d";
  ASSERT_TRUE(workspace::mayOpenURL(url));
  EXPECT_TRUE(workspace::openURL(url));
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(folder.path() / "x"));
}

// Whatever stops the opener, the log says it once in words a person can act
// on, the caller hears it on the main queue, and the opener's own chatter
// (xdg-open's line for every browser it tries) stays off the terminal.
TEST_F(DesktopOpener, AnOpenerThatCannotOpenSaysWhy) {
  const fs::path closed = folder.path() / "closed";
  std::ofstream(closed) << "#!/bin/sh\n";
  // Readable and writable but not executable, which is the permission case below.
  fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path noBrowser = folder.path() / "no-browser";
  // Writes eight "not found" lines to stderr and "chatter" to stdout, then exits with status 3,
  // the status quoted in the expected message.
  std::ofstream(noBrowser) << "#!/bin/sh\nfor b in 1 2 3 4 5 6 7 8; do echo \"xdg-open: browser $b: not found\" >&2; "
                              "done\necho chatter\nexit 3\n";
  fs::permissions(noBrowser, fs::perms::owner_all);
  struct Case {
    std::string program;
    std::string says;
  } cases[] = {
      {(folder.path() / "absent").string(), "absent does not exist; the package xdg-utils provides it"},
      {"kalvento-no-such-opener", "kalvento-no-such-opener is on no folder of PATH (PATH: "},
      {closed.string(), "this user may not run " + closed.string() + ": the program, or a folder on the way"},
      {noBrowser.string(), "found no program to open it with, such as a web browser (status 3)"},
  };
  for (const auto& c : cases) {
    platform::log::Capture log;
    // The opener is passed straight to openURL instead of being set as the shared one, so each
    // case runs its own program.
    workspace::DesktopURLOpener opener(workspace::DesktopURLOpener::Options{.xdgOpen = c.program});
    std::vector<std::string> told;
    // Both streams are captured around the whole open, so any output the child inherits would show
    // up in `terminal`.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(
        workspace::openURL(opener, "https://example.com/", [&told](const std::string& why) { told.push_back(why); }));
    // The reason is delivered on the main queue, so the main run loop must be pumped until it
    // arrives, for up to ten seconds.
    EXPECT_TRUE(platform::dispatch::RunLoop::main()->runUntil([&] { return !told.empty(); }, 10s)) << c.program;
    const std::string terminal = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    EXPECT_EQ(terminal.find("not found"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("chatter"), std::string::npos) << terminal;
    ASSERT_EQ(told.size(), 1u) << c.program;
    EXPECT_NE(told[0].find(c.says), std::string::npos) << told[0];
    EXPECT_EQ(log.countContaining("Could not open a URL: "), 1u) << c.program << testing::PrintToString(log.lines());
    EXPECT_EQ(log.countContaining(c.says), 1u) << testing::PrintToString(log.lines());
  }
}

// --- sleep and wake -------------------------------------------------------------------

TEST(WorkspaceNotifications, SleepAndWakeArriveOnTheMainQueue) {
  auto mac = simmac::SimulatedMac::fromProfile("macbook-air-m2");
  platform::machine::setCurrent(mac);
  // The shared center is reset before and after the test, so observers left by other tests add
  // nothing to `heard`.
  auto& center = workspace::NotificationCenter::shared();
  center.resetForTesting();

  std::vector<std::string> heard;
  bool allOnMain = true;
  // Each handler keeps its label by value and the shared state by reference. A single call off the
  // main thread turns allOnMain false for good.
  auto record = [&](const char* what) {
    return [&, what] {
      allOnMain = allOnMain && platform::dispatch::isMainThread();
      heard.push_back(what);
    };
  };
  const auto sleepToken = center.addObserver(workspace::WorkspaceNotification::willSleep, record("sleep"));
  const auto wakeToken = center.addObserver(workspace::WorkspaceNotification::didWake, record("wake"));
  // An observer removed right after it is added must not hear the wake, so only two entries may
  // arrive.
  const auto removed = center.addObserver(workspace::WorkspaceNotification::didWake, record("removed"));
  center.removeObserver(removed);

  ASSERT_TRUE(mac->sleep());
  ASSERT_TRUE(mac->wake());
  ASSERT_TRUE(platform::dispatch::RunLoop::main()->runUntil([&] { return heard.size() == 2; }, 5s));
  // Draining after the wait lets any late third delivery, such as one to the removed observer,
  // land in `heard` before the comparison.
  platform::dispatch::RunLoop::main()->drain();
  EXPECT_EQ(heard, (std::vector<std::string>{"sleep", "wake"}));
  EXPECT_TRUE(allOnMain);

  center.removeObserver(sleepToken);
  center.removeObserver(wakeToken);
  center.resetForTesting();
  platform::machine::setCurrent(nullptr);
}

}  // namespace
