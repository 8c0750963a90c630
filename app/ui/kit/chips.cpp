/*
 * Places items in wrapping rows and builds a group of chips on top of that. Measuring and placing
 * share one routine, so the height reported for a width matches the rows later laid out in it. The
 * chip group owns its chips as direct children, finds them by object name and turns each click
 * into one signal carrying the key. Its style sheet is set on the group and is rebuilt when the
 * app's look differs from the one last styled.
 */
#include "app/ui/kit/chips.hpp"

#include <QEvent>
#include <algorithm>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), _gap(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, and takeAt() gives null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < _items.size() ? _items[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

// A dry run: no item is moved, and the zero height is harmless because rows wrap by width only.
int FlowLayout::heightForWidth(int width) const { return _arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const { return minimumSize(); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  // Rows can wrap down to one item each, so the widest and the tallest item set the minimum, not
  // their sum.
  for (const QLayoutItem* item : _items) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int x = area.x();
  int y = area.y();
  int rowHeight = 0;
  for (QLayoutItem* item : _items) {
    // Hidden widgets' items count as empty and take up neither room nor a gap.
    if (item->isEmpty()) continue;
    // An item wider than the row gets the row's width (and the height it
    // then needs), never a box past the row's edge.
    QSize hint = item->sizeHint();
    // With a row of 100, a hint of 140 and a minimum of 60, the item gets 100.
    if (hint.width() > area.width() && area.width() > 0) {
      hint.setWidth(std::max(area.width(), item->minimumSize().width()));
      if (item->hasHeightForWidth()) hint.setHeight(item->heightForWidth(hint.width()));
    }
    // QRect::right() is one less than the true edge, hence the + 1. The first item of a row never
    // wraps, so no empty row arises. In a width of 200 with items of 90 and a gap of 8, the second
    // ends at 188 and stays; the third would end at 286 and starts a new row.
    if (x > area.x() && x + hint.width() > area.right() + 1) {
      x = area.x();
      y += rowHeight + _gap;
      rowHeight = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + _gap;
    rowHeight = std::max(rowHeight, hint.height());
  }
  // The top margin is already in y, which started inside it; only the bottom one is added.
  return y + rowHeight - rect.y() + contentsMargins().bottom();
}

Chip::Chip(const QString& text, bool checkable, QWidget* parent) : QPushButton(text, parent) {
  setCheckable(checkable);
  setCursor(Qt::PointingHandCursor);
  setProperty("chip", true);
}

ChipFlow::ChipFlow(QWidget* parent) : QWidget(parent), _flow(new FlowLayout(this)) {
  connect(&KitLook::instance(), &KitLook::changed, this, &ChipFlow::_restyle);
  _restyle();
}

void ChipFlow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) _restyle();
  QWidget::changeEvent(event);
}

void ChipFlow::_restyle() {
  // On the flow, for its chips: a style sheet that matched a widget itself
  // would fix its palette, and it would no longer hear of a new look.
  const ColorScheme scheme = appScheme();
  if (_styled == scheme) return;
  _styled = scheme;
  const ThemeColors& c = themeColors(scheme);
  setStyleSheet(
      QStringLiteral(
          "QPushButton[chip=\"true\"] { border: 1px solid %1; border-radius: 8px;"
          " padding: 6px 12px; background-color: transparent; color: %2; }"
          "QPushButton[chip=\"true\"]:checked { background-color: %3; color: %4; border-color: %3; }"
          "QPushButton[chip=\"true\"]:disabled { color: %5; }")
          .arg(cssColor(c.outline), cssColor(c.onSurface), cssColor(c.primary), cssColor(c.onPrimary),
               cssColor(c.onSurfaceVariant)));
}

Chip* ChipFlow::addChip(const QString& key, const QString& text, bool checkable) {
  auto* chip = new Chip(text, checkable, this);
  chip->setObjectName(key);
  _flow->addWidget(chip);
  connect(chip, &QPushButton::clicked, this, [this, key] { Q_EMIT chipClicked(key); });
  return chip;
}

Chip* ChipFlow::chip(const QString& key) const { return findChild<Chip*>(key, Qt::FindDirectChildrenOnly); }

QList<Chip*> ChipFlow::chips() const { return findChildren<Chip*>(QString(), Qt::FindDirectChildrenOnly); }

}  // namespace qb::app
