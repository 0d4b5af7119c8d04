// A spinning busy indicator: startAnimation() turns it, stopAnimation()
// stops it. Hidden or shown by its owner.
//
// Threads: main thread only.
#pragma once

#include <QTimer>
#include <QWidget>

namespace platform::appkit {

class ProgressIndicator : public QWidget {
 public:
  explicit ProgressIndicator(QWidget* parent = nullptr);
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return _timer.isActive(); }
  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer _timer;
  int _step = 0;
};

}  // namespace platform::appkit
