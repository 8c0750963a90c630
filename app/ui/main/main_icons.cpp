/*
 * Draws the main screen's small icons from strokes, and text that must fit a given box.
 * mainIconPixmap scales a painter to the 24-unit grid, and drawIcon then works in grid units only.
 * ElidedLabel paints itself instead of leaving it to QLabel: _lines alone breaks and cuts the
 * text, and shownText, heightForWidth and paintEvent go through it, so they agree for the same
 * width and font.
 */
#include "app/ui/main/main_icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <algorithm>

namespace qb::app {
namespace {

// Each icon on a 24-unit grid, as Material's line icons are.
void drawIcon(QPainter& p, MainIcon icon) {
  switch (icon) {
    case MainIcon::south:
    case MainIcon::north: {
      const bool down = icon == MainIcon::south;
      p.save();
      if (!down) {
        // A half turn about the grid's centre takes (x, y) to (24 − x, 24 − y): the tip at (12,
        // 19.5) lands on (12, 4.5), so one drawing serves both arrows.
        p.translate(24, 24);
        p.rotate(180);
      }
      p.drawLine(QPointF(12, 4), QPointF(12, 19));
      p.drawPolyline(QPolygonF({QPointF(6, 13.5), QPointF(12, 19.5), QPointF(18, 13.5)}));
      p.restore();
      break;
    }
    case MainIcon::speed: {
      // Qt counts angles in sixteenths of a degree, counterclockwise from three o'clock. The arc
      // starts at 200°, lower left, and runs 220° clockwise over the top to −20°, which leaves the
      // dial open at the bottom.
      p.drawArc(QRectF(3, 5, 18, 18), 200 * 16, -220 * 16);
      p.drawLine(QPointF(12, 14), QPointF(16.5, 8.5));
      break;
    }
    case MainIcon::devices: {
      p.drawRoundedRect(QRectF(2.5, 5, 14, 10), 1.5, 1.5);
      p.drawLine(QPointF(1.5, 18.5), QPointF(15, 18.5));
      p.drawRoundedRect(QRectF(17.5, 9, 5, 10), 1, 1);
      break;
    }
    case MainIcon::eventAvailable: {
      p.drawRoundedRect(QRectF(3.5, 5, 17, 16), 2, 2);
      p.drawLine(QPointF(3.5, 9.5), QPointF(20.5, 9.5));
      p.drawLine(QPointF(8, 3), QPointF(8, 6.5));
      p.drawLine(QPointF(16, 3), QPointF(16, 6.5));
      p.drawPolyline(QPolygonF({QPointF(8.5, 15), QPointF(11, 17.5), QPointF(15.5, 13)}));
      break;
    }
  }
}

// Control characters and line breaks from outside (a plan's name) read as
// blanks: the label breaks its lines itself.
QString oneLineText(const QString& text) {
  QString out = text;
  // Half of a surrogate pair is not printable by itself; without the exception an emoji would turn
  // into two blanks. Characters are replaced one for one, so the length stays.
  for (QChar& ch : out)
    if (!ch.isPrint() && !ch.isSurrogate()) ch = QLatin1Char(' ');
  return out;
}

}  // namespace

QPixmap mainIconPixmap(MainIcon icon, const QColor& color, int size, qreal devicePixelRatio) {
  const qreal ratio = std::max<qreal>(1, devicePixelRatio);
  // Physical pixels: size 20 at a ratio of 1.5 gives 30. The ratio is set before the painter
  // starts, so drawing stays in logical pixels.
  QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  QPen pen(color, 2);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  drawIcon(p, icon);
  return pixmap;
}

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(text, parent), _maxLines(std::max(1, maxLines)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QStringList ElidedLabel::_lines(int width) const {
  const QFontMetrics metrics(font());
  const QString all = oneLineText(text());
  // One empty line, not none, so heightForWidth still gives the height of a line.
  if (width <= 0) return {QString()};
  if (_maxLines == 1) return {metrics.elidedText(all, Qt::ElideRight, width)};
  QStringList lines;
  QTextLayout layout(all, font());
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width is what breaks the line, so it is set before textLength is read.
    line.setLineWidth(width);
    // The last line allowed takes all the text left, not just its own part, so an ellipsis appears
    // only when the rest does not fit.
    if (lines.size() + 1 == _maxLines) {
      lines << metrics.elidedText(all.mid(line.textStart()), Qt::ElideRight, width);
      break;
    }
    lines << all.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines.isEmpty() ? QStringList{QString()} : lines;
}

QString ElidedLabel::shownText() const { return _lines(contentsRect().width()).join(QLatin1Char(' ')); }

bool ElidedLabel::elided() const { return shownText() != oneLineText(text()); }

QSize ElidedLabel::minimumSizeHint() const {
  // The ellipsis alone is the least width, so a layout may shrink the label far below its text.
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(QStringLiteral("…")) + 2, metrics.height()};
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  // Asks for the whole text on one line; the height of wrapped text comes from heightForWidth.
  return {metrics.horizontalAdvance(oneLineText(text())) + 2, metrics.height()};
}

int ElidedLabel::heightForWidth(int width) const {
  const int lines = static_cast<int>(_lines(width).size());
  return QFontMetrics(font()).lineSpacing() * lines;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  p.setFont(font());
  const QRect box = contentsRect();
  const QFontMetrics metrics(font());
  const QStringList lines = _lines(box.width());
  // A single line is centred by hand: a box 30 high and a font 16 high start it 7 down. Wrapped
  // text starts at the top.
  int y = box.top() + (_maxLines == 1 ? (box.height() - metrics.height()) / 2 : 0);
  for (const QString& line : lines) {
    p.drawText(QRect(box.left(), y, box.width(), metrics.height()), static_cast<int>(alignment()), line);
    y += metrics.lineSpacing();
  }
}

}  // namespace qb::app
