#pragma once

// The lines of the diagnostics page: pure functions of the active texts and
// one record, without Qt. None reads a provider, keeps state or throws; a
// missing value gives a fallback word or no line. Parts of one line are
// joined with kDiagJoin. Support staff read these lines, so no line ever
// shows a host name or an address.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/l10n/app_localizations.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/optimizer/lane_notes.hpp"
#include "qb_core/optimizer/test_budget.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/stats/session_stats.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

struct LineTestState;  // app/connection/line_test_controller.hpp

// " · ": a blank, a middle dot, a blank.
inline constexpr std::string_view kDiagJoin = " \u00B7 ";
// What a number that cannot be shown (not a number, infinite) reads as.
inline constexpr std::string_view kDiagNoValue = "\u2014";

// The line with every kDiagJoin replaced by ", ": its accessible label.
std::string diagAccessibleLabel(std::string_view line);

// The UDP acceleration pair of the view state: the note and when it ends
// (epoch milliseconds).
using DiagUdpNote = std::pair<AutoUdpNote, std::optional<std::int64_t>>;
// The toolkit's localized short date of an instant (epoch milliseconds) in
// local time.
using DiagShortDate = std::function<std::string(std::int64_t epochMs)>;
// A short date in the texts' language without a toolkit: "Feb 21, 2026",
// "21 feb. 2026"; "?" for an instant the calendar cannot hold.
std::string diagShortDate(const AppLocalizations& texts, std::int64_t epochMs);

// The negotiated packet sizes of the status.
std::optional<std::string> sizesLine(const AppLocalizations& texts, const std::optional<SessionSizes>& sizes);
// The Automatic mode's UDP acceleration note, the wait reason after it and
// when it is tried again.
std::optional<std::string> autoUdpLine(const AppLocalizations& texts, const std::optional<DiagUdpNote>& udp,
                                       const DiagShortDate& shortDate, bool nodeMeasuringLive,
                                       std::optional<AutoTestWait> wait);
// The daily budget of automatic speed tests, in MB.
std::optional<std::string> autoBudgetLine(const AppLocalizations& texts,
                                          const std::optional<AutoTestBudget>& budget);

// The server a line test runs against.
std::string lineTestServerName(const AppLocalizations& texts, ServerChoice choice);
// "TCP", "UDP (R-UDP)", ...; another plain name upper-cased, anything else
// (a text with dots, colons, blanks or too long) "?".
std::string transportMethodLabel(const AppLocalizations& texts, std::string_view transport);

// What happened to the UDP acceleration a session asked for.
std::optional<std::string> udpLine(const AppLocalizations& texts, const DiagnosticsEntry& entry);
// "Session: peak ↓ 93.1 / ↑ 40.2 Mbps · ... · 1 h 2 m".
std::string sessionLine(const AppLocalizations& texts, const SessionStats& stats);
// A rate in Mbps: one decimal below 100, none from 100 up ("10.0 Mbps",
// "100 Mbps"); negative rates read 0, rates above 1,000,000 read that;
// kDiagNoValue for a value that is not a finite number.
std::string formatMbps(double mbps);
// The number part of formatMbps ("10.0", "100").
std::string formatMbpsNumber(double mbps);
// The lane and the connect times of the endpoint, never the endpoint.
std::optional<std::string> endpointLine(const DiagnosticsEntry& entry);

struct DiagMtuLines {
  std::string server;
  std::string tunnel;
  std::string accel;
  bool operator==(const DiagMtuLines&) const = default;
};
// The packet sizes to the server, through the tunnel and over UDP
// acceleration (or R-UDP) of one session; none when the entry recorded
// nothing of them.
std::optional<DiagMtuLines> diagMtuLines(const AppLocalizations& texts, const DiagnosticsEntry& entry);

// "Wi-Fi", "Mobile data · via proxy": the link when given, else the
// fingerprint's.
std::string networkLabel(const AppLocalizations& texts, const NetworkFingerprint& fingerprint,
                         std::optional<Transport> link);

// The text with every IPv4 or IPv6 address (with its port or prefix) and
// every dotted host name replaced by "…". A part the pattern engine cannot
// search is masked too.
std::string redactHosts(std::string_view text);

// The label of the point a line test measured on: "CDN", a built-in
// server's label, or "Server".
std::string speedServerLabel(const std::optional<std::string>& serverName);
// The server the line test chose and why.
std::string lineTestChosenText(const AppLocalizations& texts, const LineTestState& state);
// The line card's notes when another server measured.
std::string lineTestNoPoint(const AppLocalizations& texts, std::string_view chosen,
                            std::string_view measured);
std::string lineTestFellBack(const AppLocalizations& texts, std::string_view chosen,
                             std::string_view measured);

// The shared texts that take a value.
// "Through the tunnel: 1400-byte packets reached the server", or the
// could-not-be-measured text without an MTU.
std::string throughTunnelLine(const AppLocalizations& texts, std::optional<std::int64_t> mtu);
// "Path to the server (outside the tunnel): 1500-byte packets pass".
std::string diagPathMtuLine(const AppLocalizations& texts, std::int64_t pathMtu);
// "Errors: a, b" with each error through redactHosts; none for no errors.
std::optional<std::string> diagErrorsLine(const AppLocalizations& texts,
                                          const std::vector<std::string>& errors);

}  // namespace qb::app
