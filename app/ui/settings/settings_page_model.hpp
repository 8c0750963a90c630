#pragma once

// The settings page without its widgets: its rows and their texts for the
// settings, the view state's account and latencies and the proxy lane's
// proxy in use; the settings change each row makes; the layout for a width.
// Plain C++; the page (settings_page.hpp) draws settingsPageOf on every new
// input and hands the changes on.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_view_state.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/ui/settings/settings_change.hpp"
#include "qb_core/account/account_info.hpp"
#include "qb_core/proxy/proxy_lane.hpp"
#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

// The on/off rows, each bound to one field of the settings.
enum class SettingsSwitch { killSwitch, publicDns, proxyFallbackDirect, proxyAutoDetect, autoConnect };
inline constexpr SettingsSwitch kSettingsSwitches[] = {
    SettingsSwitch::killSwitch, SettingsSwitch::publicDns, SettingsSwitch::proxyFallbackDirect,
    SettingsSwitch::proxyAutoDetect, SettingsSwitch::autoConnect};

// The element key of a switch row: the field's name.
std::string settingsSwitchKey(SettingsSwitch row);
// The change turning the row's field to `on`, nothing else.
SettingsChange settingsSwitchChange(SettingsSwitch row, bool on);
SettingsChange chooseServerChange(ServerChoice server);
// None clears the stored code: the app follows the system's language.
SettingsChange chooseLanguageChange(std::optional<std::string> code);

// The labels of the built-in servers "buc-1" and "buc-2": build settings.
// The version text is appVersionText (app/about/app_version.hpp).
std::string builtinServerLabel(ServerChoice server);

// A built-in server's latency line: empty without an entry, "unreachable"
// for an entry without a time, else the whole milliseconds and " ms".
std::string latencyLine(const std::optional<std::optional<std::chrono::microseconds>>& entry,
                        const AppLocalizations& texts);
std::string latencyLineOf(const ServerLatencies& latencies, const std::string& serverId,
                          const AppLocalizations& texts);

// The proxy row's second line: the stored proxy, else the lane's proxy in
// use, else the hint.
std::string proxyRowSubtitle(const std::string& storedHostPort, const std::optional<ActiveProxy>& inUse,
                             const AppLocalizations& texts);

// Two columns from 840 wide.
inline constexpr int kSettingsWideFrom = 840;
inline bool settingsWide(int width) noexcept { return width >= kSettingsWideFrom; }

struct SettingsPageInputs {
  AppSettings settings;
  std::optional<AccountInfo> account;  // the view state's
  bool accountStale = true;
  ServerLatencies latencies;
  std::optional<ActiveProxy> laneProxy;
};

struct SettingsChoiceRow {
  std::string key;  // element key
  std::string title;
  std::string subtitle;  // empty for none
  bool selected = false;
  bool operator==(const SettingsChoiceRow&) const = default;
};

struct SettingsSwitchRow {
  SettingsSwitch row;
  std::string title;
  std::string subtitle;
  bool on = false;
  bool operator==(const SettingsSwitchRow&) const = default;
};

struct SettingsPageView {
  std::vector<SettingsChoiceRow> servers;     // automatic, buc1, buc2
  std::vector<SettingsSwitchRow> connection;  // in the order of kSettingsSwitches
  std::string proxySubtitle;
  std::vector<SettingsChoiceRow> languages;  // system, ro, en
  bool banner = false;                       // the account banner above the account card
  std::optional<std::string> sessionsLine;   // only with the account
  std::string versionLine;
  std::optional<std::string> lastCheckedLine;  // only with the account
  std::optional<UpdateTarget> update;          // the update row, when there is a target
};

SettingsPageView settingsPageOf(const SettingsPageInputs& inputs, const AppLocalizations& texts);

}  // namespace qb::app
