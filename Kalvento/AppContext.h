// The application's long-lived services in one place: main() fills it once
// from the shared instances (Kalvento/App/ApplicationContext.h) and hands it
// to every part through its constructor; it outlives them all. The only stand-ins a test puts in are
// at the edges of the process: the clock and delayed work (`scheduler`);
// the machine and the buses are chosen by KALVENTO_MACHINE and DBUS_*, the
// answers of alerts through platform/appkit/alert.h.
//
// Threads: filled on the main thread before the first part is made, then
// only read.
#pragma once

#include <functional>
#include <memory>

#include "platform/appkit/main_loop.h"
#include "platform/dispatch/dispatch.h"
#include "platform/update/scheduler.h"

class QNUserDefaults;
class QNAppConfig;
class QNLoginItem;
class RemoteHelperService;
class PowerSourceInfoService;
class Tracker;
class UpdateHelper;
class NotificationDispatcher;
namespace platform::bundle {
class Bundle;
}
namespace platform::notifications {
class Center;
}
namespace platform::workspace {
class NotificationCenter;
class URLOpener;
}  // namespace platform::workspace

// The clock and delayed work on the main queue. The update wrapper takes it
// as its scheduler too.
class AppScheduler : public platform::update::Scheduler {
 public:
  // A prompt: kPromptDelay later, never inside a handler or another modal's
  // loop (platform::appkit::schedulePrompt).
  virtual void schedulePrompt(platform::dispatch::Work work) = 0;
  // After `delay` on the main queue in every mode (the quit deadline).
  virtual void afterInAnyMode(platform::dispatch::Duration delay, platform::dispatch::Work work) = 0;
};

// The system clock, the main queue and the prompts of platform/appkit.
std::shared_ptr<AppScheduler> mainLoopScheduler();

struct AppContext {
  std::shared_ptr<QNUserDefaults> defaults;
  // The remote configuration; none when it cannot be made.
  std::shared_ptr<QNAppConfig> appConfig;
  std::shared_ptr<RemoteHelperService> helperService;
  std::shared_ptr<PowerSourceInfoService> powerSourceInfoService;
  std::shared_ptr<Tracker> tracker;
  // None: no updater (the gallery); the last check reads "unknown".
  std::shared_ptr<UpdateHelper> updateHelper;
  std::shared_ptr<NotificationDispatcher> notificationDispatcher;
  std::shared_ptr<platform::notifications::Center> notificationCenter;
  // The workspace: sleep and wake, and opening URLs in the browser.
  platform::workspace::NotificationCenter* workspaceNotifications = nullptr;
  std::shared_ptr<platform::workspace::URLOpener> urlOpener;
  QNLoginItem* loginItem = nullptr;
  // None outside a bundle. Its Contents/MacOS holds the news program.
  std::shared_ptr<const platform::bundle::Bundle> mainBundle;
  std::shared_ptr<AppScheduler> scheduler;
  // The application's quit flow (platform::appkit::Application::terminate).
  std::function<void()> terminate;
};
