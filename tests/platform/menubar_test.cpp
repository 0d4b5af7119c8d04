// The menu bar, status items, the popover window and global mouse-down
// monitors of platform/appkit, under QT_QPA_PLATFORM=offscreen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/appkit/application.h"
#include "platform/appkit/drawing/image.h"
#include "platform/appkit/event_monitor.h"
#include "platform/appkit/popover.h"
#include "platform/appkit/status_bar.h"
#include "platform/appkit/view_controller.h"
#include "tests/support/gui.h"

namespace {

namespace appkit = platform::appkit;
namespace drawing = platform::appkit::drawing;

drawing::DrawnImage square(double side) {
  return drawing::DrawnImage({side, 14}, [](drawing::Rect) { return true; });
}

class MenuBar : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::guiApplication();
    item = bar().statusItemWithLength(appkit::kVariableStatusItemLength);
    button = item->button();
  }
  void TearDown() override {
    bar().removeStatusItem(item);
    appkit::resetMainScreenForTesting();
  }
  static appkit::StatusBar& bar() { return appkit::StatusBar::systemStatusBar(); }

  std::shared_ptr<appkit::StatusItem> item;
  appkit::StatusBarButton* button = nullptr;
};

// First in the file: the strip is shown here for the first time in the process.
TEST_F(MenuBar, WorkAfterTheFirstPaintWaitsForTheStripsPicture) {
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  bar().window()->installEventFilter(&counter);
  std::vector<int> paintsSeen;
  ASSERT_TRUE(bar().afterFirstPaint([&] { paintsSeen.push_back(counter.paints); }));
  EXPECT_TRUE(paintsSeen.empty());
  ASSERT_TRUE(testsupport::runUntil([&] { return !paintsSeen.empty(); }));
  EXPECT_GE(paintsSeen[0], 1);
  // Once it has painted, work waits only for the loop's next turn.
  ASSERT_TRUE(bar().afterFirstPaint([&] { paintsSeen.push_back(counter.paints); }));
  EXPECT_EQ(paintsSeen.size(), 1u);
  ASSERT_TRUE(testsupport::runUntil([&] { return paintsSeen.size() == 2; }));
  bar().window()->removeEventFilter(&counter);
}

TEST_F(MenuBar, StripSpansTheTopAndIsNoWindowOfTheApplication) {
  QWidget* strip = bar().window();
  ASSERT_NE(strip, nullptr);
  EXPECT_TRUE(strip->isVisible());
  EXPECT_EQ(strip->geometry(), QRect(0, 0, QApplication::primaryScreen()->geometry().width(), 24));
  for (QWidget* window : appkit::Application::shared().windows()) EXPECT_NE(window, strip);
  // The strip is taken off the screen's visible frame.
  EXPECT_EQ(appkit::mainScreen()->visibleFrame.top(), 24);
}

TEST_F(MenuBar, ButtonGrowsWithItsTitleAndTellsFrameObserversOnlyOfChanges) {
  button->setImage(square(28));
  int frames = 0;
  const auto token = button->observe(
      appkit::StatusBarButton::Key::frame, [&] { ++frames; }, true);
  EXPECT_EQ(frames, 1);  // the initial call
  const int imageOnly = button->frame().width();
  EXPECT_EQ(imageOnly, 12 + 28);

  button->setTitle("80%");
  EXPECT_EQ(frames, 2);
  const int withTitle = button->frame().width();
  EXPECT_GT(withTitle, imageOnly + 4);
  // The right edge stays; the button grows to the left.
  EXPECT_EQ(button->frame().right(), bar().window()->width() - 11);

  button->setTitle("80%");
  button->setImage(square(28));  // same size: same frame
  EXPECT_EQ(frames, 2);
  button->setTitle("100%");
  EXPECT_EQ(frames, 3);
  EXPECT_GT(button->frame().width(), withTitle);
  // The title names the button until a label does; the title then
  // describes it.
  EXPECT_EQ(button->accessibleName(), "100%");
  button->setAccessibilityLabel("Battery");
  EXPECT_EQ(button->accessibleName(), "Battery");
  EXPECT_EQ(button->accessibleDescription(), "100%");
  button->setTitle("");
  EXPECT_EQ(button->accessibleName(), "Battery");
  EXPECT_EQ(button->accessibleDescription(), "");
  button->setAccessibilityLabel("");
  button->setTitle("80%");
  EXPECT_EQ(button->accessibleName(), "80%");

  // A newer item stands left of the older one.
  auto newer = bar().statusItemWithLength(30);
  EXPECT_EQ(newer->button()->frame().width(), 30);
  EXPECT_LT(newer->button()->frame().right(), button->frame().left());
  bar().removeStatusItem(newer);
  button->removeObserver(token);
}

TEST_F(MenuBar, ImageStandsRightOfTheTitleAndTemplateImagesTakeTheBarsTextColour) {
  auto image = drawing::DrawnImage({10, 10}, [](drawing::Rect frame) {
    drawing::Canvas::requireCurrent("test").fillRect(frame, drawing::Color{1, 0, 0, 1});
    return true;
  });
  image.setTemplate(true);
  button->setImage(image);
  button->setTitle("ab");
  button->setImagePosition(appkit::ImagePosition::imageRight);
  const QImage picture = button->grab().toImage();
  // The image's right edge is the padding's distance from the button's.
  const int y = picture.height() / 2;
  const int right = picture.width() - 6 - 1;
  EXPECT_EQ(picture.pixelColor(right, y).red(), 0);  // black on a light bar
  EXPECT_LT(picture.pixelColor(right, y).lightness(), 30);
  EXPECT_GT(picture.pixelColor(right + 2, y).lightness(), 200);
}

TEST_F(MenuBar, ClickRunsTheActionThenTheExtensionAndHighlightIsDrawn) {
  std::vector<std::string> order;
  button->setAction([&] {
    order.push_back("action");
    EXPECT_FALSE(button->isHighlighted());
  });
  appkit::StatusBarButton::setMouseDownExtension([&](appkit::StatusBarButton& clicked) {
    EXPECT_EQ(&clicked, button);
    order.push_back("extension");
    clicked.highlight(true);
  });
  const QColor plain = button->grab().toImage().pixelColor(2, 12);
  button->click();
  EXPECT_EQ(order, (std::vector<std::string>{"action", "extension"}));
  EXPECT_TRUE(button->isHighlighted());
  EXPECT_LT(button->grab().toImage().pixelColor(2, 12).lightness(), plain.lightness());
  appkit::StatusBarButton::setMouseDownExtension(nullptr);
}

// --- popover -------------------------------------------------------------------------------

// A plain view of the size set in `next` when it loads.
class Content final : public appkit::ViewController {
 public:
  Content() : ViewController("menubarTestContent") {}
  static inline QSize next;
};

bool registered = appkit::registerInterface("menubarTestContent", [] {
  auto view = std::make_unique<QWidget>();
  view->resize(Content::next);
  return view;
});

TEST_F(MenuBar, PopoverHangsBelowTheButtonWithItsArrowOnItsCentreAndStaysOnScreen) {
  button->setImage(square(28));
  Content::next = QSize(320, 200);
  appkit::Popover popover;
  popover.setContentViewController(std::make_shared<Content>());
  EXPECT_EQ(popover.contentSize(), QSizeF(320, 200));
  popover.showRelativeToRect(button->rect(), button, appkit::RectEdge::minY);
  ASSERT_TRUE(popover.isShown());
  const QRect window = popover.window()->geometry();
  const QRect screen = QApplication::primaryScreen()->geometry();
  EXPECT_EQ(window.top(), 24);
  EXPECT_EQ(window.size(), QSize(320, 200 + appkit::Popover::kArrowHeight));
  // The button sits near the right edge: the popover is pushed left onto the screen.
  EXPECT_EQ(window.right(), screen.right() - appkit::Popover::kScreenMargin);
  // The arrow's tip is under the button's centre.
  const int tipX = button->mapToGlobal(button->rect().center()).x() - window.left();
  const QRegion shape = popover.window()->windowHandle()->mask();
  EXPECT_TRUE(shape.contains(QPoint(tipX, 1)));
  EXPECT_FALSE(shape.contains(QPoint(tipX - 12, 1)));
  EXPECT_EQ(popover.window()->contentView()->geometry(), QRect(0, appkit::Popover::kArrowHeight, 320, 200));

  popover.setContentSize(QSizeF(320, 150));
  EXPECT_EQ(popover.window()->height(), 160);
  popover.close();
  EXPECT_FALSE(popover.isShown());
}

// A closed popover whose content changes is laid out again before it opens,
// so the opening does not pay for the new text.
TEST_F(MenuBar, AClosedPopoverLaysOutItsChangedContentBeforeItOpens) {
  Content::next = QSize(320, 200);
  auto content = std::make_shared<Content>();
  auto* label = new QLabel("Short");
  label->setWordWrap(true);
  auto* layout = new QVBoxLayout(content->view());
  layout->addWidget(label);
  layout->addStretch();
  label->show();  // as an interface shows its controls; hidden ones ask for no layout
  appkit::Popover popover;
  popover.setContentViewController(content);
  const auto laidOut = [label] {
    return label->width() > 200 && label->height() == label->heightForWidth(label->width());
  };
  ASSERT_TRUE(testsupport::runUntil(laidOut)) << "prepared after the bar's first paint";
  const int oneLine = label->height();
  label->setText(QString("Many words that wrap onto further lines of the popover ").repeated(4));
  EXPECT_TRUE(testsupport::runUntil([&] { return laidOut() && label->height() > 2 * oneLine; }));
  EXPECT_FALSE(popover.isShown());
}

TEST(MainScreen, TestsMayReplaceOrRemoveIt) {
  testsupport::guiApplication();
  appkit::setMainScreenForTesting(appkit::Screen{QRect(0, 0, 800, 600), QRect(0, 24, 800, 500)});
  EXPECT_EQ(appkit::mainScreen()->visibleFrame.height(), 500);
  appkit::setMainScreenForTesting(std::nullopt);
  EXPECT_FALSE(appkit::mainScreen());
  appkit::resetMainScreenForTesting();
  EXPECT_TRUE(appkit::mainScreen());
}

// --- global monitors -------------------------------------------------------------------------

TEST(GlobalEventMonitor, DeliversTheEventsOfItsMaskUntilRemoved) {
  testsupport::guiApplication();
  EXPECT_EQ(appkit::GlobalEventMonitor::source(), "none");  // offscreen
  std::vector<appkit::EventType> left, both;
  const auto leftOnly = appkit::GlobalEventMonitor::add(appkit::kEventMaskLeftMouseDown,
                                                        [&](const appkit::Event* e) { left.push_back(e->type); });
  const auto any = appkit::GlobalEventMonitor::add(appkit::kEventMaskLeftMouseDown | appkit::kEventMaskRightMouseDown,
                                                   [&](const appkit::Event* e) { both.push_back(e->type); });
  EXPECT_NE(leftOnly, 0u);
  EXPECT_EQ(appkit::GlobalEventMonitor::installedCount(), 2u);
  appkit::GlobalEventMonitor::postGlobalEventForTesting({appkit::EventType::rightMouseDown, {5, 5}});
  appkit::GlobalEventMonitor::postGlobalEventForTesting({appkit::EventType::leftMouseDown, {5, 5}});
  EXPECT_EQ(left, (std::vector{appkit::EventType::leftMouseDown}));
  EXPECT_EQ(both, (std::vector{appkit::EventType::rightMouseDown, appkit::EventType::leftMouseDown}));

  // A handler that removes another monitor: the removed one hears no more.
  appkit::GlobalEventMonitor::remove(leftOnly);
  appkit::GlobalEventMonitor::remove(leftOnly);  // unknown now: nothing
  appkit::GlobalEventMonitor::postGlobalEventForTesting({appkit::EventType::leftMouseDown, {5, 5}});
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(both.size(), 3u);
  appkit::GlobalEventMonitor::remove(any);
  EXPECT_EQ(appkit::GlobalEventMonitor::installedCount(), 0u);
}

}  // namespace
