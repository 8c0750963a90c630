/*
 * Puts an eye action at the end of the text field's line edit and lets it flip between hidden and
 * plain text. setObscured keeps the flag, the echo mode, the icon and the signal in step, whether
 * the eye or the owner calls it. A palette change only redraws the icon.
 */
#include "app/ui/kit/password_field.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace qb::app {

namespace {

// An eye drawn in the text colour, struck through when `struck`: drawn
// rather than taken from the icon theme, which a bare desktop lacks.
QIcon eyeIcon(const QColor& color, bool struck) {
  constexpr int kSize = 40;
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath outline;
  outline.moveTo(4, 20);
  outline.quadTo(20, 4, 36, 20);
  outline.quadTo(20, 36, 4, 20);
  p.drawPath(outline);
  p.setBrush(color);
  p.drawEllipse(QPointF(20, 20), 4.5, 4.5);
  if (struck) p.drawLine(QPointF(7, 33), QPointF(33, 7));
  return QIcon(pixmap);
}

}  // namespace

PasswordField::PasswordField(const QString& label, QWidget* parent)
    : TextField(label, parent), _eye(new QAction(edit())) {
  _eye->setObjectName(QStringLiteral("eyeToggle"));
  edit()->addAction(_eye, QLineEdit::TrailingPosition);
  connect(_eye, &QAction::triggered, this, [this] { setObscured(!_obscured); });
  // Set directly: _obscured starts as true, so setObscured(true) would return before touching the
  // echo mode.
  edit()->setEchoMode(QLineEdit::Password);
  _updateEye();
}

void PasswordField::setObscured(bool obscured) {
  if (_obscured == obscured) return;
  _obscured = obscured;
  edit()->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
  _updateEye();
  Q_EMIT obscuredChanged(obscured);
}

void PasswordField::setEyeTooltip(const QString& tooltip) {
  _eye->setToolTip(tooltip);
  _eye->setText(tooltip);
}

void PasswordField::changeEvent(QEvent* event) {
  TextField::changeEvent(event);
  // The icon is a pixmap with the text colour painted in, so it has to be drawn anew for a new
  // palette.
  if (event->type() == QEvent::PaletteChange) _updateEye();
}

void PasswordField::_updateEye() { _eye->setIcon(eyeIcon(palette().color(QPalette::Text), !_obscured)); }

}  // namespace qb::app
