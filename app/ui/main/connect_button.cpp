/*
 * Paints a round button and a running time line, whose repeating pulse and timer rest while they
 * are hidden. The button holds the look it leaves (_fromColors, _fromDiameter), the one it heads
 * for (_state, _diameter) and the eased share of the way between them, _changeT. Its setters first
 * store the look now on screen as the new start, then move the target and call _startChange(). The
 * pulse runs apart from this and is switched by _sync(). The time line works its text out from the
 * clock at each refresh and counts nothing itself.
 */
#include "app/ui/main/connect_button.hpp"

#include <QEasingCurve>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/main/soft_shadow.hpp"

namespace qb::app {
namespace {

QColor rgba(std::uint32_t argb) { return QColor::fromRgba(argb); }

ConnectButtonColors blendButtonColors(const ConnectButtonColors& from, const ConnectButtonColors& to,
                                      double t) {
  // At t = 0 this is `from`, at 1 it is `to`; the shadow's blur moves in step with the colours.
  return {blendArgb(from.ring, to.ring, t), blendArgb(from.fill, to.fill, t),
          blendArgb(from.shadow, to.shadow, t), from.shadowBlur + (to.shadowBlur - from.shadowBlur) * t};
}

// The power symbol: an open ring with a stroke down from its gap.
void drawPowerSymbol(QPainter& p, QPointF centre, double size, const QColor& color) {
  // Qt draws a pen of width 0 as a hairline, so a size of 0 must stop here to draw nothing.
  if (size <= 0) return;
  QPen pen(color, size * 0.1);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const double r = size * 0.36;
  const QRectF ring(centre.x() - r, centre.y() - r + size * 0.04, 2 * r, 2 * r);
  // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock. The arc starts
  // at 60 degrees and runs 300 clockwise to 120, which leaves a gap of 60 centred on the top. At
  // size 100 the ring's top lies 32 above the centre, and the stroke through the gap runs from 44
  // above to 4 above.
  p.drawArc(ring, 60 * 16, -300 * 16);
  p.drawLine(QPointF(centre.x(), centre.y() - size * 0.44), QPointF(centre.x(), centre.y() - size * 0.04));
}

}  // namespace

ConnectButton::ConnectButton(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("connectButton"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  _pulse.setStartValue(0.0);
  _pulse.setEndValue(1.0);
  _pulse.setDuration(static_cast<int>(kConnectPulsePeriod.count()));
  // A loop count of -1 repeats the pulse until _sync() stops it.
  _pulse.setLoopCount(-1);
  connect(&_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _progress = v.toDouble();
    update();
  });
  _change.setStartValue(0.0);
  _change.setEndValue(1.0);
  _change.setDuration(static_cast<int>(kConnectSizeChange.count()));
  _change.setEasingCurve(QEasingCurve::OutCubic);
  connect(&_change, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _changeT = v.toDouble();
    update();
  });
  _fromColors = connectButtonColors(_state, schemeOf(palette()));
  _sync();
}

void ConnectButton::setState(VpnState state) {
  if (state == _state) return;
  // This line and the next read the old _state and _changeT, so they must come before either
  // changes. A change that arrives halfway through another then goes on from the colours and size
  // on screen instead of jumping.
  _fromColors = blendButtonColors(_fromColors, connectButtonColors(_state, schemeOf(palette())), _changeT);
  _fromDiameter = shownDiameter();
  _state = state;
  _startChange();
  _sync();
}

void ConnectButton::setLabel(const QString& label) {
  // The label is for screen readers only: nothing is drawn from it. Each
  // change is an event for them, and the screens set it on every status.
  if (label != accessibleName()) setAccessibleName(label);
}

void ConnectButton::setDiameter(double diameter) {
  diameter = std::max(0.0, diameter);
  if (diameter == _diameter) return;
  _fromColors = blendButtonColors(_fromColors, connectButtonColors(_state, schemeOf(palette())), _changeT);
  // If a change from 100 to 200 is halfway in size, at 150, and 120 is asked for, the button eases
  // from 150 to 120.
  _fromDiameter = shownDiameter();
  _diameter = diameter;
  // sizeHint() follows the target, so the layout moves once, now, while the drawn circle catches
  // up over the frames.
  updateGeometry();
  _startChange();
}

double ConnectButton::shownDiameter() const noexcept {
  return _fromDiameter + (_diameter - _fromDiameter) * _changeT;
}

void ConnectButton::_startChange() {
  // start() does nothing on a running animation, so it must be stopped first to begin again from
  // 0.
  _change.stop();
  // Before the first show there is nothing to ease from: the button takes its new look at once.
  // With _changeT at 1, _fromColors has no weight in the blend.
  if (!_shownOnce) {
    _changeT = 1;
    _fromDiameter = _diameter;
    update();
    return;
  }
  _changeT = 0;
  _change.start();
}

void ConnectButton::_sync() {
  // pulsing() is also true for a paused pulse, so one that waits in a hidden button is reported as
  // on.
  switch (pulseStep(connectButtonBusy(_state), pulsing())) {
    case PulseStep::start:
      // Started first, because pause() acts only on a running animation.
      _pulse.start();
      // A hidden button (the main screen under the popover, a popover not
      // open) keeps its pulse paused until it shows.
      if (!isVisible()) _pulse.pause();
      break;
    case PulseStep::stopAndReset:
      _pulse.stop();
      _pulse.setCurrentTime(0);
      // Zeroed by hand, so that pulseProgress() does not depend on the animation sending a last
      // value.
      _progress = 0;
      update();
      break;
    case PulseStep::keep:
    case PulseStep::none:
      break;
  }
}

ConnectButtonGeometry ConnectButton::_shownGeometry() const { return connectButtonGeometry(shownDiameter()); }

QSize ConnectButton::sizeHint() const {
  // Taken from the target diameter, not the shown one, so an easing button does not ask for a new
  // layout on each frame. Rounding up keeps the whole square inside the widget.
  const int side = static_cast<int>(std::ceil(connectButtonGeometry(_diameter).square));
  return {side, side};
}

void ConnectButton::paintEvent(QPaintEvent*) {
  const ColorScheme scheme = schemeOf(palette());
  const ThemeColors& theme = themeColors(scheme);
  const ConnectButtonGeometry g = _shownGeometry();
  const ConnectButtonColors colors =
      blendButtonColors(_fromColors, connectButtonColors(_state, scheme), _changeT);
  const QPointF centre = QRectF(rect()).center();
  const double radius = g.diameter / 2;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The layers go from back to front: ring, shadow, focus halo, circle, ripple, symbol. Moving one
  // changes what it covers.
  if (connectButtonBusy(_state)) {
    QColor ring = rgba(colors.ring);
    ring.setAlphaF(static_cast<float>(pulseRingOpacity(_progress)));
    p.setPen(QPen(ring, g.ringStroke));
    p.setBrush(Qt::NoBrush);
    const double r = g.ringRadius(_progress);
    p.drawEllipse(centre, r, r);
  }
  drawSoftShadow(p, centre + QPointF(0, g.shadowOffset), radius, colors.shadowBlur * g.scale,
                 rgba(colors.shadow));
  if (_focused) {
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(theme.onSurface));
    // A full disc, slightly larger than the button. The circle drawn next covers its middle and
    // leaves the rim as the focus mark.
    p.drawEllipse(centre, radius + g.haloSpread, radius + g.haloSpread);
  }
  p.setBrush(rgba(colors.fill));
  p.setPen(g.border > 0 ? QPen(rgba(colors.ring), g.border) : Qt::NoPen);
  // A pen is centred on its path, so the path moves in by half the border. With a radius of 50 and
  // a border of 4 it runs at 48, and the stroke covers 46 to 50. The lower limit keeps a tiny
  // circle from getting a negative radius.
  const double inner = std::max(0.0, radius - g.border / 2);
  p.drawEllipse(centre, inner, inner);
  if (isDown()) {
    // The tap's ripple, clipped to the circle.
    QPainterPath circle;
    circle.addEllipse(centre, radius, radius);
    p.setClipPath(circle);
    QColor ripple = rgba(theme.onSurface);
    ripple.setAlphaF(0.12f);
    p.fillPath(circle, ripple);
    p.setClipping(false);
  }
  // The icon's colour follows the new state at once; it is not part of the blend.
  drawPowerSymbol(p, centre, g.icon, rgba(connectIconColor(_state, isEnabled(), scheme)));
}

bool ConnectButton::hitButton(const QPoint& pos) const {
  const QPointF d = QPointF(pos) - QRectF(rect()).center();
  const double radius = shownDiameter() / 2;
  // Only the circle as drawn now takes taps, its edge included; the corners of the widget's square
  // do not. Comparing squares saves the root.
  return d.x() * d.x() + d.y() * d.y() <= radius * radius;
}

void ConnectButton::focusInEvent(QFocusEvent* event) {
  _focused = true;
  update();
  QAbstractButton::focusInEvent(event);
}

void ConnectButton::focusOutEvent(QFocusEvent* event) {
  _focused = false;
  update();
  QAbstractButton::focusOutEvent(event);
}

void ConnectButton::showEvent(QShowEvent* event) {
  QAbstractButton::showEvent(event);
  // Resumes on every show, so it must stand before the early return; the focus is taken on the
  // first show only.
  if (_pulse.state() == QAbstractAnimation::Paused) _pulse.resume();
  if (_shownOnce) return;
  _shownOnce = true;
  if (_autofocus) setFocus(Qt::OtherFocusReason);
}

void ConnectButton::hideEvent(QHideEvent* event) {
  // Paused, not stopped: the ring goes on from the same point at the next show, and pulsing()
  // stays true meanwhile.
  if (_pulse.state() == QAbstractAnimation::Running) _pulse.pause();
  QAbstractButton::hideEvent(event);
}

void ConnectButton::changeEvent(QEvent* event) {
  // A faded icon when disabled, the look's colours on a new palette.
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
  QAbstractButton::changeEvent(event);
}

ConnectedFor::ConnectedFor(const AppLocalizations& texts, VpnStatus::Time since, QWidget* parent)
    : QLabel(parent), _texts(&texts), _since(since) {
  setObjectName(QStringLiteral("connectedFor"));
  setAlignment(Qt::AlignCenter);
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.86);
  setFont(small);
  // Must be set before the refresh() below, which calls it: an empty std::function would throw.
  // The same holds for a clock given to setClock().
  _clock = [] { return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()); };
  _timer.setInterval(1000);
  connect(&_timer, &QTimer::timeout, this, &ConnectedFor::refresh);
  refresh();
}

void ConnectedFor::setSince(VpnStatus::Time since) {
  _since = since;
  refresh();
}

void ConnectedFor::setLocalizations(const AppLocalizations& texts) {
  _texts = &texts;
  refresh();
}

void ConnectedFor::setClock(Clock clock) {
  _clock = std::move(clock);
  refresh();
}

void ConnectedFor::refresh() {
  const QString shown = QString::fromStdString(connectedForText(*_texts, _since, _clock()));
  if (shown != text()) setText(shown);
  _fit();
}

// The line keeps a fixed size while its figures change (each digit has a
// cell of its own width), so a tick repaints the line and lays nothing out;
// a new shape of the text (the language, another hour digit) or a new font
// sets the new size.
void ConnectedFor::_fit() {
  const QSize hint = sizeHint();
  if (hint == _fixedSize) return;
  _fixedSize = hint;
  setFixedSize(hint);
}

void ConnectedFor::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A new font changes the widths but not the text. Without this the line would keep its old size
  // until the next refresh().
  if (event->type() == QEvent::FontChange) _fit();
}

void ConnectedFor::paintEvent(QPaintEvent*) {
  // Figures of equal width: each digit in a cell as wide as the widest, so
  // the line does not jitter from one second to the next.
  QPainter p(this);
  p.setFont(font());
  // The secondary text colour of the look in force, read on each paint.
  p.setPen(QColor::fromRgba(kitColors(palette()).onSurfaceVariant));
  const QFontMetricsF metrics(font());
  double cell = 0;
  for (char d = '0'; d <= '9'; ++d) cell = std::max(cell, metrics.horizontalAdvance(QLatin1Char(d)));
  const QString shown = text();
  double width = 0;
  for (const QChar ch : shown) width += ch.isDigit() ? cell : metrics.horizontalAdvance(ch);
  // Centres the line; text wider than the widget starts at the left edge instead of at a negative
  // position.
  double x = std::max(0.0, (QRectF(contentsRect()).width() - width) / 2) + contentsRect().left();
  // Centres ascent and descent together. In a height of 20 with an ascent of 12 and a descent of 4
  // the baseline is at 14, and the text fills 2 to 18.
  const double baseline =
      contentsRect().top() + (contentsRect().height() + metrics.ascent() - metrics.descent()) / 2;
  for (const QChar ch : shown) {
    const double advance = ch.isDigit() ? cell : metrics.horizontalAdvance(ch);
    // A narrow digit sits in the middle of its cell: a "1" of width 5 in a cell of 8 is moved by
    // 1.5, and x still advances by 8.
    const double offset = ch.isDigit() ? (cell - metrics.horizontalAdvance(ch)) / 2 : 0;
    p.drawText(QPointF(x + offset, baseline), QString(ch));
    x += advance;
  }
}

QSize ConnectedFor::sizeHint() const {
  // As wide as the paint: every digit in the widest digit's cell.
  const QFontMetricsF metrics(font());
  double cell = 0;
  // The same measure as in paintEvent(); the two must change together. QLabel's own hint would
  // follow the real digit widths and could differ from second to second.
  for (char d = '0'; d <= '9'; ++d) cell = std::max(cell, metrics.horizontalAdvance(QLatin1Char(d)));
  double width = 0;
  for (const QChar ch : text()) width += ch.isDigit() ? cell : metrics.horizontalAdvance(ch);
  // Two extra zeros of width, which the centred paint leaves as one on either side. A line of 80.4
  // with zeros 8 wide asks for 81 + 16 = 97.
  return {static_cast<int>(std::ceil(width)) + QFontMetrics(font()).horizontalAdvance(QLatin1Char('0')) * 2,
          QFontMetrics(font()).height()};
}

void ConnectedFor::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  // The text is out of date after a hidden spell, and the first tick comes only a second after the
  // start.
  refresh();
  _timer.start();
}

void ConnectedFor::hideEvent(QHideEvent* event) {
  // No time is lost while stopped, because the text is worked out from _since and the clock.
  _timer.stop();
  QLabel::hideEvent(event);
}

}  // namespace qb::app
