// The alert telling the user that the system's optimised battery charging is
// on and may interfere with the charge limits: a picture of the system's
// battery settings (a button on it opens them), and a suppression box that
// keeps the alert from coming again.
//
// Threads: main thread only; present() blocks until the alert is closed.
#pragma once

#include <QLabel>
#include <QPointer>

#include <string>

#include "Kalvento/AppContext.h"
#include "platform/appkit/alert.h"
#include "platform/appkit/view_controller.h"

class OptimizedBatteryChargingAlert : public platform::appkit::ViewController {
 public:
  // The interface file "OptimizedBatteryChargingAlert"; the box is stored in
  // the context's settings, the battery settings open through its opener.
  explicit OptimizedBatteryChargingAlert(const AppContext& context);

  void present();
  // Opens the system's battery settings (action of the interface file).
  void openPreferences();

  // The picture's outlet; absent until the view has loaded.
  QLabel* preferencesImageView() const { return _preferencesImageView; }
  void setPreferencesImageView(QLabel* view) { _preferencesImageView = view; }

  // The bundle picture for the system version and appearance.
  static std::string pictureName(bool macOS13OrLater, bool darkMode);

 protected:
  void viewDidLoad() override;

 private:
  const AppContext& _context;
  platform::appkit::Alert _alert;
  QPointer<QLabel> _preferencesImageView;
};
