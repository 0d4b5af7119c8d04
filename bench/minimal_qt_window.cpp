// The baseline of app_bench's launch: a Qt Widgets window with one label,
// started the way the application is, so both times carry the same costs
// of starting a Qt program and showing a window on the display.
//
// With "--popover WIDTHxHEIGHT TOP" it is the baseline of the click as well:
// the label sits at the right of the screen, TOP pixels down, and a click on
// it shows a frameless window of that size below it (a second click hides
// it), as plain as Qt makes one.
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

class Anchor final : public QLabel {
 public:
  Anchor(QWidget* popover) : QLabel("Kalvento"), _popover(popover) {}

 protected:
  void mouseReleaseEvent(QMouseEvent*) override {
    if (_popover->isVisible()) {
      _popover->hide();
      return;
    }
    const QRect at = geometry();
    _popover->move(at.right() - _popover->width(), at.bottom() + 1);
    _popover->show();
  }

 private:
  QWidget* _popover;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  int width = 0, height = 0, top = 0;
  if (argc == 4 && std::strcmp(argv[1], "--popover") == 0 &&
      (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || std::sscanf(argv[3], "%d", &top) != 1)) {
    return 2;
  }
  std::unique_ptr<QWidget> popover;
  std::unique_ptr<QLabel> label;
  if (width > 0 && height > 0) {
    popover = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    popover->resize(width, height);
    new QLabel("Popover", popover.get());
    label = std::make_unique<Anchor>(popover.get());
  } else {
    label = std::make_unique<QLabel>("Kalvento");
  }
  label->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  label->resize(120, 24);
  if (popover) label->move(QGuiApplication::primaryScreen()->geometry().right() + 1 - 120, top);
  label->show();
  return QApplication::exec();
}
