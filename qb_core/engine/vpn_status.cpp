/*
 * Converts an engine status between its JSON map and VpnStatus, and sorts error texts into kinds
 * the callers can test for. Reading has two levels of strictness: core keys such as serverId,
 * bytesIn and transport throw VpnStatusFormatError on a wrong type, while a malformed optional key
 * is mostly just left absent. Writing uses the same key names, with null for some unset fields and
 * no key at all for others. The predicates at the end compare whole messages or a prefix, so they
 * depend on the exact wording.
 */
#include "qb_core/engine/vpn_status.hpp"

#include <algorithm>
#include <cmath>

#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using json::get;
using json::value;

constexpr std::string_view kUnknownStatePrefix = "Unknown engine state: ";

// Always throws, so the readers below carry on after a failed check without an else branch. A
// number under serverId gives: status key "serverId" is not a text.
[[noreturn]] void fail(std::string_view key, std::string_view what) {
  throw VpnStatusFormatError("status key \"" + std::string(key) + "\" " + std::string(what));
}

// An absent key and an explicit JSON null count as the same thing for the core keys, which matches
// toMap writing null for unset ones.
bool missing(const value* v) noexcept { return !v || v->is_null(); }

// A core text key: absent or null gives absent, any other non-text fails.
std::optional<std::string> coreText(const json::object& map, std::string_view key) {
  const auto* v = get(map, key);
  if (missing(v)) return std::nullopt;
  if (!v->is_string()) fail(key, "is not a text");
  return std::string(v->get_string());
}

// A core number key, truncated toward zero. A number too large for a counter
// is dropped like any other value out of range.
std::optional<std::int64_t> coreNumber(const json::object& map, std::string_view key) {
  const auto* v = get(map, key);
  if (missing(v)) return std::nullopt;
  if (!json::isNumber(v)) fail(key, "is not a number");
  return json::readTruncated(v);
}

VpnStatus::Time checkedTime(std::string_view key, double ms) {
  // The range is tested before the cast, since converting a double that int64 cannot hold is
  // undefined. The absolute value covers dates before the epoch too.
  if (std::fabs(ms) > static_cast<double>(VpnStatus::kMaxTimeMs)) fail(key, "is outside the range of a date");
  return VpnStatus::Time(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// Milliseconds since the epoch. With wholeOnly, a number with a fraction is
// not a time; otherwise it is truncated. A number of milliseconds that no
// date can have fails the reading.
std::optional<VpnStatus::Time> readTime(const json::object& map, std::string_view key, bool wholeOnly) {
  const auto* v = get(map, key);
  // A JSON null needs no test of its own: it is none of the number kinds below and ends as absent,
  // as does a text.
  if (!v) return std::nullopt;
  if (v->is_int64()) {
    std::int64_t n = v->get_int64();
    // Whole numbers are compared as integers, without the rounding a double could bring near the
    // limit.
    if (n < -VpnStatus::kMaxTimeMs || n > VpnStatus::kMaxTimeMs) fail(key, "is outside the range of a date");
    return VpnStatus::Time(std::chrono::milliseconds(n));
  }
  if (v->is_uint64())
    fail(key, "is outside the range of a date");  // only values above int64 stay
                                                  // uint64
  if (!v->is_double() || !std::isfinite(v->get_double())) return std::nullopt;
  double d = v->get_double();
  // 1500.5 is no time when wholeOnly is set and 1500 ms otherwise. A value such as 1e300 has no
  // fraction, so it passes this test and fails the range check on the next line.
  if (wholeOnly && d != std::trunc(d)) return std::nullopt;
  return checkedTime(key, std::trunc(d));
}

std::int64_t toMs(VpnStatus::Time t) { return t.time_since_epoch().count(); }

bool lowerOrHyphen(char c) noexcept { return (c >= 'a' && c <= 'z') || c == '-'; }
bool detailChar(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// ^(on|(off|rx-only):[a-z-]{1,24})$
bool isRudpBulk(std::string_view s) noexcept {
  if (s == "on") return true;
  std::string_view reason;
  if (s.starts_with("off:"))
    reason = s.substr(4);
  else if (s.starts_with("rx-only:"))
    reason = s.substr(8);
  else
    return false;
  // The length applies to the reason without its prefix: "off:" alone is refused as empty, and 24
  // characters after it are the most allowed.
  return !reason.empty() && reason.size() <= 24 && std::all_of(reason.begin(), reason.end(), lowerOrHyphen);
}

// ^-?[a-z0-9_]{1,40}$
bool isEndDetail(std::string_view s) noexcept {
  // Only one leading hyphen is removed, and detailChar has none, so "--a" is refused. The limit of
  // 40 does not count the sign.
  if (s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && s.size() <= 40 && std::all_of(s.begin(), s.end(), detailChar);
}

// A value of the wrong type or shape becomes absent instead of failing the whole status.
std::optional<std::string> readMatching(const value* v, bool (*check)(std::string_view) noexcept) {
  auto s = json::readString(v);
  if (s && check(*s)) return s;
  return std::nullopt;
}

std::optional<SessionEndCause> readEndCause(const value* v) {
  auto text = json::readString(v);
  if (!text) return std::nullopt;
  // parse gives unknown for any unknown word; only the word itself means it.
  auto cause = parseSessionEndCause(*text);
  if (cause == SessionEndCause::unknown && *text != "unknown") return std::nullopt;
  return cause;
}

template <class T>
std::optional<T> readRecord(const value* v) {
  // Only an absent key is settled here. A JSON null is still handed to T::fromMap, which decides
  // what counts as a record.
  return v ? T::fromMap(*v) : std::nullopt;
}

// Used for the message about an unknown state: a text appears without quotes, other values as
// JSON, and an absent key as null.
std::string rawText(const value* v) {
  if (!v) return "null";
  if (v->is_string()) return std::string(v->get_string());
  return json::write(*v);
}

}  // namespace

// The same table serves reading and writing, with the enum value as index, so its order must
// follow the declaration of VpnState.
std::string_view name(VpnState state) noexcept { return kVpnStateNames[static_cast<int>(state)]; }
std::string toString(VpnState state) { return "VpnState." + std::string(name(state)); }

VpnStatus VpnStatus::fromMap(const json::object& map) {
  VpnStatus s;
  const auto* stateValue = get(map, "state");
  // An unknown state does not throw; it becomes an error status that carries the raw word.
  // "paused" would give the message "Unknown engine state: paused". The other keys are still read
  // afterwards, so a wrong type in a core key can still fail the map.
  auto state = json::readEnum<VpnState>(stateValue, kVpnStateNames);
  if (state) {
    s.state = *state;
    s.errorCode = coreText(map, "errorCode");
    s.errorMessage = coreText(map, "errorMessage");
  } else {
    // The map's own error keys would describe some other state: not read.
    s.state = VpnState::error;
    s.errorCode = "internal";
    s.errorMessage = std::string(kUnknownStatePrefix) + rawText(stateValue);
  }
  s.serverId = coreText(map, "serverId");
  // connectedSince must be a whole number of milliseconds, whereas sampledAt below accepts a
  // fraction and truncates it.
  s.connectedSince = readTime(map, "connectedSince", true);
  // Absent, null and too large counters all read as 0, but a counter of another type throws.
  s.bytesIn = coreNumber(map, "bytesIn").value_or(0);
  s.bytesOut = coreNumber(map, "bytesOut").value_or(0);
  s.sampledAt = readTime(map, "sampledAt", false);
  s.lastError = json::readText(get(map, "lastError"), 1, 255);
  s.needsReconnect = json::isTrue(get(map, "needsReconnect"));
  s.connections = coreNumber(map, "connections");
  // Three outcomes are kept apart: no value for absent or null, the boolean itself, and an
  // exception for anything else. halfActive below is read leniently instead.
  if (const auto* v = get(map, "udpActive"); !missing(v)) {
    if (!v->is_bool()) fail("udpActive", "is not a boolean");
    s.udpActive = v->get_bool();
  }
  s.transport = coreText(map, "transport");
  // A number out of range is moved to the nearest bound and not dropped: 130 becomes 100 and -5
  // becomes 0.
  if (auto cpu = json::readNumber(get(map, "cpuPercent"))) s.cpuPercent = std::clamp(*cpu, 0.0, 100.0);
  s.rudpPort = json::readInt(get(map, "rudpPort"), 1, 65535);
  s.cdnHost = json::readText(get(map, "cdnHost"), 1, 255);
  s.cdnEdge = json::readText(get(map, "cdnEdge"), 1, 255);
  s.cdnPort = json::readInt(get(map, "cdnPort"), 1, 65535);
  s.killSwitchForced = json::isTrue(get(map, "killSwitchForced"));
  s.killSwitchHeld = json::isTrue(get(map, "killSwitchHeld"));
  s.udpAccelIgnored = json::isTrue(get(map, "udpAccelIgnored"));
  s.qosIgnored = json::isTrue(get(map, "qosIgnored"));
  s.halfIgnored = json::isTrue(get(map, "halfIgnored"));
  s.connectionsLimit = json::readInt(get(map, "connectionsLimit"), 1, 32);
  s.connectionsRaisedTo = json::readInt(get(map, "connectionsRaisedTo"), 1, 32);
  s.mtuApplied = json::readInt(get(map, "mtuApplied"), 500, 1500);
  s.halfActive = json::readBool(get(map, "halfActive"));
  s.halfDeviation = json::readEnum<DeviationReason>(get(map, "halfDeviation"), kDeviationReasonNames);
  s.effective = readRecord<EffectiveTunnelProfile>(get(map, "effective"));
  s.autoEvent = readRecord<AutoEvent>(get(map, "auto"));
  s.cpu = readRecord<CpuSampleV1>(get(map, "cpu"));
  s.rudpBulk = readMatching(get(map, "rudpBulk"), isRudpBulk);
  // Only the exact word "omitted" is stored; any other text leaves the field unset. An absent text
  // compares unequal, so it is never moved from.
  if (auto sni = json::readString(get(map, "tlsSni")); sni == "omitted") s.tlsSni = std::move(sni);
  s.sizes = readRecord<SessionSizes>(get(map, "sizes"));
  s.endCause = readEndCause(get(map, "endCause"));
  s.endDetail = readMatching(get(map, "endDetail"), isEndDetail);
  return s;
}

// Unset core fields are written as null, so their keys are always there. Optional fields appear
// only when set and flags only when true, which fromMap reads back as unset and false.
json::object VpnStatus::toMap() const {
  json::object m;
  m["state"] = name(state);
  json::putOrNull(m, "serverId", serverId);
  if (connectedSince)
    m["connectedSince"] = toMs(*connectedSince);
  else
    m["connectedSince"] = nullptr;
  m["bytesIn"] = bytesIn;
  m["bytesOut"] = bytesOut;
  // Unlike connectedSince, an unset sampledAt leaves no key behind.
  if (sampledAt) m["sampledAt"] = toMs(*sampledAt);
  json::putOrNull(m, "errorCode", errorCode);
  json::putOrNull(m, "errorMessage", errorMessage);
  json::putIf(m, "lastError", lastError);
  if (needsReconnect) m["needsReconnect"] = true;
  json::putOrNull(m, "connections", connections);
  json::putOrNull(m, "udpActive", udpActive);
  json::putOrNull(m, "cpuPercent", cpuPercent);
  json::putOrNull(m, "transport", transport);
  json::putIf(m, "rudpPort", rudpPort);
  json::putIf(m, "cdnHost", cdnHost);
  json::putIf(m, "cdnEdge", cdnEdge);
  json::putIf(m, "cdnPort", cdnPort);
  if (killSwitchForced) m["killSwitchForced"] = true;
  if (killSwitchHeld) m["killSwitchHeld"] = true;
  if (udpAccelIgnored) m["udpAccelIgnored"] = true;
  if (qosIgnored) m["qosIgnored"] = true;
  if (halfIgnored) m["halfIgnored"] = true;
  json::putIf(m, "connectionsLimit", connectionsLimit);
  json::putIf(m, "connectionsRaisedTo", connectionsRaisedTo);
  json::putIf(m, "mtuApplied", mtuApplied);
  json::putIf(m, "halfActive", halfActive);
  if (halfDeviation) m["halfDeviation"] = name(*halfDeviation);
  if (effective) m["effective"] = effective->toMap();
  // The key is "auto" although the field is autoEvent; fromMap reads the same key.
  if (autoEvent) m["auto"] = autoEvent->toMap();
  if (cpu) m["cpu"] = cpu->toMap();
  json::putIf(m, "rudpBulk", rudpBulk);
  json::putIf(m, "tlsSni", tlsSni);
  if (sizes) m["sizes"] = sizes->toMap();
  // The cause goes out under its wire name because fromMap parses that spelling back.
  if (endCause) m["endCause"] = wireName(*endCause);
  json::putIf(m, "endDetail", endDetail);
  return m;
}

VpnStatus VpnStatus::copyWith(const VpnStatusChanges& changes) const {
  VpnStatus s = *this;
  if (changes.bytesIn) s.bytesIn = *changes.bytesIn;
  if (changes.bytesOut) s.bytesOut = *changes.bytesOut;
  // An unset change keeps the present value, so a copy can replace this record but cannot remove
  // it.
  if (changes.effective) s.effective = changes.effective;
  if (changes.autoEvent) s.autoEvent = changes.autoEvent;
  return s;
}

std::string VpnStatus::toString() const {
  return "VpnStatus(" + std::string(name(state)) + ", " + serverId.value_or("null") + ", " +
         errorCode.value_or("null") + ")";
}

const VpnStatus& disconnectedStatus() {
  // Built once on first use and shared by reference, so callers that need a status of their own
  // copy it, as UnavailableVpnEngine does for its last status. A default VpnStatus is the
  // disconnected one.
  static const VpnStatus kDisconnected{};
  return kDisconnected;
}

bool isClientRefusal(std::optional<std::string_view> message) noexcept {
  // The whole message must match, character for character; adjacent literals join into one text.
  // Rewording a message on the sending side without changing it here makes the test false.
  return message && (*message ==
                         "tls: the VPN client cannot verify the server name; "
                         "reinstall or update the app" ||
                     *message == "tls: no server name to verify for this server; update the app" ||
                     *message ==
                         "the VPN client cannot protect its management port; "
                         "reinstall or update the app");
}

bool isBrokenInstall(std::optional<std::string_view> message) noexcept {
  // Only the prefix counts, so any detail may follow it.
  return message && message->starts_with("tls: install:");
}

namespace {

// Held in one place because isFixedText and isFirewallOff must compare with the same wording.
constexpr std::string_view kFirewallOffText =
    "Windows Firewall is off or managed by another program, so the kill switch cannot block traffic";

}  // namespace

bool isFixedText(std::optional<std::string_view> message) noexcept {
  // An absent message equals no text, so the comparison needs no test for it.
  return isClientRefusal(message) || message == kFirewallOffText;
}

bool isClientRefusal(const VpnStatus& status) noexcept {
  // The text alone is not enough: the code must be internal as well. fromMap also uses that code
  // for an unknown state, but its message prefix keeps such a status from matching.
  return status.errorCode == "internal" && isClientRefusal(status.errorMessage);
}

// Looks at the message alone, whatever the error code, unlike the two status tests around it.
bool isBrokenInstall(const VpnStatus& status) noexcept { return isBrokenInstall(status.errorMessage); }

bool isFirewallOff(const VpnStatus& status) noexcept {
  return status.errorCode == "internal" && status.errorMessage == kFirewallOffText;
}

}  // namespace qb
