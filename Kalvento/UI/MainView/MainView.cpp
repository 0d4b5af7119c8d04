/*
 * Builds the popover's main view and its presenter, plus the about window and the spacer behind
 * the status label. MainViewController finds its outlets in awakeFromNib, wires menu items and
 * keys to small forwarders, and each forwarder calls MainViewPresenterImp only when a presenter is
 * set. The presenter builds the battery and charge-control presenters in onViewDidLoad, creates
 * the preferences window on first use, and turns charging events into status text. The path for
 * that text is setUserInfo, then update, then showGeneralInfo, which fades the label out and back
 * in. Each change of the label's height moves its top spacer and resizes the view.
 */
#include "Kalvento/UI/MainView/MainView.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLayout>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Kalvento/ChargingController.h"
#include "Kalvento/KalventoLimits.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/Tracker.h"
#include "Kalvento/UI/OptimizedBatteryChargingAlert.h"
#include "Kalvento/UI/Preferences/PreferencesViewController.h"
#include "Kalvento/UI/Preferences/PreferencesViewPresenter.h"
#include "Kalvento/UI/ViewControllerExtensions.h"
#include "Kalvento/utilities/Alerts.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "platform/appkit/application.h"
#include "platform/appkit/image.h"
#include "platform/appkit/main_loop.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/localized.h"
#include "platform/fileio/fileio.h"
#include "platform/paths/paths.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNAppConfig.h"
#include "qn-utilities/QNHelper.h"
#include "qn-utilities/QNLoginItem.h"

using platform::appkit::requireOutlet;
using platform::bundle::localizedString;

namespace {

// The status text at rest: fully opaque in the secondary label colour.
constexpr double kGeneralInfoAlpha = 1.0;

constexpr const char* kNibName = "MainViewController";

// The popover of the status item; the callers here test it before use.
std::shared_ptr<platform::appkit::PopoverControl> popover() {
  return platform::appkit::Application::shared().statusItemPopover();
}

void dismissPopover() {
  if (auto shown = popover()) shown->dismiss();
}

// Each "%d" in turn takes the next value; "%%" gives "%".
std::string formatPercents(std::string_view format, std::initializer_list<long> values) {
  std::string text;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // A lone "%" at the very end has no next character and is copied as it is.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        text += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 'd' && next != values.end()) {
        text += std::to_string(*next++);
        ++i;
        continue;
      }
    }
    text += format[i];
  }
  return text;
}

// Every byte but the unreserved characters as %XX, so no text of a
// component can start another component or header.
std::string percentEncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // The high and low four bits each pick a hex digit: a space (0x20) becomes "%20" and a
      // newline becomes "%0A".
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

bool openHttps(const AppContext& context, const std::optional<std::string>& url) {
  if (!url || url->rfind("https://", 0) != 0 || !context.urlOpener) return false;
  return platform::workspace::openURL(*context.urlOpener, *url,
                                      [url = *url](const std::string& why) { showCannotOpenAlert(url, why); });
}

std::optional<std::string> infoString(const AppContext& context, const std::string& key) {
  // With no main bundle in the context, every info key reads as absent.
  if (!context.mainBundle) return std::nullopt;
  return context.mainBundle->stringForInfoKey(key);
}

}  // namespace

// The window and its presenter, kept together for the rest of the run.
class MainViewPresenterImp::PreferencesWindow {
 public:
  // _windowController is declared before _presenter, so it is built first; the presenter's factory
  // needs it and takes a share of it.
  PreferencesWindow(std::shared_ptr<PowerSourceInfoProvider> battery, std::shared_ptr<ChargingController> controller,
                    const AppContext& context)
      : _windowController(std::make_shared<PreferencesViewController>(context)),
        _presenter(PreferencesViewPresenterImp::create(_windowController, std::move(battery), std::move(controller),
                                                       context)) {}
  PreferencesViewPresenterImp& presenter() const { return *_presenter; }
  PreferencesViewController& windowController() const { return *_windowController; }

 private:
  std::shared_ptr<PreferencesViewController> _windowController;
  std::shared_ptr<PreferencesViewPresenterImp> _presenter;
};

// --- the about window -----------------------------------------------------------

void AboutWindowController::showWindow() {
  // The dialog is built only while _window is empty; later calls just show it again and bring it
  // to the front.
  if (!_window) {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowCloseButtonHint);
    dialog->setObjectName("aboutWindow");
    // The dialog deletes itself when it is closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto& application = platform::appkit::Application::shared();
    const QString name = QString::fromStdString(application.name());
    dialog->setWindowTitle(QStringLiteral("About %1").arg(name));
    dialog->setAccessibleName(dialog->windowTitle());
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(28, 20, 28, 20);
    layout->setSpacing(6);
    auto* icon = new QLabel(dialog);
    icon->setAccessibleName(QStringLiteral("Application icon"));
    // The image is made at 64 logical pixels times the screen's pixel ratio and is tagged with
    // that ratio. At a ratio of 2 it is 128 pixels wide and is drawn 64 wide.
    QImage picture = application.iconImage(static_cast<int>(64 * dialog->devicePixelRatioF()));
    picture.setDevicePixelRatio(dialog->devicePixelRatioF());
    icon->setPixmap(QPixmap::fromImage(picture));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto addLine = [&](const QString& text, const char* objectName, bool bold) {
      auto* line = new QLabel(text, dialog);
      line->setObjectName(objectName);
      // Plain text, so a name or version is never read as markup.
      line->setTextFormat(Qt::PlainText);
      line->setAlignment(Qt::AlignCenter);
      line->setAccessibleName(text);
      if (bold) {
        QFont font = line->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 1.3);
        line->setFont(font);
      }
      layout->addWidget(line);
    };
    // A missing version or build number is shown as "?".
    const auto version = infoString(_context, "CFBundleShortVersionString").value_or("?");
    const auto build = infoString(_context, "CFBundleVersion").value_or("?");
    addLine(name, "aboutName", true);
    addLine(QString::fromStdString(localizedString("Version") + " " + version), "aboutVersion", false);
    addLine(QString::fromStdString(localizedString("Build") + " " + build), "aboutBuild", false);
    // A link is offered only for an https address; any other address is left out of the window.
    if (_url && _url->rfind("https://", 0) == 0) {
      auto* link = new QPushButton(QString::fromStdString(*_url), dialog);
      link->setObjectName("aboutWebsite");
      link->setFlat(true);
      link->setCursor(Qt::PointingHandCursor);
      link->setAccessibleName(QStringLiteral("Visit Website"));
      QPalette palette = link->palette();
      palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
      link->setPalette(palette);
      const std::string url = *_url;
      // The click opens the address through openHttps, so its https test and its alert on failure
      // apply here as well.
      QObject::connect(link, &QPushButton::clicked, dialog, [this, url] { openHttps(_context, url); });
      layout->addWidget(link, 0, Qt::AlignCenter);
    }
    auto* close = new QPushButton(QStringLiteral("OK"), dialog);
    close->setObjectName("aboutClose");
    close->setAccessibleName(QStringLiteral("OK"));
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    layout->addSpacing(8);
    layout->addWidget(close, 0, Qt::AlignCenter);
    _window = dialog;
  }
  _window->show();
  platform::appkit::Application::makeKeyAndOrderFront(_window);
}

// --- the status label's constraint ----------------------------------------------

void LayoutConstraint::setConstant(double constant) {
  _constant = constant;
  // Heights are rounded up to whole pixels, so 20.2 gives a minimum height of 21.
  if (_spacer) _spacer->setMinimumHeight(static_cast<int>(std::ceil(constant)));
}

// With no spacer the value is only stored. The animation belongs to the spacer, so it ends with
// it.
void LayoutConstraint::animateConstant(double constant, double seconds) {
  if (!_spacer) return setConstant(constant);
  auto* animation = new QVariantAnimation(_spacer);
  animation->setDuration(static_cast<int>(seconds * 1000));
  animation->setStartValue(_constant);
  animation->setEndValue(constant);
  // The stored value jumps to the target at once. A second call made during an animation starts
  // from this target, not from the height on screen.
  _constant = constant;
  QObject::connect(animation, &QVariantAnimation::valueChanged, _spacer, [spacer = _spacer](const QVariant& value) {
    // The spacer is checked on every step, since a step can come after the spacer is gone.
    if (spacer) spacer->setMinimumHeight(static_cast<int>(std::ceil(value.toDouble())));
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- the view -------------------------------------------------------------------

namespace {

// Watches the status label's size and the view's keys.
class ViewEvents final : public QObject {
 public:
  ViewEvents(QObject* parent, std::function<void()> resized, std::function<bool(int)> key)
      : QObject(parent), _resized(std::move(resized)), _key(std::move(key)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Resizes of the root view are ignored; only the status label's size reports a change.
    if (event->type() == QEvent::Resize && watched != parent()) _resized();
    if (event->type() == QEvent::KeyPress) _key(static_cast<QKeyEvent*>(event)->key());
    // Nothing is consumed: each event goes on to its target, and the key handler's result is not
    // used.
    return false;
  }

 private:
  std::function<void()> _resized;
  std::function<bool(int)> _key;
};

}  // namespace

void registerMainViewInterface();

// The interface is registered before the base class uses kNibName to load anything.
MainViewController::MainViewController() : ViewController(kNibName) { registerMainViewInterface(); }

MainViewController::~MainViewController() {
  // The event watcher is a child of the root view, so it is deleted only if it still exists.
  if (_infoLabelFrameObserver) delete _infoLabelFrameObserver.data();
}

void MainViewController::viewDidLoad() {
  // The outlets and child controllers must exist before the presenter's onViewDidLoad asks for the
  // child view controllers.
  awakeFromNib(view());
  if (_presenter) _presenter->onViewDidLoad();
}

void MainViewController::awakeFromNib(QWidget* root) {
  // requireOutlet ends the program when a named object is missing, so each outlet below can be
  // used without a null test.
  _generalInfoLabel = requireOutlet<QLabel>(root, "generalInfoLabel");
  _menuButton = requireOutlet<QPushButton>(root, "menuButton");
  _mainMenu = requireOutlet<QMenu>(root, "mainMenu");
  _launchAtLoginMenuItem = requireOutlet<QAction>(root, "launchAtLoginMenuItem");
  _checkForUpdateMenuItem = requireOutlet<QAction>(root, "checkForUpdateMenuItem");
  _takeScreenshotMenuItem = requireOutlet<QAction>(root, "takeScreenshotMenuItem");
  _generalInfoLabelConstraintTop =
      std::make_unique<LayoutConstraint>(requireOutlet<QWidget>(root, "generalInfoLabelConstraintTop"));
  _batteryViewController = std::make_shared<BatteryViewController>();
  _batteryViewController->connect(requireOutlet<QWidget>(root, "batteryView"));
  _chargeControlViewController = std::make_shared<ChargeControlViewController>();
  _chargeControlViewController->connect(requireOutlet<QWidget>(root, "chargeControlView"),
                                        requireOutlet<OnOffSwitch>(root, "chargeControlEnabledSwitch"));

  // A single watcher serves the label, for size changes, and the root, for keys.
  auto* events = new ViewEvents(
      root, [this] { layoutGeneralInfoLabel(); }, [this](int key) { return keyDown(key); });
  _generalInfoLabel->installEventFilter(events);
  root->installEventFilter(events);
  _infoLabelFrameObserver = events;

  // Dimmed by its colour, not by its opacity: the secondary colour at 0.6
  // would fall below a readable contrast.
  useSecondaryLabelColor(_generalInfoLabel);
  auto* effect = new QGraphicsOpacityEffect(_generalInfoLabel);
  effect->setOpacity(kGeneralInfoAlpha);
  _generalInfoLabel->setGraphicsEffect(effect);
  _generalInfoLabel->setText(QString());
  // The root is polished and sized before the charge-control pane's height is read, because that
  // height feeds the label's top spacer.
  root->ensurePolished();
  root->adjustSize();
  _chargeControlHeight = _chargeControlViewController->viewHeight();

  // The gear in the text colour of the appearance, again when it changes.
  auto drawGear = [button = _menuButton] {
    // Redrawn on every palette change, so the template icon takes on the new button text colour.
    auto gear = platform::appkit::Image::named("gearshape.svg");
    if (!gear || !button) return;
    gear->setTemplate(true);
    const QColor tint = button->palette().color(QPalette::ButtonText);
    button->setIcon(QIcon(gear->pixmap(button->devicePixelRatioF(), tint)));
    button->setIconSize(QSize(18, 18));
  };
  drawGear();
  onPaletteChange(_menuButton, drawGear);
  const auto actions = _mainMenu->actions();
  // The update item goes before the menu's second entry, or at the end when the menu has fewer
  // than two.
  _mainMenu->insertAction(actions.size() > 1 ? actions[1] : nullptr, _checkForUpdateMenuItem);

  auto wire = [&](const char* name, void (MainViewController::*action)()) {
    // The root is the context of each connection, so the actions stop calling this controller once
    // the root is gone.
    QObject::connect(requireOutlet<QAction>(root, name), &QAction::triggered, root,
                     [this, action] { (this->*action)(); });
  };
  wire("visitWebsiteMenuItem", &MainViewController::visitKalventoWebsite);
  wire("helpMenuItem", &MainViewController::showFAQ);
  wire("contactMenuItem", &MainViewController::getInContact);
  wire("checkForUpdateMenuItem", &MainViewController::checkForUpdate);
  wire("preferencesMenuItem", &MainViewController::openPrefs);
  wire("takeScreenshotMenuItem", &MainViewController::onTakeSreenshot);
  wire("aboutMenuItem", &MainViewController::showAboutWindow);
  wire("quitMenuItem", &MainViewController::quitApplication);
  QObject::connect(_launchAtLoginMenuItem, &QAction::triggered, root, [this] { onToggleLaunchAtLogin(); });
  QObject::connect(_menuButton, &QPushButton::clicked, root, [this] { openMenu(); });
  auto* toggle = requireOutlet<OnOffSwitch>(root, "chargeControlEnabledSwitch");
  QObject::connect(toggle, &QCheckBox::toggled, root, [this](bool on) { onChargeControlSwitchToggled(on); });
  // The first layout is run here so the spacer fits the label from the start.
  layoutGeneralInfoLabel();
}

double MainViewController::generalInfoAlpha() const {
  if (!_generalInfoLabel) return 0;
  // The effect is the opacity effect that awakeFromNib set; the result is 0 with no label and 1
  // with no effect.
  auto* effect = static_cast<QGraphicsOpacityEffect*>(_generalInfoLabel->graphicsEffect());
  return effect ? effect->opacity() : 1;
}

double MainViewController::fadeScale(const char* value) {
  // Any value that numberInRange rejects for 0 to 1 gives 1, so fades keep their full length.
  return platform::paths::numberInRange(value, 0, 1).value_or(1);
}

void MainViewController::fadeTo(double alpha, double seconds, std::function<void()> then) {
  // The environment is read once, at the first fade. A scale of 0.5 makes a 0.25 s fade last 125
  // ms.
  static const double scale = fadeScale(std::getenv("KALVENTO_STATUS_FADE_SCALE"));
  seconds *= scale;
  auto* effect = static_cast<QGraphicsOpacityEffect*>(_generalInfoLabel->graphicsEffect());
  if (_fade) {
    // The running fade is stopped and deleted, so only one animation drives the opacity at a time.
    _fade->stop();
    delete _fade.data();
  }
  auto* animation = new QPropertyAnimation(effect, "opacity", _generalInfoLabel);
  animation->setDuration(static_cast<int>(seconds * 1000));
  // The fade starts from the current opacity, so one that replaces a half-done fade goes on from
  // where it stopped.
  animation->setStartValue(effect->opacity());
  animation->setEndValue(alpha);
  _fade = animation;
  QObject::connect(animation, &QAbstractAnimation::finished, _generalInfoLabel, [this, animation, then] {
    // _fade is cleared only if it is still this animation, so a newer fade started in the meantime
    // stays tracked.
    if (_fade == animation) _fade = nullptr;
    animation->deleteLater();
    if (then) then();
  });
  animation->start();
}

void MainViewController::showGeneralInfo(const std::string& text) {
  if (!_generalInfoLabel) return;
  // _fadeCount counts every change of text that is asked for.
  ++_fadeCount;
  const QString shown = QString::fromStdString(text);
  // The label fades out in 0.25 s, takes the new text and accessible name while invisible, then
  // fades back in over 1 s.
  fadeTo(0, 0.25, [this, shown] {
    _generalInfoLabel->setText(shown);
    _generalInfoLabel->setAccessibleName(shown);
    fadeTo(kGeneralInfoAlpha, 1.0, nullptr);
  });
}

void MainViewController::layoutGeneralInfoLabel() {
  if (!_generalInfoLabel || !_generalInfoLabelConstraintTop) return;
  const double h = _generalInfoLabel->height();
  // The last height is a function-local static of the presenter, so it is shared by every view and
  // outlives a reloaded view. It starts at -1, so the first call always goes on.
  double& last = MainViewPresenterImp::lastLabelHeight();
  if (h == last) return;
  last = h;
  // The spacer is the pane's height plus 12 plus the label's height: a 120-pixel pane and a
  // 32-pixel label give 164, reached over 0.25 s.
  _generalInfoLabelConstraintTop->animateConstant(_chargeControlHeight + 12 + h, 0.25);
  // The view takes the height its content now asks, and an open popover
  // follows, so the pane above is neither squeezed nor pulled apart.
  // Measured once the label's layout has settled.
  QWidget* root = view();
  // Queued, so the size is measured after the pending layout has run.
  QMetaObject::invokeMethod(
      root,
      [root] {
        QLayout* layout = root->layout();
        if (!layout) return;
        layout->invalidate();
        const int width = root->width();
        const int height =
            layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
        // A zero height, or one that is already in place, leaves the view untouched.
        if (height <= 0 || height == root->height()) return;
        root->resize(width, height);
        // Showing a popover that is already open again makes it take the new size.
        if (auto shown = popover(); shown && shown->isShown()) shown->show();
      },
      Qt::QueuedConnection);
}

bool MainViewController::keyDown(int key) {
  // Escape closes the popover only once a presenter is set; the key is still passed on.
  if (key == Qt::Key_Escape && _presenter) dismissPopover();
  return false;
}

void MainViewController::onChargeControlSwitchToggled(bool isOn) {
  if (!_presenter) return;
  // The charge-control presenter exists only after the presenter's onViewDidLoad; before that the
  // switch changes nothing.
  if (auto* presenter = _presenter->chargeControlPresenter()) presenter->onChargeControlSwitchChanged(isOn);
}

void MainViewController::openMenu() {
  if (!_mainMenu) return;
  // The check mark is refreshed from the login item every time the menu opens; with no login item
  // it is left as it was.
  if (auto state = _presenter ? _presenter->startsAtLogin() : std::nullopt) _launchAtLoginMenuItem->setChecked(*state);
  // The menu opens just under the gear button's bottom-left corner, in screen coordinates.
  const QPoint below = _menuButton->mapToGlobal(QPoint(0, _menuButton->height()));
  platform::appkit::popUpMenu(*_mainMenu, below);
}

void MainViewController::visitKalventoWebsite() {
  if (_presenter) _presenter->openAppWebsite();
}
void MainViewController::showFAQ() {
  if (_presenter) _presenter->openHelpPage();
}
void MainViewController::getInContact() {
  if (_presenter) _presenter->composeSupportMail();
}
void MainViewController::checkForUpdate() {
  if (_presenter) _presenter->checkForUpdates();
}
void MainViewController::openPrefs() {
  if (_presenter) _presenter->showPreferences();
}
void MainViewController::onTakeSreenshot() {
  if (_presenter) _presenter->takeScreenshot();
}
void MainViewController::quitApplication() {
  if (_presenter) _presenter->quitApplication();
}

void MainViewController::onToggleLaunchAtLogin() {
  if (!_presenter || !_launchAtLoginMenuItem) return;
  // The item flips itself when triggered; its new state is what is wanted.
  _presenter->setStartsAtLogin(_launchAtLoginMenuItem->isChecked());
}

void MainViewController::showAboutWindow() {
  // The popover closes before the about window opens, even when there is no presenter.
  dismissPopover();
  if (!_presenter) return;
  platform::appkit::Application::shared().activate(true);
  _presenter->aboutWindowController()->showWindow();
}

std::optional<QImage> MainViewController::snapshotImage() { return ::snapshotImage(*this); }

// --- the presenter --------------------------------------------------------------

std::string& MainViewPresenterImp::lastShownText() {
  // The text on the label now, shared by every presenter. It starts empty, so an empty status is
  // never faded in.
  static std::string text;
  return text;
}

double& MainViewPresenterImp::lastLabelHeight() {
  static double height = -1.0;
  return height;
}

MainViewPresenterImp::MainViewPresenterImp(std::shared_ptr<MainViewController> mainViewController,
                                           std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                                           std::shared_ptr<ChargingController> chargingController,
                                           const AppContext& context)
    : _mainViewController(mainViewController),
      _powerSourceInfoProvider(std::move(powerSourceInfoProvider)),
      _chargingController(std::move(chargingController)),
      _context(context) {}

std::shared_ptr<MainViewPresenterImp> MainViewPresenterImp::create(
    std::shared_ptr<MainViewController> mainViewController,
    std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
    std::shared_ptr<ChargingController> chargingController, const AppContext& context) {
  // The constructor is private: create builds the presenter and hands it to the view, which holds
  // it by shared pointer.
  std::shared_ptr<MainViewPresenterImp> presenter(new MainViewPresenterImp(
      mainViewController, std::move(powerSourceInfoProvider), std::move(chargingController), context));
  mainViewController->setPresenter(presenter);
  // update runs here before the child presenters exist, so at this point it can only change the
  // status label.
  presenter->update();
  if (auto config = context.appConfig) {
    // The about window's address comes from the app config; without a config none is set.
    presenter->_aboutWindowController.setAppWebsiteURL(config->appUrl());
  }
  return presenter;
}

void MainViewPresenterImp::onViewDidLoad() {
  auto view = _mainViewController.lock();
  if (!view) return;
  // The battery presenter is given to the battery view only when that view exists, while create
  // sets the charge-control presenter on its own view.
  _batteryViewPresenter = std::make_shared<BatteryViewPresenterImp>(
      view->batteryViewController(), _powerSourceInfoProvider, _chargingController, _context);
  if (view->batteryViewController()) view->batteryViewController()->setPresenter(_batteryViewPresenter);
  _batteryViewPresenter->update();
  _chargeControlViewPresenter = ChargeControlViewPresenterImp::create(
      view->chargeControlViewController(), _powerSourceInfoProvider, _chargingController, _context);
  _batteryViewPresenter->update();
  _chargeControlViewPresenter->update();
}

void MainViewPresenterImp::showPreferences() {
  if (!_preferencesWindow) {
    // The preferences window is built on first use and kept for the rest of the run; each call
    // after that shows the same window.
    _preferencesWindow = std::make_shared<PreferencesWindow>(_powerSourceInfoProvider, _chargingController, _context);
  }
  // A "Preferences"/"General" view is tracked every time the window is shown, when the context has
  // a tracker.
  if (_context.tracker) _context.tracker->trackView({"Preferences", "General"});
  _preferencesWindow->presenter().showPreferencesWindow();
}

PreferencesViewPresenterImp* MainViewPresenterImp::preferencesPresenter() const {
  return _preferencesWindow ? &_preferencesWindow->presenter() : nullptr;
}

PreferencesViewController* MainViewPresenterImp::preferencesViewController() const {
  return _preferencesWindow ? &_preferencesWindow->windowController() : nullptr;
}

void MainViewPresenterImp::openAppWebsite() {
  if (_context.appConfig) openHttps(_context, _context.appConfig->appUrl());
}

void MainViewPresenterImp::openHelpPage() {
  if (_context.appConfig) openHttps(_context, _context.appConfig->helpUrl());
}

void MainViewPresenterImp::checkForUpdates() {
  // The popover closes and the app comes to the front before the check; with no update helper or
  // updater, nothing more happens.
  dismissPopover();
  platform::appkit::Application::shared().activate(true);
  if (!_context.updateHelper) return;
  if (auto controller = _context.updateHelper->updaterController()) controller->checkForUpdates();
}

std::optional<std::string> MainViewPresenterImp::supportMailURL() const {
  const auto shortVersion = infoString(_context, "CFBundleShortVersionString");
  const auto build = infoString(_context, "CFBundleVersion");
  const auto& config = _context.appConfig;
  if (!config) return std::nullopt;
  const auto configVersion = config->version();
  const auto email = config->email();
  const std::string model = QNHelper::modelIdentifier();
  const std::string system = QNHelper::macOSVersion();
  // Every part is required: the bundle version and build, the config's version and email, the
  // model and the system version. If any is missing there is no address, and composeSupportMail
  // does nothing.
  if (!shortVersion || !build || !configVersion || !email || model.empty() || system.empty()) return std::nullopt;
  // The address comes from outside: only one plain address is used.
  if (!platform::workspace::isPlainMailAddress(*email)) return std::nullopt;
  // The version reads as "V (Build B) (C)", built from the short version, the build and the
  // config's version in that order.
  const std::string version = *shortVersion + " (Build " + *build + ")" + " (" + *configVersion + ")";
  const std::string subject = "Kalvento " + version + " Feedback";
  const std::string body = "Kalvento version: " + version + "\n" + "MacBook model: " + model + "\n" +
                           "macOS version: " + system + "\n\n" +
                           localizedString(
                               "Please describe your problem as detailed as possible below. You may also "
                               "want to attach screenshots.");
  // The subject and body are percent-encoded so that their spaces, newlines, "&" and "?" stay
  // inside their own field; the address, already checked, is used as it is.
  return "mailto:" + *email + "?subject=" + percentEncodeComponent(subject) + "&body=" + percentEncodeComponent(body);
}

void MainViewPresenterImp::composeSupportMail() {
  auto url = supportMailURL();
  if (!url || !_context.urlOpener) return;
  // Without a mail program the address to write to is what helps.
  const std::string address = _context.appConfig ? _context.appConfig->email().value_or("") : "";
  platform::workspace::openURL(*_context.urlOpener, *url,
                               [address](const std::string& why) { showCannotOpenAlert("mailto:" + address, why); });
}

void MainViewPresenterImp::quitApplication() {
  if (_context.terminate) _context.terminate();
}

std::optional<bool> MainViewPresenterImp::startsAtLogin() const {
  if (!_context.loginItem) return std::nullopt;
  return _context.loginItem->startAtLogin();
}

void MainViewPresenterImp::setStartsAtLogin(bool on) {
  if (_context.loginItem) _context.loginItem->setStartAtLogin(on);
}

void MainViewPresenterImp::setUserInfo(std::string text) {
  // The text is compared before it is moved into _userInfo. update runs only when the text is new,
  // so setting the same status twice does no work.
  const bool changed = text != _userInfo;
  _userInfo = std::move(text);
  if (changed) update();
}

void MainViewPresenterImp::showChargingStopped() {
  setUserInfo(formatPercents(
      localizedString(
          "Charging Stopped - The battery will be charged to %d%% when the charging level drops below %d%%."),
      {kalvento_limits::roundedPercent(_chargingController->upperChargingLimit()),
       kalvento_limits::roundedPercent(_chargingController->lowerChargingLimit())}));
}

void MainViewPresenterImp::showChargingStartedToLimit() {
  setUserInfo(formatPercents(localizedString("Charging Started - The battery will be charged up to %d%%."),
                             {kalvento_limits::roundedPercent(_chargingController->upperChargingLimit())}));
}

void MainViewPresenterImp::showChargingStartedToFull() {
  setUserInfo(localizedString("Charging Started - The battery will be charged up to 100%."));
}

void MainViewPresenterImp::showChargeControlDisabled() { setUserInfo(localizedString("Charge Control Disabled")); }

void MainViewPresenterImp::showHelperAppNotInstalled() {
  setUserInfo(localizedString("Charge Control Disabled - \u26D4\uFE0F Kalvento Helper App not installed."));
}

void MainViewPresenterImp::showHelperAppOutdated() {
  setUserInfo(localizedString("Charge Control Disabled - \u26A0\uFE0F Kalvento Helper App needs to be updated."));
}

void MainViewPresenterImp::showDischarging() {
  // When discharging stops at the lower limit, that limit is shown; in every other mode the upper
  // one is.
  const bool atLower = _chargingController->stopDischargingCondition() == StopDischargingMode::atLowerLimit;
  const double limit = atLower ? _chargingController->lowerChargingLimit() : _chargingController->upperChargingLimit();
  setUserInfo(formatPercents(localizedString("Discharging - The battery will be discharged to %d%%."),
                             {kalvento_limits::roundedPercent(limit)}));
}

void MainViewPresenterImp::showChargingPausedDueToOverheating() {
  setUserInfo(
      localizedString("\U0001F525 Battery too Hot - Charging is disabled to protect the battery from overheating."));
}

void MainViewPresenterImp::showOptimisedBatteryChargingAlert() {
  // The alert is offered at most once per presenter, and never once the user has chosen not to be
  // asked.
  if (_optimisedChargingAlertShown) return;
  if (_context.defaults->dontAskToDisableOptimisedBatteryCharging()) return;
  _optimisedChargingAlertShown = true;
  // A prompt, not raised inside the controller's callback.
  platform::appkit::schedulePrompt([self = shared_from_this()] {
    dismissPopover();
    self->_optimisedBatteyChargingAlert = std::make_shared<OptimizedBatteryChargingAlert>(self->_context);
    self->_optimisedBatteyChargingAlert->present();
  });
}

std::string MainViewPresenterImp::screenshotPath() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to /tmp, which gives "/tmp/Pictures/Kalvento
  // Screenshot.png". Each screenshot replaces the one before it.
  return std::string(home && *home ? home : "/tmp") + "/Pictures/Kalvento Screenshot.png";
}

void MainViewPresenterImp::takeScreenshot() {
  auto view = _mainViewController.lock();
  if (!view) return;
  auto picture = view->snapshotImage();
  if (!picture) return;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // The PNG is built in memory first; a failed or empty encoding writes nothing.
  if (!picture->save(&buffer, "PNG") || png.isEmpty()) return;
  const std::filesystem::path target = screenshotPath();
  std::error_code ignored;
  // A failure to create the folder is ignored here; the write that follows then fails and reports
  // it.
  std::filesystem::create_directories(target.parent_path(), ignored);
  // A new file beside the target, renamed over it: a link at the target is
  // replaced, never written through, and a reader never sees half a file.
  if (auto error = platform::fileio::writeFileAtomically(
          target, std::string_view(png.constData(), static_cast<size_t>(png.size())), {.mode = 0644})) {
    // A write error is only printed with the system's text for its code; no alert is shown.
    std::printf("Could not write the screenshot: %s\n", std::strerror(error->code));
    std::fflush(stdout);
  }
}

void MainViewPresenterImp::update() {
  // The child presenters and the preferences window refresh first; the status label comes last.
  if (_batteryViewPresenter) _batteryViewPresenter->update();
  if (_chargeControlViewPresenter) _chargeControlViewPresenter->update();
  if (_preferencesWindow) _preferencesWindow->presenter().updateViewModel();
  auto view = _mainViewController.lock();
  // The label fades only when the text differs from what it already shows, so a repeated update
  // doesn't restart the fade.
  if (view && view->isViewLoaded() && _userInfo != lastShownText()) {
    lastShownText() = _userInfo;
    view->showGeneralInfo(_userInfo);
  }
}
