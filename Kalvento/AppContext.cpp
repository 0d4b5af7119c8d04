#include "Kalvento/AppContext.h"

#include <atomic>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/Tracker.h"
#include "Kalvento/UI/Update/UpdateWiring.h"
#include "Kalvento/utilities/NotificationDispatcher.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "platform/appkit/application.h"
#include "platform/bundle/bundle.h"
#include "platform/notifications/notifications.h"
#include "platform/workspace/notifications.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNAppConfig.h"
#include "qn-utilities/QNLoginItem.h"

namespace dispatch = platform::dispatch;

namespace {

class MainLoopScheduler final : public AppScheduler {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  Cancel after(dispatch::Duration delay, dispatch::Work work) override {
    return platform::update::mainQueueScheduler()->after(delay, std::move(work));
  }
  void schedulePrompt(dispatch::Work work) override { platform::appkit::schedulePrompt(std::move(work)); }
  void afterInAnyMode(dispatch::Duration delay, dispatch::Work work) override {
    dispatch::mainQueue()->asyncAfter(dispatch::now() + delay, std::move(work));
  }
};

}  // namespace

std::shared_ptr<AppScheduler> mainLoopScheduler() {
  static const auto scheduler = std::make_shared<MainLoopScheduler>();
  return scheduler;
}

AppContext makeApplicationContext() {
  AppContext context;
  context.defaults = QNUserDefaults::shared();
  context.appConfig = QNAppConfig::sharedAppConfiguration();
  context.helperService = RemoteHelperService::shared();
  context.powerSourceInfoService = PowerSourceInfoService::shared();
  context.tracker = Tracker::shared();
  context.notificationDispatcher = NotificationDispatcher::shared();
  context.notificationCenter = platform::notifications::Center::defaultCenter();
  context.workspaceNotifications = &platform::workspace::NotificationCenter::shared();
  context.urlOpener = platform::workspace::urlOpener();
  context.loginItem = &QNLoginItem::sharedLoginItem();
  context.mainBundle = platform::bundle::mainBundle();
  context.scheduler = mainLoopScheduler();
  context.terminate = [] { platform::appkit::Application::shared().terminate(); };
  context.updateHelper = UpdateHelper::shared(applicationUpdateEnvironment(context));
  return context;
}
