// Bindings of controls to user settings and to observable properties, the
// interface files' way of keeping a control and a value in step: a user's
// change writes the value at once (and saves it), a change made elsewhere
// shows at once. Texts always go in as plain text.
//
// Threads: the controls are touched on the main thread only; a change made
// on another thread reaches them through the main thread.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/defaults.h"
#include "platform/dispatch/observable.h"

namespace bindings {

using Store = std::shared_ptr<platform::defaults::UserDefaults>;

// Runs `apply` on the main thread while `context` lives.
void onMainThread(QObject* context, std::function<void()> apply);

// A check box's state is the Boolean under `key`.
void bindCheckBox(QAbstractButton* box, const Store& store, const std::string& key);
// The chosen item's value (one per item, in order) is the integer under
// `key`; a stored integer that is no item's value shows no choice.
void bindPopUp(QComboBox* popUp, const Store& store, const std::string& key, std::vector<long> values);

// Calls `apply` with the property's value now and after every change, on the
// main thread, while `context` lives.
template <class T>
void observe(QObject* context, const std::shared_ptr<platform::dispatch::Observable<T>>& property,
             std::function<void(const T&)> apply) {
  apply(property->get());
  QPointer<QObject> guard(context);
  std::weak_ptr<platform::dispatch::Observable<T>> weak = property;
  const auto token = property->observe([guard, apply](const T&, const T& value) {
    onMainThread(guard.data(), [guard, apply, value] {
      if (guard) apply(value);
    });
  });
  QObject::connect(context, &QObject::destroyed, [weak, token] {
    if (auto alive = weak.lock()) alive->removeObserver(token);
  });
}

// A plain text; absent shows empty.
void setPlainText(QLabel* label, const std::optional<std::string>& text);
// A button title taken as it is ("&" makes no shortcut); absent shows empty.
void setButtonTitle(QAbstractButton* button, const std::optional<std::string>& text);

}  // namespace bindings
