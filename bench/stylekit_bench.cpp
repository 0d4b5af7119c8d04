// Drawing one menu-bar icon and one slider at scale 2, as the status item
// and the charge-control pane do on every refresh.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>

#include "Kalvento/UI/StyleKits/BatterySliderStyleKit.h"
#include "Kalvento/UI/StyleKits/MenuBarImageStyleKit.h"
#include "platform/appkit/drawing/canvas.h"

using platform::appkit::drawing::Canvas;

namespace {

// An icon as the status item makes it: a new image, rendered at the screen's
// pixel ratio into a new picture.
void BM_Icon(benchmark::State& state) {
  auto kind = state.range(0);
  for (auto _ : state) {
    auto image = kind == 0   ? MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(57, false, false)
                 : kind == 1 ? MenuBarImageStyleKit::imageOfACPowerImageWithBatteryLevel(57, false, false)
                 : kind == 2 ? MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(57, false, false)
                             : MenuBarImageStyleKit::imageOfBatteryMissingWithIsDarkMode(false);
    QImage picture = image.render(2);
    benchmark::DoNotOptimize(picture.constBits());
  }
  static const char* const kNames[] = {"battery", "acPower", "charging", "missing"};
  state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_Icon)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The slider into its view's backing picture at scale 2, as one redraw.
void BM_Slider(benchmark::State& state) {
  bool disabled = state.range(0) != 0;
  QImage backing(480, 240, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    backing.fill(Qt::transparent);
    Canvas canvas(backing, 2);
    Canvas::Current current(canvas);
    BatterySliderStyleKit::drawBatterySliderWithFrame(
        {0, 0, 240, 120}, BatterySliderStyleKit::ResizingBehavior::aspectFill, 0.2, 0.8, false, false, false, disabled);
    benchmark::DoNotOptimize(backing.constBits());
  }
  state.SetLabel(disabled ? "disabled" : "enabled");
}
BENCHMARK(BM_Slider)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
