/*
 * Turns one stored session entry into the header texts and rows of its card, without touching any
 * widget. entryCardView looks the server up once, then lets three helpers append to the same row
 * list: facts, result, details. The order of those calls, and of the pushes inside them, is the
 * order on the card. Most values are optional, and a missing one usually leaves its row out rather
 * than showing a blank. metricItems is shared with the line test card, so both write speeds and
 * latency alike.
 */
#include "app/ui/diagnostics/entry_card_model.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/ui/diagnostics/diag_format.hpp"
#include "app/ui/main/speed_card_model.hpp"
#include "qb_core/speed/display_format.hpp"

namespace qb::app {

namespace {

// A detail line under the result: small, in the secondary colour unless it
// has a colour of its own.
CardRow entryDetail(std::string key, std::string text, CardTone tone = CardTone::secondary) {
  return cardTextRow(std::move(key), std::move(text), tone, true);
}

// Gives null for an entry without a server id, for an id not in the list and for a server with an
// empty label, so callers just leave the name out. The pointer leads into `servers` and is valid
// only as long as that list is unchanged.
const VpnServer* entryServer(const DiagnosticsEntry& entry, const std::vector<VpnServer>& servers) {
  if (!entry.serverId) return nullptr;
  const auto found = std::find_if(servers.begin(), servers.end(),
                                  [&](const VpnServer& server) { return server.id == *entry.serverId; });
  if (found == servers.end() || found->label.empty()) return nullptr;
  return &*found;
}

std::string entryMode(const AppLocalizations& texts, const DiagnosticsEntry& entry, const VpnServer* server) {
  // Explored is asked first: an entry that is both explored and automatic reads as trying, not as
  // automatic.
  std::string mode(entry.explored    ? texts.text("entryModeTrying")
                   : entry.automatic ? texts.text("entryModeAutomatic")
                                     : texts.text("entryModeManual"));
  if (server) mode += std::string(kDiagJoin) + server->label;
  return mode;
}

// Percent as the CPU line writes it: whole, 0..100; a value that is not a
// number reads as no value.
std::string entryCpuPercent(double percent) {
  // Must come before the clamp, which lets NaN through to a rounding with no defined result.
  // Infinity also reads as no value, not as 100. Finite values are clamped, then rounded: 37.6
  // gives "38", 130 gives "100", -2 gives "0".
  if (!std::isfinite(percent)) return std::string(kDiagNoValue);
  return std::to_string(std::lround(std::clamp(percent, 0.0, 100.0)));
}

// Network and profile always get a row; the others depend on the entry.
void addEntryFacts(std::vector<CardRow>& rows, const AppLocalizations& texts, const DiagnosticsEntry& entry) {
  rows.push_back(cardTextRow("diagNetwork", networkLabel(texts, entry.fingerprint, entry.link)));
  rows.push_back(cardTextRow("diagProfile", entry.profile.knobsSummary()));
  // The three MTU lines come together or not at all.
  if (const auto mtu = diagMtuLines(texts, entry)) {
    rows.push_back(cardTextRow("diagMtuServer", mtu->server));
    rows.push_back(cardTextRow("diagMtuTunnel", mtu->tunnel));
    rows.push_back(cardTextRow("diagMtuAccel", mtu->accel));
  }
  // The reason is stored free text: masked like the errors, since support
  // staff read these lines.
  if (entry.tunerWhy && !entry.tunerWhy->empty())
    rows.push_back(cardTextRow("diagTunerWhy", redactHosts(*entry.tunerWhy), CardTone::secondary, true));
  if (auto endpoint = endpointLine(entry))
    rows.push_back(cardTextRow("diagEndpoint", std::move(*endpoint), CardTone::secondary, true));
  // A stored class of `none` counts as no error and gets no chip. Changing the kind is what makes
  // addCardRows draw a chip; the key and text stay those of the text row.
  if (entry.errorClass && *entry.errorClass != ErrorClass::none) {
    CardRow chip = cardTextRow("diagErrorClass", std::string(name(*entry.errorClass)), CardTone::error, true);
    chip.kind = CardRowKind::errorChip;
    rows.push_back(std::move(chip));
  }
  if (entry.duringSetup)
    rows.push_back(
        cardTextRow("diagDuringSetup", std::string(texts.text("entryDuringSetup")), CardTone::accent));
}

// Adds a gap and then exactly one result: failed, not measured, or the metric chips.
void addEntryResult(std::vector<CardRow>& rows, const AppLocalizations& texts,
                    const DiagnosticsEntry& entry) {
  rows.push_back(cardGapRow());
  // Three reconnects count as a failure even when the entry isn't marked failed, and hide any
  // speeds measured. With 40 Mbps down and 2 reconnects the chips show; with 3 only the failure
  // text does.
  if (entry.failed || entry.reconnects >= 3) {
    CardRow failed = cardTextRow("diagResult", std::string(texts.text("entryFailed")), CardTone::error);
    failed.strong = true;
    rows.push_back(std::move(failed));
    return;
  }
  // One value is enough for the chips, even latency alone. The test is for presence, so a measured
  // 0 still counts as measured.
  if (!entry.downMbps && !entry.upMbps && !entry.latency) {
    rows.push_back(cardTextRow("diagResult", std::string(texts.text("entryNotMeasured"))));
    return;
  }
  CardRow metrics;
  metrics.kind = CardRowKind::metrics;
  metrics.key = "diagMetrics";
  std::optional<std::int64_t> latencyMs;
  if (entry.latency) latencyMs = entry.latency->count();
  metrics.metrics = metricItems(entry.downMbps, entry.upMbps, latencyMs);
  rows.push_back(std::move(metrics));
}

// Needs `entry.transport` to be set, as it is read unchecked; addEntryDetails calls this only
// then. Without a known server the line goes straight to the transport's label.
std::string entryTransport(const AppLocalizations& texts, const DiagnosticsEntry& entry,
                           const VpnServer* server) {
  std::string line(texts.text("entryTransport"));
  if (server) line += server->label + std::string(kDiagJoin);
  line += transportMethodLabel(texts, *entry.transport);
  // CDN and relay sessions never carry UDP acceleration, whatever was seen.
  if (entry.udpActiveSeen && *entry.transport != "cdnws" && *entry.transport != "relay")
    line += " + " + std::string(texts.text("entryUdpAccel"));
  return line;
}

void addEntryMtuRows(std::vector<CardRow>& rows, const AppLocalizations& texts, const DiagnosticsEntry& entry,
                     bool hasAction) {
  // A test that found no MTU still gets its row, as throughTunnelLine takes the optional value,
  // but never a button.
  if (entry.mtuTested) {
    CardRow mtu = entryDetail("diagMtu", throughTunnelLine(texts, entry.mtu), CardTone::normal);
    // Only a measured MTU can be taken over.
    if (hasAction && entry.mtu) {
      // This kind makes addCardRows put a button beside the text; the key names the button for
      // lookup.
      mtu.kind = CardRowKind::textAction;
      mtu.actionKey = "useAsTunnelMtu";
      mtu.actionText = std::string(texts.text("useAsTunnelMtu"));
    }
    rows.push_back(std::move(mtu));
  }
  // Path MTU and emergency note share one row, joined only when both are there. The emergency note
  // alone decides the accent colour.
  if (entry.pathToServerMtu || entry.mtuEmergency) {
    std::string line;
    if (entry.pathToServerMtu) line = diagPathMtuLine(texts, *entry.pathToServerMtu);
    if (entry.mtuEmergency) {
      if (!line.empty()) line += kDiagJoin;
      line += texts.text("entryMtuEmergency");
    }
    rows.push_back(entryDetail("diagPathMtu", std::move(line),
                               entry.mtuEmergency ? CardTone::accent : CardTone::secondary));
  }
}

void addEntryDetails(std::vector<CardRow>& rows, const AppLocalizations& texts, const DiagnosticsEntry& entry,
                     const VpnServer* server, bool hasAction) {
  if (entry.session) rows.push_back(entryDetail("diagSession", sessionLine(texts, *entry.session)));
  // A negative count is dropped as unusable, while 0 connections is shown.
  if (entry.connections && *entry.connections >= 0)
    rows.push_back(entryDetail("diagConnections", speedConnectionsText(texts, *entry.connections)));
  if (auto udp = udpLine(texts, entry)) rows.push_back(entryDetail("diagUdp", std::move(*udp)));
  if (entry.transport) rows.push_back(entryDetail("diagTransport", entryTransport(texts, entry, server)));
  if (entry.killSwitchForced)
    rows.push_back(entryDetail("diagKillSwitchForced", std::string(texts.text("entryKillSwitchForced"))));
  if (entry.cpuAvg) {
    const std::string avg = entryCpuPercent(*entry.cpuAvg);
    // Without a stored peak the average stands in for it: an average of 12 alone fills both places
    // with 12. A peak without an average shows nothing.
    const std::string peak = entry.cpuMax ? entryCpuPercent(*entry.cpuMax) : avg;
    rows.push_back(entryDetail("diagCpu", texts.format("diagCpu", {{"avg", avg}, {"peak", peak}})));
  }
  if (entry.proxyFallback)
    rows.push_back(
        entryDetail("diagProxyFallback", std::string(texts.text("entryProxyFailed")), CardTone::accent));
  // The MTU rows come near the end, with only the errors below them.
  addEntryMtuRows(rows, texts, entry, hasAction);
  if (auto errors = diagErrorsLine(texts, entry.errors))
    rows.push_back(entryDetail("diagErrors", std::move(*errors), CardTone::error));
}

}  // namespace

std::vector<VpnServer> entryCardServers(const std::optional<ServerDirectory>& directory) {
  // Only a missing directory leads to the built-in list; a directory's own answer is returned as
  // it is, even if empty.
  if (directory) return directory->vpnServers();
  return builtinServers();
}

// The chips keep the order down, up, latency. With no value set the list is empty, which the line
// test card uses to leave out its chip row.
std::vector<MetricItem> metricItems(std::optional<double> downMbps, std::optional<double> upMbps,
                                    std::optional<std::int64_t> latencyMs) {
  std::vector<MetricItem> items;
  if (downMbps) items.push_back({MetricIcon::down, formatMbps(*downMbps)});
  if (upMbps) items.push_back({MetricIcon::up, formatMbps(*upMbps)});
  if (latencyMs) {
    // A negative time is a broken record, not a measurement.
    items.push_back({MetricIcon::timer, *latencyMs < 0 ? std::string(kDiagNoValue) + " ms"
                                                       : std::to_string(*latencyMs) + " ms"});
  }
  return items;
}

EntryCardView entryCardView(const AppLocalizations& texts, const DiagnosticsEntry& entry,
                            const std::vector<VpnServer>& servers, bool hasAction) {
  // Looked up once, so the header and the transport row name the same server.
  const VpnServer* server = entryServer(entry, servers);
  EntryCardView view;
  view.time = formatDateTime(entry.time);
  view.mode = entryMode(texts, entry, server);
  addEntryFacts(view.rows, texts, entry);
  addEntryResult(view.rows, texts, entry);
  addEntryDetails(view.rows, texts, entry, server, hasAction);
  return view;
}

}  // namespace qb::app
