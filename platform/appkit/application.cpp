#include "platform/appkit/application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/appkit/alert.h"
#include "platform/appkit/appearance.h"
#include "platform/appkit/icons.h"
#include "platform/appkit/image.h"
#include "platform/appkit/main_loop.h"
#include "platform/appkit/status_bar.h"
#include "platform/bundle/bundle.h"
#include "platform/log/log.h"

namespace platform::appkit {
namespace {

Application* gApplication = nullptr;
constexpr std::chrono::seconds kLaunchWaitForMenuBar{1};
std::function<void(int)> gExit = [](int status) {
  std::fflush(nullptr);
  std::_Exit(status);
};

// Signals reach the main thread through this pipe: the handler only writes
// the signal's number, which is all a handler may safely do.
int gSignalPipe[2] = {-1, -1};

void onSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = write(gSignalPipe[1], &number, 1);
  errno = saved;
}

// The program's entry in the taskbar while the activation policy is
// regular: a small window kept minimised. Restoring it (clicking the entry)
// counts as asking for the application again.
class DockTile final : public QWidget {
 public:
  DockTile(const std::string& name, const QImage& icon, std::function<void()> reopen) : _reopen(std::move(reopen)) {
    setWindowTitle(QString::fromStdString(name));
    setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    setAccessibleName(QString::fromStdString(name));
    auto* layout = new QHBoxLayout(this);
    auto* picture = new QLabel(this);
    picture->setTextFormat(Qt::PlainText);
    picture->setPixmap(QPixmap::fromImage(icon.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    picture->setAccessibleName(QString::fromStdString(name));
    auto* title = new QLabel(QString::fromStdString(name), this);
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(picture);
    layout->addWidget(title);
  }

 protected:
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isVisible() || (windowState() & Qt::WindowMinimized)) return;
    // Window systems echo each state change back a moment later, ours
    // included; a restore that soon after the last one is such an echo.
    const auto now = std::chrono::steady_clock::now();
    const bool echo = now < _echoesUntil;
    _echoesUntil = now + std::chrono::milliseconds(500);
    QTimer::singleShot(0, this, [this, echo] {
      setWindowState(windowState() | Qt::WindowMinimized);
      if (!echo) _reopen();
    });
  }

 private:
  std::function<void()> _reopen;
  std::chrono::steady_clock::time_point _echoesUntil{};
};

// Routed before anything else runs, so a signal during the start (reading
// the user's files, making the QApplication) waits in the pipe for the quit
// flow instead of ending the program without it.
void routeSignals() {
  if (gSignalPipe[0] >= 0) return;
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::write("Cannot route SIGINT and SIGTERM into the quit flow: no pipe", log::Level::error);
    return;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // Threads that blocked them before (none should) would keep them away.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace

Application& Application::initialize(int& argc, char** argv) {
  if (gApplication) throw std::logic_error("the application is made once");
  routeSignals();
  gApplication = new Application(argc, argv);  // lives as long as the process
  return *gApplication;
}

Application& Application::shared() {
  if (!gApplication) {
    static int argc = 1;
    static char name[] = "kalvento";
    static char* argv[] = {name, nullptr};
    return initialize(argc, argv);
  }
  return *gApplication;
}

Application::Application(int& argc, char** argv) : _qt(std::make_unique<QApplication>(argc, argv)) {
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QString::fromStdString(name()));
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  installMainExecutor();

  if (gSignalPipe[0] >= 0) {
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, _qt.get());
    QObject::connect(notifier, &QSocketNotifier::activated, _qt.get(), [this] {
      unsigned char number = 0;
      while (read(gSignalPipe[0], &number, 1) == 1) handleSignal(number);
    });
  }
  // The session's end asks to quit as a signal does.
  QObject::connect(_qt.get(), &QGuiApplication::commitDataRequest, _qt.get(),
                   [this](QSessionManager&) { handleSignal(SIGTERM); });

  // Reads the user's global preferences: after the signals' route.
  auto& appearance = Appearance::shared();
  applyAppearance(appearance.isDark());
  appearance.observe([this](bool dark) { applyAppearance(dark); });
}

void Application::applyAppearance(bool dark) { QApplication::setPalette(Appearance::palette(dark)); }

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { _delegate = std::move(delegate); }
std::shared_ptr<ApplicationDelegate> Application::delegate() const { return _delegate; }

int Application::run() {
  auto told = std::make_shared<bool>(false);
  const auto finishLaunching = [this, told] {
    if (std::exchange(*told, true)) return;
    if (auto delegate = _delegate) delegate->applicationDidFinishLaunching();
  };
  // The status items show first: the launch's work (the controller, the
  // popover's content) would otherwise hold up the bar's first picture. A bar
  // the display does not show soon waits no longer.
  if (StatusBar::systemStatusBar().afterFirstPaint(finishLaunching)) {
    QTimer::singleShot(kLaunchWaitForMenuBar, _qt.get(), finishLaunching);
  } else {
    QTimer::singleShot(0, _qt.get(), finishLaunching);
  }
  return QApplication::exec();
}

// --- activation policy -------------------------------------------------------------

void Application::setActivationPolicy(ActivationPolicy policy) {
  _policy = policy;
  if (policy == ActivationPolicy::accessory) {
    if (_dockTile) _dockTile->deleteLater();
    _dockTile = nullptr;
    return;
  }
  if (_dockTile) return;
  _dockTile = new DockTile(name(), iconImage(64), [this] {
    bool hasVisibleWindows = false;
    for (QWidget* window : windows()) hasVisibleWindows = hasVisibleWindows || window->isVisible();
    auto delegate = _delegate;
    if (!delegate || delegate->applicationShouldHandleReopen(hasVisibleWindows)) activate(true);
  });
  // Without a window manager there is no taskbar to hold the entry.
  if (windowManagerRuns()) _dockTile->showMinimized();
}

ActivationPolicy Application::activationPolicy() const { return _policy; }
QWidget* Application::dockTileWindow() const { return _dockTile; }

// --- windows -------------------------------------------------------------------------

// Oldest first, so bringing them all to the front leaves the newest on top:
// Qt keeps its top-level widgets in no order, its windows newest first.
std::vector<QWidget*> Application::windows() const {
  std::vector<QWidget*> found;
  QWidgetList widgets = QApplication::topLevelWidgets();
  const QWindowList newestFirst = QGuiApplication::allWindows();
  const auto rank = [&newestFirst](const QWidget* widget) {
    const QWindow* handle = widget->windowHandle();
    return handle ? newestFirst.indexOf(handle) : -1;
  };
  std::stable_sort(widgets.begin(), widgets.end(),
                   [&rank](const QWidget* a, const QWidget* b) { return rank(a) > rank(b); });
  for (QWidget* widget : widgets) {
    const Qt::WindowType type = widget->windowType();
    if (widget == _dockTile || type == Qt::Popup || type == Qt::ToolTip || type == Qt::Desktop) continue;
    // The menu bar's strip stands for the system's, not for a window of ours.
    if (widget->property("appkitSystemWindow").toBool()) continue;
    found.push_back(widget);
  }
  return found;
}

bool Application::canBecomeKey(const QWidget* window) {
  const Qt::WindowType type = window->windowType();
  return !window->testAttribute(Qt::WA_ShowWithoutActivating) &&
         !(window->windowFlags() & Qt::WindowDoesNotAcceptFocus) && type != Qt::Popup && type != Qt::ToolTip &&
         type != Qt::SplashScreen && window->isEnabled();
}

void Application::makeKeyAndOrderFront(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

void Application::orderFront(QWidget* window) {
  window->show();
  window->raise();
}

void Application::activate(bool ignoringOtherApps) {
  QWidget* key = QApplication::activeWindow();
  for (QWidget* window : windows()) {
    if (!window->isVisible()) continue;
    window->raise();
    if (!key && canBecomeKey(window)) key = window;
  }
  if (ignoringOtherApps && key) key->activateWindow();
}

// --- quitting ------------------------------------------------------------------------

void Application::terminate() {
  if (_replyPending || _asking) return;
  auto delegate = _delegate;
  _asking = true;
  const TerminateReply reply = delegate ? delegate->applicationShouldTerminate() : TerminateReply::terminateNow;
  _asking = false;
  const bool signalled = std::exchange(_signalWhileAsking, false);
  switch (reply) {
    case TerminateReply::terminateCancel:
      // Nobody is there to have cancelled: asked again, without a question.
      if (signalled) quitUnattended();
      return;
    case TerminateReply::terminateLater: _replyPending = true; return;
    case TerminateReply::terminateNow: finishTermination(); return;
  }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!std::exchange(_replyPending, false)) return;
  if (shouldTerminate) finishTermination();
}

void Application::finishTermination() {
  _replyPending = false;
  if (auto delegate = _delegate) delegate->applicationWillTerminate();
  gExit(0);
}

// A signal asks to quit as the Quit command does, without asking: the alerts
// and menus on screen end unanswered, and the quit flow runs once their loops
// have unwound. A signal while the delegate asks (the quit confirmation on
// screen) ends the question, which counts as no cancel, and the quit flow
// goes on. A second signal while the quit flow waits ends the program at once.
void Application::handleSignal(int signal) {
  if (_replyPending || _signalPending || _signalWhileAsking) {
    log::write("Signal " + std::to_string(signal) + " while quitting: ending now", log::Level::notice);
    finishTermination();
    return;
  }
  if (_asking) _signalWhileAsking = true;
  // Prompts waiting behind the dialog on screen would take its place and
  // hold the quit up in turn: none comes up any more.
  refusePrompts();
  Alert::abortModal();
  for (int i = 0; i < 8 && QApplication::activePopupWidget(); ++i) QApplication::activePopupWidget()->close();
  // Any other modal dialog ends unanswered too.
  for (int i = 0; i < 8; ++i) {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) break;
    dialog->reject();
  }
  if (!_asking) quitUnattended();
}

void Application::quitUnattended() {
  _signalPending = true;
  dispatch::mainExecutor().post(
      [this] {
        _signalPending = false;
        _unattended = true;
        terminate();
        _unattended = false;
      },
      dispatch::RunLoopMode::defaultMode);
}

void Application::setExitHandler(std::function<void(int)> handler) { gExit = std::move(handler); }

// --- the popover reference -----------------------------------------------------------

void Application::setStatusItemPopover(std::shared_ptr<PopoverControl> popover) { _popover = std::move(popover); }
std::shared_ptr<PopoverControl> Application::statusItemPopover() const { return _popover; }

// --- name and icon ---------------------------------------------------------------------

std::string Application::name() const {
  if (auto bundle = bundle::mainBundle()) {
    if (auto name = bundle->stringForInfoKey("CFBundleName"); name && !name->empty()) return *name;
  }
  return QCoreApplication::applicationName().toStdString();
}

QImage Application::iconImage(int pixels) const {
  std::optional<Image> icon = Image::named("AppIcon");
  if (!icon) icon = Image::fromSvgData(icons::applicationIcon());
  return icon->render(QSize(pixels, pixels), 1.0);
}

namespace {

// Watches the key presses that go to the window or any control in it. An
// application-wide filter sees every event of the program (about 40
// instructions each), so it is installed only while the window is active,
// the only time it receives keys.
class KeyEquivalent final : public QObject {
 public:
  KeyEquivalent(QWidget* window, QKeySequence keys, std::function<void()> action)
      : QObject(window), _window(window), _keys(std::move(keys)), _action(std::move(action)) {
    window->installEventFilter(this);
    if (window->isActiveWindow()) qApp->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _window && event->type() == QEvent::WindowActivate) qApp->installEventFilter(this);
    if (watched == _window && event->type() == QEvent::WindowDeactivate) qApp->removeEventFilter(this);
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    if (static_cast<QWidget*>(watched)->window() != _window) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->isAutoRepeat() || QKeySequence(key->keyCombination()) != _keys) return false;
    if (_action) _action();
    return true;
  }

 private:
  QWidget* _window;
  QKeySequence _keys;
  std::function<void()> _action;
};

}  // namespace

void addMainMenuKeyEquivalent(QWidget* window, const QKeySequence& keys, std::function<void()> action) {
  if (window) new KeyEquivalent(window, keys, std::move(action));
}

void moveToApplicationsFolderIfNecessary() {}

}  // namespace platform::appkit
