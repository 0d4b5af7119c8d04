// The update wrapper in the application: its application object on the
// application platform (activation policy, the Dock tile's badge on the
// launcher entry, bringing the application to the front, the quit flow), the
// shared NotificationDispatcher as its notifier and the updater's dialogs
// (UpdateUserDriver).
//
// The application's start-up makes UpdateHelper::shared() from
// applicationUpdateEnvironment() once the application object exists.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

#include "Kalvento/AppContext.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "platform/docktile/docktile.h"

// UpdateHelperApplication over platform::appkit::Application.
class AppKitUpdateHelperApplication final : public UpdateHelperApplication {
 public:
  // `desktopId`: the launcher entry the badge is published for (the bundle
  // identifier).
  explicit AppKitUpdateHelperApplication(std::string desktopId);
  void setActivationPolicy(ApplicationActivationPolicy policy) override;
  void setDockTileBadgeLabel(const std::string& label) override;
  void bringAppToFront() override;
  void terminate() override;
  const platform::docktile::DockTile& dockTile() const { return _tile; }

 private:
  platform::docktile::DockTile _tile;
};

// Sends the update-available notice through the application's dispatcher.
class NotificationDispatcherUpdateNotifier final : public UpdateNotifier {
 public:
  explicit NotificationDispatcherUpdateNotifier(std::shared_ptr<NotificationDispatcher> dispatcher);
  void notifyUpdateAvailable() override;

 private:
  std::shared_ptr<NotificationDispatcher> _dispatcher;
};

// The environment above over the context's dispatcher, clock and settings,
// the rest left to UpdateHelper's defaults.
UpdateHelper::Environment applicationUpdateEnvironment(const AppContext& context);
