// Linked into GUI test programs: one QGuiApplication for every case. It is
// made when the cases run, not when ctest lists them (that run has no
// QT_QPA_PLATFORM and may have no display).
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

class GuiEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "kalvento-test";
    static char* argv[] = {name, nullptr};
    _application = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { _application.reset(); }

 private:
  std::unique_ptr<QGuiApplication> _application;
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace
