#include "platform/appkit/appearance.h"

#include <sys/stat.h>

#include <QFileSystemWatcher>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>

#include "platform/cf/plist.h"
#include "platform/defaults/defaults.h"
#include "platform/paths/paths.h"

namespace platform::appkit {
namespace {

constexpr int kCheckMilliseconds = 1000;
// The global domain is a small file; anything larger or deeper is not it.
constexpr cf::PlistLimits kGlobalDomainLimits{1u << 20, 32};

// What tells that the file changed: replaced, rewritten or gone.
using Stamp = std::tuple<bool, ino_t, off_t, long, long>;

Stamp stampOf(const std::filesystem::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return {false, 0, 0, 0, 0};
  return {true, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

bool readsDark(const std::filesystem::path& file) {
  try {
    const cf::Value root = cf::readPlistFile(file, kGlobalDomainLimits);
    const auto* dictionary = root.asDictionary();
    return dictionary && dictionary->getString("AppleInterfaceStyle") == "Dark";
  } catch (const std::exception&) {
    return false;  // unreadable: the light default
  }
}

}  // namespace

struct Appearance::Watch {
  QFileSystemWatcher watcher;
  QTimer timer;
  std::filesystem::path file;
  std::optional<Stamp> stamp;
};

Appearance& Appearance::shared() {
  static auto* appearance = new Appearance();  // lives as long as the process
  return *appearance;
}

Appearance::Appearance() : _watch(std::make_unique<Watch>()) {
  QObject::connect(&_watch->watcher, &QFileSystemWatcher::directoryChanged, [this] { refresh(); });
  QObject::connect(&_watch->watcher, &QFileSystemWatcher::fileChanged, [this] { refresh(); });
  QObject::connect(&_watch->timer, &QTimer::timeout, [this] { refresh(); });
  _watch->timer.start(kCheckMilliseconds);
  refresh();
}

std::filesystem::path Appearance::globalDomainFile() {
  return paths::userConfigDir() / defaults::UserDefaults::kGlobalDomainFile;
}

// Watches the folder (the file is replaced by a rename when written) and the
// file itself (written in place by other tools); either may appear later.
void Appearance::watch() {
  const QString folder = QString::fromStdString(_watch->file.parent_path().string());
  const QString file = QString::fromStdString(_watch->file.string());
  const QStringList watched = _watch->watcher.directories() + _watch->watcher.files();
  for (const QString& path : watched) {
    if (path != folder && path != file) _watch->watcher.removePath(path);
  }
  for (const QString& path : {folder, file}) {
    if (!watched.contains(path) && std::filesystem::exists(path.toStdString())) _watch->watcher.addPath(path);
  }
}

void Appearance::refresh() {
  const std::filesystem::path file = globalDomainFile();
  if (file != _watch->file) {
    _watch->file = file;
    _watch->stamp.reset();
  }
  watch();
  const Stamp stamp = stampOf(file);
  if (_watch->stamp == stamp) return;
  _watch->stamp = stamp;
  const bool dark = std::get<0>(stamp) && readsDark(file);
  if (dark == _dark) return;
  _dark = dark;
  const auto observers = _observers;
  for (const auto& [token, observer] : observers) observer(dark);
}

Appearance::Token Appearance::observe(Observer observer) {
  _observers.emplace_back(++_lastToken, std::move(observer));
  return _lastToken;
}

void Appearance::removeObserver(Token token) {
  std::erase_if(_observers, [token](const auto& entry) { return entry.first == token; });
}

QColor Appearance::secondaryLabelColor(bool dark) {
  return dark ? QColor(172, 172, 176) : QColor(96, 96, 100);
}

QPalette Appearance::palette(bool dark) {
  struct Colours {
    QColor window, text, base, alternate, button, highlight, link, disabled, placeholder;
  };
  // Dark controls stand lighter than the window, so boxes and buttons show.
  const Colours c = dark ? Colours{QColor(38, 38, 40), QColor(236, 236, 236), QColor(66, 66, 70), QColor(48, 48, 52),
                                   QColor(74, 74, 78), QColor(10, 110, 230), QColor(100, 170, 255), QColor(128, 128, 128),
                                   QColor(150, 150, 150)}
                         : Colours{QColor(236, 236, 236), QColor(24, 24, 24), QColor(255, 255, 255),
                                   QColor(245, 245, 245), QColor(252, 252, 252), QColor(10, 100, 220),
                                   QColor(0, 90, 200), QColor(150, 150, 150), QColor(128, 128, 128)};
  QPalette palette;
  palette.setColor(QPalette::Window, c.window);
  palette.setColor(QPalette::WindowText, c.text);
  palette.setColor(QPalette::Base, c.base);
  palette.setColor(QPalette::AlternateBase, c.alternate);
  palette.setColor(QPalette::ToolTipBase, c.base);
  palette.setColor(QPalette::ToolTipText, c.text);
  palette.setColor(QPalette::Text, c.text);
  palette.setColor(QPalette::Button, c.button);
  palette.setColor(QPalette::ButtonText, c.text);
  palette.setColor(QPalette::BrightText, Qt::red);
  palette.setColor(QPalette::Link, c.link);
  palette.setColor(QPalette::Highlight, c.highlight);
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::PlaceholderText, c.placeholder);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, c.disabled);
  }
  return palette;
}

}  // namespace platform::appkit
