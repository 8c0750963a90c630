#pragma once

// The few line icons the pages put into fields and buttons (person, lock,
// mail, key, network, group, person with a plus), drawn in a given colour:
// a bare desktop has no icon theme to take them from.

#include <QColor>
#include <QIcon>

namespace qb::app {

enum class KitIcon { person, personAdd, lock, key, mail, network, group };

QIcon kitIcon(KitIcon icon, const QColor& color);

}  // namespace qb::app
