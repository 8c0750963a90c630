/*
 * Builds the settings page as plain strings and flags, and the functions that carry one changed
 * setting back. settingsPageOf works from its inputs and the texts alone and fills a new view on
 * each call, so nothing shown here is remembered between two calls. The switch rows rest on
 * settingsSwitchField, which maps a row to its field both for reading the row's state and for
 * writing a change. Changes are functions of the settings current when they run, not finished
 * settings, so a change built from an older view does not bring back that view's other values.
 */
#include "app/ui/settings/settings_page_model.hpp"

#include <utility>

#include "app/about/app_version.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/speed/display_format.hpp"

#ifndef QB_SETTINGS_SERVER1_LABEL
#define QB_SETTINGS_SERVER1_LABEL ""
#endif
#ifndef QB_SETTINGS_SERVER2_LABEL
#define QB_SETTINGS_SERVER2_LABEL ""
#endif

namespace qb::app {

namespace {

// The choice labels the two languages share.
constexpr const char* kSettingsRomanianName = "Română";
constexpr const char* kSettingsEnglishName = "English";

// Returns a reference into the settings passed in, so the caller can read the field or assign to
// it while that object lives. A new SettingsSwitch needs its own case here and in the functions
// below: one without a case would fall through to autoConnect.
bool& settingsSwitchField(AppSettings& settings, SettingsSwitch row) {
  switch (row) {
    case SettingsSwitch::killSwitch:
      return settings.killSwitch;
    case SettingsSwitch::publicDns:
      return settings.publicDns;
    case SettingsSwitch::proxyFallbackDirect:
      return settings.proxyFallbackDirect;
    case SettingsSwitch::proxyAutoDetect:
      return settings.proxyAutoDetect;
    case SettingsSwitch::autoConnect:
      break;
  }
  return settings.autoConnect;
}

// Gives a key, which settingsPageOf looks up in the current language. The key of publicDns does
// not follow the row's name, so it cannot be derived from settingsSwitchKey.
TextKey settingsSwitchTitle(SettingsSwitch row) {
  switch (row) {
    case SettingsSwitch::killSwitch:
      return "killSwitchTitle";
    case SettingsSwitch::publicDns:
      return "malwareProtectionOff";
    case SettingsSwitch::proxyFallbackDirect:
      return "proxyFallbackDirectTitle";
    case SettingsSwitch::proxyAutoDetect:
      return "proxyAutoDetectTitle";
    case SettingsSwitch::autoConnect:
      break;
  }
  return "autoConnectTitle";
}

// The two rows without a second line are listed by name and give an empty string.
std::string settingsSwitchSubtitle(SettingsSwitch row, const AppLocalizations& texts) {
  switch (row) {
    case SettingsSwitch::killSwitch:
      return std::string(texts.text("killSwitchSubtitle"));
    case SettingsSwitch::proxyFallbackDirect:
      return std::string(texts.text("proxyFallbackDirectSubtitle"));
    case SettingsSwitch::proxyAutoDetect:
      return std::string(texts.text("proxyAutoDetectSubtitle"));
    case SettingsSwitch::publicDns:
    case SettingsSwitch::autoConnect:
      break;
  }
  return {};
}

}  // namespace

std::string settingsSwitchKey(SettingsSwitch row) {
  switch (row) {
    case SettingsSwitch::killSwitch:
      return "killSwitch";
    case SettingsSwitch::publicDns:
      return "publicDns";
    case SettingsSwitch::proxyFallbackDirect:
      return "proxyFallbackDirect";
    case SettingsSwitch::proxyAutoDetect:
      return "proxyAutoDetect";
    case SettingsSwitch::autoConnect:
      break;
  }
  return "autoConnect";
}

SettingsChange settingsSwitchChange(SettingsSwitch row, bool on) {
  // Row and value are captured by copy, so the change can run after the control's handler has
  // returned. It edits a copy and leaves the settings it was given as they were.
  return [row, on](const AppSettings& current) {
    AppSettings next = current;
    settingsSwitchField(next, row) = on;
    return next;
  };
}

SettingsChange chooseServerChange(ServerChoice server) {
  return [server](const AppSettings& current) { return current.copyWith({.server = server}); };
}

SettingsChange chooseLanguageChange(std::optional<std::string> code) {
  return [code = std::move(code)](const AppSettings& current) {
    // The outer optional is filled even when there is no code, which tells "set the code to none"
    // apart from "leave the code alone". So "ro" stores "ro", and no code clears what was stored.
    return current.copyWith({.localeCode = std::optional<std::optional<std::string>>(code)});
  };
}

// A label set by the build wins over the server record's name. Each choice other than buc2,
// automatic included, is treated as buc1, in both the label and the record lookup.
std::string builtinServerLabel(ServerChoice server) {
  const std::string label =
      server == ServerChoice::buc2 ? QB_SETTINGS_SERVER2_LABEL : QB_SETTINGS_SERVER1_LABEL;
  if (!label.empty()) return label;
  // One server reads the same on every screen: the record's own name.
  const auto record = builtinServerOf(server == ServerChoice::buc2 ? ServerChoice::buc2 : ServerChoice::buc1);
  // The label is empty at this point, so without a record the title is empty too.
  return record ? record->label : label;
}

std::string latencyLine(const std::optional<std::optional<std::chrono::microseconds>>& entry,
                        const AppLocalizations& texts) {
  // The outer optional says whether there is an entry, the inner one whether that entry has a
  // time, so the outer one is tested first. With a time of 12900 microseconds the line reads "12
  // ms", with 900 it reads "0 ms".
  if (!entry) return {};
  if (!*entry) return std::string(texts.text("serverLatencyUnreachable"));
  // Whole milliseconds, toward zero.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(**entry).count()) + " ms";
}

std::string latencyLineOf(const ServerLatencies& latencies, const std::string& serverId,
                          const AppLocalizations& texts) {
  const auto it = latencies.find(serverId);
  if (it == latencies.end()) return {};
  std::optional<std::chrono::microseconds> time;
  if (it->second) time = std::chrono::microseconds(*it->second);
  // An empty time still arrives as a filled outer optional, so a server that was measured without
  // an answer reads as unreachable and not as never measured.
  return latencyLine(std::optional(time), texts);
}

std::string proxyRowSubtitle(const std::string& storedHostPort, const std::optional<ActiveProxy>& inUse,
                             const AppLocalizations& texts) {
  // The stored proxy is shown as it is, even while the lane reports another one in use.
  if (!storedHostPort.empty()) return storedHostPort;
  if (inUse)
    return texts.format("proxyAutoDetected", {{"hostPort", inUse->hostPort}, {"source", inUse->source}});
  return std::string(texts.text("proxyOnlyIfNeeded"));
}

SettingsPageView settingsPageOf(const SettingsPageInputs& in, const AppLocalizations& texts) {
  SettingsPageView view;
  const AppSettings& s = in.settings;
  // The latency ids "buc-1" and "buc-2" are spelled unlike the element keys "server-buc1" and
  // "server-buc2"; a misspelt id would just leave the latency line empty. The automatic row has no
  // latency.
  view.servers = {
      {"server-automatic",
       std::string(texts.text("serverAutomaticBest")),
       {},
       s.server == ServerChoice::automatic},
      {"server-buc1", builtinServerLabel(ServerChoice::buc1), latencyLineOf(in.latencies, "buc-1", texts),
       s.server == ServerChoice::buc1},
      {"server-buc2", builtinServerLabel(ServerChoice::buc2), latencyLineOf(in.latencies, "buc-2", texts),
       s.server == ServerChoice::buc2},
  };
  for (SettingsSwitch row : kSettingsSwitches) {
    // settingsSwitchField needs settings it may write to and the inputs are const, so the field is
    // read from a copy.
    AppSettings copy = s;
    view.connection.push_back({row, std::string(texts.text(settingsSwitchTitle(row))),
                               settingsSwitchSubtitle(row, texts), settingsSwitchField(copy, row)});
  }
  view.proxySubtitle = proxyRowSubtitle(s.proxyHostPort, in.laneProxy, texts);
  // No stored code selects the system row. A stored code other than "ro" or "en" selects none of
  // the three, as an empty or different optional does not equal either.
  view.languages = {
      {"language-system", std::string(texts.text("languageSystem")), {}, !s.localeCode.has_value()},
      {"language-ro", kSettingsRomanianName, {}, s.localeCode == "ro"},
      {"language-en", kSettingsEnglishName, {}, s.localeCode == "en"},
  };
  view.versionLine = texts.format("aboutVersion", {{"version", appVersionText()}});
  // Without an account the banner stays false and both lines stay unset, as the view starts out.
  if (in.account) {
    view.banner = true;
    view.sessionsLine = texts.format("openSessions", {{"n", std::to_string(in.account->sessions)}});
    view.lastCheckedLine =
        texts.format("aboutLastChecked", {{"time", formatDateTime(in.account->checkedAt)}});
  }
  // Points into the inputs and is null without an account; updateTargetFor is asked in both cases,
  // so the update row does not depend on the banner.
  const AccountInfo* account = in.account ? &*in.account : nullptr;
  view.update = updateTargetFor(account, "linux", false);
  return view;
}

}  // namespace qb::app
