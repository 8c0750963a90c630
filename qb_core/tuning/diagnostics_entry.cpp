/*
 * Stores one session record as JSON, reads it back, and derives from it the figures the tuner
 * judges by. fromJson handles bad input in two ways: the require helpers throw
 * std::invalid_argument when a present value has the wrong type, which rejects the whole record,
 * while many other fields are dropped alone or fall back to a default. toJson mirrors this by
 * omitting or nulling what a record does not hold. The scoring methods work only on the fields
 * held in memory, so a loaded record and a freshly built one are judged alike.
 */
#include "qb_core/tuning/diagnostics_entry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "qb_core/engine/session_end_cause.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// withReconnectCause repeats this limit as a literal 8. Keep the two in step, or causes added in
// memory would be cut when the stored record is read again.
constexpr std::size_t kMaxReconnectCauses = 8;

// A missing key and an explicit JSON null count as the same thing, which is what lets the reader
// accept fields that toJson writes as null.
bool absent(const value* v) noexcept { return !v || v->is_null(); }

// A value that must be a text when present.
std::optional<std::string> requireText(const object& map, std::string_view key) {
  // The pointer refers into the map and is null for a missing key, so absent() has to run before
  // the type test dereferences it.
  const value* v = json::get(map, key);
  if (absent(v)) return std::nullopt;
  if (!v->is_string()) throw std::invalid_argument(std::string(key) + " must be a text");
  return std::string(v->get_string());
}

// A value that must be a number when present.
std::optional<double> requireNumber(const object& map, std::string_view key) {
  const value* v = json::get(map, key);
  if (absent(v)) return std::nullopt;
  if (!v->is_number()) throw std::invalid_argument(std::string(key) + " must be a number");
  return json::readNumber(v);
}

// A number truncated toward zero when present.
std::optional<std::int64_t> requireWhole(const object& map, std::string_view key) {
  // requireNumber runs first only for its checks: it throws on a wrong type and filters out absent
  // values. The value is then read again as an integer instead of being converted from the double.
  if (!requireNumber(map, key)) return std::nullopt;
  return json::readSaturated(json::get(map, key));
}

// Returns a pointer into the given map, so it is valid only as long as that map is. Null means the
// key is absent or null; an empty list gives a non-null pointer.
const array* requireList(const object& map, std::string_view key) {
  const value* v = json::get(map, key);
  if (absent(v)) return nullptr;
  if (!v->is_array()) throw std::invalid_argument(std::string(key) + " must be a list");
  return &v->get_array();
}

// In contrast to requireText, this adds no type check or throw of its own; the outcome for a value
// that is not a text is left to json::readString.
std::optional<std::string> textOrNull(const object& map, std::string_view key) {
  return json::readString(json::get(map, key));
}

// A decimal integer with an optional sign, as a port key is stored.
std::optional<std::int64_t> parsePortKey(std::string_view s) noexcept {
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed first: "+443"
  // gives 443.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole key has to be consumed, so "443x" is refused, as are a lone "+" and a number too
  // large for 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Members that are exactly a session-end cause's wire name; the first 8,
// repeats removed.
std::vector<std::string> readReconnectCauses(const array* list) {
  std::vector<std::string> kept;
  if (!list) return kept;
  for (const value& member : *list) {
    if (!member.is_string()) continue;
    std::string_view text = member.get_string();
    // Parsing the text and printing the result again has to give the same text. A text that parses
    // to some cause with another wire name fails this and is skipped.
    if (wireName(parseSessionEndCause(text)) != text) continue;
    kept.emplace_back(text);
    // The limit counts members before repeats are removed. Eight copies of one cause followed by a
    // different one therefore give a single entry.
    if (kept.size() == kMaxReconnectCauses) break;
  }
  std::vector<std::string> out;
  for (std::string& cause : kept)
    if (std::find(out.begin(), out.end(), cause) == out.end()) out.push_back(std::move(cause));
  return out;
}

// Turns the stored object into a list of ports with optional times. Anything but an object gives
// an empty list, and a key that is not a number loses only its own entry. A port whose time yields
// no number stays listed without one.
DiagnosticsEntry::PortProbes readPortProbes(const value* v) {
  DiagnosticsEntry::PortProbes out;
  const object* map = json::readObject(v);
  if (!map) return out;
  for (const auto& [key, time] : *map) {
    std::optional<std::int64_t> port = parsePortKey(key);
    if (!port) continue;
    std::optional<DiagnosticsEntry::Millis> ms;
    if (std::optional<std::int64_t> n = json::readSaturated(&time)) ms = DiagnosticsEntry::Millis(*n);
    // Different keys can name the same port, such as "443" and "+443". The later one replaces the
    // time but keeps the first one's place, so each port appears once.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == *port; });
    if (same != out.end())
      same->second = ms;
    else
      out.emplace_back(*port, ms);
  }
  return out;
}

template <class E, std::size_t N>
std::optional<E> byName(const value* v, const std::string_view (&names)[N]) {
  return json::readEnum<E>(v, names);
}

// A false flag is left out altogether; fromJson reads these keys with isTrue, so a missing key
// comes back as false.
void putFlag(object& map, std::string_view key, bool on) {
  if (on) map[key] = true;
}

}  // namespace

boost::json::object DiagnosticsEntry::toJson() const {
  object map;
  map["time"] = formatIsoUtc(time);
  map["fingerprint"] = fingerprint.toJson();
  map["profile"] = profile.toMap();
  map["auto"] = automatic;
  map["explored"] = explored;
  json::putOrNull(map, "serverId", serverId);
  json::putOrNull(map, "latencyMs", latency ? std::optional<std::int64_t>(latency->count()) : std::nullopt);
  json::putOrNull(map, "downMbps", downMbps);
  json::putOrNull(map, "upMbps", upMbps);
  json::putOrNull(map, "connections", connections);
  if (probe)
    map["probe"] = probe->toJson();
  else
    map["probe"] = nullptr;
  boost::json::array errorList;
  for (const std::string& e : errors) errorList.emplace_back(e);
  map["errors"] = std::move(errorList);
  map["failed"] = failed;
  map["reconnects"] = reconnects;
  json::putOrNull(map, "mtu", mtu);
  map["mtuTested"] = mtuTested;
  json::putOrNull(map, "proxyFallback", proxyFallback);
  json::putOrNull(map, "port", port);
  object probes;
  // A port without a time is written as null instead of being skipped, so the reader still finds
  // the port in the list.
  for (const auto& [p, ms] : portProbes) {
    if (ms)
      probes[std::to_string(p)] = ms->count();
    else
      probes[std::to_string(p)] = nullptr;
  }
  map["portProbesMs"] = std::move(probes);
  json::putOrNull(map, "cpuAvg", cpuAvg);
  json::putOrNull(map, "cpuMax", cpuMax);
  json::putOrNull(map, "transport", transport);
  json::putIf(map, "endpoint", endpoint);
  if (endpointKind) map["endpointKind"] = name(*endpointKind);
  json::putIf(map, "endpointTcpMs", endpointTcpMs);
  json::putIf(map, "handshakeMs", handshakeMs);
  json::putIf(map, "lane", lane);
  json::putIf(map, "proxySource", proxySource);
  if (errorClass) map["errorClass"] = name(*errorClass);
  json::putIf(map, "pathToServerMtu", pathToServerMtu);
  putFlag(map, "mtuEmergency", mtuEmergency);
  putFlag(map, "mtuBound", mtuBound);
  if (session) map["session"] = session->toJson();
  putFlag(map, "udpActiveSeen", udpActiveSeen);
  json::putIf(map, "dist", dist);
  // Zero is what fromJson assumes for a missing key, so only a positive watch time needs storing.
  if (udpWatchedS > 0) map["udpWatchedS"] = udpWatchedS;
  putFlag(map, "udpDemoted", udpDemoted);
  putFlag(map, "killSwitchForced", killSwitchForced);
  putFlag(map, "duringSetup", duringSetup);
  json::putIf(map, "tunerWhy", tunerWhy);
  json::putIf(map, "measuredOverUdp", measuredOverUdp);
  if (link) map["link"] = valueName(*link);
  json::putIf(map, "metered", metered);
  json::putIf(map, "planLimitMbps", planLimitMbps);
  json::putIf(map, "accountScope", accountScope);
  if (effective) map["effective"] = effective->toMap();
  json::putIf(map, "flows", flows);
  json::putIf(map, "policyRevision", policyRevision);
  json::putIf(map, "speedSource", speedSource);
  putFlag(map, "referenceProfile", referenceProfile);
  // An empty list is omitted; the reader turns a missing list back into an empty one.
  if (!reconnectCauses.empty()) {
    boost::json::array causes;
    for (const std::string& c : reconnectCauses) causes.emplace_back(c);
    map["reconnectCauses"] = std::move(causes);
  }
  if (sizes) map["sizes"] = sizes->toJson();
  // The schema is written only when the record holds one. Its absence matters on reading, because
  // fromJson takes it as one of the signs of an older record.
  json::putIf(map, "schema", schema);
  return map;
}

// Fills a default entry field by field. Throws std::invalid_argument when a field read through a
// require helper is present with the wrong type, so callers reading many records have to expect
// one of them to fail.
DiagnosticsEntry DiagnosticsEntry::fromJson(const boost::json::object& map) {
  DiagnosticsEntry e;
  const object* fingerprint = json::readObject(json::get(map, "fingerprint"));
  if (fingerprint) e.fingerprint = NetworkFingerprint::fromJson(*fingerprint);
  if (const object* profile = json::readObject(json::get(map, "profile")))
    e.profile = TuningProfile::fromMap(*profile);
  // A text that cannot be parsed as a time gives the zero MillisTime, not an error; a time that is
  // present but not a text throws.
  if (std::optional<std::string> time = requireText(map, "time"))
    e.time = parseIsoTime(*time).value_or(MillisTime{});

  // A record without this key counts as Automatic, the opposite of the flags below, which default
  // to false.
  e.automatic = json::readBool(json::get(map, "auto")).value_or(true);
  e.explored = json::isTrue(json::get(map, "explored"));
  e.failed = json::isTrue(json::get(map, "failed"));
  e.mtuTested = json::isTrue(json::get(map, "mtuTested"));
  e.mtuEmergency = json::isTrue(json::get(map, "mtuEmergency"));
  e.mtuBound = json::isTrue(json::get(map, "mtuBound"));
  e.udpActiveSeen = json::isTrue(json::get(map, "udpActiveSeen"));
  e.udpDemoted = json::isTrue(json::get(map, "udpDemoted"));
  e.killSwitchForced = json::isTrue(json::get(map, "killSwitchForced"));
  e.duringSetup = json::isTrue(json::get(map, "duringSetup"));
  e.referenceProfile = json::isTrue(json::get(map, "referenceProfile"));

  e.serverId = requireText(map, "serverId");
  e.proxyFallback = requireText(map, "proxyFallback");
  e.transport = requireText(map, "transport");
  e.endpoint = textOrNull(map, "endpoint");
  e.lane = textOrNull(map, "lane");
  e.proxySource = textOrNull(map, "proxySource");
  e.tunerWhy = textOrNull(map, "tunerWhy");
  // An empty text is treated as no value, so the field is either unset or has content.
  if (auto dist = textOrNull(map, "dist"); dist && !dist->empty()) e.dist = std::move(dist);

  if (auto ms = json::readSaturated(json::get(map, "latencyMs"))) e.latency = Millis(*ms);
  e.pathToServerMtu = json::readSaturated(json::get(map, "pathToServerMtu"));
  e.downMbps = requireNumber(map, "downMbps");
  e.upMbps = requireNumber(map, "upMbps");
  e.cpuAvg = requireNumber(map, "cpuAvg");
  e.cpuMax = requireNumber(map, "cpuMax");
  e.connections = requireWhole(map, "connections");
  e.mtu = requireWhole(map, "mtu");
  e.port = requireWhole(map, "port");
  e.endpointTcpMs = requireWhole(map, "endpointTcpMs");
  e.handshakeMs = requireWhole(map, "handshakeMs");
  // A missing count reads as zero, but a negative stored one is kept as it is; stability() guards
  // against that itself.
  e.reconnects = requireWhole(map, "reconnects").value_or(0);
  e.udpWatchedS = requireWhole(map, "udpWatchedS").value_or(0);

  if (const object* probe = json::readObject(json::get(map, "probe")))
    e.probe = ConnectionProbeResult::fromJson(*probe);
  // Unlike the probe, these three are handed over as raw values, whatever their type, and the
  // called reader decides what to make of them.
  if (const value* v = json::get(map, "session")) e.session = SessionStats::fromJson(*v);
  if (const value* v = json::get(map, "sizes")) e.sizes = EntrySizes::fromJson(*v);
  if (const value* v = json::get(map, "effective")) e.effective = EffectiveTunnelProfile::fromMap(*v);

  // A value that is not a list throws, while a member that is not a text is merely skipped.
  if (const array* errors = requireList(map, "errors"))
    for (const value& member : *errors)
      if (member.is_string()) e.errors.emplace_back(member.get_string());
  e.reconnectCauses = readReconnectCauses(requireList(map, "reconnectCauses"));
  e.portProbes = readPortProbes(json::get(map, "portProbesMs"));

  e.endpointKind = byName<EndpointKind>(json::get(map, "endpointKind"), kEndpointKindNames);
  e.errorClass = byName<ErrorClass>(json::get(map, "errorClass"), kErrorClassNames);
  e.link = byName<Transport>(json::get(map, "link"), kTransportNames);

  e.measuredOverUdp = json::readBool(json::get(map, "measuredOverUdp"));
  e.metered = json::readBool(json::get(map, "metered"));
  // A limit of zero or below is dropped, so a limit read from storage is always positive.
  if (auto limit = json::readNumber(json::get(map, "planLimitMbps")); limit && *limit > 0)
    e.planLimitMbps = limit;
  if (auto scope = textOrNull(map, "accountScope"); scope && autowire::isScope(*scope))
    e.accountScope = std::move(scope);
  // Only 1 and 8 are accepted; a value between them, such as 4, leaves the field unset.
  if (auto flows = autowire::wireInt(json::get(map, "flows"), 1, 8); flows && (*flows == 1 || *flows == 8))
    e.flows = static_cast<int>(*flows);
  e.policyRevision = autowire::wireInt(json::get(map, "policyRevision"), 1, autowire::kMaxSafeInt);
  e.schema = autowire::wireInt(json::get(map, "schema"), 2, autowire::kMaxSafeInt);
  // Only this exact text is kept; another source name leaves the field unset.
  if (json::readString(json::get(map, "speedSource")) == "experiment") e.speedSource = "experiment";

  // Records written before records carried a schema stored UDP acceleration
  // off for sessions that never chose it; only a plain direct Automatic
  // session is repaired.
  bool legacy = !e.schema && !e.policyRevision && !e.referenceProfile && e.automatic && !e.udpDemoted &&
                !e.fingerprint.proxy && e.lane != "proxy" && e.lane != "cdn";
  // Has to stay after the reads above, since the test depends on the schema, policy revision,
  // lane, fingerprint and flags they fill in. A demoted session is left alone because there UDP
  // being off may be a real outcome. The change also affects udpFailed(), which looks only at
  // profiles with UDP acceleration on.
  if (legacy) e.profile = e.profile.withUdp();
  return e;
}

// Copies the entry and overwrites only the fields that have a change set. The time, fingerprint,
// profile and schema are not among them, so the copy still describes the same session. A field
// added to Changes has no effect until it gets a line here.
DiagnosticsEntry DiagnosticsEntry::copyWith(const Changes& c) const {
  DiagnosticsEntry e = *this;
  // Tests whether a change is present, not its value, so a change to false, zero or an empty list
  // is applied too.
  auto take = [](auto& field, const auto& change) {
    if (change) field = *change;
  };
  take(e.connections, c.connections);
  take(e.cpuAvg, c.cpuAvg);
  take(e.cpuMax, c.cpuMax);
  take(e.dist, c.dist);
  take(e.downMbps, c.downMbps);
  take(e.duringSetup, c.duringSetup);
  take(e.effective, c.effective);
  take(e.endpoint, c.endpoint);
  take(e.endpointKind, c.endpointKind);
  take(e.endpointTcpMs, c.endpointTcpMs);
  take(e.errorClass, c.errorClass);
  take(e.errors, c.errors);
  take(e.failed, c.failed);
  take(e.flows, c.flows);
  take(e.handshakeMs, c.handshakeMs);
  take(e.killSwitchForced, c.killSwitchForced);
  take(e.lane, c.lane);
  take(e.latency, c.latency);
  take(e.link, c.link);
  take(e.measuredOverUdp, c.measuredOverUdp);
  take(e.metered, c.metered);
  take(e.mtu, c.mtu);
  take(e.mtuBound, c.mtuBound);
  take(e.mtuEmergency, c.mtuEmergency);
  take(e.mtuTested, c.mtuTested);
  take(e.pathToServerMtu, c.pathToServerMtu);
  take(e.port, c.port);
  take(e.proxySource, c.proxySource);
  take(e.reconnectCauses, c.reconnectCauses);
  take(e.reconnects, c.reconnects);
  take(e.serverId, c.serverId);
  take(e.session, c.session);
  take(e.sizes, c.sizes);
  take(e.speedSource, c.speedSource);
  take(e.transport, c.transport);
  take(e.udpActiveSeen, c.udpActiveSeen);
  take(e.udpWatchedS, c.udpWatchedS);
  take(e.upMbps, c.upMbps);
  return e;
}

std::string DiagnosticsEntry::localTime() const { return formatIsoLocal(time); }

// ---- What the Auto tuner reads

std::optional<double> DiagnosticsEntry::throughputMbps() const {
  // No measurement at all is different from a measured zero, so it gives no value. With one
  // direction known, the other counts as 0. Upload weighs half: 80 down and 20 up give 90.
  if (!downMbps && !upMbps) return std::nullopt;
  return downMbps.value_or(0) + upMbps.value_or(0) / 2;
}

// The larger of measured throughput and, if asked for, session capacity, discounted by round-trip
// time. A failed session, or one with three or more reconnects, gives no speed however fast it
// measured.
std::optional<double> DiagnosticsEntry::speed(bool sessionCapacity) const {
  if (failed || reconnects >= 3) return std::nullopt;
  std::optional<double> capacity;
  if (sessionCapacity && session) capacity = session->capacityMbps;
  if (!downMbps && !upMbps && !capacity) return std::nullopt;
  double rate = std::max(throughputMbps().value_or(0), capacity.value_or(0));
  // The session's median round trip is preferred to the single latency figure. With neither, the
  // delay stays 0 and the rate is not discounted.
  double rttMs = 0;
  if (session && session->rttMedianMs)
    rttMs = static_cast<double>(*session->rttMedianMs);
  else if (latency)
    rttMs = static_cast<double>(latency->count());
  // At 200 ms the rate is halved: 100 Mbps counts as 50, while at 50 ms it still counts as 80.
  double out = rate / (1 + rttMs / 200);
  // A value built in memory may hold a non-finite rate; it measures nothing.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// A factor that is 1 for an undisturbed session and falls towards 0 with stalls and reconnects. An
// entry without session statistics also gets 1, so missing data is not penalised.
double DiagnosticsEntry::stability() const {
  if (!session) return 1;
  double reconnectRate = 0;
  if (session->durationS > 0) {
    // Sessions under ten minutes are counted as ten, so one early reconnect does not dominate. One
    // reconnect in a 60-second session is 6 per hour instead of 60, giving 1 / (1 + 0.3 * 6),
    // about 0.36.
    double hours = static_cast<double>(std::max<std::int64_t>(session->durationS, 600)) / 3600.0;
    // A negative stored count must not lift the score above 1 or divide by 0.
    reconnectRate = static_cast<double>(std::max<std::int64_t>(reconnects, 0)) / hours;
  }
  // Stalls are capped at 12 per hour, so alone they cannot push the score below 1/7; the reconnect
  // rate has no such cap.
  return 1 / (1 + 0.5 * std::min(session->stallsPerHour(), 12.0) + 0.3 * reconnectRate);
}

// True only for a failure without a single reconnect that also lists the unreachable error. A
// session that had reconnected before failing is not blamed on the port.
bool DiagnosticsEntry::isPortFailure() const {
  return failed && reconnects == 0 &&
         std::find(errors.begin(), errors.end(), "server_unreachable") != errors.end();
}

// Holds only where UDP was expected to work: acceleration on, no proxy, no relay endpoint and no
// tunnelled lane. An unset lane or endpoint kind does not rule it out. UDP also has to have been
// watched for at least 60 seconds without being seen active, so a short session proves nothing.
bool DiagnosticsEntry::udpFailed() const {
  bool tunnelledLane = lane == "proxy" || lane == "relay" || lane == "cdn";
  return !fingerprint.proxy && profile.udpAcceleration && endpointKind != EndpointKind::relay &&
         !tunnelledLane && !udpActiveSeen && udpWatchedS >= 60;
}

// Returns a new entry and leaves this one unchanged. Without a cause, with the list full, or with
// the cause already listed, the result is a plain copy. Causes stay in the order they first
// occurred.
DiagnosticsEntry DiagnosticsEntry::withReconnectCause(std::optional<SessionEndCause> cause) const {
  if (!cause || reconnectCauses.size() >= 8) return *this;
  std::string wire(wireName(*cause));
  if (std::find(reconnectCauses.begin(), reconnectCauses.end(), wire) != reconnectCauses.end()) return *this;
  DiagnosticsEntry out = *this;
  out.reconnectCauses.push_back(std::move(wire));
  return out;
}

std::string DiagnosticsEntry::toString() const {
  // The printed score is speed times stability, or "null" when the entry has no usable speed.
  std::optional<double> s = speed();
  std::string list;
  for (const std::string& e : errors) list += (list.empty() ? "" : ", ") + e;
  return "DiagnosticsEntry(" + formatIsoUtc(time) + ", " + fingerprint.id() + ", " + profile.summary() +
         ", score " + (s ? json::formatReal(*s * stability()) : std::string("null")) + ", errors [" + list +
         "])";
}

}  // namespace qb
