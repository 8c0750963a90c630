#pragma once

// The status of the helper as the status, disconnect and connect commands
// print it: a fixed-order JSON map and labelled lines.

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::cli {

std::optional<VpnServer> serverById(const std::optional<std::string>& id);
boost::json::object statusJson(const VpnStatus& status);
std::vector<std::string> statusHuman(const VpnStatus& status,
                                     std::chrono::sys_time<std::chrono::milliseconds> now);
// The label column: the label padded with blanks to 12 characters.
std::string labelled(const std::string& label, const std::string& text);

}  // namespace qb::cli
