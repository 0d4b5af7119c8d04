// The interface file "MainViewController": the popover's content with the
// battery pane, the charge-control pane, the status text and the gear menu.
// Every control a controller reaches has an object name; every control has
// an accessible name.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "Kalvento/UI/MainView/BatterySlider.h"
#include "Kalvento/UI/MainView/BatteryView.h"
#include "Kalvento/UI/MainView/ChargeControlView.h"
#include "Kalvento/UI/PopoverContentView.h"
#include "Kalvento/UI/ViewControllerExtensions.h"
#include "platform/appkit/view_controller.h"

namespace {

constexpr int kWidth = 300;

QLabel* makeLabel(QWidget* parent, const QString& text, const char* objectName = nullptr) {
  auto* label = new ValueLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (objectName) label->setObjectName(objectName);
  // A label's accessible name is its text, whatever it shows later.
  (void)objectName;
  return label;
}

QFont scaled(QFont font, double factor, bool bold) {
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setBold(bold);
  return font;
}

QWidget* buildBatteryPane(QWidget* parent) {
  auto* pane = new QWidget(parent);
  pane->setObjectName("batteryView");
  pane->setAccessibleName("Battery");
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(16, 14, 16, 8);
  layout->setSpacing(6);

  auto* head = new QHBoxLayout;
  auto* title = makeLabel(pane, "Battery");
  title->setFont(scaled(title->font(), 1.25, true));
  auto* level = makeLabel(pane, "", "batteryLevelLabel");
  level->setFont(scaled(level->font(), 1.25, true));
  level->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  head->addWidget(title);
  head->addStretch();
  head->addWidget(level);
  layout->addLayout(head);
  auto* indicator = new LevelIndicator(pane);
  indicator->setObjectName("batteryLevelIndicator");
  indicator->setFixedHeight(10);
  layout->addWidget(indicator);
  layout->addSpacing(4);

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(3);
  int row = 0;
  auto addRow = [&](QLabel* name, const char* valueName, QWidget* extra = nullptr) {
    useSecondaryLabelColor(name);
    auto* value = makeLabel(pane, "", valueName);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(name, row, 0);
    if (extra) {
      auto* box = new QHBoxLayout;
      box->setSpacing(6);
      box->addStretch();
      box->addWidget(extra);
      box->addWidget(value);
      grid->addLayout(box, row, 1);
    } else {
      grid->addWidget(value, row, 1);
    }
    ++row;
  };
  addRow(makeLabel(pane, "Current Charge"), "batteryCurrentChargeLabel");
  addRow(makeLabel(pane, "Full Charge Capacity"), "batteryFullChargeCapacityLabel");
  addRow(makeLabel(pane, "Design Capacity"), "batteryDesignCapacityLabel");
  addRow(makeLabel(pane, "Health"), "batteryHealthLabel");
  addRow(makeLabel(pane, "Cycle Count"), "batteryCycleCountLabel");
  addRow(makeLabel(pane, "Condition"), "batteryStatusLabel");
  addRow(makeLabel(pane, "Temperature"), "batteryTemperatureLabel");
  addRow(makeLabel(pane, "Charging with", "batteryChargingTitleLabel"), "batteryChargingPowerValueLabel");
  addRow(makeLabel(pane, "Time to Full Charge", "batteryRemainingTimeTitleLabel"), "batteryRemainingTimeValueLabel");
  auto* picture = new QLabel(pane);
  picture->setObjectName("powerSourceImage");
  picture->setAccessibleName("Power source");
  picture->setFixedSize(26, 18);
  picture->setAlignment(Qt::AlignCenter);
  addRow(makeLabel(pane, "Power Source"), "powerSourceLabel", picture);
  layout->addLayout(grid);
  return pane;
}

// A charge-control button acts on an assistive technology's press at once.
// Qt's own press of a button animates a click and acts 100 ms later, a wait
// a mouse's click does not have.
class ChargeControlButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;
};

class ChargeControlButtonAccessible final : public QAccessibleWidget {
 public:
  explicit ChargeControlButtonAccessible(QPushButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.pressed = button()->isDown();
    state.defaultButton = button()->isDefault();
    return state;
  }
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& action) override {
    if (action != pressAction()) return QAccessibleWidget::doAction(action);
    if (button()->isEnabled()) button()->click();
  }

 private:
  QPushButton* button() const { return static_cast<QPushButton*>(widget()); }
};

QAccessibleInterface* accessibleChargeControlButton(const QString&, QObject* object) {
  auto* button = dynamic_cast<ChargeControlButton*>(object);
  return button ? new ChargeControlButtonAccessible(button) : nullptr;
}

QPushButton* makeButton(QWidget* parent, const QString& title, const char* objectName) {
  static const bool accessible = [] {
    QAccessible::installFactory(accessibleChargeControlButton);
    return true;
  }();
  (void)accessible;
  // Made whole before anything asks for its accessible interface (a title
  // given to the constructor does), so the factory above sees its class.
  auto* button = new ChargeControlButton();
  button->setParent(parent);
  button->setText(title);
  button->setObjectName(objectName);
  button->setAccessibleName(title);
  button->setFocusPolicy(Qt::TabFocus);
  return button;
}

QWidget* buildChargeControlPane(QWidget* parent, OnOffSwitch* toggle) {
  auto* pane = new QWidget(parent);
  pane->setObjectName("chargeControlView");
  pane->setAccessibleName("Charge Control");
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(16, 10, 16, 4);
  layout->setSpacing(6);
  auto* head = new QHBoxLayout;
  auto* title = makeLabel(pane, "Charge Control");
  title->setFont(scaled(title->font(), 1.25, true));
  head->addWidget(title);
  head->addStretch();
  head->addWidget(toggle);
  layout->addLayout(head);
  auto* slider = new BatterySlider(pane);
  slider->setObjectName("batterySlider");
  // Taller than the design, for the knobs' labels above and below it.
  slider->setFixedSize(static_cast<int>(BatterySlider::kDesignWidth),
                       static_cast<int>(BatterySlider::kDesignHeight) + 40);
  layout->addWidget(slider, 0, Qt::AlignHCenter);
  auto* buttons = new QGridLayout;
  buttons->setSpacing(6);
  buttons->addWidget(makeButton(pane, "Stop Charging", "stopChargingBtn"), 0, 0);
  buttons->addWidget(makeButton(pane, "Charge to 80%", "chargeToLimitBtn"), 0, 1);
  buttons->addWidget(makeButton(pane, "Charge to Full", "chargeToFullBtn"), 1, 0);
  buttons->addWidget(makeButton(pane, "Discharge to 80%", "disconnectACPowerBtn"), 1, 1);
  layout->addLayout(buttons);
  return pane;
}

QMenu* buildMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName("mainMenu");
  menu->setAccessibleName("Kalvento menu");
  auto add = [&](const QString& title, const char* objectName, bool inMenu = true) {
    auto* action = new QAction(title, menu);
    action->setObjectName(objectName);
    if (inMenu) menu->addAction(action);
    return action;
  };
  add("Visit Website", "visitWebsiteMenuItem");
  add("Help", "helpMenuItem");
  add("Contact Support…", "contactMenuItem");
  add("Check for Updates…", "checkForUpdateMenuItem", false);
  menu->addSeparator();
  add("Launch at Login", "launchAtLoginMenuItem")->setCheckable(true);
  add("Preferences…", "preferencesMenuItem")->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
  menu->addSeparator();
  add("Take Screenshot", "takeScreenshotMenuItem");
  add("About Kalvento", "aboutMenuItem");
  menu->addSeparator();
  add("Quit Kalvento", "quitMenuItem")->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  return menu;
}

std::unique_ptr<QWidget> buildMainView() {
  auto root = std::make_unique<PopoverContentView>();
  root->setObjectName("popoverContentView");
  root->setAccessibleName("Kalvento");
  root->setFixedWidth(kWidth);
  auto* layout = new QVBoxLayout(root.get());
  layout->setContentsMargins(0, 0, 0, 8);
  layout->setSpacing(0);
  layout->addWidget(buildBatteryPane(root.get()));
  auto* line = new QFrame(root.get());
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);

  // The charge pane and the status text below it; its minimum height is
  // the status label's top constraint, so a taller text makes room.
  auto* lower = new QWidget(root.get());
  lower->setObjectName("generalInfoLabelConstraintTop");
  auto* lowerLayout = new QVBoxLayout(lower);
  lowerLayout->setContentsMargins(0, 0, 0, 0);
  lowerLayout->setSpacing(12);
  auto* toggle = new OnOffSwitch("Charge Control", lower);
  toggle->setObjectName("chargeControlEnabledSwitch");
  lowerLayout->addWidget(buildChargeControlPane(lower, toggle));
  auto* info = makeLabel(lower, "", "generalInfoLabel");
  info->setAccessibleName("Status");
  info->setWordWrap(true);
  info->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  info->setContentsMargins(16, 0, 16, 0);
  info->setFont(scaled(info->font(), 0.92, false));
  lowerLayout->addWidget(info);
  lowerLayout->addStretch();
  layout->addWidget(lower);

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(12, 4, 12, 0);
  bottom->addStretch();
  auto* gear = new QPushButton(root.get());
  gear->setObjectName("menuButton");
  gear->setAccessibleName("Menu");
  gear->setToolTip("Menu");
  gear->setFlat(true);
  gear->setFixedSize(28, 24);
  bottom->addWidget(gear);
  layout->addLayout(bottom);
  QMenu* menu = buildMenu(root.get());
  // A menu of no menu bar gives its items' shortcuts no window: they are the
  // view's too, and work while the popover is open, its menu included.
  for (QAction* action : menu->actions()) {
    if (action->shortcut().isEmpty()) continue;
    action->setShortcutContext(Qt::ApplicationShortcut);
    root->addAction(action);
    // Typed while the menu is open, the menu closes first, as for a click.
    QObject::connect(action, &QAction::triggered, menu, &QWidget::hide);
  }
  return root;
}

[[maybe_unused]] const bool kRegistered = platform::appkit::registerInterface("MainViewController", buildMainView);

}  // namespace

// Links this file wherever the view controller is linked.
void registerMainViewInterface() {}
