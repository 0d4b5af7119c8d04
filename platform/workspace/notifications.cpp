/*
 * Keeps sleep and wake observers in a map keyed by increasing tokens. It subscribes to the current
 * machine once, when an observer is added and no subscription is held. The machine's events arrive
 * on the machine's thread, are mapped to the two notifications and handed to the main queue, where
 * the matching observers run. One mutex guards the map, the counter and the subscription.
 */
#include "platform/workspace/notifications.h"

#include <exception>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace platform::workspace {

NotificationCenter& NotificationCenter::shared() {
  static auto* center = new NotificationCenter();  // machine threads may deliver until the end
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(WorkspaceNotification name, Observer observer) {
  bool subscribe;
  Token token;
  {
    std::lock_guard lock(_mutex);
    token = ++_lastToken;
    _observers.emplace(token, std::make_pair(name, std::move(observer)));
    subscribe = !_subscription;
  }
  if (!subscribe) return token;
  // The subscription is made without the mutex held; if another thread stored one meanwhile, this
  // one is dropped on return, after the lock is released.
  std::optional<machine::Subscription> subscription;
  std::string failure = "the machine offers no notifications";
  try {
    subscription = machine::current()->subscribe([this](machine::Event event) { deliver(event); });
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!subscription) {
    log::write("Cannot receive sleep and wake notifications: " + failure, log::Level::error);
    return token;
  }
  std::lock_guard lock(_mutex);
  if (!_subscription) _subscription = std::move(subscription);
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(_mutex);
  _observers.erase(token);
}

void NotificationCenter::resetForTesting() {
  // Declared before the lock, the old subscription is destroyed after the mutex is released.
  std::optional<machine::Subscription> old;
  std::lock_guard lock(_mutex);
  old = std::move(_subscription);
  _subscription.reset();
}

void NotificationCenter::deliver(machine::Event event) {
  WorkspaceNotification name;
  if (event == machine::Event::willSleep) {
    name = WorkspaceNotification::willSleep;
  } else if (event == machine::Event::didWake) {
    name = WorkspaceNotification::didWake;
  } else {
    return;
  }
  dispatch::mainQueue()->async([this, name] {
    // Observers are copied under the lock and called without it, so they may add or remove
    // observers; each is checked again just before its call, so one removed by an earlier observer
    // is skipped.
    std::vector<std::pair<Token, Observer>> due;
    {
      std::lock_guard lock(_mutex);
      for (const auto& [token, entry] : _observers) {
        if (entry.first == name) due.emplace_back(token, entry.second);
      }
    }
    for (const auto& [token, observer] : due) {
      bool stillThere;
      {
        std::lock_guard lock(_mutex);
        stillThere = _observers.contains(token);
      }
      if (stillThere) observer();
    }
  });
}

}  // namespace platform::workspace
