#pragma once

// The connect button's soft shadow: a disc of one colour that fades out
// linearly over the blur, the picture a radial gradient with stops at 0,
// at the disc's edge and at the blur's end draws. Drawn pixel by pixel
// here instead: the toolkit keeps a 12 kB colour table of every distinct
// set of gradient stops it has drawn (up to 60, for the process's life),
// and the button's colour and size changes make a new set each frame.

#include <QColor>
#include <QPainter>
#include <QPointF>

namespace qb::app {

// Draws the shadow of a circle of `radius` at `centre`: COLOR (at its own
// opacity) under the circle to `radius - blur / 2`, fading to nothing at
// `radius + blur / 2`. Nothing is drawn when that outer edge is not past 0.
void drawSoftShadow(QPainter& p, QPointF centre, double radius, double blur, const QColor& color);

}  // namespace qb::app
