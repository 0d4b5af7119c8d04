// The baseline of app_bench's launch: a Qt Widgets window with one label,
// started the way the application is, so both times carry the same costs
// of starting a Qt program and showing a window on the display.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QLabel label("Kalvento");
  label.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  label.resize(120, 24);
  label.show();
  return QApplication::exec();
}
