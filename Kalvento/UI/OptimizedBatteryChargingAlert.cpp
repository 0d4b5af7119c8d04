/*
 * Builds and runs the warning shown when the system's optimised battery charging is on. A factory
 * registered under "OptimizedBatteryChargingAlert" makes the view: a scaled picture with a
 * settings button on its lower right corner. viewDidLoad connects that button and loads the
 * picture chosen for the system version and appearance. present() fills in the alert, attaches the
 * view as its accessory, blocks in runModal, and afterwards stores the suppression box in the
 * context's settings. openPreferences goes through the context's URL opener.
 */
#include "Kalvento/UI/OptimizedBatteryChargingAlert.h"

#include <QPushButton>
#include <QResizeEvent>

#include "Kalvento/QNUserDefaults.h"
#include "platform/appkit/image.h"
#include "platform/bundle/localized.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNHelper.h"

namespace appkit = platform::appkit;
using platform::bundle::localizedString;

namespace {

// The interface file: the picture fills the view, the button that opens the
// settings sits on its lower right corner.
class SettingsPictureView final : public QWidget {
 public:
  // The object names are the outlet names viewDidLoad looks up. The 360 by 225 size holds only
  // until viewDidLoad fixes the size to the picture's.
  SettingsPictureView() {
    setObjectName("OptimizedBatteryChargingAlert");
    _picture = new QLabel(this);
    _picture->setObjectName("preferencesImageView");
    _picture->setTextFormat(Qt::PlainText);
    _picture->setScaledContents(true);
    _picture->setAccessibleName("Battery settings");
    _button = new QPushButton(QString::fromStdString(localizedString("Open Battery Settings…")), this);
    _button->setObjectName("openPreferencesButton");
    _button->setAccessibleName(_button->text());
    _button->setAutoDefault(false);
    resize(360, 225);
  }

 protected:
  // The picture covers the whole view, and the button keeps its size hint 8 pixels in from the
  // right and bottom edges. For example, a 360x225 view with a 150x30 hint puts the button at
  // (202, 187).
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    _picture->setGeometry(rect());
    const QSize button = _button->sizeHint();
    _button->setGeometry(width() - button.width() - 8, height() - button.height() - 8, button.width(), button.height());
  }

 private:
  QLabel* _picture;
  QPushButton* _button;
};

// Runs during static initialisation; the flag exists only so that the registration call is made.
const bool gRegistered =
    appkit::registerInterface("OptimizedBatteryChargingAlert", [] { return std::make_unique<SettingsPictureView>(); });

}  // namespace

OptimizedBatteryChargingAlert::OptimizedBatteryChargingAlert(const AppContext& context)
    : ViewController("OptimizedBatteryChargingAlert"), _context(context) {}

// Example: (true, false) gives "macOS.14-optimized-battery-charging.light", and (false, true)
// gives "macOS.13-optimized-battery-charging.dark".
std::string OptimizedBatteryChargingAlert::pictureName(bool macOS13OrLater, bool darkMode) {
  return std::string(macOS13OrLater ? "macOS.14" : "macOS.13") + "-optimized-battery-charging." +
         (darkMode ? "dark" : "light");
}

void OptimizedBatteryChargingAlert::viewDidLoad() {
  QObject::connect(appkit::requireOutlet<QPushButton>(view(), "openPreferencesButton"), &QPushButton::clicked, view(),
                   [this] { openPreferences(); });

  const std::string name = pictureName(QNHelper::check_OS_VersionOrLaterWithMajor(13, 0, 0), QNHelper::isDarkMode());
  std::optional<appkit::Image> picture = appkit::Image::named(name);
  // Without a picture the button stays connected, the outlet stays unset, the label stays empty
  // and the view keeps its constructed size.
  if (!picture) return;
  setPreferencesImageView(appkit::requireOutlet<QLabel>(view(), "preferencesImageView"));
  // The picture is shown at three quarters of its size, so 480x300 becomes 360x225. The fixed size
  // keeps the alert from stretching its accessory.
  const QSizeF size = picture->size() * 0.75;
  _preferencesImageView->setPixmap(picture->pixmap(view()->devicePixelRatioF()));
  view()->setFixedSize(size.toSize());
}

void OptimizedBatteryChargingAlert::present() {
  _alert.setMessageText(localizedString("Optimised Battery Charging"));
  _alert.setInformativeText(
      localizedString("Kalvento noticed that 'Optimised Battery Charging' is enabled, which may interfere with "
                      "Kalvento's 'Charge Control'. Please disable 'Optimised Battery Charging' to avoid unexpected "
                      "behaviour."));
  _alert.setAlertStyle(appkit::AlertStyle::warning);
  _alert.setShowsSuppressionButton(true);
  _alert.addButtonWithTitle(localizedString("Continue"));
  _alert.setAccessoryView(view());
  _alert.runModal();
  // Read only after runModal returns. An unchecked box leaves any earlier stored value as it is.
  if (_alert.suppressionButtonChecked()) {
    _context.defaults->setDontAskToDisableOptimisedBatteryCharging(true);
  }
}

void OptimizedBatteryChargingAlert::openPreferences() {
  platform::workspace::openURL(*_context.urlOpener, platform::workspace::batterySettingsURL());
}
