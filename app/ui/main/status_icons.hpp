#pragma once

// The small line pictures of the status block: the notes' icons, the
// action buttons' power symbol and refresh arrow, and the error mark before
// a failure's title. Drawn, not shipped, in the colour they are given.

#include <QColor>
#include <QRectF>

#include "app/ui/main/status_block.hpp"

class QPainter;

namespace qb::app {

enum class StatusGlyph { lock, alternativeRoute, route, shield, info, speed, split, power, refresh, error };

StatusGlyph glyphOf(StatusIcon icon) noexcept;
StatusGlyph glyphOf(StatusActionKind kind) noexcept;

// Draws the glyph inside `box` (a square works best), keeping the painter's
// state.
void paintStatusGlyph(QPainter& painter, StatusGlyph glyph, const QRectF& box, const QColor& color);

}  // namespace qb::app
