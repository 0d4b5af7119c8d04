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

#include <functional>
#include <string>
#include <vector>

namespace gallery {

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
};

// Writes one line on standard output at once.
void say(const std::string& line);

// The "alert" command.
Command alertCommand();
// The "app" command: the application delegate's own dialogs.
Command appCommand();

int main(int argc, char** argv);

}  // namespace gallery
