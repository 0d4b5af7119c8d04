// The Dock badge as docks read it: launcher-entry signals on a private
// session bus, and a bus that is missing or hangs never holds up the caller.
#include "platform/docktile/docktile.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/launcher_entry_recorder.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

using platform::docktile::DockTile;

TEST(DockTile, PublishesTheLabelAsCountAndVisibility) {
  testsupport::PrivateBus bus;
  testsupport::LauncherEntryRecorder recorder;
  {
    DockTile tile("de.quorvantis.kalvento");
    // A number, an empty label, a multi-digit number and text.
    for (const char* label : {"1", "", "12", "new"}) {
      const size_t before = recorder.badges().size();
      tile.setBadgeLabel(label);
      EXPECT_EQ(tile.badgeLabel(), label);
      // Signals arrive asynchronously, so each label waits for the recorder to see one more badge
      // before the next is set.
      ASSERT_TRUE(testsupport::eventually([&] { return recorder.badges().size() > before; }));
    }
  }
  using Badge = testsupport::LauncherEntryRecorder::Badge;
  const std::string path = "/com/canonical/unity/launcherentry/de_quorvantis_kalvento";
  const std::string uri = "application://de.quorvantis.kalvento.desktop";
  // A numeric label is sent as that count with the badge shown; an empty or non-numeric label is
  // sent as count 0 with the badge hidden.
  EXPECT_EQ(
      recorder.badges(),
      (std::vector<Badge>{{path, uri, 1, true}, {path, uri, 0, false}, {path, uri, 12, true}, {path, uri, 0, false}}));
}

TEST(DockTile, AMissingOrHungBusNeverWaitsTheCallerAndIsReportedOnce) {
  platform::log::Capture log;
  {
    // An address that leads to no socket, so connecting fails.
    testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kalvento-bus");
    DockTile tile("de.quorvantis.kalvento");
    tile.setBadgeLabel("1");
    tile.setBadgeLabel("");
  }
  size_t reports = 0;
  // rfind at position 0 counts only lines that begin with the prefix.
  for (const auto& line : log.lines()) reports += line.rfind("dock tile:", 0) == 0;
  // Two failed labels still give a single report.
  EXPECT_EQ(reports, 1u);

  // The silent bus takes the connection but never answers.
  testsupport::SilentBus silent;
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", silent.address());
  DockTile tile("de.quorvantis.kalvento");
  const auto start = std::chrono::steady_clock::now();
  tile.setBadgeLabel("1");
  ASSERT_TRUE(testsupport::eventually([&] { return silent.hasCaller(); }));
  tile.setBadgeLabel("2");
  // The second label must return at once even while the first send is still waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(tile.badgeLabel(), "2");
  silent.close();  // the send gives up, so the tile can go
}
