// Support for tests of the user interface (QT_QPA_PLATFORM=offscreen): the
// process's application, with settings, data and caches in a folder of the
// process's own, a record of how the program would have ended, and ways to
// act on an alert from inside its loop.
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/appkit/application.h"
#include "platform/cf/plist.h"
#include "platform/paths/paths.h"
#include "tests/support/support.h"

namespace testsupport {

// Exit statuses the program would have ended with.
inline std::vector<int>& recordedExits() {
  static std::vector<int> exits;
  return exits;
}

inline platform::appkit::Application& guiApplication() {
  static platform::appkit::Application& application = []() -> platform::appkit::Application& {
    static const TempDir folders{"kalvento-gui"};
    setenv("XDG_CONFIG_HOME", (folders.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folders.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folders.path() / "cache").c_str(), 1);
    // The config folder is there from the start, as it is for a user.
    std::filesystem::create_directories(folders.path() / "config");
    std::filesystem::create_directories(folders.path() / "runtime");
    std::filesystem::permissions(folders.path() / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (folders.path() / "runtime").c_str(), 1);
    platform::appkit::Application::setExitHandler([](int status) { recordedExits().push_back(status); });
    return platform::appkit::Application::shared();
  }();
  return application;
}

// A system root of the run's own whose system version is `version`; the
// version is read once per run, so call it before anything asks.
inline void useSystemVersion(const std::string& version) {
  static const TempDir root{"gui-root"};
  std::filesystem::create_directories(root.path() / "System/Library/CoreServices");
  platform::cf::Dictionary plist;
  plist.set("ProductVersion", platform::cf::Value(version));
  platform::cf::writePlistFileAtomically(root.path() / "System/Library/CoreServices/SystemVersion.plist", plist);
  platform::paths::setSystemRoot(root.path());
}

// Serves events until `done` holds or `limit` passes; answers done().
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Runs `action` with the first modal dialog that comes on screen, from inside
// its loop.
inline void whenAlertShows(std::function<void(QDialog& dialog)> action) {
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, action = std::move(action)] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    action(*dialog);
  });
  poll->start(5);
}

// The button at `index` of the alert `dialog` (1000 + index is its answer).
inline QPushButton* alertButton(QDialog& dialog, int index) {
  return dialog.findChild<QPushButton*>(QString("alertButton%1").arg(index));
}

// The widgets Tab visits from `start` (which must have the focus), start
// first, until the focus comes back to it, at most `limit` steps. A widget
// that keeps the focus over a step (the slider's second knob) is listed
// again.
inline std::vector<QWidget*> tabCycle(QWidget* start, int limit = 80) {
  std::vector<QWidget*> visited{start};
  for (int step = 0; step < limit; ++step) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) break;
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(focus, &tab);
    QWidget* next = QApplication::focusWidget();
    if (next == start && focus != start) break;
    visited.push_back(next);
  }
  return visited;
}

// The neighbours in `order` (widgets of one window) that stand against the
// screen's reading order, rows from the top, each row from the left, as
// "<first> before <second>" by object names. Widgets whose vertical
// middles lie within each other's height share a row.
inline std::vector<std::string> againstReadingOrder(const std::vector<QWidget*>& order) {
  std::vector<std::string> wrong;
  for (size_t i = 1; i < order.size(); ++i) {
    QWidget* a = order[i - 1];
    QWidget* b = order[i];
    if (a == b) continue;
    const QRect ra(a->mapTo(a->window(), QPoint(0, 0)), a->size());
    const QRect rb(b->mapTo(b->window(), QPoint(0, 0)), b->size());
    const bool sameRow = (ra.center().y() >= rb.top() && ra.center().y() <= rb.bottom()) ||
                         (rb.center().y() >= ra.top() && rb.center().y() <= ra.bottom());
    const bool inOrder = sameRow ? rb.left() > ra.left() : rb.center().y() > ra.center().y();
    if (!inOrder) wrong.push_back(a->objectName().toStdString() + " before " + b->objectName().toStdString());
  }
  return wrong;
}

}  // namespace testsupport
