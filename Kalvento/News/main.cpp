// kalvento-news [--print-opens] URL: the news window in a process of its own.
//
// The menu-bar application starts it instead of showing web content itself:
// Qt WebEngine sets up OpenGL as soon as it is loaded, and OpenGL drivers
// write executable code into memory, which the root helper's admission
// refuses (SECURITY.md). Kept apart, the application stays admissible and
// web content never shares a process with a client of the helper.
//
// It prints, one line each as it happens:
//
//   news: loading <url> | loaded | failed   (the loads the window shows)
//   open: <url>            (with --print-opens, a link the browser would get)
//   closed
//
// Exit status: 0 once the window has closed, 1 as root, 2 for bad arguments.
#include <unistd.h>

#include <QEvent>
#include <QEventLoop>
#include <QWidget>
#include <QWebEngineView>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/NewsViewController.h"
#include "platform/appkit/application.h"
#include "platform/url/url.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNAppConfig.h"
#include "simmac/select/select.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class PrintingOpener final : public platform::workspace::URLOpener {
 public:
  void open(const std::string& url) override { say("open: " + url); }
};

// Ends the loop once the window is hidden (closed by its button, a key or
// the window manager); a minimised window stays visible.
class ClosedWatch final : public QObject {
 public:
  ClosedWatch(QWidget* window, QEventLoop& loop) : _window(window), _loop(loop) { window->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _window && event->type() == QEvent::Hide && !_window->isVisible()) _loop.quit();
    return false;
  }

 private:
  QWidget* _window;
  QEventLoop& _loop;
};

int usage() {
  std::fputs("usage: kalvento-news [--print-opens] URL\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonMachineChoice();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool printOpens = false;
  if (!arguments.empty() && arguments.front() == "--print-opens") {
    printOpens = true;
    arguments.erase(arguments.begin());
  }
  if (arguments.size() != 1) return usage();
  const std::string url = arguments.front();
  std::string why;
  if (!platform::url::isAllowed(url, &why)) {
    std::fprintf(stderr, "kalvento-news: %s\n", why.c_str());
    return 2;
  }
  if (geteuid() == 0) {
    std::fputs("kalvento-news: web content is not shown as root; run as a user\n", stderr);
    return 1;
  }

  platform::appkit::Application::initialize(argc, argv);
  if (printOpens) platform::workspace::setURLOpener(std::make_shared<PrintingOpener>());
  // The program's own settings and configuration, the application's.
  NewsViewController controller([url] { return std::optional<std::string>(url); }, QNUserDefaults::shared(),
                                QNAppConfig::sharedAppConfiguration());
  QWidget* window = controller.window();
  // What the window shows: a link it refuses (the browser gets it) is no load.
  controller.setLoadFeedbackObserver([](NewsViewController::LoadFeedback feedback, const QUrl& target) {
    switch (feedback) {
      case NewsViewController::LoadFeedback::started:
        return say("news: loading " + target.toString(QUrl::FullyEncoded).toStdString());
      case NewsViewController::LoadFeedback::loaded: return say("news: loaded");
      case NewsViewController::LoadFeedback::failed: return say("news: failed");
    }
  });
  QEventLoop loop;
  ClosedWatch closed(window, loop);
  controller.showWindow();
  loop.exec();
  say("closed");
  return 0;
}
