// The popover that hangs below the menu-bar item and holds the application's
// everyday interface. It opens below the status button with a height that
// fits the screen, closes on a click anywhere outside the application (a
// global mouse-down monitor), and keeps the status button highlighted while
// it is open. The application object holds the one process-wide reference
// (Application::setStatusItemPopover), through which dialogs close it before
// they open and reopen it afterwards.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/appkit/application.h"
#include "platform/appkit/event_monitor.h"
#include "platform/appkit/popover.h"
#include "platform/appkit/status_bar.h"

// A global monitor of the events in `mask`; installed by start(), removed
// by stop() and at teardown.
class EventMonitor {
 public:
  using Handler = std::function<void(const platform::appkit::Event* event)>;

  EventMonitor(platform::appkit::EventMask mask, Handler handler);
  ~EventMonitor();
  EventMonitor(const EventMonitor&) = delete;
  EventMonitor& operator=(const EventMonitor&) = delete;

  // A monitor still installed is removed first, so there is never more than
  // one per EventMonitor.
  void start();
  void stop();
  bool isStarted() const { return monitor != 0; }

  platform::appkit::GlobalEventMonitor::Token monitor = 0;
  const platform::appkit::EventMask mask;
  const Handler handler;
};

class StatusItemPopover : public platform::appkit::Popover, public platform::appkit::PopoverControl {
 public:
  // Left and right mouse down.
  static constexpr platform::appkit::EventMask kMonitorMask =
      platform::appkit::kEventMaskLeftMouseDown | platform::appkit::kEventMaskRightMouseDown;

  StatusItemPopover();
  ~StatusItemPopover() override;

  std::unique_ptr<EventMonitor> eventMonitor;
  std::shared_ptr<platform::appkit::StatusItem> statusItem;

  bool isVisible() const override { return _isVisible; }
  bool isShown() const override { return Popover::isShown(); }
  // Opens below the status button: height fitted, monitor started, button
  // highlighted. Without a status item or button it only records isVisible.
  void show() override;
  // Closes: isVisible false, highlight off, the window closed, the monitor
  // stopped. Harmless on a closed popover.
  void dismiss() override;
  // As tall as the content's view, but no taller than the main screen's
  // visible frame less 50 points.
  void fitContentHeight();
  // Prepares the content at the height show() gives it.
  void prepare() override;

 private:
  bool _isVisible = false;
  // The monitor's handler holds this weakly.
  std::shared_ptr<int> _lifetime = std::make_shared<int>(0);
};

// What the application delegate offers the status button: the popover whose
// isVisible the button's highlight follows after a click. The application's
// delegate must implement it once the status button has been clicked.
class StatusItemPopoverOwner {
 public:
  virtual ~StatusItemPopoverOwner() = default;
  virtual std::shared_ptr<StatusItemPopover> popover() const = 0;
};

// Makes every status-bar button, after its click, highlight exactly while
// the delegate's popover is open (the click's own tracking clears it). Done
// once; StatusItemPopover's constructor does it.
void installStatusBarButtonHighlight();
