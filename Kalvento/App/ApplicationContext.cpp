/*
 * Fills one AppContext from the process-wide shared instances and the platform's services, one
 * field per dependency, so main() can hand a single value to the delegate. The update helper is
 * assigned last because it is built from the context itself.
 */
#include "Kalvento/App/ApplicationContext.h"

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
  // The lambda captures nothing and looks up the shared application only when terminate is called,
  // not when the context is made.
  context.terminate = [] { platform::appkit::Application::shared().terminate(); };
  // The context is passed as filled so far, so every field assigned above is already set when the
  // update environment is built from it; keep this assignment after them.
  context.updateHelper = UpdateHelper::shared(applicationUpdateEnvironment(context));
  return context;
}
