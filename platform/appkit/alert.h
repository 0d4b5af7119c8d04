// The alert: a modal dialog with a style icon, a message, an informative
// text, an optional accessory view, an optional suppression check box and
// its buttons. runModal() answers 1000 + the index of the pressed button;
// the first button is the default (Return). Escape, and closing the window,
// press the alert's cancel button: the one the caller named, else a button
// titled "Cancel", else the only button; with none of these they do
// nothing. Every text is shown as plain text, never as rich text, since some
// come from outside.
//
// Tests answer alerts in advance (setNextAnswer) and watch every alert close
// (setObserver), so nothing waits for a person.
//
// Threads: main thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::appkit {

// Raw values as the platform's.
enum class AlertStyle : long { warning = 0, informational = 1, critical = 2 };

using ModalResponse = long;
inline constexpr ModalResponse kAlertFirstButtonReturn = 1000;
inline constexpr ModalResponse kAlertSecondButtonReturn = 1001;
inline constexpr ModalResponse kAlertThirdButtonReturn = 1002;
// What an alert ended by abortModal() answers: no button was pressed.
inline constexpr ModalResponse kModalResponseAbort = -1001;

class Alert {
 public:
  // The suppression box's title, and the one button of an alert given none.
  static constexpr std::string_view kSuppressionTitle = "Do not show this message again";
  static constexpr std::string_view kDefaultButtonTitle = "OK";
  static constexpr std::string_view kCancelTitle = "Cancel";

  Alert();
  ~Alert();
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  void setMessageText(std::string text) { _messageText = std::move(text); }
  const std::string& messageText() const { return _messageText; }
  void setInformativeText(std::string text) { _informativeText = std::move(text); }
  const std::string& informativeText() const { return _informativeText; }
  void setAlertStyle(AlertStyle style) { _style = style; }
  AlertStyle alertStyle() const { return _style; }

  void addButtonWithTitle(std::string title) { _buttonTitles.push_back(std::move(title)); }
  const std::vector<std::string>& buttonTitles() const { return _buttonTitles; }

  // Names the button that gives the negative answer ("Skip", "Not Now"),
  // which Escape and closing the window press (the key equivalent Escape).
  void setCancelButtonIndex(size_t index) { _cancelButtonIndex = index; }
  // The button Escape presses, by the rule above; none when there is none.
  std::optional<size_t> cancelButtonIndex() const;

  void setShowsSuppressionButton(bool shows) { _showsSuppressionButton = shows; }
  bool showsSuppressionButton() const { return _showsSuppressionButton; }
  // The box's state; read it after runModal().
  bool suppressionButtonChecked() const { return _suppressionChecked; }
  void setSuppressionButtonChecked(bool checked) { _suppressionChecked = checked; }

  // Borrowed: shown below the informative text while the alert runs, then
  // handed back hidden and without a parent.
  void setAccessoryView(QWidget* view) { _accessoryView = view; }
  QWidget* accessoryView() const { return _accessoryView; }

  // Shows the alert and waits, in a nested loop in the modal-panel mode,
  // until a button is pressed; answers 1000 + its index. An alert given no
  // button has one "OK".
  ModalResponse runModal();
  // The dialog while runModal() shows it, else null.
  QDialog* window() const { return _window; }
  // Ends every alert on screen at once, each answering kModalResponseAbort:
  // for a quit that cannot wait for a person (a signal, the session's end).
  static void abortModal();

  // --- tests and the gallery ---------------------------------------------------------
  struct Answer {
    ModalResponse response = kAlertFirstButtonReturn;
    bool suppress = false;  // the box is ticked, where the alert shows one
  };
  // The next runModal() answers this at once and shows nothing; answers
  // queue up in order.
  static void setNextAnswer(Answer answer);
  static size_t pendingAnswers();
  static void clearNextAnswers();
  // Told of every alert as it closes, with its answer.
  using Observer = std::function<void(const Alert& alert, ModalResponse response)>;
  static void setObserver(Observer observer);

 private:
  std::string _messageText;
  std::string _informativeText;
  AlertStyle _style = AlertStyle::warning;
  std::vector<std::string> _buttonTitles;
  std::optional<size_t> _cancelButtonIndex;
  bool _showsSuppressionButton = false;
  bool _suppressionChecked = false;
  QPointer<QWidget> _accessoryView;
  QPointer<QDialog> _window;
};

}  // namespace platform::appkit
