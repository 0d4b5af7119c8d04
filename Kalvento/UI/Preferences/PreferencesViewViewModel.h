// What the preferences window shows that depends on the controller and the
// update check. Every property is observable and absent until the presenter
// first fills it; only the presenter writes.
#pragma once

#include <optional>
#include <string>

#include "platform/dispatch/observable.h"

// The two text colours the discharge settings take.
enum class PreferencesTextColor { labelColor, tertiaryLabelColor };

class PreferencesViewViewModel {
 public:
  template <class T>
  using Property = platform::dispatch::Observable<std::optional<T>>;

  Property<std::string> helperVersion;
  Property<std::string> helperInstallationBtnTitle;
  Property<bool> helperRemoveBtnEnabled;
  Property<bool> dischargingNotSupported;
  Property<PreferencesTextColor> dischargingHelperTextColor;
  Property<std::string> dischargeAutomaticallyTitle;
  Property<std::string> dischargeAutomaticallyInfoText;
  Property<bool> chargeControlerReady;
  Property<std::string> upperDischargingLimitItemText;
  Property<std::string> lastUpdateCheckDateLabelText;
  Property<std::string> upToDateLabelText;
  Property<bool> downloadBtnEnabled;
  Property<std::string> maxTemperatureLabel_0;
  Property<std::string> maxTemperatureLabel_1;
  Property<std::string> maxTemperatureLabel_2;
  Property<std::string> maxTemperatureLabel_3;
  Property<std::string> maxTemperatureLabel_4;
  Property<std::string> notifyWhenChargingLevelIsLowTitle;
  Property<std::string> playSoundWhenChargingLevelIsLowTitle;

  Property<std::string>& maxTemperatureLabel(int index) {
    Property<std::string>* labels[] = {&maxTemperatureLabel_0, &maxTemperatureLabel_1, &maxTemperatureLabel_2,
                                       &maxTemperatureLabel_3, &maxTemperatureLabel_4};
    return *labels[index];
  }
};
