#pragma once

// The two languages' texts, shared by the main screen's model tests (one
// definition: the sanitizer build compiles these files in one batch).

#include "app/l10n/app_localizations.hpp"

namespace qb::app {

inline const AppLocalizations& en() { return lookupAppLocalizations("en"); }
inline const AppLocalizations& ro() { return lookupAppLocalizations("ro"); }

}  // namespace qb::app
