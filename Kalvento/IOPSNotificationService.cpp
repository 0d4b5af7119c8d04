/*
 * One shared service turns each platform power-source notification into a call on a weakly held
 * delegate. Setting a delegate recreates the run-loop source on the main run loop in default mode.
 * Clearing the delegate detaches the source but keeps it, and start replaces the source outright.
 * A mutex guards the delegate and the source, and a failure is logged only after the lock is
 * released.
 */
#include "Kalvento/IOPSNotificationService.h"

#include <exception>
#include <optional>
#include <string>

#include "Kalvento/Logger.h"

namespace iokit = platform::iokit;

namespace {

// The platform calls this on every power-source change.
void powerSourcesChanged() {
  auto service = IOPSNotificationService::shared();
  // delegate() locks only while reading, so the delegate is called outside the lock and may call
  // back into the service.
  if (auto delegate = service->delegate()) delegate->notificationServiceDidReceivedNotification(*service);
}

void logFailure(const std::string& failure) {
  Logger::log("Error: Could not create the power source notification run loop source: " + failure, "ERROR");
}

}  // namespace

std::shared_ptr<IOPSNotificationService> IOPSNotificationService::shared() {
  static const std::shared_ptr<IOPSNotificationService> shared(new IOPSNotificationService);
  return shared;
}

std::shared_ptr<IOPSNotificationServiceDelegate> IOPSNotificationService::delegate() const {
  std::lock_guard lock(_mutex);
  return _delegate.lock();
}

void IOPSNotificationService::setDelegate(const std::shared_ptr<IOPSNotificationServiceDelegate>& delegate) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(_mutex);
    _delegate = delegate;
    if (delegate)
      failure = startLocked();
    else if (_notificationSource)
      _notificationSource->removeFromMainRunLoop();
  }
  if (failure) logFailure(*failure);
}

std::shared_ptr<iokit::RunLoopSource> IOPSNotificationService::notificationSource() const {
  std::lock_guard lock(_mutex);
  return _notificationSource;
}

void IOPSNotificationService::start() {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(_mutex);
    failure = startLocked();
  }
  if (failure) logFailure(*failure);
}

std::optional<std::string> IOPSNotificationService::startLocked() {
  // The old source leaves the run loop first, so two sources never deliver the same change.
  if (_notificationSource) _notificationSource->removeFromMainRunLoop();
  std::string failure = "the platform made none";
  try {
    _notificationSource = iokit::powerSourceNotificationCreateRunLoopSource(powerSourcesChanged);
  } catch (const std::exception& error) {
    _notificationSource.reset();
    failure = error.what();
  }
  // A null result with no exception keeps the message "the platform made none".
  if (!_notificationSource) return failure;
  _notificationSource->addToMainRunLoop(platform::dispatch::RunLoopMode::defaultMode);
  return std::nullopt;
}
