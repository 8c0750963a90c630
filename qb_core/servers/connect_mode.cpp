/*
 * Turns connect modes into text and back through kConnectModeNames, whose order must follow the
 * enumerators; parsing is case-sensitive and gives nothing for an unknown name.
 */
#include "qb_core/servers/connect_mode.hpp"

#include <cstddef>
#include <iterator>

namespace qb {

std::string_view name(ConnectMode mode) noexcept { return kConnectModeNames[static_cast<std::size_t>(mode)]; }

std::string toString(ConnectMode mode) { return "ConnectMode." + std::string(name(mode)); }

std::optional<ConnectMode> parseConnectMode(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kConnectModeNames); ++i)
    if (kConnectModeNames[i] == text) return static_cast<ConnectMode>(i);
  return std::nullopt;
}

}  // namespace qb
