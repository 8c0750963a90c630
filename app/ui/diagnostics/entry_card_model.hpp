#pragma once

// What one session card of the diagnostics history shows: the header (when
// and how it ran), the network, tuning and MTU facts, how it ended, the
// measured speeds, the session statistics, the transport and the errors
// (with every host or address masked). Plain C++ over the stored entry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/diagnostics/card_rows.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

struct EntryCardView {
  std::string time;  // "20.12.2026 10:15", bold at the left
  std::string mode;  // "Automatic · Romania 1", at the right
  std::vector<CardRow> rows;
  bool operator==(const EntryCardView&) const = default;
};

// The servers an entry's id is looked up in: the cached directory's VPN
// servers, or the built-in list without a directory.
std::vector<VpnServer> entryCardServers(const std::optional<ServerDirectory>& directory);

// The card of `entry`. `hasAction`: the card carries the use-as-MTU button,
// which it shows only beside a measured tunnel MTU.
EntryCardView entryCardView(const AppLocalizations& texts, const DiagnosticsEntry& entry,
                            const std::vector<VpnServer>& servers, bool hasAction);

// The speed and latency chips of a measurement, each only when set: the
// latency in whole milliseconds and " ms" ("— ms" for a negative one).
std::vector<MetricItem> metricItems(std::optional<double> downMbps, std::optional<double> upMbps,
                                    std::optional<std::int64_t> latencyMs);

}  // namespace qb::app
