/*
 * Plugs dispatch's main queue into Qt's event loop. post() queues work with its run-loop mode
 * under a mutex and wakes the executor, which drains the queue when Qt delivers the wake event.
 * Whether a queued item may run depends on gMode and gNestedLoops, which NestedLoopScope sets
 * around nested loops, and on any Qt modal or popup on screen. When items are left waiting, hiding
 * any window or closing the last nested scope wakes the executor again. Prompts are first delayed
 * through the main queue and then posted again in the default mode, with atomic counters and flags
 * any thread may touch.
 */
#include "platform/appkit/main_loop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform::appkit {
namespace {

using dispatch::RunLoopMode;
using dispatch::Work;

// Registered once at static initialisation, so the wake event has a type unique in the process.
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Main thread only.
RunLoopMode gMode = RunLoopMode::defaultMode;
// The depth of live NestedLoopScopes; it is above zero while any menu or modal loop marked by one
// runs.
int gNestedLoops = 0;

std::atomic<size_t> gPendingPrompts{0};
std::atomic<bool> gPromptsRefused{false};
// The delay is stored as a raw tick count so it can sit in an atomic and be read from any thread.
std::atomic<dispatch::Duration::rep> gPromptDelay{std::chrono::duration_cast<dispatch::Duration>(kPromptDelay).count()};

class QtMainExecutor final : public QObject, public dispatch::MainExecutor {
 public:
  // Built on the main thread, whose id isMainThread() compares against. The filter on qApp sees
  // every object's events, which eventFilter() needs to catch window Hide events.
  QtMainExecutor() : _thread(std::this_thread::get_id()) { qApp->installEventFilter(this); }

  void post(Work work, RunLoopMode mode) override {
    {
      std::lock_guard lock(_mutex);
      _items.push_back({std::move(work), mode});
    }
    // wake() is called outside the lock because it takes the same mutex again.
    wake();
  }

  bool isMainThread() const override { return std::this_thread::get_id() == _thread; }

  void wake() {
    {
      std::lock_guard lock(_mutex);
      // Only one wake event is in flight at a time: ten posts before the loop turns raise a single
      // event.
      if (std::exchange(_wakePending, true)) return;
    }
    QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() != kWakeEvent) return QObject::event(event);
    {
      std::lock_guard lock(_mutex);
      // The flag is cleared before draining, so work posted during the drain raises a fresh event.
      _wakePending = false;
    }
    drain();
    return true;
  }

  // A modal or popup window that closes may let waiting work run.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow() &&
        _waiting.load()) {
      wake();
    }
    return false;
  }

 private:
  struct Item {
    Work work;
    RunLoopMode mode;
  };

  // Common-mode work always runs, and default-mode work runs only when no modal is up. Any other
  // mode runs only inside a nested loop whose mode matches.
  static bool runnable(const Item& item, bool modal) {
    if (item.mode == RunLoopMode::common) return true;
    if (item.mode == RunLoopMode::defaultMode) return !modal;
    return gNestedLoops > 0 && item.mode == gMode;
  }

  // Serves what may run now, at most what was queued when it began, so
  // that input events get their turn between batches.
  void drain() {
    size_t budget;
    {
      std::lock_guard lock(_mutex);
      // The budget is fixed at entry, so items queued by running work wait for the wake event
      // their own post() raised.
      budget = _items.size();
    }
    for (; budget > 0; --budget) {
      Work work;
      {
        // Checked again for every item, because the work just run may have opened or closed a
        // modal.
        const bool modal = modalIsRunning();
        std::lock_guard lock(_mutex);
        auto next =
            std::find_if(_items.begin(), _items.end(), [modal](const Item& item) { return runnable(item, modal); });
        if (next == _items.end()) break;
        work = std::move(next->work);
        // Erasing from the middle keeps the rest in order, so skipped items stay ahead of later
        // ones.
        _items.erase(next);
      }
      // Runs without the lock, so the work may post more work.
      work();
    }
    std::lock_guard lock(_mutex);
    // Items left behind make eventFilter() and NestedLoopScope wake the executor later.
    _waiting = !_items.empty();
  }

  const std::thread::id _thread;
  std::mutex _mutex;
  std::deque<Item> _items;
  bool _wakePending = false;
  std::atomic<bool> _waiting{false};
};

QtMainExecutor* gExecutor = nullptr;  // lives as long as the process

}  // namespace

void installMainExecutor() {
  if (gExecutor) return;
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    throw std::logic_error("installMainExecutor needs a QApplication");
  }
  // The deleter does nothing, so the executor is never freed and gExecutor stays valid.
  auto executor = std::shared_ptr<QtMainExecutor>(new QtMainExecutor, [](QtMainExecutor*) {});
  gExecutor = executor.get();
  dispatch::setMainExecutor(executor);
}

bool modalIsRunning() {
  if (gNestedLoops > 0) return true;
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  return QApplication::activeModalWidget() || QApplication::activePopupWidget();
}

// The outer mode is saved so that nested scopes unwind back to it.
NestedLoopScope::NestedLoopScope(RunLoopMode mode) : _previous(gMode) {
  gMode = mode;
  ++gNestedLoops;
}

NestedLoopScope::~NestedLoopScope() {
  gMode = _previous;
  // When the last nested loop ends, the executor is woken so default-mode work that waited can
  // run.
  if (--gNestedLoops == 0 && gExecutor) gExecutor->wake();
}

QAction* popUpMenu(QMenu& menu, const QPoint& globalPosition) {
  NestedLoopScope scope(RunLoopMode::eventTracking);
  return menu.exec(globalPosition);
}

void schedulePrompt(Work work) {
  const auto delay = dispatch::Duration(gPromptDelay.load());
  // Counted before scheduling, so pendingPrompts() includes the prompt from the moment of the
  // call.
  ++gPendingPrompts;
  // The delay comes first, through the main queue. Posting again in the default mode then makes
  // the prompt wait while any modal runs.
  dispatch::mainQueue()->asyncAfter(dispatch::now() + delay, [work = std::move(work)]() mutable {
    dispatch::mainExecutor().post(
        [work = std::move(work)] {
          // Counted until done, also when the prompt throws.
          struct Done {
            // The destructor decrements the count when the prompt returns, throws or is refused.
            ~Done() { --gPendingPrompts; }
          } done;
          // The program is quitting without anyone to answer.
          if (gPromptsRefused) return;
          work();
        },
        RunLoopMode::defaultMode);
  });
}

size_t pendingPrompts() { return gPendingPrompts.load(); }

void refusePrompts() { gPromptsRefused = true; }
bool promptsAreRefused() { return gPromptsRefused; }
void allowPromptsForTesting() { gPromptsRefused = false; }

// Applies only to prompts scheduled after the call, since schedulePrompt reads the delay when it
// is called.
void setPromptDelayForTesting(dispatch::Duration delay) { gPromptDelay = delay.count(); }

}  // namespace platform::appkit
