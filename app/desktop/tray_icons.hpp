#pragma once

// The tray icon's three pictures, one per icon state, drawn here: each is
// made once at first use and goes by its asset's name. qb-app-icons writes
// the same pictures at those asset paths for the package.

#include <QImage>

#include "app/desktop/tray_presenter.hpp"

namespace qb::app {

// The pictures' side, in pixels.
inline constexpr int kTrayIconSide = 32;

// The picture of a state (cached).
const QImage& trayIconImage(TrayIconState state);

}  // namespace qb::app
