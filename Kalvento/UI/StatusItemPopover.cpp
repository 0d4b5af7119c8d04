/*
 * Implements the menu-bar popover. show() sizes it to its content within the screen, opens it
 * below the status button, starts the global mouse-down monitor and highlights the button;
 * dismiss() undoes each of those steps. The monitor's handler dismisses an open popover on any
 * click it receives. The highlight hook installed by the constructor makes each status button
 * follow the delegate popover's isVisible after a click.
 */
#include "Kalvento/UI/StatusItemPopover.h"

#include <algorithm>
#include <string>

#include "Kalvento/UI/ViewControllerExtensions.h"
#include "platform/log/log.h"

namespace appkit = platform::appkit;

// --- the event monitor -------------------------------------------------------------------

EventMonitor::EventMonitor(appkit::EventMask mask, Handler handler) : mask(mask), handler(std::move(handler)) {}

EventMonitor::~EventMonitor() { stop(); }

void EventMonitor::start() {
  // A second start (show() on an open popover) would otherwise leave the
  // first monitor installed for good.
  stop();
  monitor = appkit::GlobalEventMonitor::add(mask, handler);
}

void EventMonitor::stop() {
  // A token of 0 marks no installed monitor, so stopping a stopped monitor does nothing.
  if (monitor == 0) return;
  appkit::GlobalEventMonitor::remove(monitor);
  monitor = 0;
}

// --- the popover -----------------------------------------------------------------------------

StatusItemPopover::StatusItemPopover() {
  installStatusBarButtonHighlight();
  setAnimates(true);
  // The destructor resets _lifetime before eventMonitor is destroyed, so a handler call arriving
  // after that returns without touching the popover.
  std::weak_ptr<int> alive = _lifetime;
  eventMonitor = std::make_unique<EventMonitor>(kMonitorMask, [this, alive](const appkit::Event*) {
    if (alive.expired()) return;
    if (isShown()) dismiss();
  });
}

StatusItemPopover::~StatusItemPopover() { _lifetime.reset(); }

void StatusItemPopover::show() {
  // isVisible is recorded even when no button exists, so the highlight hook still sees the
  // request.
  _isVisible = true;
  appkit::StatusBarButton* button = statusItem ? statusItem->button() : nullptr;
  if (!button) return;
  fitContentHeight();
  showRelativeToRect(button->rect(), button, appkit::RectEdge::minY);
  if (eventMonitor) eventMonitor->start();
  button->highlight(true);
}

void StatusItemPopover::dismiss() {
  _isVisible = false;
  if (appkit::StatusBarButton* button = statusItem ? statusItem->button() : nullptr) button->highlight(false);
  close();
  if (eventMonitor) eventMonitor->stop();
}

void StatusItemPopover::prepare() {
  if (isShown()) return;
  fitContentHeight();
  Popover::prepare();
}

void StatusItemPopover::fitContentHeight() {
  const auto& controller = contentViewController();
  if (!controller) return;
  double height = viewHeight(*controller);
  if (const auto screen = appkit::mainScreen()) {
    // A visible frame 900 points high gives a limit of 850, so content 1000 high is shown at 850;
    // the width is kept.
    const double limit = screen->visibleFrame.height() - 50.0;
    if (limit < height) height = limit;
  }
  setContentSize(QSizeF(contentSize().width(), height));
}

// --- the status button's highlight ----------------------------------------------------------

void installStatusBarButtonHighlight() {
  appkit::StatusBarButton::setMouseDownExtension([](appkit::StatusBarButton& button) {
    const auto delegate = appkit::Application::shared().delegate();
    auto* owner = dynamic_cast<StatusItemPopoverOwner*>(delegate.get());
    // Without such a delegate, the process logs the error and aborts.
    if (!owner) {
      platform::log::write("Fatal error: The application's delegate is not the application delegate",
                           platform::log::Level::error);
      std::abort();
    }
    const auto popover = owner->popover();
    button.highlight(popover && popover->isVisible());
  });
}
