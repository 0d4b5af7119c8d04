/*
 * Shows an Alert as a modal Qt dialog with its message, informative text, optional accessory view,
 * suppression box and buttons, and returns the button that ended it as a ModalResponse. runModal
 * returns abort while prompts are refused, otherwise takes the oldest queued answer from
 * setNextAnswer, and only when neither applies builds an AlertDialog and runs it in a nested
 * modal-panel loop on the main thread. gOpen lists the dialogs on screen so abortModal can end all
 * of them, and gObserver sees every response, whichever of the three paths produced it.
 */
#include "platform/appkit/alert.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/appkit/application.h"
#include "platform/appkit/icons.h"
#include "platform/appkit/image.h"
#include "platform/appkit/main_loop.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace platform::appkit {
namespace {

// In device-independent pixels; styleIcon asks for the application's icon at twice this, 128, so
// at a ratio of 2 it fills the 128 device pixels without being enlarged.
constexpr int kIconSize = 64;
// The text column's least width; an accessory wider than this widens the message and informative
// labels with it.
constexpr int kTextWidth = 340;

// Shared by all alerts and taken front first: each runModal that finds an answer here shows no
// dialog.
std::deque<Alert::Answer> gAnswers;
Alert::Observer gObserver;
std::vector<QDialog*> gOpen;  // the alerts on screen, innermost last

QString text(const std::string& value) { return QString::fromStdString(value); }

// A button or box title is shown as written: "&" would otherwise mark a
// shortcut and vanish.
QString titleText(const std::string& value) { return text(value).replace('&', "&&"); }

const char* styleName(AlertStyle style) {
  switch (style) {
    case AlertStyle::warning: return "Warning";
    case AlertStyle::informational: return "Information";
    case AlertStyle::critical: return "Critical";
  }
  // Reached only when style holds a value none of the listed cases matches.
  return "Warning";
}

// Informational: the application's icon; warning: with a caution badge;
// critical: the caution sign with the application's icon as badge.
QPixmap styleIcon(AlertStyle style, qreal ratio) {
  const QImage application = Application::shared().iconImage(kIconSize * 2);
  const Image caution = *Image::fromSvgData(icons::caution());
  QPixmap pixmap(QSize(kIconSize, kIconSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const QRectF whole(0, 0, kIconSize, kIconSize);
  // The lower right quarter: at 64 points, a 32 by 32 square from (32, 32).
  const QRectF badge(kIconSize * 0.5, kIconSize * 0.5, kIconSize * 0.5, kIconSize * 0.5);
  switch (style) {
    case AlertStyle::informational: painter.drawImage(whole, application); break;
    case AlertStyle::warning:
      painter.drawImage(whole, application);
      painter.drawImage(badge, caution.render(badge.size(), ratio));
      break;
    case AlertStyle::critical:
      painter.drawImage(whole, caution.render(whole.size(), ratio));
      painter.drawImage(badge, application);
      break;
  }
  return pixmap;
}

QLabel* plainLabel(const std::string& value, const char* name, QWidget* parent) {
  auto* label = new QLabel(text(value), parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAccessibleName(text(value));
  return label;
}

class AlertDialog final : public QDialog {
 public:
  explicit AlertDialog(Alert& alert) {
    setObjectName("alert");
    setWindowTitle(text(Application::shared().name()));
    setAccessibleName(text(alert.messageText()));
    // An alert closes through its buttons only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    auto* outer = new QHBoxLayout(this);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->setContentsMargins(20, 20, 20, 16);
    outer->setSpacing(16);

    auto* icon = new QLabel(this);
    icon->setObjectName("alertIcon");
    icon->setTextFormat(Qt::PlainText);
    icon->setPixmap(styleIcon(alert.alertStyle(), devicePixelRatioF()));
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setAccessibleName(styleName(alert.alertStyle()));
    outer->addWidget(icon, 0, Qt::AlignTop);

    QWidget* accessory = alert.accessoryView();
    // The larger of 340 and the accessory's width, where that width is its size hint grown to its
    // current size; a hint of 300 with a current width of 420 gives 420.
    const int width = std::max(kTextWidth, accessory ? accessory->sizeHint().expandedTo(accessory->size()).width() : 0);
    auto* column = new QVBoxLayout();
    column->setSpacing(10);
    outer->addLayout(column);

    auto* message = plainLabel(alert.messageText(), "alertMessage", this);
    QFont bold = message->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() + 1);
    message->setFont(bold);
    message->setFixedWidth(width);
    column->addWidget(message);

    if (!alert.informativeText().empty()) {
      auto* informative = plainLabel(alert.informativeText(), "alertInformativeText", this);
      informative->setFixedWidth(width);
      column->addWidget(informative);
    }
    if (accessory) {
      // The dialog now owns the accessory; runModal takes it back with setParent(nullptr) after
      // exec, because otherwise destroying the stack dialog would delete the view with it.
      accessory->setParent(this);
      accessory->show();
      column->addWidget(accessory, 0, Qt::AlignLeft);
    }
    if (alert.showsSuppressionButton()) {
      _suppression = new QCheckBox(titleText(std::string(Alert::kSuppressionTitle)), this);
      _suppression->setObjectName("alertSuppressionButton");
      _suppression->setAccessibleName(text(std::string(Alert::kSuppressionTitle)));
      _suppression->setChecked(alert.suppressionButtonChecked());
      column->addWidget(_suppression);
    }

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch(1);
    column->addSpacing(6);
    column->addLayout(buttons);
    // The first button stands rightmost, the others to its left in order.
    const auto& titles = alert.buttonTitles();
    // Counts down: for three titles it visits 2, 1, 0, and as each is appended after the stretch,
    // index 0 ends rightmost.
    for (size_t index = titles.size(); index-- > 0;) {
      auto* button = new QPushButton(titleText(titles[index]), this);
      button->setObjectName(QString("alertButton%1").arg(index));
      button->setAccessibleName(text(titles[index]));
      // Without this a focused button would become the default, so Return would no longer always
      // press button 0.
      button->setAutoDefault(false);
      button->setMinimumWidth(88);
      if (index == 0) button->setDefault(true);
      if (alert.cancelButtonIndex() == index) _cancel = button;
      // Button 2 makes exec return kAlertFirstButtonReturn + 2.
      const auto response = kAlertFirstButtonReturn + static_cast<ModalResponse>(index);
      connect(button, &QPushButton::clicked, this, [this, response] { done(static_cast<int>(response)); });
      buttons->addWidget(button);
    }
  }

  bool suppressionChecked() const { return _suppression && _suppression->isChecked(); }

  // Escape, and closing the window, press the cancel button when there is one.
  void reject() override {
    // Without a cancel button this does nothing, so Escape leaves the alert open.
    if (_cancel) _cancel->click();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // Handled here and accepted, so QDialog's own Escape handling never runs.
    if (event->matches(QKeySequence::Cancel)) {
      reject();
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }

 private:
  QCheckBox* _suppression = nullptr;
  QPushButton* _cancel = nullptr;
};

}  // namespace

Alert::Alert() = default;

Alert::~Alert() = default;

// Order: an in-range explicit index, then the first button titled kCancelTitle, then a lone
// button; titles {"Save", "Cancel"} give 1, {"Save", "Don't Save"} give none.
std::optional<size_t> Alert::cancelButtonIndex() const {
  // Without buttons runModal() adds "OK", which is then the only one.
  const size_t count = std::max<size_t>(_buttonTitles.size(), 1);
  if (_cancelButtonIndex && *_cancelButtonIndex < count) return _cancelButtonIndex;
  const auto cancel = std::find(_buttonTitles.begin(), _buttonTitles.end(), kCancelTitle);
  if (cancel != _buttonTitles.end()) return static_cast<size_t>(cancel - _buttonTitles.begin());
  if (count == 1) return 0;
  return std::nullopt;
}

ModalResponse Alert::runModal() {
  // Added before anything else, so the dialog, queued answers and cancelButtonIndex all see the
  // same single button.
  if (_buttonTitles.empty()) addButtonWithTitle(std::string(kDefaultButtonTitle));
  ModalResponse response;
  // A refusal wins over queued answers, and a queued answer skips the main-thread check, since
  // neither shows a dialog.
  if (promptsAreRefused()) {
    // Quitting unattended: nobody would answer, and the quit waits for none.
    log::write("Not shown while quitting: " + _messageText, log::Level::notice);
    response = kModalResponseAbort;
  } else if (!gAnswers.empty()) {
    const Answer answer = gAnswers.front();
    gAnswers.pop_front();
    response = answer.response;
    // The queued suppress value counts only when the box would have been shown.
    if (_showsSuppressionButton) _suppressionChecked = answer.suppress;
  } else {
    if (!dispatch::isMainThread()) {
      log::write("An alert was run off the main thread", log::Level::error);
      std::abort();
    }
    Application::shared();
    // Such an alert's loop holds the other one's until it closes; prompts
    // go through schedulePrompt() to come after it instead.
    if (modalIsRunning())
      log::write("An alert opens inside another modal's loop: " + _messageText, log::Level::warning);
    AlertDialog dialog(*this);
    // Points at the stack dialog only while it runs; cleared before the dialog is destroyed.
    _window = &dialog;
    gOpen.push_back(&dialog);
    {
      NestedLoopScope scope(dispatch::RunLoopMode::modalPanel);
      response = dialog.exec();
    }
    // Removed only after the loop has returned, and before the dialog is destroyed, so abortModal
    // never reaches a dialog that no longer exists.
    std::erase(gOpen, &dialog);
    _suppressionChecked = dialog.suppressionChecked();
    if (_accessoryView) {
      _accessoryView->hide();
      _accessoryView->setParent(nullptr);
    }
    _window = nullptr;
  }
  // Called on every path, including refusal and queued answers, so tests see each alert once.
  if (gObserver) gObserver(*this, response);
  return response;
}

void Alert::abortModal() {
  // done() only ends each loop; they unwind once control returns to them.
  for (QDialog* dialog : std::vector<QDialog*>(gOpen)) dialog->done(static_cast<int>(kModalResponseAbort));
}

// Appended at the back; runModal consumes them in the order given.
void Alert::setNextAnswer(Answer answer) { gAnswers.push_back(answer); }
size_t Alert::pendingAnswers() { return gAnswers.size(); }
void Alert::clearNextAnswers() { gAnswers.clear(); }
void Alert::setObserver(Observer observer) { gObserver = std::move(observer); }

}  // namespace platform::appkit
