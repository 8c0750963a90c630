/*
 * Draws the line test's result as a tinted card: the model gives the rows, the shared addCardRows
 * lays them out, and without an outcome the card hides itself.
 */
#include "app/ui/diagnostics/line_card.hpp"

#include <QPainter>

#include "app/ui/diagnostics/card_paint.hpp"
#include "app/ui/diagnostics/entry_card.hpp"
#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

LineCard::LineCard(const AppLocalizations& texts, const LineTestState& state, QWidget* parent)
    : Card(parent), _view(lineCardView(texts, state)) {
  setObjectName(QStringLiteral("line-test"));
  // Not the theme's card frame: this one paints its own tint.
  setProperty("card", false);
  body()->setSpacing(4);
  if (!_view) {
    hide();
    return;
  }
  addCardRows(body(), _view->rows);
  followCardLook(this);
}

// Reads the colour scheme on each paint, so a scheme change needs only a repaint, with no stored
// colour to refresh.
void LineCard::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(cardSecondaryTint(themeColors(appScheme()))));
  p.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
}

}  // namespace qb::app
