#pragma once

// The parameters of qbctl's "connect": the command-line options read and
// checked, then the request map in the order the helper documents, with the
// test options after the request's own keys.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/tool/command_line.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/servers/cdn_lane.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::helper::qbctl {

// The account and proxy credentials from the environment (unset is empty).
struct ConnectCredentials {
  std::string user;
  std::string password;
  std::string proxyUser;
  std::string proxyPassword;
};

struct ConnectParams {
  VpnServer primary;
  // The first built-in server whose id differs from the primary's.
  VpnServer other;
  // The lane is kept to the primary's endpoints ("--server" was named).
  bool pinned = false;
  bool cdn = false;
  std::optional<ProxyConfig> proxy;
  bool killSwitch = false;
  bool publicDns = false;
  std::optional<boost::json::object> tuning;
  std::optional<std::vector<std::string>> transports;
  std::optional<std::vector<std::int64_t>> rudpPorts;
  // The endpoint list, whenever "--entries" is among the arguments.
  std::optional<boost::json::array> endpoints;
  std::optional<std::int64_t> passBudgetSec;
  std::optional<bool> tuningAuto;  // with "--sizes"
};

// Reads the options against the built-in servers. Throws a usage ToolFailure
// naming the option for an unknown server id, a refused proxy or a number
// that does not read as an integer.
ConnectParams readConnectParams(const ConnectOptions& options, const ConnectCredentials& credentials);

// The endpoints for "--entries": per server (primary, then the other) its
// host name, its id under the alternate domain, then the address the value
// gives for that id, if any.
boost::json::array entryEndpoints(const std::optional<std::string>& value, const VpnServer& primary,
                                  const VpnServer& other);

// The "connect" parameters. With a CDN lane the fallback is the primary
// itself and the transport "cdnws".
boost::json::object connectMap(const ConnectParams& params, const ConnectCredentials& credentials,
                               const std::optional<CdnLane>& lane);

}  // namespace qb::helper::qbctl
