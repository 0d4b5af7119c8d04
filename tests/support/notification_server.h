// A desktop notification service for tests: owns
// org.freedesktop.Notifications on the bus whose address it is given and
// records every Notify call. It can stop answering (hang), answer what it
// held back, report a click on a notification and close one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class NotificationServer {
 public:
  struct Call {
    uint32_t id = 0;  // the id it was (or will be) answered with
    std::string appName;
    uint32_t replacesId = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    // Text hints as they are, Booleans as "true" or "false", anything else
    // as its signature in angle brackets ("<i>").
    std::map<std::string, std::string> hints;
    int32_t expireTimeout = 0;
    std::string sender;  // the caller's unique name
  };

  explicit NotificationServer(const std::string& busAddress);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // The server's unique name on the bus.
  std::string uniqueName() const;

  std::vector<Call> calls() const;
  // Waits until at least `count` calls came in; answers whether they did.
  bool waitForCalls(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear();
  // The ids of the CloseNotification calls, in order.
  std::vector<uint32_t> closeRequests() const;

  // While hanging, Notify calls are recorded and left unanswered.
  void hang(bool hanging);
  // Answers the calls held back; answers how many.
  size_t answerHeld();

  // Emits ActionInvoked(id, key), as a click on the notification does
  // ("default") or on one of its buttons.
  void invokeAction(uint32_t id, const std::string& key);
  // Emits NotificationClosed(id, reason).
  void closed(uint32_t id, uint32_t reason = 2);

 private:
  struct Bus;
  std::unique_ptr<Bus> _bus;
  mutable std::mutex _mutex;
  std::vector<Call> _calls;
  std::vector<uint32_t> _closeRequests;
  bool _hanging = false;
  uint32_t _lastId = 0;
};

// Another client on the bus that sends the service's signals from the same
// object path, as a program pretending to be the service would.
void impersonateNotificationService(const std::string& busAddress, uint32_t id, const std::string& actionKey);

}  // namespace testsupport
