// StatusItemPopover, its event monitor, the status button's highlight,
// PopoverContentView and the view-controller operations, offscreen.
#include <gtest/gtest.h>

#include <QApplication>

#include <vector>

#include "Kalvento/UI/PopoverContentView.h"
#include "Kalvento/UI/StatusItemPopover.h"
#include "Kalvento/UI/ViewControllerExtensions.h"
#include "platform/appkit/appearance.h"
#include "platform/appkit/application.h"
#include "platform/appkit/view_controller.h"
#include "platform/cf/plist.h"
#include "tests/support/gui.h"

namespace {

namespace appkit = platform::appkit;
using namespace std::chrono_literals;

// The root view's size when the interface loads.
QSize gNextSize(300, 400);

// Controller under test; its interface name matches the factory registered below, so root() can
// cast view() to PopoverContentView because that factory always builds one.
class Content final : public appkit::ViewController {
 public:
  Content() : ViewController("statusItemPopoverTestContent") {}
  PopoverContentView* root() { return static_cast<PopoverContentView*>(view()); }
};

// Runs during static initialisation; the factory reads gNextSize when it builds the view, which is
// why SetUp resets gNextSize before creating Content.
bool registered = appkit::registerInterface("statusItemPopoverTestContent", [] {
  auto view = std::make_unique<PopoverContentView>();
  view->resize(gNextSize);
  return std::unique_ptr<QWidget>(std::move(view));
});

// Acts as both application delegate and popover owner, answering popover() with whatever shared
// pointer sits in owned; clearing owned makes it answer null.
class Delegate final : public appkit::ApplicationDelegate, public StatusItemPopoverOwner {
 public:
  std::shared_ptr<StatusItemPopover> popover() const override { return owned; }
  std::shared_ptr<StatusItemPopover> owned;
};

// Light is written as a global-domain plist without AppleInterfaceStyle, dark as one with it set
// to "Dark"; refresh() then makes Appearance re-read the file so the change takes effect at once.
void setDark(bool dark) {
  platform::cf::Dictionary global;
  if (dark) global.set("AppleInterfaceStyle", platform::cf::Value("Dark"));
  platform::cf::writePlistFileAtomically(appkit::Appearance::globalDomainFile(), global);
  appkit::Appearance::shared().refresh();
}

class Popover : public testing::Test {
 protected:
  // Order matters: the item exists before the popover points at it, gNextSize is reset before
  // Content loads its view, and the delegate owns the popover before it is installed on the
  // application.
  void SetUp() override {
    testsupport::guiApplication();
    item = appkit::StatusBar::systemStatusBar().statusItemWithLength(appkit::kVariableStatusItemLength);
    item->button()->setTitle("80%");
    popover = std::make_shared<StatusItemPopover>();
    popover->statusItem = item;
    gNextSize = QSize(300, 400);
    content = std::make_shared<Content>();
    popover->setContentViewController(content);
    delegate->owned = popover;
    appkit::Application::shared().setDelegate(delegate);
  }
  // Dismissing first removes the event monitor and the highlight while the item still exists; the
  // screen override and the appearance are reset so no test leaks them into the next.
  void TearDown() override {
    popover->dismiss();
    appkit::Application::shared().setDelegate(nullptr);
    appkit::StatusBar::systemStatusBar().removeStatusItem(item);
    appkit::resetMainScreenForTesting();
    setDark(false);
  }

  std::shared_ptr<appkit::StatusItem> item;
  std::shared_ptr<StatusItemPopover> popover;
  std::shared_ptr<Content> content;
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
};

TEST_F(Popover, HeightFitsTheMainScreensVisibleFrameLessFifty) {
  struct Case {
    int content;
    std::optional<int> visible;  // none: no screen
    double expected;
  };
  // Limit is visible height minus fifty: 600 against 500 gives 450; 300 and 450 already fit and
  // stay; with no main screen the 600 is kept as it is.
  for (const Case& c : {Case{600, 500, 450}, Case{300, 500, 300}, Case{450, 500, 450}, Case{600, std::nullopt, 600}}) {
    if (c.visible) {
      appkit::setMainScreenForTesting(appkit::Screen{QRect(0, 0, 800, 600), QRect(0, 24, 800, *c.visible)});
    } else {
      appkit::setMainScreenForTesting(std::nullopt);
    }
    content->view()->resize(300, c.content);
    EXPECT_EQ(viewHeight(*content), c.content);
    popover->fitContentHeight();
    EXPECT_EQ(popover->contentSize(), QSizeF(300, c.expected)) << c.content;
  }
}

TEST_F(Popover, ShowAndDismissMoveBetweenOpenAndClosed) {
  popover->show();
  EXPECT_TRUE(popover->isShown());
  EXPECT_TRUE(popover->isVisible());
  EXPECT_TRUE(item->button()->isHighlighted());
  EXPECT_TRUE(popover->eventMonitor->isStarted());
  // Below the button.
  const QRect button(item->button()->mapToGlobal(QPoint(0, 0)), item->button()->size());
  // QRect::bottom() is top + height - 1, so the +1 means the window starts on the first row under
  // the button.
  EXPECT_EQ(popover->window()->geometry().top(), button.bottom() + 1);

  // A second show (reopen while open) keeps one monitor.
  const size_t before = appkit::GlobalEventMonitor::installedCount();
  popover->show();
  EXPECT_EQ(appkit::GlobalEventMonitor::installedCount(), before);

  popover->dismiss();
  EXPECT_FALSE(popover->isShown());
  EXPECT_FALSE(popover->isVisible());
  EXPECT_FALSE(item->button()->isHighlighted());
  EXPECT_FALSE(popover->eventMonitor->isStarted());
  EXPECT_EQ(appkit::GlobalEventMonitor::installedCount(), before - 1);

  // Harmless when closed; it still clears everything.
  item->button()->highlight(true);
  popover->dismiss();
  EXPECT_FALSE(item->button()->isHighlighted());
  EXPECT_FALSE(popover->isVisible());
}

TEST_F(Popover, WithoutStatusItemShowOnlyRecordsVisibility) {
  // With no status item there is nothing to anchor to: show only sets the visibility flag, opening
  // nothing and starting no monitor.
  popover->statusItem = nullptr;
  popover->show();
  EXPECT_TRUE(popover->isVisible());
  EXPECT_FALSE(popover->isShown());
  EXPECT_FALSE(popover->eventMonitor->isStarted());
}

TEST_F(Popover, ClickOutsideClosesItAndClearsTheHighlight) {
  popover->show();
  // A right-button press posted through the global monitor reaches the popover's handler, which
  // dismisses it.
  appkit::GlobalEventMonitor::postGlobalEventForTesting({appkit::EventType::rightMouseDown, {10, 500}});
  EXPECT_FALSE(popover->isShown());
  EXPECT_FALSE(item->button()->isHighlighted());
  // Closed: the monitor is gone, so a later click reaches no handler of it.
  EXPECT_FALSE(popover->eventMonitor->isStarted());
}

TEST_F(Popover, MonitorOutlivingItsPopoverDoesNothing) {
  // The handler is copied out before the popover is dismissed and both owners, the delegate and
  // the fixture, release it; calling the copy afterwards with a null event must reach nothing.
  auto* raw = popover.get();
  raw->show();
  // The handler, kept after the popover is gone, must not reach it.
  const auto handler = raw->eventMonitor->handler;
  raw->dismiss();
  delegate->owned = nullptr;
  popover.reset();
  handler(nullptr);
  // TearDown calls dismiss on popover, so a fresh one is put back in its place.
  popover = std::make_shared<StatusItemPopover>();  // for TearDown
}

TEST_F(Popover, StatusButtonHighlightFollowsIsVisibleAfterEveryClick) {
  // Toggles on isShown, the usual status-button behaviour, so two clicks open and then close.
  item->button()->setAction([&] {
    if (popover->isShown()) {
      popover->dismiss();
    } else {
      popover->show();
    }
  });
  item->button()->click();
  EXPECT_TRUE(popover->isShown());
  EXPECT_TRUE(item->button()->isHighlighted());
  item->button()->click();
  EXPECT_FALSE(popover->isShown());
  EXPECT_FALSE(item->button()->isHighlighted());

  // The highlight follows the popover's record, not the click.
  item->button()->setAction([&] {
    popover->show();
    popover->dismiss();
  });
  item->button()->click();
  EXPECT_FALSE(item->button()->isHighlighted());
}

TEST_F(Popover, GlobalReferenceClosesAndReopens) {
  auto& application = appkit::Application::shared();
  // Cleared at the end so the shared application does not keep this popover alive into later
  // tests.
  application.setStatusItemPopover(popover);
  application.statusItemPopover()->show();
  EXPECT_TRUE(popover->isShown());
  application.statusItemPopover()->dismiss();
  EXPECT_FALSE(popover->isShown());
  application.setStatusItemPopover(nullptr);
}

// The opaque background keeps the popover's one-pixel outline: the edges
// show the outline as they do without it, in both appearances.
TEST_F(Popover, ReducedTransparencyKeepsTheOutline) {
  PopoverContentView* root = content->root();
  popover->show();
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    setDark(dark);
    // Samples the middle of the left, right and bottom edges of the grabbed window, where the
    // outline is drawn.
    auto edges = [&] {
      const QImage image = popover->window()->grab().toImage();
      const int w = image.width(), h = image.height();
      return std::vector<QColor>{image.pixelColor(0, h / 2), image.pixelColor(w - 1, h / 2),
                                 image.pixelColor(w / 2, h - 1)};
    };
    root->setReduceTransparency(false);
    const std::vector<QColor> plain = edges();
    root->setReduceTransparency(true);
    ASSERT_NE(root->backgroundView(), nullptr);
    const QColor fill = root->backgroundView()->palette().color(QPalette::Window);
    const std::vector<QColor> reduced = edges();
    // Each reduced edge must differ from the opaque fill and be darker than it in light mode and
    // lighter in dark mode; the plain edges obey the same rule against the window's material
    // colour.
    for (size_t i = 0; i < reduced.size(); ++i) {
      EXPECT_NE(reduced[i], fill) << "edge " << i;
      // The outline darkens the light fill and lightens the dark one.
      EXPECT_EQ(reduced[i].lightness() < fill.lightness(), !dark) << "edge " << i;
      EXPECT_EQ(plain[i].lightness() < appkit::PopoverWindow::materialColor(dark).lightness(), !dark) << "edge " << i;
    }
    root->setReduceTransparency(false);
  }
  setDark(false);
}

TEST_F(Popover, ReducedTransparencyBackgroundFollowsTheSettingAndTheAppearance) {
  PopoverContentView* root = content->root();
  // Not in a window yet: no background until it moves into one.
  root->setReduceTransparency(true);
  EXPECT_EQ(root->backgroundView(), nullptr);

  popover->show();
  QWidget* background = root->backgroundView();
  ASSERT_NE(background, nullptr);
  // Parented to the frame view and filling its whole rect, so it also covers the area outside the
  // content view.
  EXPECT_EQ(background->parentWidget(), popover->window()->frameView());
  EXPECT_EQ(background->geometry(), popover->window()->frameView()->rect());
  const QColor light = appkit::Appearance::palette(false).color(QPalette::Window);
  EXPECT_EQ(background->palette().color(QPalette::Window), light);
  // Behind the content: the frame's first child.
  EXPECT_EQ(popover->window()->frameView()->children().first(), background);
  // Drawn in the arrow's corner as well, over the popover's own material.
  const QImage picture = popover->window()->grab().toImage();
  // A pixel that must show the opaque light fill rather than the translucent material.
  EXPECT_EQ(picture.pixelColor(150, 200), light);

  // Changing appearance recolours the existing background with the dark palette's window colour.
  setDark(true);
  ASSERT_NE(root->backgroundView(), nullptr);
  EXPECT_EQ(root->backgroundView()->palette().color(QPalette::Window),
            appkit::Appearance::palette(true).color(QPalette::Window));

  // Turning the setting off removes the background, and a later appearance change does not bring
  // it back; the sampled pixel then no longer matches the light fill.
  root->setReduceTransparency(false);
  EXPECT_EQ(root->backgroundView(), nullptr);
  setDark(false);
  EXPECT_EQ(root->backgroundView(), nullptr);
  EXPECT_NE(popover->window()->grab().toImage().pixelColor(150, 200), light);
}

TEST_F(Popover, SnapshotDrawsTheViewAndIsAbsentForAnEmptyOne) {
  content->view()->resize(120, 80);
  content->view()->setAutoFillBackground(true);
  QPalette red;
  red.setColor(QPalette::Window, Qt::red);
  content->view()->setPalette(red);
  // The red auto-filled background makes the centre pixel (60, 40) of the 120×80 snapshot red.
  const auto image = snapshotImage(*content);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(120, 80));
  EXPECT_EQ(image->pixelColor(60, 40), QColor(Qt::red));

  // A zero-width view has nothing to draw, so no image is returned.
  content->view()->resize(0, 80);
  EXPECT_FALSE(snapshotImage(*content));
}

}  // namespace
