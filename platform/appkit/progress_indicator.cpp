/*
 * Draws a busy spinner of twelve spokes around the widget's centre, each fading behind a lead
 * spoke; a QTimer ticking every 80 ms moves the lead on and repaints, and startAnimation and
 * stopAnimation only start and stop that timer.
 */
#include "platform/appkit/progress_indicator.h"

#include <QPainter>
#include <QPalette>

namespace platform::appkit {

namespace {
constexpr int kSpokes = 12;
}

ProgressIndicator::ProgressIndicator(QWidget* parent) : QWidget(parent) {
  setAccessibleName("Loading");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _timer.setInterval(80);
  QObject::connect(&_timer, &QTimer::timeout, this, [this] {
    _step = (_step + 1) % kSpokes;
    update();
  });
}

void ProgressIndicator::startAnimation() {
  if (!_timer.isActive()) _timer.start();
}

void ProgressIndicator::stopAnimation() { _timer.stop(); }

void ProgressIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  QColor colour = palette().color(QPalette::WindowText);
  QPen pen;
  pen.setWidthF(side / 12);
  pen.setCapStyle(Qt::RoundCap);
  for (int i = 0; i < kSpokes; ++i) {
    // The spoke at the step is darkest; the others fade behind it.
    const int age = (_step - i + kSpokes) % kSpokes;
    // Age counts spokes back from the lead, so alpha falls from 1 at the lead to 1 - 0.75 × 11/12
    // = 0.3125 at the spoke just after it, the one that leads next.
    colour.setAlphaF(1.0 - 0.75 * age / kSpokes);
    pen.setColor(colour);
    painter.setPen(pen);
    painter.save();
    painter.rotate(360.0 * i / kSpokes);
    painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.44));
    painter.restore();
  }
}

}  // namespace platform::appkit
