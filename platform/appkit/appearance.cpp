#include "platform/appkit/appearance.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <tuple>

#include "platform/cf/plist.h"
#include "platform/defaults/defaults.h"
#include "platform/fileio/fileio.h"
#include "platform/paths/paths.h"

namespace platform::appkit {
namespace {

// Only where inotify cannot be had (no instances left).
constexpr int kCheckMilliseconds = 1000;
// The global domain is a small file; anything larger or deeper is not it.
constexpr cf::PlistLimits kGlobalDomainLimits{1u << 20, 32};

// The file's folder: written in place, replaced by a rename, removed; and
// the folder itself going.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                   IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A missing folder's nearest ancestor: something made in it, or it going.
constexpr uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// What tells that the file changed: replaced, rewritten or gone.
using Stamp = std::tuple<bool, ino_t, off_t, long, long>;

Stamp stampOf(const std::filesystem::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return {false, 0, 0, 0, 0};
  return {true, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

bool readsDark(const std::filesystem::path& file) {
  try {
    const cf::Value root = cf::readPlistFile(file, kGlobalDomainLimits, false);
    const auto* dictionary = root.asDictionary();
    return dictionary && dictionary->getString("AppleInterfaceStyle") == "Dark";
  } catch (const std::exception&) {
    return false;  // unreadable: the light default
  }
}

bool isFolder(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// One inotify watch, on the file's folder or, while that is missing, on its
// nearest existing ancestor, so a folder made later is seen too. Nothing
// runs while nothing changes.
struct Appearance::Watch {
  fileio::UniqueFd inotify;
  std::unique_ptr<QSocketNotifier> notifier;  // declared after, so gone before the descriptor
  int descriptor = -1;
  std::filesystem::path watched;  // the folder or the ancestor watched
  QTimer timer;
  std::filesystem::path file;
  std::optional<Stamp> stamp;

  // True when something that may concern the file happened.
  bool drain() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    const std::string name = file.filename().string();
    bool relevant = false;
    for (;;) {
      const ssize_t length = read(inotify.get(), buffer.data(), buffer.size());
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + offset, sizeof event);
        const char* eventName = buffer.data() + offset + sizeof event;
        offset += static_cast<ssize_t>(sizeof event + event.len);
        if (event.wd != descriptor) continue;
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
          descriptor = -1;  // gone: armed anew from what exists now
          relevant = true;
        } else if (watched != file.parent_path() || (event.len > 0 && name == eventName)) {
          relevant = true;
        }
      }
    }
    return relevant;
  }

  void arm() {
    std::filesystem::path target = file.parent_path();
    while (!target.empty() && !isFolder(target) && target != target.parent_path()) target = target.parent_path();
    if (descriptor >= 0 && target == watched) return;
    if (descriptor >= 0) inotify_rm_watch(inotify.get(), descriptor);
    watched = target;
    descriptor = inotify_add_watch(inotify.get(), target.c_str(),
                                   target == file.parent_path() ? kFolderEvents : kAncestorEvents);
  }
};

Appearance& Appearance::shared() {
  static auto* appearance = new Appearance();  // lives as long as the process
  return *appearance;
}

Appearance::Appearance() : _watch(std::make_unique<Watch>()) {
  _watch->inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (_watch->inotify) {
    _watch->notifier = std::make_unique<QSocketNotifier>(_watch->inotify.get(), QSocketNotifier::Read);
    QObject::connect(_watch->notifier.get(), &QSocketNotifier::activated, [this] {
      if (_watch->drain()) refresh();
    });
  } else {
    QObject::connect(&_watch->timer, &QTimer::timeout, [this] { refresh(); });
    _watch->timer.start(kCheckMilliseconds);
  }
  refresh();
}

std::filesystem::path Appearance::globalDomainFile() {
  return paths::userConfigDir() / defaults::UserDefaults::kGlobalDomainFile;
}

// Armed before the file is looked at, so a change in between is not missed.
void Appearance::watch() {
  if (_watch->inotify) _watch->arm();
}

void Appearance::refresh() {
  const std::filesystem::path file = globalDomainFile();
  if (file != _watch->file) {
    _watch->file = file;
    _watch->stamp.reset();
    if (_watch->descriptor >= 0) inotify_rm_watch(_watch->inotify.get(), _watch->descriptor);
    _watch->descriptor = -1;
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

QColor Appearance::secondaryLabelColor(bool dark) { return dark ? QColor(172, 172, 176) : QColor(96, 96, 100); }

QPalette Appearance::palette(bool dark) {
  struct Colours {
    QColor window, text, base, alternate, button, highlight, link, disabled, placeholder;
  };
  // Dark controls stand lighter than the window, so boxes and buttons show.
  const Colours c = dark ? Colours{QColor(38, 38, 40),    QColor(236, 236, 236), QColor(66, 66, 70),
                                   QColor(48, 48, 52),    QColor(74, 74, 78),    QColor(10, 110, 230),
                                   QColor(100, 170, 255), QColor(128, 128, 128), QColor(150, 150, 150)}
                         : Colours{QColor(236, 236, 236), QColor(24, 24, 24),    QColor(255, 255, 255),
                                   QColor(245, 245, 245), QColor(252, 252, 252), QColor(10, 100, 220),
                                   QColor(0, 90, 200),    QColor(150, 150, 150), QColor(128, 128, 128)};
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
