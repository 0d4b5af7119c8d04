// The system appearance: dark when the global domain's "AppleInterfaceStyle"
// reads "Dark" (".GlobalPreferences.plist" in the config folder), else
// light. The file's folder is watched with inotify (its nearest ancestor
// while the folder is missing), so a change reaches the observers within a
// second without anything polling.
//
// Threads: main thread only; observers run there.
#pragma once

#include <QPalette>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace platform::appkit {

class Appearance {
 public:
  using Observer = std::function<void(bool dark)>;
  using Token = uint64_t;

  // Made, and watching, on first use.
  static Appearance& shared();

  bool isDark() const { return _dark; }
  Token observe(Observer observer);
  void removeObserver(Token token);

  // Reads the global domain now (only when the file changed); observers hear
  // of a change of appearance. The watch calls it.
  void refresh();

  // A Qt palette for each appearance.
  static QPalette palette(bool dark);
  // Secondary text (captions, the popover's status line): dimmer than the
  // text, yet 4.5:1 or more against the window and the popover's material.
  static QColor secondaryLabelColor(bool dark);
  static std::filesystem::path globalDomainFile();

 private:
  Appearance();
  void watch();

  struct Watch;
  std::unique_ptr<Watch> _watch;
  bool _dark = false;
  Token _lastToken = 0;
  std::vector<std::pair<Token, Observer>> _observers;
};

}  // namespace platform::appkit
