// The three MTU lines of a history entry: what was negotiated with the
// server, what the tunnel applied and what UDP acceleration (or the R-UDP
// lane) could carry.

#include <string>

#include "app/ui/diagnostics/diag_format.hpp"
#include "qb_core/mtu/mtu_policy.hpp"

namespace qb::app {

namespace {

// A packet size read back from disk may be anything; only a plausible one
// is shown or computed with.
constexpr std::int64_t kMtuLinesMaxSize = 65535;

// The gate for every size used below: a missing, zero, negative or too large value gives none.
// 1420 passes, 0 and 70000 do not. The range check comes before the cast, so the narrowing to int
// loses nothing.
std::optional<int> mtuLinesSize(std::optional<std::int64_t> v) {
  if (!v || *v <= 0 || *v > kMtuLinesMaxSize) return std::nullopt;
  return static_cast<int>(*v);
}

std::string mtuLinesNumber(std::optional<std::int64_t> v) {
  const auto size = mtuLinesSize(v);
  return size ? std::to_string(*size) : std::string(kDiagNoValue);
}

bool mtuLinesRudpName(std::string_view name) { return name == "udp" || name == "dns" || name == "icmp"; }

bool mtuLinesRudpPath(std::optional<EffectiveDataPath> path) {
  return path == EffectiveDataPath::rudp || path == EffectiveDataPath::dns || path == EffectiveDataPath::icmp;
}

// None both without an effective record and with a record that holds no path; comparisons with a
// fixed path are then false.
std::optional<EffectiveDataPath> mtuLinesDataPath(const DiagnosticsEntry& entry) {
  return entry.effective ? entry.effective->dataPath : std::nullopt;
}

bool mtuLinesNegotiated(const EntrySizes& sizes) { return sizes.state == SizesState::negotiated; }

// The lane's own row is preferred and the other one stands in: an R-UDP lane with only a "udp" row
// uses that row. The pointer refers into `sizes.carriers`, so it must not outlive the entry.
const EntryCarrierSizes* mtuLinesCarrier(const EntrySizes& sizes, bool rudpLane) {
  const char* first = rudpLane ? "rudp" : "udp";
  const char* second = rudpLane ? "udp" : "rudp";
  if (auto it = sizes.carriers.find(first); it != sizes.carriers.end()) return &it->second;
  if (auto it = sizes.carriers.find(second); it != sizes.carriers.end()) return &it->second;
  return nullptr;
}

std::string mtuLinesServerValue(const AppLocalizations& texts, const DiagnosticsEntry& entry, bool rudpLane) {
  if (!entry.sizes) return std::string(texts.text("diagMtuNotRecorded"));
  if (!mtuLinesNegotiated(*entry.sizes)) return std::string(texts.text("diagMtuNotNegotiated"));
  const EntryCarrierSizes* row = mtuLinesCarrier(*entry.sizes, rudpLane);
  // One plausible direction is enough for a value; the missing side then reads as a dash, such as
  // 1400 up and "–" down.
  if (!row || (!mtuLinesSize(row->pUp) && !mtuLinesSize(row->pDown)))
    return std::string(texts.text("diagMtuNoUdp"));
  auto side = [](std::optional<int> v) {
    const auto size = mtuLinesSize(v);
    return size ? std::to_string(*size) : std::string("\u2013");
  };
  std::string value =
      texts.format("diagMtuServerValue", {{"up", side(row->pUp)}, {"down", side(row->pDown)}});
  // Each note wraps the text built so far, so several can apply at once, with the in-progress note
  // innermost.
  if (row->inProgress()) value = texts.format("diagMtuInProgress", {{"value", value}});
  if (row->lowered()) value = texts.format("diagMtuLowered", {{"value", value}});
  // This note needs `df` to be false, and a `fragReport` of "trusted" suppresses it.
  if (row->df == false && row->fragReport != "trusted")
    value = texts.format("diagMtuNoCheck", {{"value", value}});
  return value;
}

// The first plausible size wins: the negotiated tunnel size, then the applied MTU of the sizes,
// then that of the effective record.
std::string mtuLinesTunnelValue(const AppLocalizations& texts, const DiagnosticsEntry& entry) {
  const std::optional<int> requested = mtuLinesSize(entry.profile.mtu);
  std::optional<int> applied;
  if (entry.sizes && mtuLinesNegotiated(*entry.sizes)) applied = mtuLinesSize(entry.sizes->tun);
  if (!applied && entry.sizes) applied = mtuLinesSize(entry.sizes->mtuApplied);
  if (!applied && entry.effective) applied = mtuLinesSize(entry.effective->mtuApplied);
  // With no applied size on record the requested one stands in, so the two are equal and one
  // number is shown. Requested 1500 and applied 1400 show both; if neither is known, the line
  // reads as a dash.
  if (!applied) applied = requested;
  if (applied == requested) return mtuLinesNumber(applied);
  return texts.format("diagMtuRequested",
                      {{"applied", mtuLinesNumber(applied)}, {"requested", mtuLinesNumber(requested)}});
}

// What the accel carrier could hold when nothing was negotiated: the
// applied MTU on an R-UDP lane, else what an Automatic entry's measured path
// allows.
std::optional<int> mtuLinesAccelCeiling(const DiagnosticsEntry& entry, bool rudpLane) {
  if (rudpLane) {
    if (entry.sizes)
      if (const auto applied = mtuLinesSize(entry.sizes->mtuApplied)) return applied;
    if (entry.effective)
      if (const auto applied = mtuLinesSize(entry.effective->mtuApplied)) return applied;
  }
  // An R-UDP lane gets here only without a plausible applied MTU. From here on the value is an
  // estimate from the measured path, made for Automatic entries only.
  const auto path = mtuLinesSize(entry.pathToServerMtu);
  if (!entry.automatic || !path) return std::nullopt;
  if (!rudpLane) return MtuPolicy::seedMtu(*path);
  // The transport name decides first, then the data path, and "udp" is what remains: transport
  // "tcp" with data path dns gives "dns".
  std::string_view kind = "udp";
  const std::string_view transport =
      entry.transport ? std::string_view(*entry.transport) : std::string_view();
  const auto dataPath = mtuLinesDataPath(entry);
  if (mtuLinesRudpName(transport))
    kind = transport;
  else if (dataPath == EffectiveDataPath::dns)
    kind = "dns";
  else if (dataPath == EffectiveDataPath::icmp)
    kind = "icmp";
  return MtuPolicy::rudpBulkCeiling(kind, *path);
}

std::string mtuLinesAccelValue(const AppLocalizations& texts, const DiagnosticsEntry& entry, bool rudpLane,
                               bool accelOn) {
  if (!entry.sizes) return std::string(texts.text("diagMtuNotRecorded"));
  if (!accelOn) return std::string(texts.text("diagMtuOff"));
  // A negotiated entry without a plausible `eUp` falls through to the ceiling.
  if (mtuLinesNegotiated(*entry.sizes))
    if (const auto eUp = mtuLinesSize(entry.sizes->eUp)) return std::to_string(*eUp);
  const auto ceiling = mtuLinesAccelCeiling(entry, rudpLane);
  if (!ceiling) return std::string(texts.text("diagMtuNotNegotiated"));
  return texts.format("diagMtuAccelNotNegotiated", {{"value", std::to_string(*ceiling)}});
}

}  // namespace

// A failed entry needs sizes to get lines; any other needs sizes, an effective record or a server
// id. With a server id alone, the server and acceleration lines read as not recorded.
std::optional<DiagMtuLines> diagMtuLines(const AppLocalizations& texts, const DiagnosticsEntry& entry) {
  if (entry.failed && !entry.sizes) return std::nullopt;
  if (!entry.sizes && !entry.effective && !entry.serverId) return std::nullopt;
  const bool rudpLane =
      (entry.transport && mtuLinesRudpName(*entry.transport)) || mtuLinesRudpPath(mtuLinesDataPath(entry));
  // Any one sign that UDP was in use is enough. An R-UDP lane counts as on, so its value never
  // reads as off.
  const bool accelOn = rudpLane || (entry.sizes && entry.sizes->udpSeen) || entry.udpActiveSeen ||
                       (entry.effective && entry.effective->udpActive == true);
  DiagMtuLines lines;
  lines.server = texts.format("diagMtuServerLine", {{"value", mtuLinesServerValue(texts, entry, rudpLane)}});
  lines.tunnel = texts.format("diagMtuTunnelLine", {{"value", mtuLinesTunnelValue(texts, entry)}});
  const std::string accel = mtuLinesAccelValue(texts, entry, rudpLane, accelOn);
  lines.accel = rudpLane ? texts.format("diagMtuAccelRudp", {{"value", accel}})
                         : texts.format("diagMtuAccelLine", {{"value", accel}});
  return lines;
}

}  // namespace qb::app
