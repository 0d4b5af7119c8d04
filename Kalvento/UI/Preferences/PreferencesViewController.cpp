/*
 * Runs the preferences window. The window is loaded from the interface registered as
 * "PreferencesView" the first time it is needed. A toolbar holds five pane items, and the chosen
 * pane is moved into the content view while the others wait hidden in a pane store. Each pane
 * switch, and each text or visibility change from the view model, refits the shown pane and
 * resizes the window around it, keeping its top-left corner. Checkboxes and pop-ups are bound to
 * settings keys once after loading. Labels and enabled states are bound to the presenter's view
 * model once both the window and a model exist.
 */
#include "Kalvento/UI/Preferences/PreferencesViewController.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QSignalBlocker>

#include <algorithm>
#include <array>
#include <utility>

#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/Preferences/Bindings.h"
#include "Kalvento/UI/Preferences/PreferencesViewViewModel.h"
#include "platform/appkit/application.h"
#include "platform/appkit/view_controller.h"
#include "platform/bundle/localized.h"
#include "qn-utilities/QNHelper.h"
#include "qn-utilities/QNLoginItem.h"

// Declared only. The registration below hands buildPreferencesView to the interface loader, and
// showPane and refitShownPane call fitPreferencesPane to size a pane before the window is fitted
// to it.
std::unique_ptr<QWidget> buildPreferencesView();
void fitPreferencesPane(QWidget* pane);

namespace {

namespace appkit = platform::appkit;
using platform::bundle::localizedString;

// Runs during static initialisation, so the builder is registered before window() asks
// loadInterface for "PreferencesView". The stored flag is never read; it only forces the call.
const bool gRegistered = appkit::registerInterface("PreferencesView", buildPreferencesView);

// Decides three things: the small toolbar size mode before 11, the preference toolbar style from
// 11 on, and whether an item first tries a system symbol image.
bool macOS11OrLater() { return QNHelper::check_OS_VersionOrLaterWithMajor(11, 0, 0); }

// The platform's system symbols do not exist here; every item takes the
// bundle's SVG picture instead.
std::optional<appkit::Image> systemSymbolImage(const char* /*name*/, const char* /*description*/) {
  // Always empty, so every toolbar item falls through to its SVG file in itemForItemIdentifier.
  // The Debug pane has an empty SVG name, but it never gets a toolbar item.
  return std::nullopt;
}

// Uses the aliasing constructor: the result points at one field of owner but shares owner's
// control block. An observer holding a property therefore keeps the whole view model alive. The
// owner must be non-null; bindViewModel only calls this after checking its model.
template <class Owner, class T>
std::shared_ptr<T> member(const std::shared_ptr<Owner>& owner, T Owner::*field) {
  return std::shared_ptr<T>(owner, &(owner.get()->*field));
}

// Escape that no control of the window took closes it. An open drop-down
// takes its own Escape and closes alone: a window shortcut would see the key
// first and close the whole window.
class EscapeCloses final : public QObject {
 public:
  // The filter is a child of the window, so it is destroyed with the window and needs no separate
  // owner.
  explicit EscapeCloses(QWidget* window) : QObject(window) { window->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only key presses delivered to the window itself count. In Qt they reach the window only when
    // the focused child did not accept them, which is how an open drop-down keeps its Escape.
    if (watched != parent() || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // The modifiers must match exactly, so Shift+Escape or Ctrl+Escape pass through untouched.
    if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
    static_cast<QWidget*>(parent())->close();
    // Returning true consumes the key after closing, so no other handler sees it.
    return true;
  }
};

}  // namespace

const std::vector<PreferencesViewController::Pane>& PreferencesViewController::panes() {
  // The last character of the view field gives each pane's slot in _views. For example, "view6"
  // gives index 5 for Updates, and "view5" gives index 4 for Debug. Tags do not follow the outlet
  // numbers: Updates is tag 4 and Debug is tag 6.
  static const std::vector<Pane> table = {
      {0, "View1ItemIdentifier", "General", "gearshape", "Gear Icon", "gearshape.svg", "view1"},
      {1, "View2ItemIdentifier", "Appearance", "paintbrush.pointed", "Brush Icon", "paintbrush.pointed.svg", "view2"},
      {2, "View3ItemIdentifier", "Alerts", "bell.badge", "Bell Icon", "bell.badge.svg", "view3"},
      {3, "View4ItemIdentifier", "Charge Control", "battery.100.bolt", "Battery Icon", "bolt.batteryblock.svg",
       "view4"},
      {4, "View6ItemIdentifier", "Updates", "arrow.down.circle", "Arrow Circle Icon", "arrow.down.circle.svg", "view6"},
      {6, "View5ItemIdentifier", "Debug", "ladybug", "Bug", "", "view5"},
  };
  return table;
}

const std::vector<std::string>& PreferencesViewController::itemIdentifiers() {
  // Toolbar order, which differs from tag order: General, Charge Control, Appearance, Alerts,
  // Updates. The Debug identifier is absent, so the debug pane has no toolbar button.
  static const std::vector<std::string> list = {"View1ItemIdentifier", "View4ItemIdentifier", "View2ItemIdentifier",
                                                "View3ItemIdentifier", "View6ItemIdentifier"};
  return list;
}

// Only a reference is kept, so the context must outlive the controller and its bound closures.
PreferencesViewController::PreferencesViewController(const AppContext& context) : _context(context) {}

// The QPointer reads null if the window was already destroyed, and deleting null does nothing.
PreferencesViewController::~PreferencesViewController() { delete _window.data(); }

void PreferencesViewController::setPresenter(std::shared_ptr<PreferencesViewPresenter> presenter) {
  _presenter = presenter;
  // Cleared so the new presenter's model is bound. If the window is not loaded yet, awakeFromNib
  // binds it later.
  _viewModelBound = false;
  if (_window) bindViewModel();
}

appkit::ToolbarWindow* PreferencesViewController::window() {
  if (!_window) {
    std::unique_ptr<QWidget> loaded = appkit::loadInterface("PreferencesView");
    // The loaded interface must be a ToolbarWindow; anything else is reported as a missing
    // interface.
    auto* window = dynamic_cast<appkit::ToolbarWindow*>(loaded.get());
    if (!window) appkit::interfaceError("Missing interface \"PreferencesView\"");
    // Ownership passes from the unique_ptr to the controller, which deletes the window in its
    // destructor.
    loaded.release();
    _window = window;
    // Runs only after _window is set, because every outlet lookup and binding in awakeFromNib goes
    // through it.
    awakeFromNib();
  }
  return _window;
}

void PreferencesViewController::awakeFromNib() {
  for (const Pane& pane : panes()) {
    const int index = pane.view[4] - '1';
    // requireOutlet reports any missing pane view. The geometry saved here is each pane's
    // design-time frame, whose top-left fitWindowToPane reuses for the content view.
    _views[index] = appkit::requireOutlet<QWidget>(_window, pane.view);
    _paneFrames[index] = _views[index]->geometry();
  }
  _contentView = appkit::requireOutlet<QWidget>(_window, "contentView");
  _paneStore = appkit::requireOutlet<QWidget>(_window, "paneStore");
  _window->setWillClose([this] { windowWillClose(); });
  // Ctrl+W and Escape close it too: without the mouse, or without a window
  // manager to give it a title bar, nothing else would.
  auto* close = new QAction(_window);
  close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  // The window is captured as a QPointer copy, so the shortcut does nothing once the window is
  // gone.
  QObject::connect(close, &QAction::triggered, _window, [window = _window] {
    if (window) window->close();
  });
  _window->addAction(close);
  new EscapeCloses(_window);
  // Quit from here as from the popover's menu.
  appkit::addMainMenuKeyEquivalent(_window, QKeySequence(Qt::CTRL | Qt::Key_Q), [this] {
    // Ctrl+Q quits only when the context supplies a terminate callback.
    if (_context.terminate) _context.terminate();
  });
  bindSettings();
  // Binds at once if a presenter arrived before the window was loaded; otherwise setPresenter
  // binds later.
  if (!_presenter.expired()) bindViewModel();
  setUpToolbar();
  // The first pane shown is General, matching the toolbar selection set in setUpToolbar.
  showPane(localizedString("General"), _views[0]);
}

void PreferencesViewController::setUpToolbar() {
  auto toolbar = _window->toolbar();
  // Reuses a toolbar the interface already attached, or creates one under the fixed identifier.
  if (!toolbar) toolbar = std::make_shared<appkit::Toolbar>(kToolbarIdentifier);
  if (!macOS11OrLater()) toolbar->setSizeMode(appkit::ToolbarSizeMode::small);
  toolbar->setAllowsUserCustomization(false);
  toolbar->setDisplayMode(appkit::ToolbarDisplayMode::iconAndLabel);
  // The delegate is set before the toolbar is attached, so its items are built by
  // itemForItemIdentifier.
  toolbar->setDelegate(this);
  if (macOS11OrLater()) _window->setToolbarStyle(appkit::WindowToolbarStyle::preference);
  _window->setToolbar(toolbar);
  _window->setWindowTitle(QString::fromStdString(localizedString("General")));
  toolbar->setSelectedItemIdentifier("View1ItemIdentifier");
}

std::vector<std::string> PreferencesViewController::toolbarDefaultItemIdentifiers(appkit::Toolbar&) {
  // The default, allowed and selectable lists are the same five identifiers. With customization
  // off, the user can neither add the Debug item nor remove any item.
  return itemIdentifiers();
}
std::vector<std::string> PreferencesViewController::toolbarAllowedItemIdentifiers(appkit::Toolbar&) {
  return itemIdentifiers();
}
std::vector<std::string> PreferencesViewController::toolbarSelectableItemIdentifiers(appkit::Toolbar&) {
  return itemIdentifiers();
}

std::shared_ptr<appkit::ToolbarItem> PreferencesViewController::itemForItemIdentifier(appkit::Toolbar&,
                                                                                      const std::string& identifier,
                                                                                      bool) {
  const auto& table = panes();
  // Only the first five table entries are searched. The Debug identifier and any unknown
  // identifier get no item.
  const auto pane =
      std::find_if(table.begin(), table.begin() + 5, [&](const Pane& entry) { return identifier == entry.identifier; });
  if (pane == table.begin() + 5) return nullptr;
  auto item = std::make_shared<appkit::ToolbarItem>(identifier);
  // The item captures this, so the controller must outlive the toolbar's items.
  item->setAction([this](appkit::ToolbarItem& sender) { changePanes(&sender); });
  item->setToolTip("");
  const std::string title = localizedString(pane->title);
  item->setPaletteLabel(title);
  item->setLabel(title);
  // The image is cleared first, so the SVG fallback below runs whenever no system symbol was
  // found.
  item->setImage(std::nullopt);
  if (macOS11OrLater()) item->setImage(systemSymbolImage(pane->symbol, pane->symbolDescription));
  if (!item->image()) {
    auto image = appkit::Image::named(pane->svgFile);
    // Template images are recoloured by the toolbar. A missing file leaves the item without an
    // image.
    if (image) image->setTemplate(true);
    item->setImage(image);
  }
  // changePanes reads this tag to pick the pane.
  item->setTag(pane->tag);
  return item;
}

void PreferencesViewController::changePanes(const appkit::ToolbarItem* sender) {
  // A null sender becomes an empty tag and so ends in the "Unknown tag" log.
  changePanesToTag(sender ? sender->tag() : std::nullopt);
}

void PreferencesViewController::changePanesToTag(std::optional<long> tag) {
  // All six panes are searched, so tag 6 still reaches the Debug pane (_views[4]) even though it
  // has no toolbar item. For example, tag 3 shows Charge Control from "view4", which is _views[3].
  for (const Pane& pane : panes()) {
    if (tag && *tag == pane.tag) {
      showPane(localizedString(pane.title), _views[pane.view[4] - '1']);
      return;
    }
  }
  // For example, tag 9 logs "Unknown tag: Optional(9)" and an empty tag logs "Unknown tag: nil";
  // the shown pane stays.
  Logger::log("Unknown tag: " + (tag ? "Optional(" + std::to_string(*tag) + ")" : std::string("nil")), "ERROR");
}

void PreferencesViewController::showPane(const std::string& title, QWidget* view) {
  // Both the view and the content view must exist before any reparenting.
  if (!view || !_contentView) appkit::interfaceError("Missing outlet \"contentView\"");
  if (_window) _window->setWindowTitle(QString::fromStdString(title));
  fitPreferencesPane(view);
  // The content view's only direct child is the pane on show, and it is parked in the hidden store
  // rather than deleted. Re-choosing the shown pane parks it and then brings it straight back.
  const auto shown = _contentView->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  if (!shown.isEmpty()) {
    shown.first()->hide();
    shown.first()->setParent(_paneStore);
  }
  // The window is resized to the new pane before the pane is shown, so it never appears inside the
  // old frame.
  fitWindowToPane(view);
  view->setParent(_contentView);
  view->move(0, 0);
  view->show();
  // Fits again after showing, when wrapped labels may take a different height.
  refitShownPane();
}

// A pane's wrapped texts take their final height only once the window is on
// screen, and the view model shows rows and changes texts at any time: the
// pane on show is fitted again after each of these, not only when chosen.
void PreferencesViewController::refitShownPane() {
  if (!_contentView) return;
  const auto shown = _contentView->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  if (shown.isEmpty()) return;
  QWidget* view = shown.first();
  const int height = view->height();
  fitPreferencesPane(view);
  // The window is resized only when the pane's height changed, so a refit that changes nothing
  // does not move the frame.
  if (view->height() != height) fitWindowToPane(view);
}

void PreferencesViewController::fitWindowToPane(QWidget* view) {
  if (_window) {
    const QRect old = _window->frame();
    // For example, a 300-pixel pane, the 20-pixel margin and a 52-pixel toolbar give a 372-pixel
    // window. The width is the pane's own width.
    const int height = view->height() + kPaneMargin + _window->toolbarHeight();
    // The top-left corner stays; the bottom and right edges move.
    const QRect frame(old.x(), old.y(), view->width(), height);
    // The old fixed size would clamp the new frame, so the limits are lifted first. They are
    // locked again afterwards, so the user cannot resize the window.
    _window->setMinimumSize(0, 0);
    _window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    _window->setFrame(frame, true, true);
    _window->setFixedSize(frame.size());
  }
  // The view must be one of _views to find its saved frame.
  const auto index = std::find(std::begin(_views), std::end(_views), view) - std::begin(_views);
  _contentView->setGeometry(QRect(_paneFrames[index].topLeft(), view->size()));
}

QWidget* PreferencesViewController::view(int number) const {
  // Numbers are one-based, as in the outlet names; anything outside 1 to 6 gives null.
  return number >= 1 && number <= 6 ? _views[number - 1].data() : nullptr;
}

void PreferencesViewController::showWindow() {
  // Centred the first time, as a window manager places a new window; after
  // that it stays where the user moved it.
  if (!std::exchange(_placed, true)) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = window()->frameGeometry();
      // The available geometry leaves out taskbars and docks, so the window is centred in the
      // usable area.
      frame.moveCenter(screen->availableGeometry().center());
      window()->move(frame.topLeft());
    }
  }
  window()->show();
  window()->raise();
  // Refits after show, since wrapped texts settle only on screen.
  refitShownPane();
}

// Flushes the settings store whenever the window closes.
void PreferencesViewController::windowWillClose() { _context.defaults->store().synchronize(); }

void PreferencesViewController::installHelper() {
  // The presenter is held weakly, so a button does nothing once the presenter is gone.
  if (auto presenter = _presenter.lock()) presenter->onInstallHelperApp();
}
void PreferencesViewController::removeHelper() {
  if (auto presenter = _presenter.lock()) presenter->onRemoveHelperApp();
}
void PreferencesViewController::resetChargeControlSettingsToDefaults() {
  if (auto presenter = _presenter.lock()) presenter->onResetChargeControlSettingsToDefaults();
}
void PreferencesViewController::checkForUpdates() {
  if (auto presenter = _presenter.lock()) presenter->onCheckForUpdates();
}
void PreferencesViewController::downloadUpdate() {
  if (auto presenter = _presenter.lock()) presenter->onDownloadUpdate();
}

void PreferencesViewController::bindSettings() {
  using Q = QNUserDefaults;
  const bindings::Store store = _context.defaults->sharedStore();
  const std::pair<const char*, std::string_view> boxes[] = {
      {"showNewsCheckBox", Q::DefaultsShowNewsKey},
      {"showDockIconCheckBox", Q::DefaultsShowDockIconKey},
      {"reduceTransparencyCheckBox", Q::DefaultsReduceTransparency},
      {"notifyWhenChargingStartedCheckBox", Q::DefaultsNotifyWhenChargingStartedKey},
      {"notifyWhenChargingStoppedCheckBox", Q::DefaultsNotifyWhenChargingStoppedKey},
      {"notifyWhenDischargingStoppedCheckBox", Q::DefaultsNotifyWhenDischargingStoppedKey},
      {"notifyWhenFullyChargedCheckBox", Q::DefaultsNotifyWhenFullyChargedKey},
      {"notifyWhenChargingLevelIsLowCheckBox", Q::DefaultsNotifyWhenChargingLevelIsBelowLowerLimitKey},
      {"notifyWhenBatteryAtExtremeTemperatureCheckBox", Q::DefaultsNotifyWhenBatteryAtExtremeTemperatureKey},
      {"playSoundWhenChargingStartedCheckBox", Q::DefaultsPlaySoundWhenChargingStartedKey},
      {"playSoundWhenChargingStoppedCheckBox", Q::DefaultsPlaySoundWhenChargingStoppedKey},
      {"playSoundWhenDischargingStoppedCheckBox", Q::DefaultsPlaySoundWhenDischargingStoppedKey},
      {"playSoundWhenFullyChargedCheckBox", Q::DefaultsPlaySoundWhenFullyChargedKey},
      {"playSoundWhenChargingLevelIsLowCheckBox", Q::DefaultsPlaySoundWhenChargingLevelIsBelowLowerLimitKey},
      {"playSoundWhenBatteryAtExtremeTemperatureCheckBox", Q::DefaultsPlaySoundWhenBatteryAtExtremeTemperatureKey},
      {"muteAllNotificationsAndSoundsCheckBox", Q::DefaultsMuteAllNotificationsAndSoundsKey},
      {"preventSleepWhileChargingCheckBox", Q::DefaultsPreventSleepWhileChargingKey},
      {"preventSleepWhileDischargingCheckBox", Q::DefaultsPreventSleepWhileDischargingKey},
      {"dischargeAutomaticallyCheckBox", Q::DefaultsEnableAutomaticDischargeKey},
      {"enableHeatProtectionCheckBox", Q::DefaultsEnableHeatProtectionKey},
      {"includeBetaVersionsCheckBox", Q::DefaultsUpdatesIncludeBetaVersionsKey},
  };
  for (const auto& [outlet, key] : boxes) {
    // Each checkbox is tied to its settings key in the shared store.
    bindings::bindCheckBox(appkit::requireOutlet<QAbstractButton>(_window, outlet), store, std::string(key));
  }
  // Each pop-up gets its key and a list of stored values. The heat-protection list has five
  // values, matching the five item texts bindViewModel sets.
  const std::tuple<const char*, std::string_view, std::vector<long>> popUps[] = {
      {"temperatureUnitPopUp", Q::DefaultsTemperatureUnitItemKey, {0, 1, 2}},
      {"statusItemColorPopUp", Q::DefaultsStatusItemColorKey, {0, 1}},
      {"infoTextOnBatteryPopUp", Q::DefaultsStatusItemInfoTextModeWhenOnBatteryKey, {0, 1, 2, 3}},
      {"infoTextChargingPopUp", Q::DefaultsStatusItemInfoTextModeWhenChargingKey, {0, 1, 2, 3}},
      {"infoTextOnHoldPopUp", Q::DefaultsStatusItemInfoTextModeWhenChargingOnHoldKey, {0, 1}},
      {"chargingSleepBehaviourPopUp", Q::DefaultsChargingSleepBehaviourKey, {0, 1}},
      {"heatProtectionMaxTemperaturePopUp", Q::DefaultsHeatProtectionMaxTemperatureKey, {0, 1, 2, 3, 4}},
  };
  for (const auto& [outlet, key, values] : popUps) {
    bindings::bindPopUp(appkit::requireOutlet<QComboBox>(_window, outlet), store, std::string(key), values);
  }

  // Launch at login follows the login item, whoever changes it.
  auto* launch = appkit::requireOutlet<QAbstractButton>(_window, "launchAtLoginCheckBox");
  // Takes the login item's current state before listening to it.
  launch->setChecked(loginItem().startAtLogin());
  QObject::connect(launch, &QAbstractButton::toggled, launch,
                   [this](bool checked) { loginItem().setStartAtLogin(checked); });
  QPointer<QAbstractButton> guard(launch);
  loginItem().observeStartAtLogin([guard](bool on) {
    // The callback may come from another thread, so the update is handed to the main thread. The
    // guard's pointer ties it to the checkbox, and the guard is checked again there in case the
    // checkbox was destroyed.
    bindings::onMainThread(guard.data(), [guard, on] {
      if (!guard) return;
      // Blocking signals stops the toggled handler above from writing the observed state straight
      // back to the login item.
      const QSignalBlocker blocker(guard.data());
      guard->setChecked(on);
    });
  });

  const std::pair<const char*, void (PreferencesViewController::*)()> buttons[] = {
      {"installHelperButton", &PreferencesViewController::installHelper},
      {"removeHelperButton", &PreferencesViewController::removeHelper},
      {"resetChargeControlSettingsButton", &PreferencesViewController::resetChargeControlSettingsToDefaults},
      {"checkForUpdatesButton", &PreferencesViewController::checkForUpdates},
      {"downloadUpdateButton", &PreferencesViewController::downloadUpdate},
      {"simulateSleepButton", &PreferencesViewController::onSimulateSleep},
      {"simulateWakeFromSleepButton", &PreferencesViewController::onSimulateWakeFromSleep},
      {"testButton", &PreferencesViewController::onTest},
      {"resetAllButton", &PreferencesViewController::onResetAll},
  };
  for (const auto& [outlet, action] : buttons) {
    auto* button = appkit::requireOutlet<QAbstractButton>(_window, outlet);
    // The button is the connection context, so the connection ends with the button. The action is
    // copied in because a structured binding cannot be captured directly.
    QObject::connect(button, &QAbstractButton::clicked, button, [this, action = action] { (this->*action)(); });
  }
}

void PreferencesViewController::bindViewModel() {
  auto presenter = _presenter.lock();
  auto model = presenter ? presenter->viewModel() : nullptr;
  // Runs once per presenter: it needs a model and a loaded window, and the flag stops a second
  // call from adding duplicate observers.
  if (!model || _viewModelBound || !_window) return;
  _viewModelBound = true;
  using VM = PreferencesViewViewModel;
  using Text = std::optional<std::string>;
  using Flag = std::optional<bool>;
  QWidget* w = _window;

  // These helpers capture locals by reference but are only called inside this function. The
  // observers they create capture widgets and this by value.
  auto text = [&](const char* outlet, VM::Property<std::string> VM::*field) {
    auto* label = appkit::requireOutlet<QLabel>(w, outlet);
    bindings::observe<Text>(label, member(model, field), [this, label](const Text& value) {
      bindings::setPlainText(label, value);
      // A text change can change the label's wrapped height, so the shown pane is refitted.
      refitShownPane();
    });
  };
  auto title = [&](const char* outlet, VM::Property<std::string> VM::*field) {
    auto* button = appkit::requireOutlet<QAbstractButton>(w, outlet);
    bindings::observe<Text>(button, member(model, field), [this, button](const Text& value) {
      bindings::setButtonTitle(button, value);
      refitShownPane();
    });
  };
  auto enabled = [&](QWidget* control, VM::Property<bool> VM::*field) {
    bindings::observe<Flag>(control, member(model, field),
                            [control](const Flag& value) { control->setEnabled(value.value_or(false)); });
  };
  text("helperVersionLabel", &VM::helperVersion);
  title("installHelperButton", &VM::helperInstallationBtnTitle);
  enabled(appkit::requireOutlet<QWidget>(w, "removeHelperButton"), &VM::helperRemoveBtnEnabled);
  auto* notSupported = appkit::requireOutlet<QWidget>(w, "dischargingNotSupportedLabel");
  bindings::observe<Flag>(notSupported, member(model, &VM::dischargingNotSupported),
                          [this, notSupported](const Flag& value) {
                            notSupported->setVisible(value.value_or(false));
                            refitShownPane();
                          });
  auto* info = appkit::requireOutlet<QLabel>(w, "dischargeAutomaticallyInfoLabel");
  bindings::observe<std::optional<PreferencesTextColor>>(
      info, member(model, &VM::dischargingHelperTextColor), [info](const std::optional<PreferencesTextColor>& value) {
        // Only tertiaryLabelColor dims the text; every other value, or none, uses the normal
        // window text colour.
        const bool dim = value == PreferencesTextColor::tertiaryLabelColor;
        info->setForegroundRole(dim ? QPalette::PlaceholderText : QPalette::WindowText);
      });
  title("dischargeAutomaticallyCheckBox", &VM::dischargeAutomaticallyTitle);
  text("dischargeAutomaticallyInfoLabel", &VM::dischargeAutomaticallyInfoText);
  for (const char* outlet : {"dischargeAutomaticallyCheckBox", "upperDischargingLimitPopUp"}) {
    // The discharge checkbox and the upper-limit pop-up share one readiness flag.
    enabled(appkit::requireOutlet<QWidget>(w, outlet), &VM::chargeControlerReady);
  }
  auto* stopAt = appkit::requireOutlet<QComboBox>(w, "upperDischargingLimitPopUp");
  bindings::observe<Text>(stopAt, member(model, &VM::upperDischargingLimitItemText), [stopAt](const Text& value) {
    // Only the first item's text follows the model; an empty value clears it.
    stopAt->setItemText(0, QString::fromStdString(value.value_or("")));
  });
  text("lastUpdateCheckDateLabel", &VM::lastUpdateCheckDateLabelText);
  // A failed check's reason may take more lines than "up to date": the
  // Updates pane grows to show it when it is on screen.
  auto* status = appkit::requireOutlet<QLabel>(w, "upToDateLabel");
  bindings::observe<Text>(status, member(model, &VM::upToDateLabelText), [this, status](const Text& value) {
    bindings::setPlainText(status, value);
    refitShownPane();
  });
  enabled(appkit::requireOutlet<QWidget>(w, "downloadUpdateButton"), &VM::downloadBtnEnabled);
  auto* temperatures = appkit::requireOutlet<QComboBox>(w, "heatProtectionMaxTemperaturePopUp");
  for (int i = 0; i < 5; ++i) {
    // Aliases each label property into the model, like member(), so the model stays alive while
    // observed.
    auto property = std::shared_ptr<VM::Property<std::string>>(model, &model->maxTemperatureLabel(i));
    bindings::observe<Text>(temperatures, property, [temperatures, i](const Text& value) {
      // Item i's text follows label i, for indexes 0 to 4.
      temperatures->setItemText(i, QString::fromStdString(value.value_or("")));
    });
  }
  title("notifyWhenChargingLevelIsLowCheckBox", &VM::notifyWhenChargingLevelIsLowTitle);
  title("playSoundWhenChargingLevelIsLowCheckBox", &VM::playSoundWhenChargingLevelIsLowTitle);
}
