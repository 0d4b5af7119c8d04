/*
 * Runs the gallery. main takes out the global --dark and --system-version options wherever they
 * stand and picks a command. With no arguments left it prints that command's list; otherwise it
 * makes a private temporary folder, points the XDG and system-root variables at it, starts the
 * application and runs the command once from the event loop. Both main and the application's exit
 * handler end through leave, which flushes output, deletes the folder and exits without running
 * static destructors. context() builds the shared services on first use, so a command can replace
 * the helper service and URL opener before it makes a piece.
 */
#include "Kalvento/Gallery/Gallery.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <QImage>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/QNUserDefaults.h"
#include "platform/appkit/application.h"
#include "platform/bundle/bundle.h"
#include "platform/cf/plist.h"
#include "platform/workspace/notifications.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNAppConfig.h"
#include "qn-utilities/QNLoginItem.h"

namespace gallery {
namespace {

namespace fs = std::filesystem;
namespace appkit = platform::appkit;
namespace cf = platform::cf;

// Later pieces add their command here.
std::vector<Command> commands() {
  // Sets the order in which usage lists the commands; if a name repeats, main picks the later
  // entry.
  return {alertCommand(),  iconCommand(),        sliderCommand(), menuBarCommand(), popoverCommand(),
          updateCommand(), preferencesCommand(), newsCommand(),   appCommand()};
}

// Empty until makeFolder's mkdtemp succeeds, so leave removes nothing before then.
fs::path gFolder;

// _Exit skips atexit handlers and static destructors, so output is flushed by hand first; removal
// errors are ignored so that leaving never throws.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  std::error_code ignored;
  if (!gFolder.empty()) fs::remove_all(gFolder, ignored);
  std::_Exit(status);
}

void usage() {
  std::fputs("usage: kalvento-gallery [--dark] [--system-version X.Y] <command> [arguments]\ncommands:\n", stderr);
  for (const Command& command : commands()) std::fprintf(stderr, "  %-8s %s\n", command.name, command.summary);
}

// A folder of the run's own for settings, caches and the system root.
bool makeFolder(bool dark, const std::string& systemVersion, bool usesMachine) {
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in the string's own
  // buffer.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kalvento-gallery-XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  gFolder = pattern;
  try {
    for (const char* part : {"config", "data", "cache", "root/System/Library/CoreServices"}) {
      fs::create_directories(gFolder / part);
    }
    setenv("XDG_CONFIG_HOME", (gFolder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (gFolder / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (gFolder / "cache").c_str(), 1);
    // A command that uses the machine keeps the environment's system root and gets "simmac" unless
    // KALVENTO_MACHINE is already set; any other command gets the folder's own root.
    if (usesMachine) {
      if (const char* machine = std::getenv("KALVENTO_MACHINE"); !machine || !*machine) {
        setenv("KALVENTO_MACHINE", "simmac", 1);
      }
    } else {
      setenv("KALVENTO_SYSTEM_ROOT", (gFolder / "root").c_str(), 1);
    }
    // A runtime folder is made, with owner-only permissions, only when the environment has none.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); !runtime || !*runtime) {
      fs::create_directories(gFolder / "runtime");
      fs::permissions(gFolder / "runtime", fs::perms::owner_all);
      setenv("XDG_RUNTIME_DIR", (gFolder / "runtime").c_str(), 1);
    }
    // --system-version ends up as ProductVersion in the folder root's SystemVersion.plist, so it
    // has no effect on commands that use the machine.
    cf::Dictionary version;
    version.set("ProductVersion", cf::Value(systemVersion));
    if (!usesMachine) {
      cf::writePlistFileAtomically(gFolder / "root/System/Library/CoreServices/SystemVersion.plist", version);
    }
    // --dark is written as the global appearance preference under the folder's own config home.
    if (dark) {
      cf::Dictionary global;
      global.set("AppleInterfaceStyle", cf::Value("Dark"));
      cf::writePlistFileAtomically(gFolder / "config/.GlobalPreferences.plist", global);
    }
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kalvento-gallery: %s\n", error.what());
    return false;
  }
}

}  // namespace

std::optional<double> parseNumber(const std::string& text) {
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool PictureOutput::take(const std::vector<std::string>& arguments, size_t& i) {
  const std::string& option = arguments[i];
  if ((option != "--scale" && option != "--out") || i + 1 >= arguments.size()) return false;
  const std::string& value = arguments[++i];
  if (option == "--out") {
    file = value;
    return true;
  }
  const auto number = parseNumber(value);
  // `bad` never goes back to false, so one bad --scale spoils the output even if a later one is
  // good; --scale 20 still sets scale to 20 and sets bad.
  bad = bad || !number || !std::isfinite(*number) || *number <= 0 || *number > 16;
  if (number) scale = *number;
  return true;
}

int PictureOutput::write(const QImage& picture) const {
  // Saved as PNG whatever the file's extension.
  if (!picture.save(QString::fromStdString(file), "PNG")) {
    std::fprintf(stderr, "kalvento-gallery: cannot write %s\n", file.c_str());
    return 1;
  }
  say("wrote: " + file);
  return 0;
}

AppContext& context() {
  // Made on the first call and shared by every later one; a field a command replaces, such as
  // helperService or urlOpener, stays replaced.
  static AppContext context = [] {
    AppContext made;
    made.defaults = QNUserDefaults::shared();
    made.appConfig = QNAppConfig::sharedAppConfiguration();
    made.helperService = RemoteHelperService::shared();
    made.powerSourceInfoService = PowerSourceInfoService::shared();
    made.workspaceNotifications = &platform::workspace::NotificationCenter::shared();
    made.urlOpener = platform::workspace::urlOpener();
    made.loginItem = &QNLoginItem::sharedLoginItem();
    made.mainBundle = platform::bundle::mainBundle();
    made.scheduler = mainLoopScheduler();
    made.terminate = [] { appkit::Application::shared().terminate(); };
    return made;
  }();
  return context;
}

// Flushes after each line so a reader of the pipe sees each answer as it happens, even though
// leave ends with _Exit.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  bool dark = false;
  std::string systemVersion = "14.0";
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--dark") {
      dark = true;
    } else if (argument == "--system-version" && i + 1 < argc) {
      systemVersion = argv[++i];
    } else {
      rest.push_back(argument);
    }
  }
  const Command* chosen = nullptr;
  const auto all = commands();
  for (const Command& command : all) {
    if (!rest.empty() && rest.front() == command.name) chosen = &command;
  }
  if (!chosen) {
    usage();
    return 2;
  }
  // After this, the command's arguments start with its own first word, such as the alert's
  // function name.
  rest.erase(rest.begin());
  // Listing needs neither a display nor the folder, so it comes before both checks.
  if (rest.empty() && chosen->list) {
    chosen->list();
    return 0;
  }
  // QT_QPA_PLATFORM alone is enough, so an offscreen platform runs without a display server.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    std::fputs("kalvento-gallery: no display (set DISPLAY, or QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  if (!makeFolder(dark, systemVersion, chosen->usesMachine)) leave(1);
  if (const char* bundle = std::getenv("KALVENTO_MAIN_BUNDLE"); !bundle || !*bundle) {
    platform::bundle::setMainBundlePath(KALVENTO_BUNDLE);
  }

  // Terminating the application, for instance through context().terminate, ends here, so the
  // status is printed and the folder is still removed.
  appkit::Application::setExitHandler([](int status) {
    say("terminated: " + std::to_string(status));
    leave(status);
  });
  auto& application = appkit::Application::initialize(argc, argv);
  int status = 2;
  // The command runs in the event loop's first pass, as CommandRun requires; its status ends the
  // loop and reaches leave, and stays 2 if the loop ends before the command runs.
  QTimer::singleShot(0, [&] {
    status = chosen->run(rest);
    QCoreApplication::exit(status);
  });
  application.run();
  leave(status);
}

}  // namespace gallery
