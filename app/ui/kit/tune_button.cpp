/*
 * Draws a fixed 40 x 40 button by hand: a ring when it has the focus, then three lines, each
 * broken by a small round knob.
 */
#include "app/ui/kit/tune_button.hpp"

#include <QPainter>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

TuneButton::TuneButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(40, 40);
}

void TuneButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = QColor::fromRgba(kitColors(palette()).onSurface);
  if (hasFocus()) {
    p.setPen(QPen(ink, kFocusOutlineWidth));
    p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 12, 12);
  }
  p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
  constexpr double kRows[] = {13, 20, 27};
  constexpr double kKnobs[] = {25, 15, 22};
  for (int i = 0; i < 3; ++i) {
    // Each line stops 3 short of its knob's centre on both sides: the first runs from 11 to 22 and
    // from 28 to 29, around the knob at 25.
    p.drawLine(QPointF(11, kRows[i]), QPointF(kKnobs[i] - 3, kRows[i]));
    p.drawLine(QPointF(kKnobs[i] + 3, kRows[i]), QPointF(29, kRows[i]));
    p.drawEllipse(QPointF(kKnobs[i], kRows[i]), 2.5, 2.5);
  }
}

}  // namespace qb::app
