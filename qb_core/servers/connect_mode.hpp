#pragma once

// The connect modes of the connection controller.

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// In restrictedCaptivePortal the restricted walk tries the ports captive
// portals leave open first.
enum class ConnectMode { normal, restricted, restrictedViaProxy, restrictedCaptivePortal };
inline constexpr std::string_view kConnectModeNames[] = {"normal", "restricted", "restrictedViaProxy",
                                                         "restrictedCaptivePortal"};

std::string_view name(ConnectMode mode) noexcept;
// "ConnectMode.restricted"
std::string toString(ConnectMode mode);
std::optional<ConnectMode> parseConnectMode(std::string_view name) noexcept;
inline bool isRestricted(ConnectMode mode) noexcept { return mode != ConnectMode::normal; }

}  // namespace qb
