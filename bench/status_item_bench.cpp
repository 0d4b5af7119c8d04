// What one refresh of the menu-bar item costs: the application delegate
// feeds it after every controller update (every 10 seconds and on every
// power-source change). A changed level sets the title and draws the icon
// anew, and the button is painted; a feed of unchanged values does nothing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>

#include <cstdlib>

#include "Kalvento/UI/BatteryStatusItem.h"
#include "platform/appkit/application.h"
#include "simmac/select/select.h"

namespace {

BatteryStatusItem& item() {
  static BatteryStatusItem* shared = [] {
    auto* made = new BatteryStatusItem();
    made->setPowerSupply(ChargingControllerPowerSupplyKey::battery);
    made->setTimeRemaining("2:15");
    made->setPowerConsumption("9.5 W");
    return made;
  }();
  return *shared;
}

// The feeder's pass, as the delegate makes it.
void feed(BatteryStatusItem& status, int level) {
  status.setWarningLevel(50);
  status.setBatteryLevel(level);
  status.setPowerSupply(ChargingControllerPowerSupplyKey::battery);
  status.setColor(BatteryStatusItemColor::colored);
  status.setInfoTextModeWhenOnBattery(BatteryStatusItemInfoTextWhenOnBattery::batteryLevel);
  status.setInfoTextModeWhenCharging(BatteryStatusItemInfoTextWhenCharging::batteryLevel);
  status.setInfoTextModeWhenChargingOnHold(BatteryStatusItemInfoTextWhenChargingOnHold::batteryLevel);
  status.setPowerConsumption("9.5 W");
  status.setTimeRemaining("2:15");
}

// The level changes on every pass: new title, new icon, the button painted.
void BM_FeedWithANewLevel(benchmark::State& state) {
  BatteryStatusItem& status = item();
  int level = 56;
  for (auto _ : state) {
    level = level == 56 ? 57 : 56;
    feed(status, level);
    QPixmap painted = status.button()->grab();
    benchmark::DoNotOptimize(painted.cacheKey());
  }
}
BENCHMARK(BM_FeedWithANewLevel)->Unit(benchmark::kMicrosecond);

// Nothing changed since the last pass.
void BM_FeedUnchanged(benchmark::State& state) {
  BatteryStatusItem& status = item();
  feed(status, 57);
  for (auto _ : state) feed(status, 57);
}
BENCHMARK(BM_FeedUnchanged)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonChoice();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  platform::appkit::Application::initialize(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  std::_Exit(0);
}
