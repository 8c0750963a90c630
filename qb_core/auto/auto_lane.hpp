#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

namespace qb {

// Lanes of an Automatic plan in their declared order; stages follow it.
// A lane travels by its wire name, not its value name.
enum class AutoLane { tcpPrimary, tcpOtherPorts, restrictedRudp, restrictedDns, restrictedIcmp, cdnWss };

inline constexpr AutoLane kAutoLanes[] = {AutoLane::tcpPrimary,     AutoLane::tcpOtherPorts,
                                          AutoLane::restrictedRudp, AutoLane::restrictedDns,
                                          AutoLane::restrictedIcmp, AutoLane::cdnWss};

std::string_view wireName(AutoLane lane) noexcept;
std::string_view valueName(AutoLane lane) noexcept;
// "AutoLane.cdnWss"
std::string toString(AutoLane lane);
std::optional<AutoLane> autoLaneFromWire(std::string_view wire) noexcept;
std::optional<AutoLane> autoLaneFromWire(const boost::json::value* v) noexcept;
inline bool usesPorts(AutoLane lane) noexcept { return lane <= AutoLane::restrictedRudp; }
inline bool isTcp(AutoLane lane) noexcept { return lane <= AutoLane::tcpOtherPorts; }

}  // namespace qb
