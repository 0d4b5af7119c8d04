// The application object: the one QApplication of the program, its
// delegate, its activation policy, bringing it to the front and the quit
// flow. SIGINT, SIGTERM, SIGHUP and the end of the session enter the quit
// flow like a Quit command, marked as unattended; closing the last window
// never quits.
//
// Threads: main thread only, except that signals may arrive on any thread
// (they are handed to the main thread through a pipe).
#pragma once

#include <QImage>
#include <QKeySequence>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::appkit {

// Raw values as the platform's.
enum class ActivationPolicy : long { regular = 0, accessory = 1 };
enum class TerminateReply : long { terminateCancel = 0, terminateNow = 1, terminateLater = 2 };

// Every callback runs on the main thread; all are optional.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Once, from the event loop, when run() has started it.
  virtual void applicationDidFinishLaunching() {}
  // terminateLater: the delegate answers with replyToApplicationShouldTerminate().
  virtual TerminateReply applicationShouldTerminate() { return TerminateReply::terminateNow; }
  virtual void applicationWillTerminate() {}
  // The user asked for the application again (its taskbar entry, a second
  // start); answers whether the application should do its default.
  virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return true; }
};

// What closes and reopens the status item's popover around a modal dialog;
// the popover implements it and sets it once at launch.
class PopoverControl {
 public:
  virtual ~PopoverControl() = default;
  virtual bool isShown() const = 0;
  // The popover's own record of being open.
  virtual bool isVisible() const = 0;
  virtual void show() = 0;
  virtual void dismiss() = 0;
};

class Application {
 public:
  // Makes the QApplication from the program's arguments (kept by reference,
  // as Qt requires), installs the main queue executor, the style and the
  // palette of the current appearance, and routes SIGINT and SIGTERM. Call
  // once, first thing in main.
  static Application& initialize(int& argc, char** argv);
  // The application; made with the program's name alone when initialize()
  // was not called (tests).
  static Application& shared();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);
  std::shared_ptr<ApplicationDelegate> delegate() const;

  // Tells the delegate that launching has finished, then serves events until
  // the application ends; answers the exit status. With a menu bar on screen
  // the delegate hears it once the bar has painted (at most a second on).
  int run();

  // regular: the program has a taskbar entry (a small minimised window
  // standing for the Dock tile); accessory: none.
  void setActivationPolicy(ActivationPolicy policy);
  ActivationPolicy activationPolicy() const;
  // The window standing for the Dock tile while the policy is regular.
  QWidget* dockTileWindow() const;

  // Brings every visible window of ours to the front; with
  // `ignoringOtherApps` it also takes the keyboard focus from other programs.
  void activate(bool ignoringOtherApps);
  // Our windows, visible or not; not the Dock tile window.
  std::vector<QWidget*> windows() const;
  static bool canBecomeKey(const QWidget* window);
  static void makeKeyAndOrderFront(QWidget* window);
  static void orderFront(QWidget* window);

  // The quit flow: asks the delegate; now ends the program, cancel goes on,
  // later waits for replyToApplicationShouldTerminate().
  void terminate();
  void replyToApplicationShouldTerminate(bool shouldTerminate);
  // Whether a terminateLater answer is pending.
  bool isTerminating() const { return _replyPending; }
  // While the delegate is asked: whether nobody is there to answer a
  // question (the quit came from a signal or the end of the session).
  bool terminationIsUnattended() const { return _unattended; }

  // The one process-wide popover reference; absent until the popover sets it.
  void setStatusItemPopover(std::shared_ptr<PopoverControl> popover);
  std::shared_ptr<PopoverControl> statusItemPopover() const;

  // The application's name ("CFBundleName" of the main bundle, else the
  // program's) and icon ("AppIcon" of the bundle's Resources, else a
  // built-in one).
  std::string name() const;
  QImage iconImage(int pixels) const;

  // How the program ends (default: flush output and leave without running
  // static destructors, since queue threads may still run). Tests record.
  static void setExitHandler(std::function<void(int status)> handler);

 private:
  Application(int& argc, char** argv);
  void finishTermination();
  void handleSignal(int signal);
  void quitUnattended();
  void applyAppearance(bool dark);

  std::unique_ptr<class QApplication> _qt;
  std::shared_ptr<ApplicationDelegate> _delegate;
  ActivationPolicy _policy = ActivationPolicy::accessory;
  QPointer<QWidget> _dockTile;
  std::shared_ptr<PopoverControl> _popover;
  bool _replyPending = false;
  bool _asking = false;             // the delegate is being asked
  bool _signalPending = false;      // a signal's quit waits for the modal to close
  bool _signalWhileAsking = false;  // a signal came while the delegate asked: the quit goes on
  bool _unattended = false;         // the quit being asked came from a signal or the session's end
};

// A key command of the application's main menu (Ctrl+Q: Quit) in `window`:
// `action` runs when the keys are pressed in the window, before any of its
// controls sees them (a menu command's keys are the menu's, never a
// control's). A shortcut of the same keys that is active (the popover's
// menu while the popover is open) takes them first, so both never run for
// one key press.
void addMainMenuKeyEquivalent(QWidget* window, const QKeySequence& keys, std::function<void()> action);

// The move-to-Applications prompt, called once, last in the launch. A Linux
// application runs from wherever its package or the user put it, and there is
// no Applications folder to move it to, so it never asks anything.
void moveToApplicationsFolderIfNecessary();

}  // namespace platform::appkit
