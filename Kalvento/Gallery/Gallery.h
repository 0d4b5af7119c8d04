// kalvento-gallery: shows the application's pieces one at a time, for a
// person to look at and for the end-to-end tests to drive.
//
//   kalvento-gallery [--dark] [--system-version X.Y] <command> [arguments]
//
// Each command is one kind of piece ("alert"). The gallery runs with
// settings, caches and a system root of its own (a temporary folder,
// removed at the end), so it never changes the user's settings; --dark and
// --system-version set that folder's appearance and system version. It
// opens nothing and installs nothing: it prints what it would have done.
// What a piece answers is printed on standard output, one "key: value" line
// each, as it happens.
#pragma once

#include <QImage>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento/AppContext.h"

namespace gallery {

// The gallery's context, made on first use: the shared services over the
// gallery's own settings, no updater. A command may put its dry-run helper
// service in before it makes a piece.
AppContext& context();

// Runs on the main thread inside the event loop; answers the exit status
// (2 for bad arguments).
using CommandRun = std::function<int(const std::vector<std::string>& arguments)>;

struct Command {
  const char* name;
  const char* summary;
  CommandRun run;
  // What the command shows, printed when it is given no arguments; needs
  // no display.
  std::function<void()> list;
  // Runs on the environment's machine and system root (only settings and
  // caches are the gallery's own); otherwise on none.
  bool usesMachine = false;
};

// Writes one line on standard output at once.
void say(const std::string& line);

// The "alert" command.
Command alertCommand();
// The "app" command: the application delegate's own dialogs.
Command appCommand();

// The "icon", "slider" and "menubar" commands.
Command iconCommand();
Command sliderCommand();
Command menuBarCommand();

// The number `text` spells out whole (inf and nan included); none otherwise.
std::optional<double> parseNumber(const std::string& text);
// The options of the commands that draw a picture: --scale S (above 0, at
// most 16; 2 by default) and --out FILE (required).
struct PictureOutput {
  double scale = 2;
  std::string file;
  bool bad = false;

  // Takes arguments[i] and its value when it is one of these options (i then
  // stands on the value); answers whether it did. A bad value sets `bad`.
  bool take(const std::vector<std::string>& arguments, size_t& i);
  bool complete() const { return !bad && !file.empty(); }
  // Writes `picture` as PNG and says so ("wrote: FILE"); answers the exit
  // status (1 when it cannot be written).
  int write(const QImage& picture) const;
};
// The "popover" command.
Command popoverCommand();
// The "update" command.
Command updateCommand();
// The "preferences" command.
Command preferencesCommand();
// The "news" command.
Command newsCommand();

int main(int argc, char** argv);

}  // namespace gallery
