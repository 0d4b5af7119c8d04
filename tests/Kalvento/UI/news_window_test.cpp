// The news window on Qt WebEngine against local HTTP servers, run as an
// unprivileged user (WebEngine's sandbox stays on): the spinner, the page
// and its pictures always from the network, and where each kind of link
// goes (the window, the browser through the opener, or nowhere).
#include <gtest/gtest.h>

#include <QLabel>
#include <unistd.h>

#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <string>
#include <vector>

#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/NewsViewController.h"
#include "platform/appkit/progress_indicator.h"
#include "platform/workspace/url_opener.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"

// For the sanitizer build: Chromium inside Qt WebEngine frees some of its
// objects with a size that differs from the one they were made with, and
// keeps caches for the life of the process, as fontconfig does.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n"; }

namespace {

using testsupport::HttpServer;
using testsupport::runUntil;

// Stands in for the URL opener during a test: each URL the window hands on for the browser is
// appended to opened, in order, and nothing is launched.
class Recorder final : public platform::workspace::URLOpener {
 public:
  // Records the URL exactly as passed, so tests compare whole strings, query included.
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// follow() opens this through window.open after each click; once it shows up in the recorder, the
// click before it has been handled.
constexpr const char* kSentinel = "https://sentinel.example/";

class NewsWindow : public testing::Test {
 protected:
  // Runs once before the suite's first test; HOME is set before testsupport::guiApplication() is
  // called, so whatever reads HOME from then on finds the temporary directory.
  static void SetUpTestSuite() {
    // Function-local static, so the directory lives until the process ends, not just until this
    // function returns.
    static const testsupport::TempDir home{"news-home"};
    setenv("HOME", home.path().c_str(), 1);
    testsupport::guiApplication();
  }

  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body, so nothing is rendered when the process runs
    // as root.
    ASSERT_NE(geteuid(), 0u) << "web content is never rendered by a root process";
    // Installed before each test and reset in TearDown, so every test sees only its own recorder.
    platform::workspace::setURLOpener(recorder);
    // The news base ends in a slash, so /news/item.html lies inside it while /shop/ on the same
    // server does not.
    const std::string news = server.origin() + "/news/";
    // One link per policy case, each found by its id: same-origin paths inside and outside /news/,
    // the same host and port under https, other hosts, the news address hidden in a query, file
    // and custom schemes, two _blank targets, and two iframes, one on each server. The stylesheet
    // and picture let the reopening test count sub-resource requests.
    const std::string page = R"(<!doctype html><html><head><link rel="stylesheet" href="/news/style.css"></head><body>
<h1>Kalvento News</h1><img src="/news/pic.svg" width="16" height="16">
<a id="same" href="/news/item.html">item</a>
<a id="otherPath" href="/shop/">shop</a>
<a id="otherPathHttps" href="https://127.0.0.1:)" +
                             std::to_string(server.port()) + R"(/shop/">shop</a>
<a id="offSite" href="https://other.example/page">other</a>
<a id="newsInQuery" href="https://evil.example/?u=)" +
                             news + R"(">evil</a>
<a id="file" href="file:///etc/hostname">file</a>
<a id="custom" href="kalvento-test://open">custom</a>
<a id="blankHttps" href="https://example.org/new" target="_blank">new</a>
<a id="blankHttp" href=")" + other.origin() +
                             R"(/x" target="_blank">new http</a>
<iframe src="/news/frame.html"></iframe><iframe src=")" +
                             other.origin() + R"(/frame.html"></iframe>
</body></html>)";
    const std::vector<std::pair<std::string, std::string>> html = {{"Content-Type", "text/html"}};
    // Only the page itself is delayed, by 150 ms, which leaves the spinner test time to see the
    // indicator animating before the page arrives.
    server.setReply("/news/", {200, page, html, std::chrono::milliseconds(150)});
    server.setReply("/news/item.html", {200, "<!doctype html><p>item</p>", html, {}});
    server.setReply("/news/frame.html", {200, "<!doctype html><p>frame</p>", html, {}});
    server.setReply("/news/style.css", {200, "h1 { color: #336; }", {{"Content-Type", "text/css"}}, {}});
    server.setReply(
        "/news/pic.svg",
        {200,
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)",
         {{"Content-Type", "image/svg+xml"}},
         {}});
    server.setReply("/shop/", {200, "<!doctype html><p>shop</p>", html, {}});
    // Every path on the second server gives the same page, so any request to it shows up in
    // requestCount(), which the link test expects to stay zero.
    other.setDefaultReply({200, "<!doctype html><p>elsewhere</p>", html, {}});
    // open()'s callback reads newsUrl each time it is called, so a test may overwrite it before
    // open(), as the failed-load test does.
    newsUrl = news;
  }

  // Clears the opener so nothing keeps this fixture's recorder after the test ends.
  void TearDown() override { platform::workspace::setURLOpener(nullptr); }

  // Builds a fresh controller each time; tests that open several get separate windows and separate
  // loads.
  std::unique_ptr<NewsViewController> open() {
    // The lambda captures this, so the fixture must outlive the controller, which holds as long as
    // the controller stays a local of the test.
    auto controller = std::make_unique<NewsViewController>([this] { return std::optional<std::string>(newsUrl); },
                                                           QNUserDefaults::shared(), nullptr);
    // The returned pointer is dropped; the call is made only for its effect before the controller
    // is handed back.
    controller->window();
    return controller;
  }

  // Loaded means the web view became visible inside the window; the spinner and failed-load tests
  // show it stays hidden until a load succeeds. Returns false after 20 s without that.
  static bool loaded(NewsViewController& controller) {
    return runUntil([&] { return controller.webView()->isVisibleTo(controller.window()); }, std::chrono::seconds(20));
  }

  // Counts requests whose target matches exactly; the servers are fixture members, so counts add
  // up over one test, as the reopening test relies on.
  size_t requests(HttpServer& to, const std::string& target) {
    const auto all = to.requests();
    return std::count_if(all.begin(), all.end(), [&](const auto& request) { return request.target == target; });
  }

  void click(NewsViewController& controller, const char* id) {
    // runJavaScript is asynchronous, so the click has only been queued when this returns; a
    // missing id makes the script throw inside the page and nothing happens.
    controller.webView()->page()->runJavaScript(QString("document.getElementById('%1').click();").arg(id));
  }

  // Where the link went: "window", "opener <url>" or "nowhere".
  std::string follow(const char* id) {
    auto controller = open();
    EXPECT_TRUE(loaded(*controller));
    // Taken after the first load, so any later change of URL can only come from the click.
    const QUrl start = controller->webView()->url();
    // Drops anything sent during loading, so only what this click sends is counted.
    recorder->opened.clear();
    bool started = false;
    bool finished = false;
    // Only navigations that start after the click set these flags, because both connections are
    // made after loaded().
    QObject::connect(controller->webView(), &QWebEngineView::loadStarted, [&] { started = true; });
    QObject::connect(controller->webView(), &QWebEngineView::loadFinished, [&](bool) { finished = true; });
    click(*controller, id);
    // The sentinel, a new window asked for next (which leaves the link's
    // navigation alone), is decided after the link; once it is recorded,
    // the link has had its turn.
    controller->webView()->page()->runJavaScript(QString("window.open('%1');").arg(kSentinel));
    // The return value is ignored: after 10 s without the sentinel the checks below still run on
    // whatever happened.
    runUntil(
        [&] {
          return std::find(recorder->opened.begin(), recorder->opened.end(), kSentinel) != recorder->opened.end();
        },
        std::chrono::seconds(10));
    // Removes every sentinel entry, leaving just what the link itself sent.
    std::erase(recorder->opened, kSentinel);
    // Waits only when a navigation began, so a link that went to the window is compared by its
    // final URL.
    if (started) runUntil([&] { return finished; }, std::chrono::seconds(10));
    QLabel* notice = controller->linkNotice();
    // Empty when there is no notice label or it is hidden, so a link that was followed reads as
    // having no notice.
    lastNotice = notice && notice->isVisibleTo(controller->window()) ? notice->text().toStdString() : "";
    // Only the path is kept, e.g. a move to /news/item.html yields "window /news/item.html"; the
    // window's own move wins over anything sent to the opener.
    if (controller->webView()->url() != start) return "window " + controller->webView()->url().path().toStdString();
    // Only the first URL sent is reported.
    if (!recorder->opened.empty()) return "opener " + recorder->opened.front();
    return "nowhere";
  }

  HttpServer server;
  // The second origin: the target of the foreign iframe and of the plain-http _blank link.
  HttpServer other;
  std::string newsUrl;
  std::string lastNotice;  // what the window said of the link follow() clicked
  // A fresh Recorder per test, since gtest builds a new fixture for each test.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(NewsWindow, TheSpinnerTurnsUntilThePageHasLoaded) {
  auto controller = open();
  // Checked immediately after open(), before any event has run: the page must stay hidden from the
  // start.
  EXPECT_FALSE(controller->webView()->isVisibleTo(controller->window()));
  // Waits with runUntil's default timeout; the 150 ms delay on the page keeps the load from
  // finishing first.
  ASSERT_TRUE(runUntil([&] { return controller->progressIndicator()->isAnimating(); }));
  EXPECT_TRUE(controller->progressIndicator()->isVisibleTo(controller->window()));
  ASSERT_TRUE(loaded(*controller));
  EXPECT_FALSE(controller->progressIndicator()->isAnimating());
  EXPECT_FALSE(controller->progressIndicator()->isVisibleTo(controller->window()));
  // The loaded URL must match newsUrl as a string, so the window neither redirects nor rewrites
  // the address.
  EXPECT_EQ(controller->webView()->url().toString().toStdString(), newsUrl);
}

TEST_F(NewsWindow, EscapeAndCtrlWCloseIt) {
  auto controller = open();
  ASSERT_TRUE(loaded(*controller));
  // Each round reopens the window with showWindow(), since the round before hid it.
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    controller->showWindow();
    QWidget* window = controller->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Key events go to the active window, so it is activated only after it has been exposed.
    window->activateWindow();
    QTest::keySequence(window, keys);
    EXPECT_TRUE(runUntil([&] { return !window->isVisible(); })) << keys.toString().toStdString();
  }
}

TEST_F(NewsWindow, APageThatFailsToLoadLeavesTheSpinnerRunning) {
  // Port 1 refuses the connection, so loadFinished arrives with ok false.
  newsUrl = "http://127.0.0.1:1/news/";  // nothing listens there
  auto controller = open();
  bool failed = false;
  // The flag follows the last loadFinished, so it is true only while the most recent load has
  // failed.
  QObject::connect(controller->webView(), &QWebEngineView::loadFinished, [&](bool ok) { failed = !ok; });
  ASSERT_TRUE(runUntil([&] { return failed; }, std::chrono::seconds(20)));
  EXPECT_TRUE(controller->progressIndicator()->isAnimating());
  EXPECT_FALSE(controller->webView()->isVisibleTo(controller->window()));
}

TEST_F(NewsWindow, ReopeningRequestsThePageAndItsPicturesAgain) {
  // The counts add up over both rounds, so round 2 expecting 2 means the second window fetched the
  // page, stylesheet and picture again, none of them served from a cache.
  for (int round = 1; round <= 2; ++round) {
    auto controller = open();
    ASSERT_TRUE(loaded(*controller));
    EXPECT_EQ(requests(server, "/news/"), static_cast<size_t>(round));
    EXPECT_EQ(requests(server, "/news/style.css"), static_cast<size_t>(round));
    EXPECT_EQ(requests(server, "/news/pic.svg"), static_cast<size_t>(round));
  }
}

TEST_F(NewsWindow, FramesOfOtherOriginsAreBlocked) {
  auto controller = open();
  ASSERT_TRUE(loaded(*controller));
  // The same-origin frame is fetched once, while the second server never sees /frame.html.
  EXPECT_EQ(requests(server, "/news/frame.html"), 1u);
  EXPECT_EQ(requests(other, "/frame.html"), 0u);
}

TEST_F(NewsWindow, EachKindOfLinkGoesWhereThePolicySays) {
  // Used for otherPathHttps: same host and port as the news server, but under https.
  const std::string port = std::to_string(server.port());
  // otherPath is same-origin http outside /news/ and goes nowhere with a notice; otherPathHttps
  // and the off-site links go to the opener; file, custom and the plain-http _blank link go
  // nowhere.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"same", "window /news/item.html"},
      {"otherPath", "nowhere"},
      {"otherPathHttps", "opener https://127.0.0.1:" + port + "/shop/"},
      {"offSite", "opener https://other.example/page"},
      {"newsInQuery", "opener https://evil.example/?u=" + newsUrl},
      {"file", "nowhere"},
      {"custom", "nowhere"},
      {"blankHttps", "opener https://example.org/new"},
      {"blankHttp", "nowhere"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(follow(id), expected) << id;
    // A link that went nowhere for being no https address says so, with the
    // address to copy; one that went somewhere says nothing.
    const std::string& notice = lastNotice;
    // Only the two plain-http links are checked for the notice text; file and custom go nowhere
    // and their notice is not checked.
    if (std::string_view(id) == "otherPath" || std::string_view(id) == "blankHttp") {
      EXPECT_TRUE(notice.starts_with("This link was not opened: http://127.0.0.1:")) << id << ": " << notice;
      EXPECT_NE(notice.find("no secure (https) address"), std::string::npos) << notice;
    } else if (expected != "nowhere") {
      EXPECT_EQ(notice, "") << id;
    }
  }
  // Nothing loaded /shop/ on the news server, and the second server got no request at all, from
  // neither its iframe nor the blankHttp link.
  EXPECT_EQ(requests(server, "/shop/"), 0u);
  EXPECT_EQ(other.requestCount(), 0u);
}

// A link the window refused (it went to the browser) still began a load that
// ended as failed: the page was hidden behind a spinner that never stopped.
TEST_F(NewsWindow, AfterALinkThePageShowsAndTheSpinnerStops) {
  struct Case {
    const char* id;
    std::string path;    // where the window is afterwards
    std::string opened;  // what went to the browser
  };
  // The two refused links must leave the window on /news/; the same-site link moves it to
  // /news/item.html.
  const std::vector<Case> cases = {
      {"offSite", "/news/", "https://other.example/page"},
      {"otherPathHttps", "/news/", "https://127.0.0.1:" + std::to_string(server.port()) + "/shop/"},
      {"same", "/news/item.html", ""},
  };
  for (const Case& c : cases) {
    auto controller = open();
    ASSERT_TRUE(loaded(*controller));
    recorder->opened.clear();
    bool finished = false;
    QObject::connect(controller->webView(), &QWebEngineView::loadFinished, [&](bool) { finished = true; });
    std::vector<std::string> feedback;  // what the window showed, as kalvento-news prints it
    // Set after the first load, so only feedback caused by the click is recorded.
    controller->setLoadFeedbackObserver([&](NewsViewController::LoadFeedback what, const QUrl& target) {
      using F = NewsViewController::LoadFeedback;
      // Maps each kind to a word plus the target's path, e.g. a finished load of the item gives
      // "loaded /news/item.html".
      feedback.push_back((what == F::started  ? "started "
                          : what == F::loaded ? "loaded "
                                              : "failed ") +
                         target.path().toStdString());
    });
    click(*controller, c.id);
    // Waits for loadFinished even for links sent to the browser, since their load still ends.
    EXPECT_TRUE(runUntil([&] { return finished; }, std::chrono::seconds(10))) << c.id;
    EXPECT_TRUE(runUntil(
        [&] {
          return !controller->progressIndicator()->isAnimating() &&
                 controller->webView()->isVisibleTo(controller->window());
        },
        std::chrono::seconds(10)))
        << c.id;
    EXPECT_FALSE(controller->progressIndicator()->isVisibleTo(controller->window())) << c.id;
    EXPECT_EQ(controller->webView()->url().path().toStdString(), c.path) << c.id;
    // An empty c.opened means nothing may reach the browser; otherwise exactly that one URL.
    EXPECT_EQ(recorder->opened, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened})
        << c.id;
    // Links handed to the browser must show no feedback at all; the same-site link shows a start
    // and a finish for its path, in that order.
    const std::vector<std::string> shown = c.opened.empty()
                                               ? std::vector<std::string>{"started " + c.path, "loaded " + c.path}
                                               : std::vector<std::string>{};
    EXPECT_EQ(feedback, shown) << c.id;
    // The page is still there to read, not a blank one.
    QString body;
    // toPlainText answers through a callback later, hence the wait for a non-empty body.
    controller->webView()->page()->toPlainText([&](const QString& text) { body = text; });
    EXPECT_TRUE(runUntil([&] { return !body.isEmpty(); })) << c.id;
    EXPECT_TRUE(body.contains(c.path == "/news/" ? "Kalvento News" : "item")) << c.id << ": " << body.toStdString();
  }
}

TEST(NewsPolicy, TheNewsSiteIsSchemeHostPortAndPathAtASegmentBoundary) {
  // The news site is https, port 8443 and the path /kalvento/news.
  const QUrl news("https://news.example:8443/kalvento/news");
  // Accepted: the exact path, deeper segments, and a host in other case with a query. Refused:
  // newsletter, because the prefix does not end at a segment boundary; the parent path; http; the
  // default port instead of 8443; the news address in a query; a host that only begins with the
  // news host; and a file URL.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://news.example:8443/kalvento/news", true},
      {"https://news.example:8443/kalvento/news/2026/12", true},
      {"https://NEWS.example:8443/kalvento/news?x=1", true},
      {"https://news.example:8443/kalvento/newsletter", false},
      {"https://news.example:8443/kalvento/", false},
      {"http://news.example:8443/kalvento/news", false},
      {"https://news.example/kalvento/news", false},
      {"https://evil.example/?u=https://news.example:8443/kalvento/news", false},
      {"https://news.example.evil.example:8443/kalvento/news", false},
      {"file:///kalvento/news", false},
  };
  for (const auto& [target, stays] : cases) {
    EXPECT_EQ(NewsViewController::staysInWindow(QUrl(target), news), stays) << target;
  }
}

}  // namespace
