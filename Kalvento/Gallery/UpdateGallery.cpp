// kalvento-gallery update <view> [options]: the software updater's windows
// and alerts (UpdateUserDriver), fed by a stand-in for the updater, so
// nothing is fetched or installed. What the user does is printed:
//
//   attention                      the user turned to the update window
//   choice: install|remindLater|skip
//   cancel                         Cancel pressed while downloading
//   dismissed                      the session is over, the windows closed
//   alert: … / answer: …           an alert as it closes
//   grabbed: <file>                with --grab, the picture was written
//
// Without a view it lists them.
//
// Example: kalvento-gallery update available --notes hostile
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento/Gallery/Gallery.h"
#include "Kalvento/UI/Update/UpdateUserDriver.h"
#include "platform/appkit/alert.h"
#include "platform/appkit/main_loop.h"

namespace gallery {
namespace {

namespace appkit = platform::appkit;
namespace update = platform::update;

// Size of the fake archive. It is the enclosure length and the total of every progress report. The
// session view advances by kArchiveBytes / 50 = 68,000 bytes a step.
constexpr uint64_t kArchiveBytes = 3'400'000;

// Shown for --notes sample, 300 ms after the offer.
constexpr const char* kSampleNotes = R"(<h3>What's new in Kalvento 2.0</h3>
<ul>
<li>Charging pauses sooner when the battery is hot, and resumes once it has cooled down.</li>
<li>A notification tells you when the battery has dropped below the lower limit.</li>
<li>Discharging to the upper limit works while the lid is closed.</li>
</ul>
<h4>Fixes</h4>
<ul>
<li>The menu-bar icon no longer shows a stale level after waking from sleep.</li>
</ul>)";

// What a hostile server might send: none of it runs or loads anything.
constexpr const char* kHostileNotes = R"(<h3>Kalvento 2.0</h3>
<script>document.title = 'ran';</script>
<link rel="stylesheet" href="file:///etc/passwd">
<p>Pictures and links stay inert: <img src="file:///etc/hostname"> <img src="https://127.0.0.1:1/pixel.png">
<a href="https://127.0.0.1:1/">a link</a>.</p>
<iframe src="https://127.0.0.1:1/"></iframe>)";

// Defaults stand wherever an option is absent; parse fills the rest.
struct Settings {
  std::string view;
  bool scheduled = false;
  std::string version = "2.0";
  std::string notes = "sample";  // sample, none, failed, hostile, plain
  std::string step = "downloading";
  // Kept within 0 to 100 by parse.
  int percent = 40;
  std::string message = "The update was not installed: its signature does not match the application's key.";
  // Empty means no picture is taken.
  std::string grab;
};

// The one list of views. parse accepts only these names and list prints them, so a new entry is
// both accepted and listed, but run must still handle it.
const std::vector<std::pair<const char*, const char*>>& views() {
  static const std::vector<std::pair<const char*, const char*>> all = {
      {"available", "the update-available window (--scheduled, --version V, --notes sample|plain|none|failed|hostile)"},
      {"progress", "the progress window (--step checking|downloading|extracting|installing, --percent N)"},
      {"session", "a whole session: the offer, then downloading, extracting and installing (nothing is installed)"},
      {"error", "the error alert (--message TEXT)"},
      {"uptodate", "the alert of a check that found nothing newer"},
  };
  return all;
}

void list(FILE* to) {
  std::fputs("views:\n", to);
  // The names are padded to 10 columns so the summaries line up.
  for (const auto& [name, summary] : views()) std::fprintf(to, "  %-10s %s\n", name, summary);
  std::fputs("options: --grab FILE (write the window as PNG once shown, then close it)\n", to);
}

// Needs a non-empty argument list, since front() is the view. Any unknown option, bad value, or
// option missing its value rejects the whole command. For example, a trailing "--grab" has
// hasValue false and falls to the last branch. A repeated option keeps its last value.
std::optional<Settings> parse(const std::vector<std::string>& arguments) {
  Settings settings;
  settings.view = arguments.front();
  bool known = false;
  for (const auto& [name, summary] : views()) known = known || settings.view == name;
  if (!known) return std::nullopt;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Only then may the branch consume arguments[++i].
    const bool hasValue = i + 1 < arguments.size();
    if (option == "--scheduled") {
      settings.scheduled = true;
    } else if (option == "--version" && hasValue) {
      settings.version = arguments[++i];
    } else if (option == "--notes" && hasValue) {
      settings.notes = arguments[++i];
      if (settings.notes != "sample" && settings.notes != "plain" && settings.notes != "none" &&
          settings.notes != "failed" && settings.notes != "hostile")
        return std::nullopt;
    } else if (option == "--step" && hasValue) {
      settings.step = arguments[++i];
      if (settings.step != "checking" && settings.step != "downloading" && settings.step != "extracting" &&
          settings.step != "installing")
        return std::nullopt;
    } else if (option == "--percent" && hasValue) {
      try {
        size_t used = 0;
        // used catches trailing text: "40x" parses 40 with used 2, not 3, and is rejected. "150"
        // fails the range check. Text that is not a number, or that overflows int, throws and is
        // caught below.
        settings.percent = std::stoi(arguments[++i], &used);
        if (used != arguments[i].size() || settings.percent < 0 || settings.percent > 100) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else if (option == "--message" && hasValue) {
      settings.message = arguments[++i];
    } else if (option == "--grab" && hasValue) {
      settings.grab = arguments[++i];
    } else {
      return std::nullopt;
    }
  }
  return settings;
}

const char* choiceName(update::UpdateChoice choice) {
  switch (choice) {
    case update::UpdateChoice::install: return "install";
    case update::UpdateChoice::remindLater: return "remindLater";
    case update::UpdateChoice::skip: return "skip";
  }
  // Reached only for a value outside the three named choices.
  return "?";
}

// With notes "none" no release-notes link is set. Otherwise the link is a loopback address built
// from the version; the notes themselves arrive through the timer in offer.
update::FeedItem sampleItem(const Settings& settings) {
  update::FeedItem item;
  item.title = "Kalvento " + settings.version;
  item.version = settings.version;
  item.shortVersion = settings.version;
  if (settings.notes != "none") item.releaseNotesLink = "https://127.0.0.1/notes/" + settings.version + ".html";
  item.enclosure = update::Enclosure{"https://127.0.0.1/Kalvento.tar", kArchiveBytes, "application/x-tar", ""};
  return item;
}

// Plays the updater's part: shows the offer, loads the notes a moment later
// and, after Install, walks through the steps of an installation.
class Session {
 public:
  // Holds settings by reference, so they must outlive the session; in run they live for the whole
  // call. installs is true only for the session view.
  Session(const Settings& settings, bool installs) : _settings(settings), _installs(installs) {}

  // An unscheduled offer reports attention at once; a scheduled one waits for the driver's
  // attention callback. The notes follow 300 ms later, and "none" sends nothing.
  void offer() {
    _driver.showUpdateFound(
        sampleItem(_settings), update::UpdateState{!_settings.scheduled}, [this] { attention(); },
        [this](update::UpdateChoice choice) { chose(choice); });
    if (!_settings.scheduled) attention();
    // The timer captures this, so the session must still exist when it fires. run keeps it alive
    // while waiting in an event loop.
    QTimer::singleShot(300, [this] {
      if (_settings.notes == "sample") _driver.showUpdateReleaseNotes(kSampleNotes);
      if (_settings.notes == "plain") _driver.showUpdateReleaseNotes("Charging pauses sooner when the battery is hot.");
      if (_settings.notes == "hostile") _driver.showUpdateReleaseNotes(kHostileNotes);
      if (_settings.notes == "failed") _driver.showUpdateReleaseNotesFailedToDownload("the server answered 404");
    });
  }

  // "checking" shows only the check window. For "downloading" at 40 percent, the progress is
  // 3,400,000 × 40 / 100 = 1,360,000 bytes. Multiplying first keeps an integer percent / 100 from
  // truncating to zero. "extracting" shows a full download; "installing" also shows the install
  // step.
  void showProgress() {
    if (_settings.step == "checking") return _driver.showUserInitiatedUpdateCheck();
    _driver.showDownloadInitiated([this] { cancelled(); });
    if (_settings.step == "downloading") {
      _driver.showDownloadProgress(kArchiveBytes * static_cast<uint64_t>(_settings.percent) / 100, kArchiveBytes);
    } else {
      _driver.showDownloadProgress(kArchiveBytes, kArchiveBytes);
      if (_settings.step == "installing") _driver.showInstallingUpdate();
    }
  }

  // May be reached from a choice, a cancel, the install timer, the grab close and run's final
  // call. Only the first dismisses the windows and prints "dismissed".
  void end() {
    if (_ended) return;
    _ended = true;
    _driver.dismissUpdateInstallation();
    say("dismissed");
  }
  bool ended() const { return _ended; }
  UpdateUserDriver& driver() { return _driver; }

 private:
  // attention is printed at most once, whether the offer or the driver asks first.
  void attention() {
    if (_attentionGiven) return;
    _attentionGiven = true;
    say("attention");
  }
  void chose(update::UpdateChoice choice) {
    say(std::string("choice: ") + choiceName(choice));
    // Any choice but install, or install in a view that does not install, ends the session at
    // once.
    if (choice != update::UpdateChoice::install || !_installs) return end();
    _driver.showDownloadInitiated([this] { cancelled(); });
    download(0);
  }
  // Every 60 ms it adds 68,000 bytes, so 50 steps (about 3 s) reach the total. min makes the last
  // report exactly kArchiveBytes, so the next call takes the install branch. An ended or cancelled
  // session stops the chain.
  void download(uint64_t received) {
    if (_ended || _cancelled) return;
    _driver.showDownloadProgress(received, kArchiveBytes);
    if (received < kArchiveBytes) {
      QTimer::singleShot(60, [this, received] { download(std::min(kArchiveBytes, received + kArchiveBytes / 50)); });
      return;
    }
    QTimer::singleShot(1000, [this] {
      // The session may have ended during the second of waiting.
      if (_ended) return;
      _driver.showInstallingUpdate();
      QTimer::singleShot(1000, [this] { end(); });
    });
  }
  // The flag stops any download step still queued; the windows close 200 ms later.
  void cancelled() {
    say("cancel");
    _cancelled = true;
    QTimer::singleShot(200, [this] { end(); });
  }

  const Settings& _settings;
  const bool _installs;
  UpdateUserDriver _driver;
  bool _attentionGiven = false;
  bool _cancelled = false;
  bool _ended = false;
};

void printAnswer(const appkit::Alert& alert, appkit::ModalResponse response) {
  say("alert: " + alert.messageText());
  // The response is printed as its number.
  say("answer: " + std::to_string(response));
}

// Once `window()` has been on screen for a moment (the notes are in),
// writes its picture and answers `close`.
void grabWhenShown(const std::string& file, std::function<QWidget*()> window, std::function<void(QWidget&)> close) {
  // The timer lives on the heap and deletes itself after the grab. If the window never shows,
  // polling goes on until the process ends. The counter is shared because a connected lambda's
  // captures cannot be changed from inside it.
  auto* poll = new QTimer();
  auto seen = std::make_shared<int>(0);
  QObject::connect(poll, &QTimer::timeout, [poll, seen, file, window = std::move(window), close = std::move(close)] {
    QWidget* shown = window();
    if (!shown || !shown->isVisible()) return;
    // Counts only ticks while the window is visible: 12 × 50 ms = 600 ms on screen, long enough
    // for the notes that come at 300 ms.
    if (++*seen < 12) return;
    poll->stop();
    poll->deleteLater();
    if (shown->grab().save(QString::fromStdString(file), "PNG")) {
      say("grabbed: " + file);
    } else {
      std::fprintf(stderr, "kalvento-gallery: cannot write %s\n", file.c_str());
    }
    // The window closes whether or not the picture was saved.
    close(*shown);
  });
  poll->start(50);
}

// A nested event loop, checked every 20 ms, so timers, windows and alerts keep working until done
// answers true.
void waitUntil(const std::function<bool()>& done) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  check.start(20);
  loop.exec();
}

int run(const std::vector<std::string>& arguments) {
  const std::optional<Settings> settings = parse(arguments);
  if (!settings) {
    std::fprintf(stderr, "kalvento-gallery: no update view %s, or a bad option\n", arguments.front().c_str());
    list(stderr);
    // Exit status 2 for a bad view or option, after listing the views on stderr.
    return 2;
  }
  // Set before any alert is shown, so every alert's close is printed.
  appkit::Alert::setObserver(printAnswer);
  const std::string& view = settings->view;
  // Made for every view; the alert views use only its driver.
  Session session(*settings, view == "session");

  if (view == "error" || view == "uptodate") {
    if (view == "error") session.driver().showUpdaterError(settings->message);
    if (view == "uptodate") session.driver().showUpdateNotFound();
    if (!settings->grab.empty()) {
      grabWhenShown(
          settings->grab, [] { return QApplication::activeModalWidget(); },
          [](QWidget& alert) {
            // Clicks the button named "alertButton0" if there is one. Otherwise the alert stays
            // open and the wait below goes on.
            if (auto* ok = alert.findChild<QPushButton*>("alertButton0")) ok->click();
          });
    }
    waitUntil([] { return appkit::pendingPrompts() == 0 && !appkit::modalIsRunning(); });
    return 0;
  }

  if (view == "progress") {
    session.showProgress();
  } else {
    session.offer();
  }
  if (!settings->grab.empty()) {
    grabWhenShown(
        settings->grab,
        [&session, view] {
          // view is captured by copy and picks which window to grab.
          return view == "progress" ? session.driver().progressWindow() : session.driver().updateWindow();
        },
        [&session](QWidget&) { session.end(); });
  }
  // The window ends the command when it closes (or the session ends).
  waitUntil(
      [&] { return session.ended() || (!session.driver().updateWindow() && !session.driver().progressWindow()); });
  // Reached also when the user closed the window. end() is idempotent, so "dismissed" is printed
  // once.
  session.end();
  return 0;
}

}  // namespace

// run takes the view and its options. The last member prints the list on stdout when no view is
// given.
Command updateCommand() {
  return {"update", "shows the software updater's windows and alerts; without a view, lists them", run,
          [] { list(stdout); }};
}

}  // namespace gallery
