// Support for tests of the user interface (QT_QPA_PLATFORM=offscreen): the
// process's application, with settings, data and caches in a folder of the
// process's own, a record of how the program would have ended, and ways to
// act on an alert from inside its loop.
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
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

}  // namespace testsupport
