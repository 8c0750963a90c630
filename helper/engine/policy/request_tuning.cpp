/*
 * Turns loosely typed request fields into a clamped tuning profile, transport bit masks and a
 * TCP-only flag. The mask functions share one table that gives each bit a request spelling and a
 * shorter log spelling, and its order is the order of printed names. The raw transports list is
 * read in two separate ways: as bits for a selection, and as a set of names for the TCP-only wish.
 * sessionTransports then merges a selection and that wish into one choice.
 */
#include "helper/engine/policy/request_tuning.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/wire.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;

constexpr int kDefaultMtu = TuningProfile{}.mtu;

struct TransportName {
  int bit;
  std::string_view wire;
  std::string_view log;
};

constexpr TransportName kTransportNames[] = {
    {kTransportTcp, "tcp", "tcp"},
    {kTransportRudpUdp, "rudp.udp", "udp"},
    {kTransportRudpDns, "rudp.dns", "dns"},
    {kTransportRudpIcmp, "rudp.icmp", "icmp"},
};

// The raw "mtu" read like every integer knob, then clamped to the tunnel
// range; clamping as a double keeps huge values from overflowing.
int tunnelMtuOf(const bj::object& map) {
  const std::optional<double> number = json::readNumber(json::get(map, "mtu"));
  if (!number) return kDefaultMtu;
  // Truncation comes first, so 1400.9 gives 1400, while 499.9 becomes 499 and is raised to 500.
  const double whole = std::clamp(std::trunc(*number), double{kMinTunnelMtu}, double{kMaxTunnelMtu});
  return static_cast<int>(whole);
}

}  // namespace

std::optional<TuningProfile> parseTuning(const bj::value* value, bool proxied) {
  const bj::object* map = json::readObject(value);
  if (!map) return std::nullopt;
  // Only the presence of a key counts, so a known key with a malformed value still yields a
  // profile.
  if (std::none_of(std::begin(kTuningKnobCapabilities), std::end(kTuningKnobCapabilities),
                   [&](std::string_view k) { return map->contains(k); }))
    return std::nullopt;
  TuningProfile profile = TuningProfile::fromMap(*map).clamped();
  // Must follow clamped(), whose narrower MTU range would otherwise replace a low value that the
  // tunnel accepts.
  profile.mtu = tunnelMtuOf(*map);
  return profile.forProxy(proxied);
}

int clampTunnelMtu(std::int64_t mtu) noexcept {
  return static_cast<int>(std::clamp<std::int64_t>(mtu, kMinTunnelMtu, kMaxTunnelMtu));
}

int qbTransportBit(std::string_view name) noexcept {
  for (const TransportName& t : kTransportNames)
    if (t.wire == name) return t.bit;
  return 0;
}

std::optional<int> qbTransportsFor(const ConnectRequest& request, const bj::object& params) {
  if (request.proxy || request.cdnLane || request.transport == std::optional<std::string>("cdnws"))
    return std::nullopt;
  int bits = 0;
  if (auto t = json::readString(json::get(params, "transport"))) bits = qbTransportBit(*t);
  // An unknown "transport" name gives 0 and falls through to the list, where unknown names add
  // nothing: "tcp" and "rudp.dns" give 1 | 4 = 5.
  if (bits == 0) {
    if (const bj::array* list = json::readArray(json::get(params, "transports")))
      for (const bj::value& v : *list)
        if (v.is_string()) bits |= qbTransportBit(v.get_string());
  }
  if (bits == 0 || bits == kAllTransports) return std::nullopt;
  return bits;
}

int natFreeRace(std::optional<int> transports, bool selectable) noexcept {
  if (!selectable) return kTransportTcp;
  // No selection gives 15 without bit 2, so 13; a selection of 2 alone leaves 0.
  return transports.value_or(kAllTransports) & ~kTransportRudpUdp;
}

std::string qbTransportNames(int mask) {
  std::string out;
  for (const TransportName& t : kTransportNames) {
    if ((mask & t.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += t.log;
  }
  return out;
}

bool tcpOnlyFor(const ConnectRequest& request, const bj::value* transports) {
  if (request.restricted) return false;
  return tcpOnlyFromTransports(transports);
}

bool tcpOnlyFromTransports(const bj::value* transports) {
  const bj::array* list = json::readArray(transports);
  if (!list) return false;
  std::set<std::string, std::less<>> names;
  // Lowercased here, whereas qbTransportBit matches the exact spelling.
  for (const bj::value& v : *list)
    if (v.is_string()) names.insert(lowerAscii(v.get_string()));
  // A DNS or ICMP transport by its log name or by its request name keeps the
  // race open; R-UDP over UDP never joins the race, so it does not.
  const bool otherLane = names.contains("dns") || names.contains("icmp") || names.contains("rudp.dns") ||
                         names.contains("rudp.icmp");
  // "TCP" with "rudp.udp" gives true, "tcp" with "DNS" gives false, and a list without "tcp" gives
  // false.
  return names.contains("tcp") && !otherLane;
}

SessionTransports sessionTransports(std::optional<int> transports, bool tcpOnly, bool selectable) noexcept {
  // Dropped before the test below, so a mask of 1 on a client without selection does not by itself
  // make the session TCP-only.
  if (!selectable) transports.reset();
  if (tcpOnly || transports == kTransportTcp) return {std::nullopt, true};
  return {transports, false};
}

}  // namespace qb::helper
