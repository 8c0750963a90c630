#pragma once

// The tray icon's three pictures, one per icon state, drawn here: each is
// made once at first use and goes by its asset's name. qb-app-icons writes
// the same pictures at those asset paths for the package.

#include <QIcon>
#include <QImage>

#include "app/desktop/tray_presenter.hpp"

namespace qb::app {

// The pictures' side, in pixels.
inline constexpr int kTrayIconSide = 32;

// The picture of a state (cached).
const QImage& trayIconImage(TrayIconState state);

// The sizes the tray is offered, so a tray of 16 to 64 px takes a picture
// drawn at its size instead of one scaled up from 32.
inline constexpr int kTrayIconSides[] = {16, 22, 24, 32, 48, 64};
// The icon of a state at each of those sizes.
QIcon trayIcon(TrayIconState state);

}  // namespace qb::app
