/*
 * Draws an on/off switch from one number, `_position`, which runs from 0 to 1. A toggle starts an
 * animation toward the new end, each animation value is stored and asks for a repaint, and
 * paintEvent() derives the thumb's place and the colours from it, not from the checked state.
 */
#include "app/ui/kit/switch_button.hpp"

#include <QPainter>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

namespace {
constexpr int kSlideMs = 120;
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  _slide.setDuration(kSlideMs);
  connect(&_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _position = v.toDouble();
    update();
  });
  connect(this, &QAbstractButton::toggled, this, [this](bool on) {
    _slide.stop();
    // A hidden switch has no slide to show, so it jumps to its end and is already right when it
    // appears.
    if (!isVisible()) {
      _position = on ? 1.0 : 0.0;
      return;
    }
    // Starting from where the thumb stands lets a toggle in mid-slide turn back without a jump.
    _slide.setStartValue(_position);
    _slide.setEndValue(on ? 1.0 : 0.0);
    _slide.start();
  });
}

QSize Switch::sizeHint() const { return {52, 32}; }

void Switch::paintEvent(QPaintEvent*) {
  const ThemeColors& c = kitColors(palette());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
  const double radius = track.height() / 2;
  const QColor on = QColor::fromRgba(c.primary);
  const QColor off = QColor::fromRgba(c.surfaceContainerHighest);
  QColor fill = QColor::fromRgba(blendArgb(off.rgba(), on.rgba(), _position));
  if (!isEnabled()) fill.setAlphaF(0.4);
  p.setPen(_position < 0.5 ? QPen(QColor::fromRgba(c.onSurfaceVariant), 2) : Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, radius, radius);
  const double thumb = track.height() - 8;
  // At 52 x 32 the track is 48 x 28 and the thumb 20, so x goes from 6 (off) to 26 (on), 4 inside
  // the track at both ends.
  const double x = track.left() + 4 + (track.width() - 8 - thumb) * _position;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(_position < 0.5 ? c.onSurfaceVariant : c.onPrimary));
  p.drawEllipse(QRectF(x, track.top() + 4, thumb, thumb));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgba(c.onSurface), kFocusOutlineWidth - 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius + 1, radius + 1);
  }
}

}  // namespace qb::app
