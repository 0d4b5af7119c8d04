// kalvento-gallery news URL: the news window showing the page at URL (https,
// or http to this machine). It prints
//
//   news: loading <url> | loaded | failed
//   open: <url>                      (a link handed to the browser)
//
// and ends when the window closes. Run it as a user, never as root: web
// content is not rendered by a root process.
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Kalvento/Gallery/DryRunServices.h"
#include "Kalvento/Gallery/Gallery.h"
#include "Kalvento/UI/NewsViewController.h"
#include "platform/url/url.h"

namespace gallery {
namespace {

int run(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) {
    std::fputs("usage: kalvento-gallery news URL\n", stderr);
    return 2;
  }
  std::string why;
  if (!platform::url::isAllowed(arguments.front(), &why)) {
    std::fprintf(stderr, "kalvento-gallery news: %s\n", why.c_str());
    return 2;
  }
  if (geteuid() == 0) {
    std::fputs("kalvento-gallery news: web content is not shown as root; run as a user\n", stderr);
    return 1;
  }
  platform::workspace::setURLOpener(std::make_shared<PrintingOpener>());
  const std::string url = arguments.front();
  NewsViewController controller([url] { return std::optional<std::string>(url); });
  QWidget* window = controller.window();
  QObject::connect(controller.webView(), &QWebEngineView::loadStarted, window, [url] { say("news: loading " + url); });
  QObject::connect(controller.webView(), &QWebEngineView::loadFinished, window,
                   [](bool ok) { say(ok ? "news: loaded" : "news: failed"); });
  controller.showWindow();
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (!window->isVisible()) loop.quit();
  });
  check.start(100);
  loop.exec();
  say("closed");
  return 0;
}

}  // namespace

Command newsCommand() { return {"news", "shows the news window with the page at URL", run, nullptr}; }

}  // namespace gallery
