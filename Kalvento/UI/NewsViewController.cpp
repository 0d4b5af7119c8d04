/*
 * Builds the news window and runs it: a web view with a spinner laid over it, a hidden notice for
 * links that were not opened, a show-at-startup check box, Learn More and Close.
 * NewsViewController loads the registered interface on the first window() call, then awakeFromNib
 * wires its outlets and gives the web view a Page on a private, cache-less profile, and
 * windowDidLoad loads the news URL. The Page keeps main-frame navigation inside the news URL's
 * origin and path and sends clicked links elsewhere to the browser, https only. loadingChanged
 * turns load events into spinner and page visibility, and it ignores the loads of refused
 * navigations.
 */
#include "Kalvento/UI/NewsViewController.h"

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/Preferences/Bindings.h"
#include "platform/appkit/progress_indicator.h"
#include "platform/appkit/view_controller.h"
#include "platform/bundle/localized.h"
#include "platform/url/url.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNAppConfig.h"

namespace appkit = platform::appkit;
using platform::bundle::localizedString;

namespace {

// Looks up the localized form of the English text and converts it to a QString.
QString text(const char* english) { return QString::fromStdString(localizedString(english)); }

// Checks the fully encoded form, the same text that openInBrowser hands to the opener.
bool isHttps(const QUrl& url) { return platform::url::isHttps(url.toString(QUrl::FullyEncoded).toStdString()); }

// What the window says of a link it did not open.
using Tell = std::function<void(const std::string& sentence)>;

// Hands an https URL to the browser; anything else goes nowhere, and `tell`
// hears why, as it does when the desktop cannot open it.
void openInBrowser(const QUrl& url, const Tell& tell) {
  // Computed once, so the notice names exactly the address that was checked and opened.
  const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
  if (!isHttps(url)) {
    if (tell) {
      tell(localizedString("This link was not opened: ") + address +
           localizedString(" is no secure (https) address, and Kalvento hands only those to the web browser."));
    }
    return;
  }
  // The failure callback captures `tell` and `address` by copy, so it does not depend on this
  // call's locals.
  platform::workspace::openURL(*platform::workspace::urlOpener(), address, [tell, address](const std::string& why) {
    if (tell) tell(localizedString("This link could not be opened in a web browser: ") + address + " (" + why + ")");
  });
}

// Scheme and host compare case-insensitively. Ports compare with -1 for none, so an explicit
// default port (":443") differs from no port. An empty host never matches, which rules out URLs
// such as about:blank.
bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1) && !a.host().isEmpty();
}

// What a page's request for a new window gets: a page that never shows, takes
// the first URL it is sent to, hands it to the browser when https, and goes.
class NewWindowCatcher final : public QWebEnginePage {
 public:
  NewWindowCatcher(QWebEngineProfile* profile, QObject* parent, Tell tell)
      : QWebEnginePage(profile, parent), _tell(std::move(tell)) {}

 protected:
  // Only the first main-frame request is handed on. Every request returns false, so the catcher
  // itself never loads anything, and deleteLater removes it once control returns to the event
  // loop.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (isMainFrame && !_done) {
      _done = true;
      openInBrowser(url, _tell);
      deleteLater();
    }
    return false;
  }

 private:
  Tell _tell;
  bool _done = false;
};

// The caller owns the returned top-level window. Its children are found later by object name, so
// those names must match the outlets that awakeFromNib asks for.
std::unique_ptr<QWidget> buildNewsView() {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window);
  window->setObjectName("newsWindow");
  window->setWindowTitle(text("Kalvento News"));
  window->resize(520, 600);
  auto* column = new QVBoxLayout(window.get());
  column->setContentsMargins(0, 0, 0, 10);
  auto* web = new QWidget(window.get());
  web->setObjectName("webArea");
  auto* stack = new QStackedLayout(web);
  // StackAll shows both layers at once, so the spinner sits over the web view instead of replacing
  // it.
  stack->setStackingMode(QStackedLayout::StackAll);
  auto* view = new QWebEngineView(web);
  view->setObjectName("webView");
  view->setAccessibleName(text("News"));
  auto* spinnerHolder = new QWidget(web);
  auto* centre = new QHBoxLayout(spinnerHolder);
  auto* spinner = new appkit::ProgressIndicator(spinnerHolder);
  spinner->setObjectName("progressIndicator");
  spinner->setFixedSize(32, 32);
  centre->addWidget(spinner, 0, Qt::AlignCenter);
  // Clicks pass through the spinner's layer to the page beneath.
  spinnerHolder->setAttribute(Qt::WA_TransparentForMouseEvents);
  stack->addWidget(view);
  stack->addWidget(spinnerHolder);
  column->addWidget(web, 1);
  // Why a link was not opened; hidden until one was not. Selectable, so the
  // address can be copied.
  auto* notice = new QLabel(window.get());
  notice->setObjectName("linkNotice");
  notice->setTextFormat(Qt::PlainText);
  notice->setWordWrap(true);
  notice->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  notice->setContentsMargins(14, 0, 14, 0);
  notice->hide();
  column->addWidget(notice);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(14, 0, 14, 0);
  auto* show = new QCheckBox(text("Show news at startup"), window.get());
  show->setObjectName("checkBoxShowNewsAtStartup");
  show->setAccessibleName(text("Show news at startup"));
  auto* learn = new QPushButton(text("Learn More"), window.get());
  learn->setObjectName("learnMoreButton");
  learn->setAccessibleName(text("Learn More"));
  auto* close = new QPushButton(text("Close"), window.get());
  close->setObjectName("closeButton");
  close->setAccessibleName(text("Close"));
  close->setDefault(true);
  bar->addWidget(show);
  bar->addStretch(1);
  bar->addWidget(learn);
  bar->addWidget(close);
  column->addLayout(bar);
  return window;
}

// Registers the builder during static initialisation; the value itself is not used.
const bool gRegistered = appkit::registerInterface("NewsViewController", buildNewsView);

}  // namespace

// Keeps the user on the news site; see the header.
class NewsViewController::Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, NewsViewController& owner, QObject* parent)
      : QWebEnginePage(profile, parent), _owner(owner) {}

 protected:
  // The news URL is read again on each request. Without a usable news URL, every frame and page is
  // refused.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    const auto news = _owner.newsURL();
    if (!isMainFrame) {
      // Frames of the news site's origin, and empty frames, may load.
      return news && (sameOrigin(url, *news) || url.toString() == "about:blank" || url.toString() == "about:srcdoc");
    }
    if (news && staysInWindow(url, *news)) return true;
    // The decision and the opening use the same URL.
    if (news && type == NavigationTypeLinkClicked) openInBrowser(url, _owner.teller());
    // Recorded so that loadingChanged treats this URL's load events as part of a refusal.
    _owner.navigationRefused(url);
    return false;
  }

  QWebEnginePage* createWindow(WebWindowType) override {
    // A fresh catcher for each new-window request, sharing this page's profile and parent, with
    // the same notice as its teller.
    return new NewWindowCatcher(profile(), parent(), _owner.teller());
  }

 private:
  NewsViewController& _owner;
};

NewsViewController::NewsViewController(NewsURLSource newsUrl, std::shared_ptr<QNUserDefaults> defaults,
                                       std::shared_ptr<QNAppConfig> config)
    : _newsUrl(std::move(newsUrl)), _defaults(std::move(defaults)), _config(std::move(config)) {
  if (!_newsUrl) {
    // The fallback reads the config's news URL on each call; a null config gives no URL.
    _newsUrl = [config = _config] { return config ? config->newsUrl() : std::nullopt; };
  }
}

NewsViewController::~NewsViewController() {
  // The page goes before its profile.
  if (_webView) delete _webView->page();
  // The profile has no parent, so it is deleted by hand, and after the page that uses it.
  delete _window.data();
  delete _profile;
}

// Returns nothing when the source has no text, when platform::url::isAllowed rejects it, or when
// strict parsing fails.
std::optional<QUrl> NewsViewController::newsURL() const {
  auto text = _newsUrl();
  if (!text || !platform::url::isAllowed(*text)) return std::nullopt;
  QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

// Example with news path "/news": "/news/today" starts with it and has '/' next, so it stays in
// the window. "/newsletter" has 'l' next, so it is refused. A base of "" or "/" admits the whole
// origin.
bool NewsViewController::staysInWindow(const QUrl& target, const QUrl& news) {
  if (!sameOrigin(target, news)) return false;
  const QString base = news.path(QUrl::FullyEncoded);
  const QString path = target.path(QUrl::FullyEncoded);
  if (base.isEmpty() || base == "/") return true;
  if (!path.startsWith(base)) return false;
  // At a segment boundary: "/news" admits "/news" and "/news/…", not "/newsletter".
  return path.size() == base.size() || base.endsWith('/') || path[base.size()] == '/';
}

QWidget* NewsViewController::window() {
  if (!_window) {
    // release() hands the widget to the QPointer; the destructor deletes it.
    _window = appkit::loadInterface("NewsViewController").release();
    if (!_window) appkit::interfaceError("Missing interface \"NewsViewController\"");
    // windowDidLoad needs the web view that awakeFromNib assigns, so this order is required.
    awakeFromNib();
    windowDidLoad();
  }
  return _window;
}

void NewsViewController::awakeFromNib() {
  _webView = appkit::requireOutlet<QWebEngineView>(_window, "webView");
  _progressIndicator = appkit::requireOutlet<appkit::ProgressIndicator>(_window, "progressIndicator");
  _checkBoxShowNewsAtStartup = appkit::requireOutlet<QAbstractButton>(_window, "checkBoxShowNewsAtStartup");
  _closeButton = appkit::requireOutlet<QAbstractButton>(_window, "closeButton");
  auto* learn = appkit::requireOutlet<QAbstractButton>(_window, "learnMoreButton");
  // Looked up without requireOutlet, so it may be null; the teller checks for that.
  _linkNotice = _window->findChild<QLabel*>("linkNotice");

  // Off the record, without an HTTP cache: every page and picture comes
  // from the network.
  _profile = new QWebEngineProfile();
  _profile->setHttpCacheType(QWebEngineProfile::NoCache);
  _profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  // Parented to the web view and installed before any load, so the first navigation already goes
  // through Page's rules.
  auto* page = new Page(_profile, *this, _webView);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  _webView->setPage(page);
  // With _window as the connection's context, the connection ends when the window is destroyed.
  QObject::connect(page, &QWebEnginePage::loadingChanged, _window,
                   [this](const QWebEngineLoadingInfo& info) { loadingChanged(info); });

  // The check box reads and writes the show-news key in the shared defaults store.
  bindings::bindCheckBox(_checkBoxShowNewsAtStartup, _defaults->sharedStore(),
                         std::string(QNUserDefaults::DefaultsShowNewsKey));
  QObject::connect(_closeButton, &QAbstractButton::clicked, _window, [this] { closeWindow(); });
  QObject::connect(learn, &QAbstractButton::clicked, _window, [this] { learnMore(); });
  // Escape and Ctrl+W close it too, without the mouse or a window manager's
  // title bar. Return stays the page's, for its links.
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)}) {
    auto* shortcut = new QAction(_window);
    shortcut->setShortcut(keys);
    shortcut->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QAction::triggered, _window, [this] { closeWindow(); });
    _window->addAction(shortcut);
  }

  // Centres the frame in the primary screen's available area; without a screen, the position is
  // left alone.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = _window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    _window->move(frame.topLeft());
  }
  // The page stays hidden behind the spinner until a load succeeds.
  _webView->hide();
}

void NewsViewController::windowDidLoad() {
  if (auto url = newsURL()) {
    _webView->load(*url);
  } else {
    // The window still opens, with an empty, hidden web view.
    Logger::log("The news page is missing or may not be loaded", "ERROR");
  }
}

// A navigation the window refuses still begins a load, which ends as failed,
// and may begin before or after the refusal: neither touches the spinner.
void NewsViewController::loadingChanged(const QWebEngineLoadingInfo& info) {
  // A refused URL's start keeps its entry so that its end still matches; its end removes the
  // entry. Both call keepPage, and neither is reported to the observer.
  const auto refused = std::find(_refused.begin(), _refused.end(), info.url());
  if (refused != _refused.end()) {
    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus) _refused.erase(refused);
    keepPage();
    return;
  }
  // Any status other than started or succeeded counts as failed.
  LoadFeedback feedback = LoadFeedback::failed;
  switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
      loadStarted();
      feedback = LoadFeedback::started;
      break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
      loadFinished(true);
      feedback = LoadFeedback::loaded;
      break;
    default: loadFinished(false);
  }
  if (_loadFeedbackObserver) _loadFeedbackObserver(feedback, info.url());
}

void NewsViewController::navigationRefused(const QUrl& url) {
  _refused.push_back(url);
  keepPage();
}

// Shows again the page the window had before a refused navigation began.
void NewsViewController::keepPage() {
  // Before any page has loaded there is nothing to restore, so the spinner keeps running.
  if (!_pageShown) return;
  _progressIndicator->stopAnimation();
  _progressIndicator->hide();
  _webView->show();
}

void NewsViewController::loadStarted() {
  _progressIndicator->startAnimation();
  _progressIndicator->show();
  _webView->hide();
}

// A failed load leaves the spinner running and the page hidden.
void NewsViewController::loadFinished(bool ok) {
  // A failed load leaves _pageShown as it was, so a later refusal can still restore an earlier
  // page.
  if (!ok) return;
  _pageShown = true;
  _progressIndicator->stopAnimation();
  _progressIndicator->hide();
  _webView->show();
}

void NewsViewController::showWindow() {
  // window() builds the window on first use.
  window()->show();
  _window->raise();
  _window->activateWindow();
}

void NewsViewController::closeWindow() {
  if (_window) _window->close();
}

std::function<void(const std::string&)> NewsViewController::teller() {
  // Captures the notice's pointer by copy, so the teller stays usable after this call; it does
  // nothing once the label is gone or was never found. The accessible name lets assistive
  // technology read the sentence.
  return [notice = _linkNotice](const std::string& sentence) {
    if (!notice) return;
    notice->setText(QString::fromStdString(sentence));
    notice->setAccessibleName(QString::fromStdString(sentence));
    notice->show();
  };
}

void NewsViewController::learnMore() {
  // Opens the config's app URL; does nothing when there is no config or no URL.
  if (auto url = _config ? _config->appUrl() : std::nullopt) platform::workspace::openURL(*url);
}
