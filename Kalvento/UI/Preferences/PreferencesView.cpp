// The interface file "PreferencesView": the toolbar window and its six pane
// views (the debug pane is never offered). Bindings are made by the window
// controller; here every control gets its object name, its accessible name
// and its fixed texts. The window controller registers it.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <initializer_list>
#include <memory>

#include "platform/appkit/pop_up_button.h"
#include "platform/appkit/toolbar_window.h"
#include "platform/appkit/view_controller.h"
#include "platform/bundle/localized.h"

namespace {

using platform::bundle::localizedString;

// The fixed width that fit gives every pane, and the width at which wrapped labels are measured.
constexpr int kPaneWidth = 540;

// Every fixed text passes through the bundle's localization.
QString text(const char* english) { return QString::fromStdString(localizedString(english)); }

// The title is localized and its "&" doubled, so the title never defines a shortcut. The
// accessible name gets the undoubled localized text.
QCheckBox* checkBox(QWidget* pane, const char* name, const char* title = "") {
  auto* box = new QCheckBox(pane);
  box->setObjectName(name);
  box->setText(QString(text(title)).replace("&", "&&"));
  box->setAccessibleName(text(title));
  return box;
}

// Unlike checkBox, the localized title goes in unescaped.
QPushButton* button(QWidget* pane, const char* name, const char* title) {
  auto* result = new QPushButton(text(title), pane);
  result->setObjectName(name);
  result->setAccessibleName(text(title));
  return result;
}

// A drop-down list is named for what it sets, not for the item it shows.
QComboBox* popUp(QWidget* pane, const char* name, const char* accessibleName,
                 std::initializer_list<const char*> items) {
  // Items are added in the order given, and bindPopUp's values list matches them by index.
  auto* result = new platform::appkit::PopUpButton(pane);
  result->setObjectName(name);
  result->setAccessibleName(text(accessibleName));
  for (const char* item : items) result->addItem(text(item));
  result->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // As wide as its items: the form does not stretch it.
  result->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return result;
}

// Word wrap lets a label's height depend on the pane's width, which is why fitPreferencesPane asks
// for height-for-width.
QLabel* label(QWidget* pane, const char* name, const char* content = "") {
  auto* result = new QLabel(text(content), pane);
  result->setObjectName(name);
  result->setTextFormat(Qt::PlainText);
  result->setWordWrap(true);
  return result;
}

// Scales the current point size by 0.88, so 13 points become 11.44.
QLabel* small(QLabel* label) {
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.88);
  label->setFont(font);
  return label;
}

// Fields grow to the row's width unless their size policy is fixed, as the drop-down lists' is.
QFormLayout* form(QWidget* pane) {
  auto* layout = new QFormLayout(pane);
  layout->setContentsMargins(24, 8, 24, 8);
  layout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->setFormAlignment(Qt::AlignHCenter | Qt::AlignTop);
  layout->setHorizontalSpacing(12);
  layout->setVerticalSpacing(8);
  layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  return layout;
}

// Zero margins let the column line up with the form's other fields. A spacing of 4 keeps grouped
// check boxes close together.
QWidget* column(QWidget* pane, std::initializer_list<QWidget*> widgets, int spacing = 4) {
  auto* holder = new QWidget(pane);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* widget : widgets) layout->addWidget(widget);
  return holder;
}

// The trailing stretch keeps the widgets packed to the left instead of spread across the row.
QWidget* row(QWidget* pane, std::initializer_list<QWidget*> widgets) {
  auto* holder = new QWidget(pane);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  for (QWidget* widget : widgets) layout->addWidget(widget);
  layout->addStretch(1);
  return holder;
}

// A form row whose field is a drop-down list: its caption labels it (the
// label-for relation screen readers follow), so both are children of the
// pane.
void addPopUpRow(QFormLayout* layout, QWidget* pane, const char* caption, QComboBox* popUp) {
  // The label is made in the pane so that it shares a parent with the drop-down list it is the
  // buddy of.
  auto* label = new QLabel(text(caption), pane);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(popUp);
  layout->addRow(label, popUp);
}

// A caption beside its drop-down list, in one row.
QWidget* captionedPopUp(QWidget* pane, QLabel* caption, QComboBox* popUp) {
  // Without wrapping the caption stays on one line, so it sits level with its drop-down list.
  caption->setWordWrap(false);
  caption->setBuddy(popUp);
  return row(pane, {caption, popUp});
}

// Panes are made hidden inside the hidden store, so none shows until one is taken from it.
QWidget* newPane(QWidget* store, const char* name) {
  auto* pane = new QWidget(store);
  pane->setObjectName(name);
  pane->hide();
  return pane;
}

// Fills the general pane. The helper version label gets its text later; here it gets only an
// accessible description.
void general(QWidget* pane) {
  QFormLayout* layout = form(pane);
  layout->addRow(text("Startup:"), column(pane, {checkBox(pane, "launchAtLoginCheckBox", "Launch Kalvento at login"),
                                                 checkBox(pane, "showNewsCheckBox", "Show news at startup")}));
  layout->addRow(text("Dock:"), checkBox(pane, "showDockIconCheckBox", "Show Kalvento in the Dock"));
  addPopUpRow(layout, pane, "Temperature unit:",
              popUp(pane, "temperatureUnitPopUp", "Temperature unit", {"Celsius", "Fahrenheit", "Kelvin"}));
  auto* status = label(pane, "helperVersionLabel");
  status->setAccessibleDescription(text("Helper App state"));
  layout->addRow(text("Helper App:"), status);
  layout->addRow(QString(), row(pane, {button(pane, "installHelperButton", "Install"),
                                       button(pane, "removeHelperButton", "Remove")}));
  layout->addRow(QString(), small(label(pane, "helperExplanationLabel",
                                        "The Helper App carries out charge control with administrator rights. "
                                        "Removing it ends charge control.")));
}

// Fills the appearance pane. Each item list fixes the indices the binding of that drop-down list
// can match.
void appearance(QWidget* pane) {
  QFormLayout* layout = form(pane);
  addPopUpRow(layout, pane,
              "Menu bar icon:", popUp(pane, "statusItemColorPopUp", "Menu bar icon", {"Monochrome", "Coloured"}));
  addPopUpRow(layout, pane, "On battery, show:",
              popUp(pane, "infoTextOnBatteryPopUp", "On battery, show",
                    {"Nothing", "Battery level", "Time till empty", "Discharging power"}));
  addPopUpRow(layout, pane, "While charging, show:",
              popUp(pane, "infoTextChargingPopUp", "While charging, show",
                    {"Nothing", "Battery level", "Time till full", "Charging power"}));
  addPopUpRow(layout, pane, "While on hold, show:",
              popUp(pane, "infoTextOnHoldPopUp", "While on hold, show", {"Nothing", "Battery level"}));
  layout->addRow(text("Popover:"), checkBox(pane, "reduceTransparencyCheckBox", "Reduce transparency"));
}

// Fills the alerts pane: six notification boxes, six sound boxes, then the mute box in its own
// unlabelled row.
void alerts(QWidget* pane) {
  QFormLayout* layout = form(pane);
  layout->addRow(
      text("Notifications:"),
      column(pane, {checkBox(pane, "notifyWhenChargingStartedCheckBox", "Notify when charging started"),
                    checkBox(pane, "notifyWhenChargingStoppedCheckBox", "Notify when charging stopped"),
                    checkBox(pane, "notifyWhenDischargingStoppedCheckBox", "Notify when discharging stopped"),
                    checkBox(pane, "notifyWhenFullyChargedCheckBox", "Notify when fully charged"),
                    checkBox(pane, "notifyWhenChargingLevelIsLowCheckBox", "Notify when charging level is low"),
                    checkBox(pane, "notifyWhenBatteryAtExtremeTemperatureCheckBox",
                             "Notify when the battery is too hot or too cold")}));
  layout->addRow(
      text("Sounds:"),
      column(pane, {checkBox(pane, "playSoundWhenChargingStartedCheckBox", "Play sound when charging started"),
                    checkBox(pane, "playSoundWhenChargingStoppedCheckBox", "Play sound when charging stopped"),
                    checkBox(pane, "playSoundWhenDischargingStoppedCheckBox", "Play sound when discharging stopped"),
                    checkBox(pane, "playSoundWhenFullyChargedCheckBox", "Play sound when fully charged"),
                    checkBox(pane, "playSoundWhenChargingLevelIsLowCheckBox", "Play sound when charging level is low"),
                    checkBox(pane, "playSoundWhenBatteryAtExtremeTemperatureCheckBox",
                             "Play sound when the battery is too hot or too cold")}));
  layout->addRow(QString(),
                 checkBox(pane, "muteAllNotificationsAndSoundsCheckBox", "Mute all notifications and sounds"));
}

// Fills the charge control pane. The two limit lists get empty placeholder items, one and five of
// them, which fixes how many values their bindings can match.
void chargeControl(QWidget* pane) {
  QFormLayout* layout = form(pane);
  layout->addRow(
      text("Sleep:"),
      column(pane, {checkBox(pane, "preventSleepWhileChargingCheckBox", "Prevent sleep while charging"),
                    checkBox(pane, "preventSleepWhileDischargingCheckBox", "Prevent sleep while discharging")}));
  addPopUpRow(layout, pane, "When the Mac sleeps:",
              popUp(pane, "chargingSleepBehaviourPopUp", "When the Mac sleeps while charging to the limit",
                    {"Keep charging", "Stop charging"}));
  // Made in the order they stand in, which is the order Tab visits them.
  auto* automatically = checkBox(pane, "dischargeAutomaticallyCheckBox", "Discharge automatically");
  auto* info = small(label(pane, "dischargeAutomaticallyInfoLabel"));
  auto* stopAt = captionedPopUp(pane, label(pane, "stopDischargingLabel", "Stop discharging:"),
                                popUp(pane, "upperDischargingLimitPopUp", "Stop discharging", {""}));
  auto* notSupported = small(label(pane, "dischargingNotSupportedLabel", "This Mac cannot discharge its battery."));
  layout->addRow(text("Discharging:"), column(pane, {automatically, info, stopAt, notSupported}));
  auto* heat = checkBox(pane, "enableHeatProtectionCheckBox", "Pause charging when the battery is too hot");
  // The caption and the list share one row through captionedPopUp, and the row joins the heat
  // check box in a column.
  auto* maxTemperature =
      captionedPopUp(pane, label(pane, "maxTemperatureLabel", "Maximum temperature:"),
                     popUp(pane, "heatProtectionMaxTemperaturePopUp", "Maximum temperature", {"", "", "", "", ""}));
  layout->addRow(text("Heat protection:"), column(pane, {heat, maxTemperature}));
  layout->addRow(QString(), row(pane, {button(pane, "resetChargeControlSettingsButton", "Reset to Defaults")}));
}

// Fills the updates pane. Both status labels start empty.
void updates(QWidget* pane) {
  QFormLayout* layout = form(pane);
  layout->addRow(text("Beta versions:"), checkBox(pane, "includeBetaVersionsCheckBox", "Include beta versions"));
  auto* lastCheck = label(pane, "lastUpdateCheckDateLabel");
  lastCheck->setAccessibleDescription(text("Last checked"));
  layout->addRow(text("Last checked:"), lastCheck);
  layout->addRow(text("Status:"), label(pane, "upToDateLabel"));
  layout->addRow(QString(), row(pane, {button(pane, "checkForUpdatesButton", "Check for Updates"),
                                       button(pane, "downloadUpdateButton", "Download")}));
}

// Made, fitted and stored like the other panes, under "view5".
void debug(QWidget* pane) {
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(24, 8, 24, 8);
  layout->addWidget(button(pane, "simulateSleepButton", "Simulate Sleep"));
  layout->addWidget(button(pane, "simulateWakeFromSleepButton", "Simulate Wake from Sleep"));
  layout->addWidget(button(pane, "testButton", "Test"));
  layout->addWidget(button(pane, "resetAllButton", "Reset All"));
}

}  // namespace

// A pane's height is what its content asks at the pane's width; texts the
// view model fills in later may ask for more, so the window controller
// fits a pane again before it shows it.
void fitPreferencesPane(QWidget* pane) {
  // A pane without a layout keeps its height.
  if (!pane->layout()) return;
  // Invalidating first drops hints cached before texts were filled in. Without it the pane could
  // keep a stale height.
  pane->layout()->invalidate();
  pane->layout()->activate();
  // With wrapped labels the height is measured at the pane's current width, so setFixedWidth must
  // come first, as fit does. For example, a label that wraps to two lines at 540 adds a second
  // line's height.
  const int height = pane->layout()->hasHeightForWidth() ? pane->layout()->totalHeightForWidth(pane->width())
                                                         : pane->layout()->totalSizeHint().height();
  pane->setFixedHeight(height);
}

namespace {

// Each pane keeps the width of the window; it sits 10 points down, so half
// the margin the window adds is above it.
void fit(QWidget* pane) {
  // The width is set before measuring, because the height depends on it.
  pane->setFixedWidth(kPaneWidth);
  fitPreferencesPane(pane);
  pane->move(0, 10);
}

}  // namespace

// Returns the toolbar window, which owns everything made here. The six panes are filled, then
// fitted, in table order under the names "view1" to "view6". The debug pane is "view5" and updates
// is "view6".
std::unique_ptr<QWidget> buildPreferencesView() {
  auto window = std::make_unique<platform::appkit::ToolbarWindow>();
  window->setObjectName("preferencesWindow");
  auto* store = new QWidget(window.get());
  store->setObjectName("paneStore");
  store->hide();
  const std::pair<const char*, void (*)(QWidget*)> panes[] = {{"view1", general}, {"view2", appearance},
                                                              {"view3", alerts},  {"view4", chargeControl},
                                                              {"view5", debug},   {"view6", updates}};
  for (const auto& [name, fill] : panes) {
    QWidget* pane = newPane(store, name);
    // Filling comes before fitting because fit measures the layout that fill creates.
    fill(pane);
    fit(pane);
  }
  // An empty widget named "contentView" goes into the window's content view, and the window owns
  // it.
  auto* content = new QWidget(window->contentView());
  content->setObjectName("contentView");
  return window;
}
