#pragma once

// The packet-size option an attempt sends when the request carries size
// seeds: which datagram carriers the account may use, the tunnel (TUN) MTU
// that fits inside all of them, and the seeds of their family.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/softether/account_spec.hpp"
#include "qb_core/engine/session_sizes.hpp"

namespace qb::helper {

// A datagram carrier whose size the VPN client negotiates.
struct SizeCarrier {
  std::string_view name;
  // The seed family: "udp" or "rudp".
  std::string_view family;
  // Bytes of the outer packet around one tunnel packet.
  int overhead;
  // The carrier's bit in the fragment memory.
  int fragBit;
};

inline constexpr SizeCarrier kSizeCarriers[] = {
    {"accel", "udp", 93, 4},
    {"bulk-udp", "rudp", 79, 8},
    {"bulk-dns", "rudp", 121, 16},
    {"bulk-icmp", "rudp", 99, 32},
};

// The carrier of that name; none for any other name.
const SizeCarrier* sizeCarrier(std::string_view name) noexcept;

// The carriers an account may use, in table order: none through a proxy,
// "bulk-udp" alone on an R-UDP port; else "accel" when TCP is allowed and the
// account asks for UDP acceleration, then the datagram transports the
// selection allows (all three without a selection, unless TCP-only).
std::vector<std::string> sizeCarriers(const AccountSpec& account);

// True for an IPv6 literal, false for an IPv4 literal, none for a name.
std::optional<bool> sizeOuterIpv6(std::string_view host);

// Whether the carrier's outer packets are known to keep the don't-fragment
// bit: UDP acceleration always, every carrier to an IPv4 literal.
bool sizeDfVerified(std::string_view carrier, std::optional<bool> outerIpv6);

using CarrierTest = std::function<bool(std::string_view carrier)>;

// The largest TUN MTU that fits every known carrier: 1500 (1454 without a
// passed don't-fragment test) less the carrier's overhead, less 20 more with
// the penalty; 1500 without carriers.
int negotiatedTun(const std::vector<std::string>& carriers, const CarrierTest& dfPasses, bool penalty);

// The option of an attempt; none without seeds, and none in manual mode when
// the MTU (1500 when none) lies outside 576..1500. In auto mode the TUN is
// negotiatedTun, penalised unless the host is an IPv4 literal, with the
// fragment bet as second opinion for IPv4 literals. Seeds are sent only when
// every carrier belongs to one family.
std::optional<QbSizeOption> sizeOptionFor(const AccountSpec& account, bool autoMode,
                                          const CarrierTest& fragBet, std::optional<int> mtu,
                                          const std::optional<SizeSeeds>& seeds);

}  // namespace qb::helper
