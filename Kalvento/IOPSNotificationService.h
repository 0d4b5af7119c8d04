// Turns the platform's power-source change notification into a delegate
// call, delivered on the main run loop while it runs in the default mode.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/iokit/iokit.h"

class IOPSNotificationService;

class IOPSNotificationServiceDelegate {
 public:
  virtual ~IOPSNotificationServiceDelegate() = default;
  virtual void notificationServiceDidReceivedNotification(IOPSNotificationService& /*service*/) {}
};

class IOPSNotificationService {
 public:
  static std::shared_ptr<IOPSNotificationService> shared();

  // Held weakly: a delegate that has gone is absent.
  std::shared_ptr<IOPSNotificationServiceDelegate> delegate() const;
  // A delegate (re)installs the source; none detaches it from the run loop
  // and keeps it.
  void setDelegate(const std::shared_ptr<IOPSNotificationServiceDelegate>& delegate);

  std::shared_ptr<platform::iokit::RunLoopSource> notificationSource() const;

  // Replaces the source with a new one on the main run loop, default mode.
  // When the platform cannot make one, an "ERROR" line says so and no source
  // is kept: the controller's timer still refreshes.
  void start();

 private:
  IOPSNotificationService() = default;
  // Answers why no source could be made.
  std::optional<std::string> startLocked();

  mutable std::mutex _mutex;
  std::weak_ptr<IOPSNotificationServiceDelegate> _delegate;
  std::shared_ptr<platform::iokit::RunLoopSource> _notificationSource;
};
