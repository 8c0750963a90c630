#pragma once

// The settings page: its rows drawn from settingsPageOf
// (settings_page_model.hpp) on every new input, with no copy of the
// settings of its own. Each control hands its change to
// SettingsActions::update; the new settings come back through setFacts.
// Element keys are object names: the page "settings", its body
// "settings-wide" in two columns or "settings-list" in one, the rows by
// their keys ("killSwitch", "proxyRow", "updateRow", "logOutRow", ...).

#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/autostart_entry.hpp"
#include "app/runtime/uri_openers.hpp"
#include "app/runtime/view_state_bridge.hpp"
#include "app/ui/app_actions.hpp"
#include "app/ui/settings/settings_feed.hpp"
#include "app/ui/settings/settings_page_model.hpp"

class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;

namespace qb::app {

class AccountBanner;
class Card;
class Switch;

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(AppActions& actions, SettingsActions& settings, std::string language, UrlLauncher launcher,
               UriOpener opener, QWidget* parent = nullptr);
  ~SettingsPage() override;

  void setView(const ViewSnapshot& view);
  void setFacts(const SettingsFacts& facts);
  void setProxyLane(const std::optional<ProxyLaneState>& lane);
  void setLanguage(const std::string& language);
  // The user's XDG autostart folder: with one, the connection card ends in
  // the "Start at login" row, which writes or removes the app's own entry
  // there; without one the row is not shown.
  void setAutostart(std::optional<std::filesystem::path> dir);
  // Once, right after the page is shown: the latencies measured, then the
  // account checked; neither is waited for.
  void opened();

  const SettingsPageView& view() const noexcept { return _view; }
  bool wide() const noexcept { return _wide; }

 Q_SIGNALS:
  void backRequested();
  // A sign-out from this page finished.
  void loggedOut();
  void diagnosticsRequested();
  void deleteAccountRequested();
  void licensesRequested();

 protected:
  // The layout follows the width of the scroll area's viewport.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Rows;

  void _build();
  // A section: its header over a card; returns the card.
  Card* _section(int index);
  void _buildServer();
  void _buildConnection();
  void _buildPerformance();
  void _buildLanguage();
  void _buildAccount();
  void _buildAbout();
  void _render();
  void _renderAccount();
  void _relayout();
  void _logOut();
  void _openUpdate();
  void _renderAutostart();

  AppActions& _actions;
  SettingsActions& _settings;
  std::string _language;
  const AppLocalizations* _texts;
  UrlLauncher _launcher;
  UriOpener _opener;
  SettingsFacts _facts;
  ViewSnapshot _viewState;
  std::optional<ActiveProxy> _laneProxy;
  SettingsPageView _view;
  bool _wide = false;
  bool _loggingOut = false;
  std::optional<AutostartEntry> _autostart;
  std::unique_ptr<Rows> _rows;
};

// The licences the app registered at start-up, with Qt's own notice.
class LicensesPage : public QWidget {
  Q_OBJECT

 public:
  explicit LicensesPage(const std::string& language, QWidget* parent = nullptr);

 Q_SIGNALS:
  void backRequested();
};

}  // namespace qb::app
