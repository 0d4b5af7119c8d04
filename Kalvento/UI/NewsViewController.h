// The news window: the news page of the remote configuration in a web view,
// a spinner while a page loads, and the page always from the network. The
// window keeps the user on the news site: a main-frame link elsewhere opens
// in the browser (https only) and the window keeps its page, frames from
// other origins are blocked, and a page's request for a new window goes to
// the browser (https only).
//
// Web content is never rendered by a root process; the program runs as the
// user (WebEngine's sandbox stays on).
//
// Threads: main thread only.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/progress_indicator.h"

class QNAppConfig;
class QNUserDefaults;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;

class NewsViewController {
 public:
  // Where the news page is: the remote configuration's "newsUrl" unless
  // given.
  using NewsURLSource = std::function<std::optional<std::string>()>;

  // The check box is bound to `defaults`; "Learn More" opens the product's
  // page of `config` (none: nothing).
  NewsViewController(NewsURLSource newsUrl, std::shared_ptr<QNUserDefaults> defaults,
                     std::shared_ptr<QNAppConfig> config);
  ~NewsViewController();
  NewsViewController(const NewsViewController&) = delete;
  NewsViewController& operator=(const NewsViewController&) = delete;

  // Loads the window the first time: centred, the web view hidden, then the
  // news page requested.
  QWidget* window();
  void showWindow();
  void closeWindow();
  // Opens the product's web page in the browser.
  void learnMore();

  // Outlets (valid once the window is loaded).
  QWebEngineView* webView() const { return _webView; }
  platform::appkit::ProgressIndicator* progressIndicator() const { return _progressIndicator; }
  QAbstractButton* checkBoxShowNewsAtStartup() const { return _checkBoxShowNewsAtStartup; }
  QAbstractButton* closeButton() const { return _closeButton; }

  // What the window shows of a load: it starts (the spinner turns), then it
  // ends well (the page shows) or not. A navigation the window refuses is no
  // load of its own.
  enum class LoadFeedback { started, loaded, failed };
  void setLoadFeedbackObserver(std::function<void(LoadFeedback, const QUrl&)> observer) {
    _loadFeedbackObserver = std::move(observer);
  }

  // What says why a link was not opened (a non-https address, a desktop that
  // could not open it): the line above the buttons, selectable.
  std::function<void(const std::string&)> teller();
  QLabel* linkNotice() const { return _linkNotice; }

  // The news URL in use, when it may be loaded (https, or http to loopback).
  std::optional<QUrl> newsURL() const;

  // Whether `target` belongs to the news site: same scheme, host and port,
  // and a path that is the news page's path or goes on below it at a "/".
  static bool staysInWindow(const QUrl& target, const QUrl& news);

 private:
  class Page;
  void awakeFromNib();
  void windowDidLoad();
  void loadingChanged(const QWebEngineLoadingInfo& info);
  void navigationRefused(const QUrl& url);
  void keepPage();
  void loadStarted();
  void loadFinished(bool ok);

  NewsURLSource _newsUrl;
  std::shared_ptr<QNUserDefaults> _defaults;
  std::shared_ptr<QNAppConfig> _config;
  QPointer<QWidget> _window;
  QPointer<QWebEngineView> _webView;
  QPointer<platform::appkit::ProgressIndicator> _progressIndicator;
  QPointer<QAbstractButton> _checkBoxShowNewsAtStartup;
  QPointer<QAbstractButton> _closeButton;
  QPointer<QLabel> _linkNotice;
  QWebEngineProfile* _profile = nullptr;
  std::function<void(LoadFeedback, const QUrl&)> _loadFeedbackObserver;
  bool _pageShown = false;     // a page has loaded; the window keeps showing one
  std::vector<QUrl> _refused;  // main-frame navigations refused, until their load ends
};
