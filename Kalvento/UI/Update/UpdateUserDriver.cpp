#include "Kalvento/UI/Update/UpdateUserDriver.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <cstdio>

#include "platform/appkit/alert.h"
#include "platform/appkit/application.h"
#include "platform/appkit/main_loop.h"
#include "platform/bundle/bundle.h"

namespace appkit = platform::appkit;
namespace update = platform::update;

namespace {

constexpr int kIconSize = 64;

QString qt(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

QLabel* plainLabel(const QString& value, const char* name, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAccessibleName(value);
  return label;
}

void setLabel(QLabel* label, const QString& value) {
  label->setText(value);
  label->setAccessibleName(value);
}

QLabel* boldLabel(const QString& value, const char* name, QWidget* parent, qreal larger) {
  auto* label = plainLabel(value, name, parent);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() + larger);
  label->setFont(font);
  return label;
}

QLabel* iconLabel(QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setObjectName("updateIcon");
  const qreal ratio = parent->devicePixelRatioF();
  QPixmap pixmap = QPixmap::fromImage(appkit::Application::shared().iconImage(static_cast<int>(kIconSize * ratio)));
  pixmap.setDevicePixelRatio(ratio);
  icon->setPixmap(pixmap);
  icon->setFixedSize(kIconSize, kIconSize);
  icon->setAccessibleName(qt(appkit::Application::shared().name()));
  return icon;
}

// The application's icon at the left of `window`, and the column beside it
// that takes the window's content.
QVBoxLayout* iconAndColumn(QWidget* window) {
  auto* outer = new QHBoxLayout(window);
  outer->setContentsMargins(20, 20, 20, 16);
  outer->setSpacing(16);
  outer->addWidget(iconLabel(window), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(8);
  outer->addLayout(column, 1);
  return column;
}

QPushButton* button(std::string_view title, const char* name, QWidget* parent) {
  // "&" would make a shortcut of the next letter.
  auto* result = new QPushButton(qt(title).replace('&', "&&"), parent);
  result->setObjectName(name);
  result->setAccessibleName(qt(title));
  result->setAutoDefault(false);
  result->setMinimumWidth(96);
  return result;
}

// Formatted text from outside: nothing it names is loaded, from the
// network or from a file (every resource reads as empty bytes; an invalid
// answer would let the document read a local file itself), and its links go
// nowhere. Qt's rich text has no scripts, so nothing in it runs either.
class ReleaseNotesView final : public QTextBrowser {
 public:
  explicit ReleaseNotesView(QWidget* parent) : QTextBrowser(parent) {
    setObjectName("updateReleaseNotes");
    setAccessibleName("Release Notes");
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setMinimumSize(480, 220);
  }
  void showNotes(const std::string& notes) {
    const QString text = QString::fromUtf8(notes.data(), static_cast<qsizetype>(notes.size()));
    if (Qt::mightBeRichText(text)) {
      // Qt's rich text takes <link> and <meta> for elements with content,
      // which would hide the rest of the notes.
      static const QRegularExpression kHeadOnly("<(link|meta)\\b[^>]*>", QRegularExpression::CaseInsensitiveOption);
      setHtml(QString(text).remove(kHeadOnly));
    } else {
      setPlainText(text);
    }
  }
  void showMessage(const QString& message) {
    setPlainText(message);
    setAlignment(Qt::AlignCenter);
  }
  QVariant loadResource(int, const QUrl&) override { return QVariant(QByteArray()); }
};

}  // namespace

// "A new version of Kalvento is available!" The window answers once: a
// button, or closing it (Remind Me Later).
class UpdateAvailableWindow final : public QDialog {
 public:
  UpdateAvailableWindow(const UpdateUserDriver::Host& host, const update::FeedItem& item, bool userInitiated,
                        std::function<void()> attention, std::function<void(update::UpdateChoice)> reply)
      : _attention(std::move(attention)), _reply(std::move(reply)) {
    setObjectName("updateAvailable");
    setWindowTitle("Software Update");
    setAccessibleName("Software Update");
    setAttribute(Qt::WA_DeleteOnClose);
    // A scheduled find waits for the user to turn to it.
    if (!userInitiated) setAttribute(Qt::WA_ShowWithoutActivating);

    auto* column = iconAndColumn(this);

    const QString name = qt(host.name);
    column->addWidget(boldLabel("A new version of " + name + " is available!", "updateMessage", this, 1));
    QString versions = name + " " + qt(item.displayVersion()) + " is now available";
    if (!host.version.empty()) versions += " (you have " + qt(host.version) + ")";
    column->addWidget(plainLabel(versions + ". Would you like to install it now?", "updateInformativeText", this));
    column->addSpacing(4);
    auto* notesTitle = boldLabel("Release Notes:", "updateReleaseNotesTitle", this, 0);
    column->addWidget(notesTitle);
    _notes = new ReleaseNotesView(this);
    column->addWidget(_notes, 1);
    if (item.releaseNotesLink.empty()) {
      _notes->showMessage("This version comes without release notes.");
    } else {
      _notes->showMessage("Loading the release notes…");
    }

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    auto* skip = button(UpdateUserDriver::kSkipTitle, "updateSkipButton", this);
    auto* later = button(UpdateUserDriver::kRemindLaterTitle, "updateRemindLaterButton", this);
    auto* install = button(UpdateUserDriver::kInstallTitle, "updateInstallButton", this);
    install->setDefault(true);
    buttons->addWidget(skip);
    buttons->addStretch(1);
    buttons->addWidget(later);
    buttons->addWidget(install);
    column->addSpacing(4);
    column->addLayout(buttons);
    connect(skip, &QPushButton::clicked, this, [this] { choose(update::UpdateChoice::skip); });
    connect(later, &QPushButton::clicked, this, [this] { choose(update::UpdateChoice::remindLater); });
    connect(install, &QPushButton::clicked, this, [this] { choose(update::UpdateChoice::install); });
    qApp->installEventFilter(this);
  }

  void showNotes(const std::string& html) { _notes->showNotes(html); }
  void showNotesMessage(const QString& message) { _notes->showMessage(message); }

  // The user turned to the update.
  void giveAttention() {
    if (_attention) _attention();
  }

  // The session ended without the user's answer: close without one.
  void dismiss() {
    _reply = nullptr;
    close();
  }

 protected:
  // A click or key press anywhere in the window is the user's attention;
  // being shown is not, since a scheduled find shows the window unasked.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if ((type == QEvent::MouseButtonPress || type == QEvent::KeyPress) && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this)
      giveAttention();
    return QDialog::eventFilter(watched, event);
  }
  // Closing the window puts the update off. Accepted here, not through
  // QDialog::closeEvent: that calls reject(), whose close() is ignored while
  // a close is under way, and the window would stay on screen.
  void closeEvent(QCloseEvent* event) override {
    answer(update::UpdateChoice::remindLater);
    _closed = true;
    event->accept();
  }
  void reject() override { close(); }

 private:
  void choose(update::UpdateChoice choice) {
    answer(choice);
    close();
  }
  void answer(update::UpdateChoice choice) {
    auto reply = std::move(_reply);
    _reply = nullptr;
    _attention = nullptr;
    if (reply) reply(choice);
  }

  std::function<void()> _attention;
  std::function<void(update::UpdateChoice)> _reply;
  ReleaseNotesView* _notes = nullptr;

 public:
  // Closed, and deleted once the event loop comes round.
  bool closed() const { return _closed; }

 private:
  bool _closed = false;
};

// One window for the steps of a session the user waits for: checking,
// downloading (with Cancel), extracting, installing.
class UpdateProgressWindow final : public QDialog {
 public:
  explicit UpdateProgressWindow(const UpdateUserDriver::Host& host) {
    setObjectName("updateProgress");
    setWindowTitle("Updating " + qt(host.name));
    setAccessibleName(windowTitle());
    setAttribute(Qt::WA_DeleteOnClose);

    auto* column = iconAndColumn(this);
    _title = boldLabel("", "updateProgressTitle", this, 1);
    column->addWidget(_title);
    _bar = new QProgressBar(this);
    _bar->setObjectName("updateProgressBar");
    _bar->setAccessibleName("Progress");
    _bar->setTextVisible(false);
    _bar->setFixedWidth(320);
    column->addWidget(_bar);
    _detail = plainLabel("", "updateProgressDetail", this);
    column->addWidget(_detail);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _button = button(UpdateUserDriver::kCancelTitle, "updateCancelButton", this);
    buttons->addWidget(_button);
    column->addLayout(buttons);
    connect(_button, &QPushButton::clicked, this, [this] { cancel(); });
  }

  void showChecking() { setStep(Step::checking, "Checking for updates…", ""); }
  void showDownloading(std::function<void()> cancel) {
    _cancel = std::move(cancel);
    setStep(Step::downloading, "Downloading update…", "");
  }
  void showProgress(uint64_t received, uint64_t expected) {
    if (_step != Step::downloading) return;
    if (expected > 0 && received >= expected) {
      // Everything is here: the signature is checked and the archive
      // unpacked before installing starts.
      _cancel = nullptr;
      return setStep(Step::extracting, "Extracting update…", formatByteCount(expected) + " downloaded");
    }
    if (expected > 0) {
      _bar->setRange(0, 1000);
      _bar->setValue(static_cast<int>(static_cast<double>(received) / static_cast<double>(expected) * 1000.0));
      setDetail(formatByteCount(received) + " of " + formatByteCount(expected));
    } else {
      _bar->setRange(0, 0);
      setDetail(formatByteCount(received));
    }
  }
  void showInstalling(const std::string& name) {
    _cancel = nullptr;
    setStep(Step::installing, "Installing update…", name + " starts again once the update is installed.");
  }
  // The session is over.
  void dismiss() {
    _closing = true;
    close();
  }

 protected:
  void reject() override { close(); }
  // Closing the window while downloading cancels; a check goes on unseen
  // (its outcome shows); extracting and installing cannot be stopped, so the
  // window stays.
  void closeEvent(QCloseEvent* event) override {
    if (_closing || _step == Step::checking) {
      _closed = true;
      return event->accept();  // not QDialog's, as in the update window
    }
    event->ignore();
    if (_step == Step::downloading) cancel();
  }

 private:
  enum class Step { checking, downloading, cancelling, extracting, installing };

  void cancel() {
    if (!_cancel) return;
    auto cancel = std::move(_cancel);
    _cancel = nullptr;
    setStep(Step::cancelling, "Cancelling…", "");
    cancel();
  }
  void setStep(Step step, const std::string& title, const std::string& detail) {
    _step = step;
    setLabel(_title, qt(title));
    setDetail(detail);
    if (step == Step::downloading) {
      _bar->setRange(0, 1000);
      _bar->setValue(0);
    } else {
      _bar->setRange(0, 0);  // busy
    }
    _button->setEnabled(step == Step::downloading);
  }
  void setDetail(const std::string& detail) {
    setLabel(_detail, qt(detail));
    _detail->setVisible(!detail.empty());
  }

  QLabel* _title = nullptr;
  QLabel* _detail = nullptr;
  QProgressBar* _bar = nullptr;
  QPushButton* _button = nullptr;
  std::function<void()> _cancel;
  Step _step = Step::checking;
  bool _closing = false;
  bool _closed = false;

 public:
  // Closed, and deleted once the event loop comes round.
  bool closed() const { return _closed; }
};

std::string formatByteCount(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  // Whole numbers from 100 up; one decimal below, written with "." by hand
  // so the locale does not change it.
  char buffer[32];
  if (value >= 99.95) {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", value, kUnits[unit]);
  } else {
    const auto tenths = static_cast<long long>(value * 10.0 + 0.5);
    std::snprintf(buffer, sizeof buffer, "%lld.%lld %s", tenths / 10, tenths % 10, kUnits[unit]);
  }
  return buffer;
}

namespace {

UpdateUserDriver::Host mainBundleHost() {
  UpdateUserDriver::Host host{appkit::Application::shared().name(), ""};
  if (const auto main = platform::bundle::mainBundle()) {
    host.version = main->stringForInfoKey("CFBundleShortVersionString")
                       .value_or(main->stringForInfoKey("CFBundleVersion").value_or(""));
  }
  return host;
}

// An alert as a prompt: never inside the updater's call, nor inside another
// modal's loop.
void promptAlert(std::string message, std::string informative, appkit::AlertStyle style) {
  appkit::schedulePrompt([message = std::move(message), informative = std::move(informative), style] {
    appkit::Alert alert;
    alert.setMessageText(message);
    alert.setInformativeText(informative);
    alert.setAlertStyle(style);
    alert.addButtonWithTitle("OK");
    alert.runModal();
  });
}

void bringForward(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

UpdateUserDriver::UpdateUserDriver() : UpdateUserDriver(mainBundleHost()) {}

UpdateUserDriver::UpdateUserDriver(Host host) : _host(std::move(host)) {}

UpdateUserDriver::~UpdateUserDriver() {
  if (auto* window = update()) window->dismiss();
  closeProgress();
}

UpdateAvailableWindow* UpdateUserDriver::update() const { return _update && !_update->closed() ? _update : nullptr; }
UpdateProgressWindow* UpdateUserDriver::progressIfShown() const {
  return _progress && !_progress->closed() ? _progress : nullptr;
}
QWidget* UpdateUserDriver::updateWindow() const { return update(); }
QWidget* UpdateUserDriver::progressWindow() const { return progressIfShown(); }

UpdateProgressWindow& UpdateUserDriver::progress() {
  if (!progressIfShown()) _progress = new UpdateProgressWindow(_host);
  return *_progress;
}

void UpdateUserDriver::closeProgress() {
  if (auto* window = progressIfShown()) window->dismiss();
}

void UpdateUserDriver::showUserInitiatedUpdateCheck() {
  progress().showChecking();
  bringForward(_progress);
}

void UpdateUserDriver::showUpdateFound(const update::FeedItem& item, const update::UpdateState& state,
                                       std::function<void()> attention,
                                       std::function<void(update::UpdateChoice)> reply) {
  closeProgress();
  if (auto* window = update()) window->dismiss();
  _update = new UpdateAvailableWindow(_host, item, state.userInitiated, std::move(attention), std::move(reply));
  if (state.userInitiated) {
    bringForward(_update);
  } else {
    _update->show();
  }
}

void UpdateUserDriver::showUpdateReleaseNotes(const std::string& html) {
  if (auto* window = update()) window->showNotes(html);
}

void UpdateUserDriver::showUpdateReleaseNotesFailedToDownload(const std::string& why) {
  if (auto* window = update()) window->showNotesMessage("The release notes could not be loaded: " + qt(why) + ".");
}

void UpdateUserDriver::showUpdateNotFound() {
  closeProgress();
  promptAlert(
      std::string(kUpToDateTitle),
      _host.name + (_host.version.empty() ? "" : " " + _host.version) + " is currently the newest version available.",
      appkit::AlertStyle::informational);
}

void UpdateUserDriver::showUpdaterError(const std::string& message) {
  closeProgress();
  promptAlert(std::string(kErrorTitle), message, appkit::AlertStyle::warning);
}

void UpdateUserDriver::showDownloadInitiated(std::function<void()> cancel) {
  progress().showDownloading(std::move(cancel));
  bringForward(_progress);
}

void UpdateUserDriver::showDownloadProgress(uint64_t received, uint64_t expected) {
  if (auto* window = progressIfShown()) window->showProgress(received, expected);
}

void UpdateUserDriver::showInstallingUpdate() {
  progress().showInstalling(_host.name);
  _progress->show();
}

void UpdateUserDriver::showUpdateInFocus() {
  if (auto* window = update()) {
    bringForward(window);
    // Asking for the update again is turning to it.
    window->giveAttention();
  } else if (auto* progressWindow = progressIfShown()) {
    bringForward(progressWindow);
  }
}

void UpdateUserDriver::dismissUpdateInstallation() {
  if (auto* window = update()) window->dismiss();
  closeProgress();
}
