/*
 * Draws a turning arc and a push button that can show it in place of its label. An endless
 * animation writes the arc's angle and asks for a repaint; showing and hiding the spinner starts
 * and stops it. The button keeps its busy flag and the page's enabled wish apart and combines them
 * whenever either changes. While busy it paints its frame without a label, and the spinner, a
 * child widget centred on it, paints on top.
 */
#include "app/ui/kit/busy_button.hpp"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace qb::app {

namespace {
constexpr int kTurnMs = 1000;
constexpr double kStroke = 2.5;
constexpr int kSweepDegrees = 270;
}  // namespace

BusySpinner::BusySpinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(22, 22);
  _turn.setStartValue(0.0);
  _turn.setEndValue(360.0);
  _turn.setDuration(kTurnMs);
  _turn.setLoopCount(-1);
  connect(&_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _angle = v.toDouble();
    update();
  });
}

void BusySpinner::setColor(const QColor& color) {
  _color = color;
  update();
}

void BusySpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Until setColor() is given a valid colour, the palette's button text colour stands in.
  const QColor color = _color.isValid() ? _color : palette().color(QPalette::ButtonText);
  p.setPen(QPen(color, kStroke, Qt::SolidLine, Qt::RoundCap));
  // Half the pen's width falls outside the arc's path, so the inset of 2.5 leaves a 17 by 17 box
  // whose stroke stays inside the widget.
  const QRectF box = QRectF(rect()).adjusted(kStroke, kStroke, -kStroke, -kStroke);
  // Qt's angles are sixteenths of a degree, counter-clockwise.
  p.drawArc(box, static_cast<int>(-_angle * 16), kSweepDegrees * 16);
}

void BusySpinner::showEvent(QShowEvent* event) {
  _turn.start();
  QWidget::showEvent(event);
}

void BusySpinner::hideEvent(QHideEvent* event) {
  _turn.stop();
  QWidget::hideEvent(event);
}

BusyButton::BusyButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent), _spinner(new BusySpinner(this)) {
  _spinner->setObjectName(QStringLiteral("busySpinner"));
  _spinner->hide();
}

void BusyButton::setBusy(bool busy) {
  if (_busy == busy) return;
  _busy = busy;
  // The page's last wish counts when busy ends: setActionEnabled(false) during the call leaves the
  // button disabled afterwards.
  setEnabled(!busy && _actionEnabled);
  _spinner->setVisible(busy);
  _place();
  update();
}

void BusyButton::setActionEnabled(bool enabled) {
  _actionEnabled = enabled;
  setEnabled(!_busy && enabled);
}

void BusyButton::setFilled(bool filled) {
  setProperty("filled", filled);
  // A changed property does not re-evaluate style sheet selectors by itself; polishing again does.
  style()->unpolish(this);
  style()->polish(this);
}

void BusyButton::setBusyLabel(const QString& label) { _spinner->setAccessibleName(label); }

void BusyButton::paintEvent(QPaintEvent* event) {
  if (!_busy) {
    QPushButton::paintEvent(event);
    return;
  }
  // The button as it is, without its label: the spinner stands there. The
  // spinner takes the colour the label would have had.
  QStylePainter p(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  _spinner->setColor(option.palette.color(QPalette::ButtonText));
  option.text.clear();
  option.icon = QIcon();
  p.drawControl(QStyle::CE_PushButton, option);
}

void BusyButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  _place();
}

void BusyButton::_place() {
  const QSize s = _spinner->size();
  _spinner->move((width() - s.width()) / 2, (height() - s.height()) / 2);
}

}  // namespace qb::app
