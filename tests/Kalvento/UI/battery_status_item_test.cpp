// BatteryStatusItem: titles by supply and mode, the icon choice, the dark
// menu bar, and which assignments redraw.
#include <gtest/gtest.h>

#include <QApplication>

#include "Kalvento/UI/BatteryStatusItem.h"
#include "Kalvento/UI/StyleKits/MenuBarImageStyleKit.h"
#include "platform/appkit/appearance.h"
#include "platform/cf/plist.h"
#include "tests/support/gui.h"

namespace {

namespace appkit = platform::appkit;
namespace drawing = platform::appkit::drawing;
using Supply = ChargingControllerPowerSupplyKey;
using OnBattery = BatteryStatusItemInfoTextWhenOnBattery;
using Charging = BatteryStatusItemInfoTextWhenCharging;
using OnHold = BatteryStatusItemInfoTextWhenChargingOnHold;
using namespace std::chrono_literals;

// The title expected wherever a time text is not a time, such as "Not Charging", "Not Available"
// or "Calculating"; TitleFollowsSupplyModeAndTexts pins its length at ten bytes, because the
// titles are compared as byte strings.
const std::string kDots = kFiveMiddleDots;

// Two drawn images count as the same when their renders at scale 2 compare equal and both agree on
// being a template image, so the check compares what is drawn rather than the image objects.
bool samePicture(const drawing::DrawnImage& a, const drawing::DrawnImage& b) {
  return a.render(2) == b.render(2) && a.isTemplate() == b.isTemplate();
}

// Each test gets a fresh status item, and the fixture counts every report of the button's image
// key in redraws.
class StatusItem : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::guiApplication();
    item = std::make_unique<BatteryStatusItem>();
    // The returned token is kept so that TearDown can remove this observer; the lambda captures
    // this, so the observer must be gone before the fixture is.
    images = item->button()->observe(
        appkit::StatusBarButton::Key::image, [this] { ++redraws; }, false);
  }
  // The observer goes before the item is reset, because it belongs to the item's button. The
  // status item is taken off the system status bar so that the next test starts with only its own
  // item there.
  void TearDown() override {
    item->button()->removeObserver(images);
    appkit::StatusBar::systemStatusBar().removeStatusItem(item->statusItem());
    item.reset();
  }

  // Replaced by TitleFollowsSupplyModeAndTexts for each of its cases; TearDown removes whichever
  // item is current.
  std::unique_ptr<BatteryStatusItem> item;
  // Zero until SetUp stores the token from observe.
  appkit::StatusBarButton::Token images = 0;
  // Counts image reports since the last reset; OnlyAChangedValueRedraws sets it to zero after its
  // setup.
  int redraws = 0;
};

// The level starts unknown (-1), which lies below the default warning level of 20, so the expected
// charging icon is drawn with its warning flag (the third argument) set.
TEST_F(StatusItem, StartsWithTheChargingIconAndNoTitle) {
  EXPECT_EQ(item->button()->title(), "");
  EXPECT_EQ(item->button()->accessibleName(), "Kalvento, battery level unknown, charging");
  EXPECT_EQ(item->button()->imagePosition(), appkit::ImagePosition::imageRight);
  ASSERT_TRUE(item->button()->image());
  EXPECT_TRUE(samePicture(*item->button()->image(),
                          MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(-1, false, true)));
  EXPECT_EQ(item->warningLevel(), 20);
  EXPECT_EQ(item->powerSupply(), Supply::adapterCharging);
}

TEST_F(StatusItem, TitleFollowsSupplyModeAndTexts) {
  // One row per title: the supply and the three info-text modes select which text is shown, and
  // the other fields feed the texts that a mode may show.
  struct Case {
    Supply supply;
    OnBattery onBattery;
    Charging charging;
    OnHold onHold;
    int level;
    std::string time;
    std::string power;
    std::string title;
    bool smallFont;  // whether the case set the smaller font
  };
  // Only the mode for the current supply counts. Adapter charging uses the charging mode, adapter
  // not charging uses the on-hold mode, and battery uses the on-battery mode. For example,
  // adapterCharging with only the on-battery mode set gives an empty title and keeps the font. An
  // unknown supply, or the out-of-range raw value 7, gives an empty title whatever the modes. A
  // power text of "Not Available" shows as "0 W", and a level of -1 shows as "-1%".
  const Case cases[] = {
      {Supply::adapterCharging, OnBattery::none, Charging::batteryLevel, OnHold::none, 80, "", "", "80%", true},
      {Supply::adapterCharging, OnBattery::none, Charging::timeTillFull, OnHold::none, 80, "1:20", "", "1:20", true},
      {Supply::adapterCharging, OnBattery::none, Charging::timeTillFull, OnHold::none, 80, "Not Charging", "", kDots,
       true},
      {Supply::adapterCharging, OnBattery::none, Charging::timeTillFull, OnHold::none, 80, "Not Available", "", kDots,
       true},
      {Supply::adapterCharging, OnBattery::none, Charging::chargingPower, OnHold::none, 80, "", "Not Available", "0 W",
       true},
      {Supply::adapterCharging, OnBattery::none, Charging::chargingPower, OnHold::none, 80, "", "45.2 W", "45.2 W",
       true},
      {Supply::adapterCharging, OnBattery::batteryLevel, Charging::none, OnHold::batteryLevel, 80, "", "", "", false},
      {Supply::adapterNotCharging, OnBattery::none, Charging::none, OnHold::batteryLevel, 57, "", "", "57%", true},
      {Supply::adapterNotCharging, OnBattery::batteryLevel, Charging::batteryLevel, OnHold::none, 57, "", "", "",
       false},
      {Supply::battery, OnBattery::batteryLevel, Charging::none, OnHold::none, -1, "", "", "-1%", true},
      {Supply::battery, OnBattery::timeTillEmpty, Charging::none, OnHold::none, 50, "Calculating", "", kDots, true},
      {Supply::battery, OnBattery::timeTillEmpty, Charging::none, OnHold::none, 50, "Infinite", "", "Infinite", true},
      {Supply::battery, OnBattery::dischargingPower, Charging::none, OnHold::none, 50, "", "Not Available", "0 W",
       true},
      {Supply::battery, OnBattery::dischargingPower, Charging::none, OnHold::none, 50, "", "7 W", "7 W", true},
      {Supply::battery, OnBattery::none, Charging::batteryLevel, OnHold::batteryLevel, 50, "", "", "", false},
      {Supply::unknownSupply, OnBattery::batteryLevel, Charging::batteryLevel, OnHold::batteryLevel, 50, "1:00", "5 W",
       "", false},
      {static_cast<Supply>(7), OnBattery::batteryLevel, Charging::batteryLevel, OnHold::batteryLevel, 50, "", "", "",
       false},
  };
  for (const Case& c : cases) {
    // A new item for each case, so every row starts from the defaults; the old item leaves the
    // status bar before its replacement is made.
    appkit::StatusBar::systemStatusBar().removeStatusItem(item->statusItem());
    item = std::make_unique<BatteryStatusItem>();
    // The font before any setter runs; rows that show no title must end with exactly this font.
    const QFont startFont = item->button()->titleFont();
    item->setInfoTextModeWhenOnBattery(c.onBattery);
    item->setInfoTextModeWhenCharging(c.charging);
    item->setInfoTextModeWhenChargingOnHold(c.onHold);
    item->setTimeRemaining(c.time);
    item->setPowerConsumption(c.power);
    item->setBatteryLevel(c.level);
    item->setPowerSupply(c.supply);
    // Only the last title counts for the font.
    item->button()->setTitleFont(startFont);
    // With the font reset, only this recomputation can shrink it. Rows with a title must come out
    // at pixel size 11, and rows without one must keep the starting font.
    item->updateTitle();
    // The supply's raw value goes into the failure text, which tells apart the rows that differ
    // only in supply, such as the cast value 7.
    const std::string what = c.title + " (supply " + std::to_string(static_cast<long>(c.supply)) + ")";
    EXPECT_EQ(item->button()->title().toStdString(), c.title) << what;
    if (c.smallFont) {
      EXPECT_EQ(item->button()->titleFont().pixelSize(), 11) << what;
    } else {
      EXPECT_EQ(item->button()->titleFont(), startFont) << what;
    }
  }
  EXPECT_EQ(kDots.size(), 10u);
}

// A screen reader hears whose item it is, the level and the supply,
// whatever the title shows; the title comes as the description.
TEST_F(StatusItem, ScreenReadersHearTheItemsNameLevelAndSupply) {
  // The accessible name holds the level and the supply. The description repeats the title, so it
  // is empty for the rows whose title is empty.
  struct Case {
    Supply supply;
    int level;
    Charging charging;
    const char* name;
    const char* description;
  };
  const Case cases[] = {
      {Supply::adapterCharging, 57, Charging::batteryLevel, "Kalvento, battery 57 %, charging", "57%"},
      {Supply::adapterCharging, 57, Charging::chargingPower, "Kalvento, battery 57 %, charging", "12 W"},
      {Supply::adapterNotCharging, 80, Charging::batteryLevel, "Kalvento, battery 80 %, on power adapter, not charging",
       "80%"},
      {Supply::battery, 100, Charging::none, "Kalvento, battery 100 %, on battery", "100%"},
      {Supply::battery, -1, Charging::none, "Kalvento, battery level unknown, on battery", "-1%"},
      {Supply::unknownSupply, 50, Charging::batteryLevel, "Kalvento, no battery", ""},
      {static_cast<Supply>(7), 50, Charging::batteryLevel, "Kalvento, no battery", ""},
  };
  // Set once for all rows, so the chargingPower row describes itself as "12 W".
  item->setPowerConsumption("12 W");
  // One item serves every row, so state that a row does not set carries over from the row before
  // it.
  for (const Case& c : cases) {
    item->setInfoTextModeWhenCharging(c.charging);
    item->setBatteryLevel(c.level);
    item->setPowerSupply(c.supply);
    // A level of -1 is read as "battery level unknown". An unknown or out-of-range supply is read
    // as "no battery", whatever the level.
    EXPECT_EQ(item->button()->accessibleName().toStdString(), c.name);
    EXPECT_EQ(item->button()->accessibleDescription().toStdString(), c.description) << c.name;
  }
}

TEST_F(StatusItem, IconFollowsSupplyLevelAndWarningLevel) {
  // Level 57 stays above warning level 20 for the whole table, so every expected icon is drawn
  // without the warning (false as the third argument).
  item->setBatteryLevel(57);
  item->setWarningLevel(20);
  struct Case {
    Supply supply;
    drawing::DrawnImage expected;
  };
  // Unknown and out-of-range supplies (here the raw value 9) both show the battery-missing
  // picture.
  const Case cases[] = {
      {Supply::battery, MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(57, false, false)},
      {Supply::adapterNotCharging, MenuBarImageStyleKit::imageOfACPowerImageWithBatteryLevel(57, false, false)},
      {Supply::adapterCharging, MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(57, false, false)},
      {Supply::unknownSupply, MenuBarImageStyleKit::imageOfBatteryMissingWithIsDarkMode(false)},
      {static_cast<Supply>(9), MenuBarImageStyleKit::imageOfBatteryMissingWithIsDarkMode(false)},
  };
  for (const Case& c : cases) {
    item->setPowerSupply(c.supply);
    EXPECT_TRUE(samePicture(*item->button()->image(), c.expected)) << static_cast<long>(c.supply);
  }
  // Below the warning level (signed: an unknown -1 always warns).
  item->setPowerSupply(Supply::battery);
  // 57 lies below 58, so the battery icon is drawn with the warning.
  item->setWarningLevel(58);
  EXPECT_TRUE(samePicture(*item->button()->image(),
                          MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(57, false, true)));
  // A level equal to the warning level does not warn: only a level strictly below it does.
  item->setWarningLevel(57);
  EXPECT_TRUE(samePicture(*item->button()->image(),
                          MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(57, false, false)));
}

TEST_F(StatusItem, MonochromeMakesATemplateImage) {
  // Monochrome must give a template image and colored must not, so the icon's colouring follows
  // this setting.
  item->setColor(BatteryStatusItemColor::monochrome);
  EXPECT_TRUE(item->button()->image()->isTemplate());
  item->setColor(BatteryStatusItemColor::colored);
  EXPECT_FALSE(item->button()->image()->isTemplate());
}

// The setup lines change values and may redraw; redraws is cleared afterwards so that only the
// repeated assignments below are counted.
TEST_F(StatusItem, OnlyAChangedValueRedraws) {
  item->setBatteryLevel(80);
  item->setPowerSupply(Supply::battery);
  item->setTimeRemaining("1:00");
  redraws = 0;
  const QString title = item->button()->title();

  // Each of these assigns the value already held, including the defaults for the warning level,
  // the colour and the on-battery mode, so none of them may redraw.
  item->setBatteryLevel(80);
  item->setWarningLevel(20);
  item->setPowerSupply(Supply::battery);
  item->setColor(BatteryStatusItemColor::colored);
  item->setTimeRemaining("1:00");
  item->setInfoTextModeWhenOnBattery(OnBattery::batteryLevel);
  EXPECT_EQ(redraws, 0);

  // A changed level redraws once (its title keeps the width: no second one
  // for the frame).
  item->setBatteryLevel(81);
  EXPECT_EQ(redraws, 1);
  // The warning level and the colour each change the icon once: 1 + 1 + 1 = 3.
  item->setWarningLevel(30);
  item->setColor(BatteryStatusItemColor::monochrome);
  EXPECT_EQ(redraws, 3);
  // Texts and modes change only the title, unless the width changes.
  item->setInfoTextModeWhenCharging(Charging::chargingPower);
  // The battery is the supply, so the charging mode does not touch the icon, and the title keeps
  // its width.
  EXPECT_EQ(redraws, 3);
  item->setBatteryLevel(100);  // a wider title: the new frame redraws too
  // 3 + 1 for the new icon + 1 for the frame that the wider "100%" title needs = 5.
  EXPECT_EQ(redraws, 5);
  EXPECT_NE(item->button()->title(), title);
}

TEST_F(StatusItem, SwitchingTheAppearanceRedrawsTheIconWithoutTheFeeder) {
  item->setBatteryLevel(57);
  // Both switches write the global domain file that the appearance watcher reads: first with the
  // dark style key, then empty.
  const auto globalFile = appkit::Appearance::globalDomainFile();
  platform::cf::Dictionary dark;
  dark.set("AppleInterfaceStyle", platform::cf::Value("Dark"));
  platform::cf::writePlistFileAtomically(globalFile, dark);
  // The watcher takes up to a second; the wait allows for a loaded machine.
  EXPECT_TRUE(testsupport::runUntil([&] { return item->isButtonAppearanceDark(); }, 5s));
  EXPECT_TRUE(samePicture(*item->button()->image(),
                          MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(57, true, false)));

  // An empty dictionary has no style key, so the appearance is light again.
  platform::cf::writePlistFileAtomically(globalFile, platform::cf::Dictionary());
  EXPECT_TRUE(testsupport::runUntil([&] { return !item->isButtonAppearanceDark(); }, 5s));
  EXPECT_TRUE(samePicture(*item->button()->image(),
                          MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(57, false, false)));
}

// An icon whose width changes with every drawing, so each new icon changes
// the button's frame again.
class GrowingIcon final : public BatteryStatusItem {
 public:
  // Counts every drawing, and alternates the width between 28 and 29 by the parity of that count,
  // so each drawing is one point wider or narrower than the one before.
  drawing::DrawnImage currentImage() const override {
    ++drawings;
    return drawing::DrawnImage({28.0 + drawings % 2, 14}, [](drawing::Rect) { return true; });
  }
  // Mutable, because currentImage is const.
  mutable int drawings = 0;
};

TEST(StatusItemFrame, AnIconThatChangesTheFrameDoesNotRedrawItselfAgain) {
  testsupport::guiApplication();
  GrowingIcon item;
  // Cleared after construction, so that drawings made while the item was being set up are not
  // counted.
  item.drawings = 0;
  item.setColor(BatteryStatusItemColor::monochrome);
  // The new icon changes the frame, yet only one drawing happens: the frame change caused by the
  // item's own icon is not answered with another drawing.
  EXPECT_EQ(item.drawings, 1);
  // A frame change from elsewhere (a wider title) is answered once.
  item.setBatteryLevel(100);
  // One drawing for the new level, and one more for the frame change from the wider title; the
  // width change caused by that second drawing does not lead to a fourth.
  EXPECT_EQ(item.drawings, 3);
  // No fixture here, so the item leaves the status bar by hand.
  appkit::StatusBar::systemStatusBar().removeStatusItem(item.statusItem());
}

// Each converter returns an empty result for any raw value outside its listed cases, negative
// values included.
TEST(StatusItemEnums, OnlyTheListedRawValuesMakeACase) {
  EXPECT_EQ(BatteryStatusItemColorFromRawValue(0), BatteryStatusItemColor::monochrome);
  EXPECT_EQ(BatteryStatusItemColorFromRawValue(1), BatteryStatusItemColor::colored);
  EXPECT_FALSE(BatteryStatusItemColorFromRawValue(2));
  EXPECT_FALSE(BatteryStatusItemColorFromRawValue(-1));
  EXPECT_EQ(BatteryStatusItemInfoTextWhenOnBatteryFromRawValue(3), OnBattery::dischargingPower);
  EXPECT_FALSE(BatteryStatusItemInfoTextWhenOnBatteryFromRawValue(4));
  EXPECT_EQ(BatteryStatusItemInfoTextWhenChargingFromRawValue(2), Charging::timeTillFull);
  EXPECT_FALSE(BatteryStatusItemInfoTextWhenChargingFromRawValue(-3));
  EXPECT_EQ(BatteryStatusItemInfoTextWhenChargingOnHoldFromRawValue(1), OnHold::batteryLevel);
  EXPECT_FALSE(BatteryStatusItemInfoTextWhenChargingOnHoldFromRawValue(2));
}

}  // namespace
