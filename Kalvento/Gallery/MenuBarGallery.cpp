// kalvento-gallery menubar: the menu bar with the application's status item
// and its popover (an empty content of a given size), as the application
// shows them. A click on the status button opens or closes the popover; a
// click anywhere outside the program closes it. Runs until it is ended
// (SIGINT, SIGTERM).
//
//   kalvento-gallery [--dark] menubar [--supply N] [--level N]
//       [--warning-level N] [--color 0|1] [--on-battery 0-3] [--charging 0-3]
//       [--on-hold 0|1] [--time TEXT] [--power TEXT] [--width N] [--height N]
//       [--reduce-transparency] [--open]
//
// Prints as it happens:
//   status item: <the button's title>
//   popover: shown|closed
//   highlight: on|off
//   keyboard focus: on|off          (the status button's)
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "Kalvento/Gallery/Gallery.h"
#include "Kalvento/UI/BatteryStatusItem.h"
#include "Kalvento/UI/PopoverContentView.h"
#include "Kalvento/UI/StatusItemPopover.h"
#include "platform/appkit/application.h"
#include "platform/appkit/view_controller.h"

namespace gallery {
namespace {

namespace appkit = platform::appkit;

struct MenuBarOptions {
  long supply = 2;
  int level = 80;
  int warningLevel = 20;
  BatteryStatusItemColor color = BatteryStatusItemColor::colored;
  BatteryStatusItemInfoTextWhenOnBattery onBattery = BatteryStatusItemInfoTextWhenOnBattery::batteryLevel;
  BatteryStatusItemInfoTextWhenCharging charging = BatteryStatusItemInfoTextWhenCharging::batteryLevel;
  BatteryStatusItemInfoTextWhenChargingOnHold onHold = BatteryStatusItemInfoTextWhenChargingOnHold::batteryLevel;
  std::string time = "2:15";
  std::string power = "12.5 W";
  int width = 340;
  int height = 300;
  bool reduceTransparency = false;
  bool open = false;
};

QSize gContentSize;

void list(FILE* to) {
  std::fputs(
      "usage: kalvento-gallery [--dark] menubar [--supply N] [--level N] [--warning-level N] [--color 0|1]\n"
      "           [--on-battery 0-3] [--charging 0-3] [--on-hold 0|1] [--time TEXT] [--power TEXT]\n"
      "           [--width N] [--height N] [--reduce-transparency] [--open]\n"
      "supply: 0 on battery, 1 adapter not charging, 2 charging, 3 unknown\n",
      to);
}

std::optional<MenuBarOptions> parse(const std::vector<std::string>& arguments) {
  MenuBarOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (option == "--reduce-transparency") {
      options.reduceTransparency = true;
      continue;
    }
    if (option == "--open") {
      options.open = true;
      continue;
    }
    if (!hasValue) return std::nullopt;
    const std::string& value = arguments[++i];
    if (option == "--time") {
      options.time = value;
      continue;
    }
    if (option == "--power") {
      options.power = value;
      continue;
    }
    const auto number = parseNumber(value);
    if (!number || *number != std::trunc(*number) || std::fabs(*number) > 100000) return std::nullopt;
    const long whole = static_cast<long>(*number);
    if (option == "--supply") {
      options.supply = whole;
    } else if (option == "--level") {
      options.level = static_cast<int>(whole);
    } else if (option == "--warning-level") {
      options.warningLevel = static_cast<int>(whole);
    } else if (option == "--width" || option == "--height") {
      if (whole < 40 || whole > 4000) return std::nullopt;
      (option == "--width" ? options.width : options.height) = static_cast<int>(whole);
    } else if (option == "--color") {
      const auto color = BatteryStatusItemColorFromRawValue(whole);
      if (!color) return std::nullopt;
      options.color = *color;
    } else if (option == "--on-battery") {
      const auto mode = BatteryStatusItemInfoTextWhenOnBatteryFromRawValue(whole);
      if (!mode) return std::nullopt;
      options.onBattery = *mode;
    } else if (option == "--charging") {
      const auto mode = BatteryStatusItemInfoTextWhenChargingFromRawValue(whole);
      if (!mode) return std::nullopt;
      options.charging = *mode;
    } else if (option == "--on-hold") {
      const auto mode = BatteryStatusItemInfoTextWhenChargingOnHoldFromRawValue(whole);
      if (!mode) return std::nullopt;
      options.onHold = *mode;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The popover's content: the root view the application's main view has,
// empty but for a note of its size.
class EmptyContent final : public appkit::ViewController {
 public:
  EmptyContent() : ViewController("GalleryEmptyPopoverContent") {}
  PopoverContentView* root() { return static_cast<PopoverContentView*>(view()); }
};

const bool registered = appkit::registerInterface("GalleryEmptyPopoverContent", [] {
  auto root = std::make_unique<PopoverContentView>();
  root->resize(gContentSize);
  auto* layout = new QVBoxLayout(root.get());
  auto* note = new QLabel(QString("Popover content, %1 × %2").arg(gContentSize.width()).arg(gContentSize.height()));
  note->setObjectName("galleryPopoverNote");
  note->setAlignment(Qt::AlignCenter);
  note->setEnabled(false);
  layout->addWidget(note);
  return std::unique_ptr<QWidget>(std::move(root));
});

// Stands for the application delegate: owns the popover the status
// button's highlight follows, and toggles it.
class GalleryDelegate final : public appkit::ApplicationDelegate, public StatusItemPopoverOwner {
 public:
  std::shared_ptr<StatusItemPopover> popover() const override { return _popover; }
  void setPopover(std::shared_ptr<StatusItemPopover> popover) { _popover = std::move(popover); }

  void togglePopover() {
    if (_popover->isShown()) {
      _popover->dismiss();
    } else {
      _popover->show();
      appkit::Application::shared().activate(true);
    }
  }

 private:
  std::shared_ptr<StatusItemPopover> _popover;
};

int run(const std::vector<std::string>& arguments) {
  const auto options = parse(arguments);
  if (!options) {
    list(stderr);
    return 2;
  }
  (void)registered;
  gContentSize = QSize(options->width, options->height);

  auto item = std::make_shared<BatteryStatusItem>();
  item->setWarningLevel(options->warningLevel);
  item->setBatteryLevel(options->level);
  item->setPowerSupply(static_cast<ChargingControllerPowerSupplyKey>(options->supply));
  item->setColor(options->color);
  item->setInfoTextModeWhenOnBattery(options->onBattery);
  item->setInfoTextModeWhenCharging(options->charging);
  item->setInfoTextModeWhenChargingOnHold(options->onHold);
  item->setPowerConsumption(options->power);
  item->setTimeRemaining(options->time);

  auto content = std::make_shared<EmptyContent>();
  content->root()->setReduceTransparency(options->reduceTransparency);
  auto popover = std::make_shared<StatusItemPopover>();
  popover->setContentViewController(content);
  popover->statusItem = item->statusItem();
  popover->setAnimates(true);
  appkit::Application::shared().setStatusItemPopover(popover);

  auto delegate = std::make_shared<GalleryDelegate>();
  delegate->setPopover(popover);
  appkit::Application::shared().setDelegate(delegate);
  item->button()->setAction([delegate] { delegate->togglePopover(); });

  say("status item: " + item->button()->title().toStdString());
  if (options->open) popover->show();

  // Says when the popover opens or closes, whoever did it, and when the
  // button's highlight changes.
  bool wasShown = false;
  bool wasHighlighted = false;
  bool wasFocused = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (popover->isShown() != wasShown) {
      wasShown = popover->isShown();
      say(std::string("popover: ") + (wasShown ? "shown" : "closed"));
    }
    if (item->button()->isHighlighted() != wasHighlighted) {
      wasHighlighted = item->button()->isHighlighted();
      say(std::string("highlight: ") + (wasHighlighted ? "on" : "off"));
    }
    if (item->button()->hasFocus() != wasFocused) {
      wasFocused = item->button()->hasFocus();
      say(std::string("keyboard focus: ") + (wasFocused ? "on" : "off"));
    }
  });
  watch.start(20);
  // Until the program is ended (the quit flow leaves the process).
  QEventLoop loop;
  loop.exec();
  return 0;
}

}  // namespace

Command menuBarCommand() {
  // Without options it shows the defaults.
  return {"menubar", "the menu bar with the status item and its popover", run, nullptr};
}

}  // namespace gallery
