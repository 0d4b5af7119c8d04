// The main queue inside Qt's event loop, with the run-loop modes the
// product is written against: work posted for the default mode waits while
// a modal dialog or a menu runs its own loop; timers and common-mode work go
// on. Prompts are scheduled so that one never opens inside another's loop.
//
// Threads: everything here is called on the main thread, except post() of
// the executor and schedulePrompt(), which any thread may call.
#pragma once

#include <QMenu>
#include <QPoint>

#include <chrono>

#include "platform/dispatch/dispatch.h"

namespace platform::appkit {

// Makes Qt's event loop serve dispatch's main queue. Called once, on the
// thread that made the QApplication, before anything is posted (Application
// does it).
void installMainExecutor();

// Whether a modal dialog or menu runs now (its nested loop, or a Qt modal or
// popup window on screen). Default-mode work waits while this holds.
bool modalIsRunning();

// Marks a nested loop in `mode` for its lifetime: put one around every
// exec() of a modal dialog (modalPanel) or a menu (eventTracking). When the
// last one ends, default-mode work that waited runs.
class NestedLoopScope {
 public:
  explicit NestedLoopScope(dispatch::RunLoopMode mode);
  ~NestedLoopScope();
  NestedLoopScope(const NestedLoopScope&) = delete;
  NestedLoopScope& operator=(const NestedLoopScope&) = delete;

 private:
  dispatch::RunLoopMode _previous;
};

// Runs `menu` at `globalPosition` until it closes, in the event-tracking
// mode; answers the chosen action, or null.
QAction* popUpMenu(QMenu& menu, const QPoint& globalPosition);

// How long after an event a prompt comes up.
inline constexpr auto kPromptDelay = std::chrono::milliseconds(500);

// Runs `work` (a prompt) on the main thread kPromptDelay from now, in the
// default mode: never inside an event handler that raised it, and never
// inside another modal's loop; while one is on screen it waits until none
// is.
void schedulePrompt(dispatch::Work work);
// Prompts scheduled that have not finished yet.
size_t pendingPrompts();

// From now on no prompt comes up: those scheduled are dropped, and an alert
// run answers kModalResponseAbort at once. For a quit that nobody can answer
// (a signal, the session's end), which must not wait behind a dialog.
void refusePrompts();
bool promptsAreRefused();
void allowPromptsForTesting();

// Tests shorten the delay; nothing else should.
void setPromptDelayForTesting(dispatch::Duration delay);

}  // namespace platform::appkit
