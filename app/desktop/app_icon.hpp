#pragma once

// The app's icon for the desktop's menus, its autostart entry and its
// windows: the tray's shield with a tick, in the light look's primary
// colour. One outline gives the scalable picture, the bitmaps of the icon
// theme's sizes and the brand logo's mark, so they never drift apart.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QString>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace qb::app {

// The sizes the package installs besides the scalable picture.
inline constexpr int kAppIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The shield's outline and the tick's points on a 32-unit square; the tray's
// pictures are drawn on the same outline.
QPainterPath appShieldPath();
std::array<QPointF, 3> appTickPoints();

// The scalable picture, as the text of an SVG file.
std::string appIconSvg();
// The picture at side × side pixels.
QImage appIconImage(int side);
// The mark in the given colours on the painter's side × side square at its
// origin (the painter's state is kept).
void drawAppMark(QPainter& p, int side, QColor shield, QColor tick);
// The windows' icon: the picture at every installed size.
QIcon appIcon();
// An icon of the given sides (in pixels), each bitmap made by `draw` when a
// size is asked for and not kept; `key` names the kind for the toolkit.
QIcon drawnIcon(std::function<QImage(int side)> draw, std::vector<int> sides, QString key);

}  // namespace qb::app
