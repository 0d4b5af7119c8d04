/*
 * Adapts the platform application object, a Dock tile and the notification dispatcher to the
 * update wrapper's interfaces, and packs them, with an UpdateUserDriver for the dialogs, into the
 * environment UpdateHelper is built from. Each adapter forwards its calls to a single object.
 * Every call to applicationUpdateEnvironment makes new adapters and a new driver; they share only
 * the context's dispatcher, scheduler and defaults.
 */
#include "Kalvento/UI/Update/UpdateWiring.h"

#include "Kalvento/utilities/NotificationDispatcher.h"
#include "Kalvento/UI/Update/UpdateUserDriver.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/application.h"
#include "platform/bundle/bundle.h"

namespace appkit = platform::appkit;

AppKitUpdateHelperApplication::AppKitUpdateHelperApplication(std::string desktopId) : _tile(std::move(desktopId)) {}

void AppKitUpdateHelperApplication::setActivationPolicy(ApplicationActivationPolicy policy) {
  // Only the regular policy maps to regular; any other value becomes accessory.
  appkit::Application::shared().setActivationPolicy(policy == ApplicationActivationPolicy::regular
                                                        ? appkit::ActivationPolicy::regular
                                                        : appkit::ActivationPolicy::accessory);
}

void AppKitUpdateHelperApplication::setDockTileBadgeLabel(const std::string& label) { _tile.setBadgeLabel(label); }

// The leading :: calls the global free function of the same name, not this member, so there is no
// recursion.
void AppKitUpdateHelperApplication::bringAppToFront() { ::bringAppToFront(); }

void AppKitUpdateHelperApplication::terminate() { appkit::Application::shared().terminate(); }

NotificationDispatcherUpdateNotifier::NotificationDispatcherUpdateNotifier(
    std::shared_ptr<NotificationDispatcher> dispatcher)
    : _dispatcher(std::move(dispatcher)) {}

void NotificationDispatcherUpdateNotifier::notifyUpdateAvailable() { _dispatcher->notifyUpdateAvailable(); }

UpdateHelper::Environment applicationUpdateEnvironment(const AppContext& context) {
  // With no main bundle, or a bundle that reports no identifier, the badge is published under the
  // fixed fallback identifier below.
  const auto identifier = context.mainBundle ? context.mainBundle->bundleIdentifier() : std::nullopt;
  // The driver is built with its default constructor, so its texts use the main bundle's name and
  // short version.
  return UpdateHelper::Environment{
      .application = std::make_shared<AppKitUpdateHelperApplication>(identifier.value_or("de.quorvantis.kalvento")),
      .notifier = std::make_shared<NotificationDispatcherUpdateNotifier>(context.notificationDispatcher),
      .userDriver = std::make_shared<UpdateUserDriver>(),
      .scheduler = context.scheduler,
      .defaults = context.defaults,
  };
}
