#pragma once

// Opening the diagnostics page from the settings page: the page made over
// the app's feeds and actions, pushed on the root view, popped by its back
// button, and the support upload page pushed over it from its support
// button.

#include <functional>

#include "app/ui/diagnostics/diagnostics_page.hpp"
#include "app/ui/support/support_upload_page.hpp"

namespace qb::app {

class MainFeed;
class RootView;
class SettingsActions;
class SettingsFeed;
class ViewStateBridge;

// What the app has for the page, made once at start-up. A null source
// leaves its part as the page starts (tests of the drawing only).
struct DiagnosticsSources {
  DiagnosticsActions* actions = nullptr;  // required
  DiagnosticsFeed* feed = nullptr;
  ViewStateBridge* views = nullptr;
  MainFeed* main = nullptr;  // the cached directory, for the cards' server names
  SettingsFeed* settings = nullptr;
  SettingsActions* settingsActions = nullptr;
  SupportPageSource support;
  std::function<bool()> loggedIn;
};

// The page over `sources`, fed their present values and every later one.
DiagnosticsPage* makeDiagnosticsPage(const DiagnosticsSources& sources, const std::string& language);

// Makes the page and pushes it on `root`; its back pops it, its support
// button pushes the support upload page over it.
DiagnosticsPage* openDiagnosticsPage(RootView& root, const DiagnosticsSources& sources);

}  // namespace qb::app
