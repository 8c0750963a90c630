/*
 * Translates lanes to and from text through two tables indexed by the enum's integer value, so
 * both tables must keep the enum's declared order. Lookup from text accepts only an exact wire
 * name and gives nullopt otherwise.
 */
#include "qb_core/auto/auto_lane.hpp"

#include <string>

namespace qb {
namespace {
constexpr std::string_view kWire[] = {"tcp.primary",    "tcp.other_ports", "restricted.rudp",
                                      "restricted.dns", "restricted.icmp", "cdn.wss"};
constexpr std::string_view kValue[] = {"tcpPrimary",    "tcpOtherPorts",  "restrictedRudp",
                                       "restrictedDns", "restrictedIcmp", "cdnWss"};
}  // namespace

// The index is not checked, so the lane has to be one of the declared enumerators.
std::string_view wireName(AutoLane lane) noexcept { return kWire[static_cast<int>(lane)]; }
std::string_view valueName(AutoLane lane) noexcept { return kValue[static_cast<int>(lane)]; }
std::string toString(AutoLane lane) { return "AutoLane." + std::string(valueName(lane)); }

std::optional<AutoLane> autoLaneFromWire(std::string_view wire) noexcept {
  for (std::size_t i = 0; i < std::size(kWire); ++i)
    if (kWire[i] == wire) return static_cast<AutoLane>(i);
  return std::nullopt;
}

std::optional<AutoLane> autoLaneFromWire(const boost::json::value* v) noexcept {
  if (!v || !v->is_string()) return std::nullopt;
  return autoLaneFromWire(std::string_view(v->get_string()));
}

}  // namespace qb
