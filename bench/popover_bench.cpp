// The popover's refresh: one update() of the main presenter (both panes
// rebuilt from the controller and the battery and copied into the views),
// and the time from a controller update to the panes repainted on screen
// (offscreen, at scale 1). The battery level changes every round, so every
// round shows something new.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>

#include <filesystem>
#include <string>

#include "Kalvento/UI/MainView/MainView.h"
#include "platform/appkit/application.h"
#include "simmac/select/select.h"
#include "tests/Kalvento/UI/popover_test_support.h"

namespace {

struct Popover {
  testsupport::TestContext context;
  std::shared_ptr<FakeChargingController> controller = popoverController();
  std::shared_ptr<FakeBattery> battery = std::make_shared<FakeBattery>();
  std::shared_ptr<MainViewController> view = std::make_shared<MainViewController>();
  std::shared_ptr<MainViewPresenterImp> presenter;

  Popover() {
    usePopoverBundle(*context);
    presenter = MainViewPresenterImp::create(view, battery, controller, *context);
    view->view()->show();
    QApplication::processEvents();
  }
  void nextState(long round) {
    battery->setLevel(20 + round % 70);
    controller->upper = 0.8 + (round % 2) * 0.05;
  }
};

Popover& popover() {
  static Popover* shared = new Popover;
  return *shared;
}

void BM_MainPresenterUpdate(benchmark::State& state) {
  auto& p = popover();
  long round = 0;
  for (auto _ : state) {
    p.nextState(round++);
    p.presenter->update();
  }
}
BENCHMARK(BM_MainPresenterUpdate)->Unit(benchmark::kMicrosecond);

void BM_UpdateToRepaint(benchmark::State& state) {
  auto& p = popover();
  long round = 0;
  for (auto _ : state) {
    p.nextState(round++);
    p.presenter->update();
    p.view->view()->repaint();
  }
}
BENCHMARK(BM_UpdateToRepaint)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonChoice();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char folder[] = "/tmp/popover-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("XDG_CONFIG_HOME", (std::string(folder) + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (std::string(folder) + "/cache").c_str(), 1);
  std::filesystem::create_directories(std::string(folder) + "/config");
  platform::appkit::Application::shared();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::fflush(nullptr);
  std::_Exit(0);
}
