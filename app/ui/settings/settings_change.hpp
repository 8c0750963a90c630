#pragma once

// A change of the app's settings as the pages make it: a function of the
// settings current when it runs, handed to SettingsController::update on the
// core thread, so that two quick changes compose.

#include <functional>

#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

using SettingsChange = std::function<AppSettings(const AppSettings&)>;

}  // namespace qb::app
