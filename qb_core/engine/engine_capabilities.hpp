#pragma once

// The texts by which an engine announces what it can do, how a client reads
// them, and the transport choices that follow from them.

#include <boost/json/value.hpp>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Every capability text a client understands; others are dropped when read.
// The eight tuning knobs an engine may apply lead the list.
inline constexpr std::string_view kKnownCapabilities[] = {
    "maxConnections",
    "halfConnection",
    "udpAcceleration",
    "additionalConnectionIntervalSec",
    "connectionDisconnectSpanSec",
    "compression",
    "mtu",
    "qos",
    "transport.tcp",
    "transport.icmp",
    "transport.dns",
    "transport.rudp.udp",
    "transport.rudp.dns",
    "transport.rudp.icmp",
    "transport.cdnws",
    "endpoints",
    "setMtu",
    "restricted",
    "transportSelect",
    "autoPlanV1",
    "autoEvidenceDigests",
    "serverNameVerify",
    "tls.noSni",
    "negotiatedSizes",
    "udpAcceleration.restricted",
};

// The tuning knobs: the head of the list above.
inline constexpr auto kTuningKnobCapabilities = std::span(kKnownCapabilities).first<8>();

bool isKnownCapability(std::string_view text) noexcept;

// A set of capability texts that keeps the order in which they were added.
class CapabilitySet {
 public:
  CapabilitySet() = default;
  CapabilitySet(std::initializer_list<std::string_view> items);

  // False when the text was already there.
  bool insert(std::string_view text);
  bool contains(std::string_view text) const noexcept;
  bool empty() const noexcept { return _items.empty(); }
  std::size_t size() const noexcept { return _items.size(); }
  const std::vector<std::string>& items() const noexcept { return _items; }
  auto begin() const noexcept { return _items.begin(); }
  auto end() const noexcept { return _items.end(); }

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

 private:
  std::vector<std::string> _items;
};

// An engine's answer read as capabilities: the known texts of a list, in list
// order, duplicates collapsed; anything but a list gives the empty set.
CapabilitySet parseCapabilities(const boost::json::value& answer);

namespace VpnTransport {

inline constexpr std::string_view kCapabilities[] = {"transport.tcp", "transport.icmp", "transport.dns"};
inline constexpr std::string_view kRudpCapabilities[] = {"transport.rudp.udp", "transport.rudp.dns",
                                                         "transport.rudp.icmp"};

// The R-UDP carriers usable in restricted mode ("udp", "dns", "icmp" in that
// order): empty without "restricted"; all three when none is announced.
std::vector<std::string> restrictedSupported(const CapabilitySet& caps);
// The transports a user may choose: empty without "transportSelect", else
// "tcp" followed by the restricted carriers.
std::vector<std::string> selectable(const CapabilitySet& caps);

}  // namespace VpnTransport

}  // namespace qb
