/*
 * Keeps controls and user-settings keys in step. watchKey registers a store observer filtered by
 * key, carries each change to the control's thread through onMainThread, and drops the change if
 * the control is gone. It removes the observer when the control is destroyed, holding the store
 * only weakly. It also applies once at once, so the control starts with the stored value. The bind
 * functions set the control with its signals blocked, so showing a value never writes it back.
 * Only user signals write and then synchronize.
 */
#include "Kalvento/UI/Preferences/Bindings.h"

#include <QCoreApplication>
#include <QSignalBlocker>
#include <QThread>

namespace bindings {

namespace {

// Observes the store for `key`; `apply` runs on the main thread while
// `control` lives, and the observation ends with it.
void watchKey(QObject* control, const Store& store, const std::string& key, std::function<void()> apply) {
  QPointer<QObject> guard(control);
  // The store calls this for every key, so changes to other keys are ignored here.
  const auto token = store->addObserver([guard, key, apply](const std::string& changed) {
    if (changed != key) return;
    // After the control is destroyed, guard.data() is null, so onMainThread does nothing. The
    // inner check covers a control destroyed while the call was queued.
    onMainThread(guard.data(), [guard, apply] {
      if (guard) apply();
    });
  });
  std::weak_ptr<platform::defaults::UserDefaults> weak = store;
  // The lambda holds the store only weakly, so a destroyed control never keeps the store alive. If
  // the store is already gone there is nothing to remove.
  QObject::connect(control, &QObject::destroyed, [weak, token] {
    if (auto alive = weak.lock()) alive->removeObserver(token);
  });
  apply();
}

}  // namespace

void onMainThread(QObject* context, std::function<void()> apply) {
  if (!context) return;
  // On the context's own thread the call runs synchronously; otherwise it is queued to that
  // thread's event loop, which drops it if the context is destroyed first.
  if (QThread::currentThread() == context->thread()) {
    apply();
    return;
  }
  QMetaObject::invokeMethod(context, std::move(apply), Qt::QueuedConnection);
}

void bindCheckBox(QAbstractButton* box, const Store& store, const std::string& key) {
  box->setCheckable(true);
  std::weak_ptr<platform::defaults::UserDefaults> weak = store;
  watchKey(box, store, key, [box, weak, key] {
    auto alive = weak.lock();
    if (!alive) return;
    const QSignalBlocker blocker(box);
    box->setChecked(alive->boolForKey(key));
  });
  // The user's changes write, by mouse, keyboard or a screen reader's
  // toggle (which does not click); a change shown from elsewhere is
  // blocked above and does not.
  QObject::connect(box, &QAbstractButton::toggled, box, [weak, key](bool checked) {
    if (auto alive = weak.lock()) {
      alive->setBool(key, checked);
      alive->synchronize();
    }
  });
}

void bindPopUp(QComboBox* popUp, const Store& store, const std::string& key, std::vector<long> values) {
  std::weak_ptr<platform::defaults::UserDefaults> weak = store;
  watchKey(popUp, store, key, [popUp, weak, key, values] {
    auto alive = weak.lock();
    if (!alive) return;
    const long stored = alive->integerForKey(key);
    int index = -1;
    // With duplicate values the last match wins, and no match leaves -1, which shows no selection.
    // With values {10, 20}, a stored 20 selects index 1 and a stored 15 selects nothing.
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i] == stored) index = static_cast<int>(i);
    }
    const QSignalBlocker blocker(popUp);
    popUp->setCurrentIndex(index);
  });
  // activated fires only for the user's choices, not for the setCurrentIndex above. The range
  // check ignores -1 and any index past the values list.
  QObject::connect(popUp, &QComboBox::activated, popUp, [weak, key, values](int index) {
    auto alive = weak.lock();
    if (!alive || index < 0 || static_cast<size_t>(index) >= values.size()) return;
    alive->setInteger(key, values[static_cast<size_t>(index)]);
    alive->synchronize();
  });
}

void setPlainText(QLabel* label, const std::optional<std::string>& text) {
  label->setTextFormat(Qt::PlainText);
  const QString value = QString::fromStdString(text.value_or(""));
  label->setText(value);
  label->setAccessibleName(value);
}

void setButtonTitle(QAbstractButton* button, const std::optional<std::string>& text) {
  const QString value = QString::fromStdString(text.value_or(""));
  // Doubling "&" makes Qt show it literally instead of as a shortcut marker, while the accessible
  // name keeps the text unchanged. For example, "Save & Quit" is set as "Save && Quit".
  button->setText(QString(value).replace("&", "&&"));
  button->setAccessibleName(value);
}

}  // namespace bindings
