#pragma once

// The performance card without its widgets: what it shows for the settings,
// the engine's capabilities, the MTU advice, the connection and the account,
// and the settings change each of its controls makes. Plain C++; the card
// (performance_card.hpp) draws `performanceCardOf` on every new input and
// hands the changes on.
//
// Every change is a function of the settings current when it runs, so two
// quick changes compose; none leaves the user without a way to connect (at
// least one transport or the WSS CDN lane, at least one port).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/view_records.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/ui/kit/int_field_model.hpp"
#include "app/ui/settings/settings_change.hpp"
#include "qb_core/account/account_info.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

// Everything the card reads on each build.
struct PerformanceInputs {
  AppSettings settings;
  // The engine answered its capabilities; while not, caps is empty.
  bool capsKnown = false;
  CapabilitySet caps;
  // Read only in manual mode.
  std::optional<ManualMtuAdvice> advice;
  VpnState vpn = VpnState::disconnected;
  // The view state's account, else the cached one.
  std::optional<AccountInfo> account;
  // The connection controller's tuningDiffersFromSession for the settings.
  bool differs = false;
};

// The transports the user may pick on this engine and account.
struct TransportChoice {
  // "tcp" then the restricted carriers; empty without transport selection.
  std::vector<std::string> selectable;
  // The account offers WSS CDN, the capabilities are known and carry the lane.
  bool cdnSelectable = false;
  bool operator==(const TransportChoice&) const = default;
};

TransportChoice transportChoiceOf(const PerformanceInputs& inputs);

// The selectable transports found in the record's allowed transports, plus
// one when the lane is selectable and the record has it on.
int visibleSelectionCount(const AppSettings& settings, const TransportChoice& choice);

// The ports the record stores, in the fixed order (443 alone when it stores
// none of them, as the connect road reads it).
std::vector<int> storedPorts(const AppSettings& settings);

// The default profile, with MTU 1400.
TuningProfile defaultTuningProfile();

// The controls' changes.
SettingsChange setAutoTuning(bool on);
// The profile clamped with the half-connection wish kept.
SettingsChange setProfile(const TuningProfile& profile);
// The manual profile with this MTU (clamped), marked as set by hand.
SettingsChange setMtu(std::int64_t mtu);
// The stored ports in the fixed order with `port` in exactly when `on`; a
// port outside the 25, or a change that would leave none, changes nothing.
SettingsChange setPort(int port, bool on);
// Turning off while one or no visible choice is left changes nothing;
// otherwise the allowed transports with `transport` in exactly when `on`.
SettingsChange setTransport(const std::string& transport, bool on, const TransportChoice& choice);
SettingsChange setCdn(bool on, const TransportChoice& choice);
// The default profile, MTU no longer set by hand; ports, transports, the
// lane and Automatic stay.
SettingsChange resetTuning();

// "TCP", "UDP (R-UDP)", "DNS", "ICMP (ping)"; the name itself otherwise.
std::string transportLabel(const std::string& transport);

// One chip: key ("transport-udp", "port-443"), label, selected, enabled.
struct PerfChip {
  std::string key;
  std::string label;
  bool selected = false;
  bool enabled = true;
  bool operator==(const PerfChip&) const = default;
};

// An on/off row.
struct PerfSwitch {
  std::string key;
  std::string title;
  std::string subtitle;
  bool on = false;
  bool enabled = true;
  bool operator==(const PerfSwitch&) const = default;
};

// An integer field row; the card adds its reset count.
struct PerfIntField {
  std::string key;
  std::string label;
  IntFieldConfig config;
  bool operator==(const PerfIntField&) const = default;
};

// The connections slider.
struct PerfSlider {
  std::string key;
  std::string title;
  std::string subtitle;
  std::int64_t value = 1;
  TuningRange range{1, 32};
  bool enabled = true;
  bool operator==(const PerfSlider&) const = default;
};

// What the card shows, top to bottom; a row that is none is not shown.
struct PerformanceCardView {
  PerfSwitch automatic;  // "tuning-automatic"
  // "Applies from the next connection." under the Automatic switch and
  // above the reset button; empty while the settings match the session's.
  std::string appliesNextConnect;
  bool manual = false;  // the manual section shows

  bool transportBlock = false;
  std::string transportsTitle;
  std::string transportsText;  // by whether TCP is allowed
  std::vector<PerfChip> transportChips;
  std::string transportCdnNote;        // under the chips when the lane is a chip
  std::optional<PerfSwitch> cdnAlone;  // "transport-cdnws" without selection

  bool portBlock = false;
  std::string portsTitle;
  std::string portsSubtitle;
  std::vector<PerfChip> portChips;

  std::optional<PerfSlider> connections;
  std::optional<PerfSwitch> halfConnection;
  std::optional<PerfSwitch> udpAcceleration;
  std::optional<PerfSwitch> compression;
  std::optional<PerfSwitch> qos;
  std::optional<PerfIntField> interval;
  std::optional<PerfIntField> idleLifetime;
  std::optional<PerfIntField> mtu;
  std::string mtuRecommended;         // empty: no advice line
  std::optional<int> useRecommended;  // the button's value while it shows
  std::string useRecommendedLabel;
  std::string resetLabel;
  bool resetEnabled = false;

  TuningProfile profile;  // the manual profile the knob controls start from
  int shownMtu = 1400;
  TransportChoice choice;
  bool operator==(const PerformanceCardView&) const = default;
};

// The MTU the field shows: the live session's while the MTU is not set by
// hand and the advice carries one, else that of the manual profile.
int shownMtuOf(const PerformanceInputs& inputs);

PerformanceCardView performanceCardOf(const PerformanceInputs& inputs, const AppLocalizations& texts,
                                      int resetCount = 0);

}  // namespace qb::app
