// The update wrapper in the application: its application object on the
// application platform (activation policy, the Dock tile's badge on the
// launcher entry, bringing the application to the front, the quit flow), the
// shared NotificationDispatcher as its notifier and the updater's dialogs
// (UpdateUserDriver).
//
// The application calls installApplicationUpdateEnvironment() once at the
// start of launch, after the application object exists and before the first
// UpdateHelper::shared().
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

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

// Sends the update-available notice through NotificationDispatcher::shared().
class NotificationDispatcherUpdateNotifier final : public UpdateNotifier {
 public:
  void notifyUpdateAvailable() override;
};

// The environment above, the rest left to UpdateHelper's defaults.
UpdateHelper::Environment applicationUpdateEnvironment();
// UpdateHelper::setSharedEnvironment(applicationUpdateEnvironment()).
void installApplicationUpdateEnvironment();
