#pragma once

// The list of VPN servers the account service publishes, as fetched
// (`fromApi`) and as cached by the preferences store (`toJson`, `fromJson`).
// Strict about servers: one malformed entry, a revision that is no short
// token, or more servers or endpoints than the caps refuses the whole list.
// Lenient about extras: a bad R-UDP port, CDN endpoint or edge range is only dropped.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/servers/cdn_edge_ranges.hpp"
#include "qb_core/servers/cdn_endpoint.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

// A revision the directory and the account's "servers_rev" may carry: 1 to
// 64 printable ASCII characters without blanks. It goes into the log and
// into plans, so nothing else is taken from the service.
inline constexpr std::size_t kMaxRevisionLength = 64;
bool isRevisionToken(std::string_view text) noexcept;

struct DirectoryServer {
  static constexpr std::size_t kMaxRudpPorts = 8;
  // More refuses the list: no directory of the service comes near it.
  static constexpr std::size_t kMaxEndpoints = 32;

  std::string id;
  std::string label;              // the id when the entry has no usable label
  std::optional<std::string> ip;  // IPv4 literal, as received
  std::string tlsName;
  std::vector<int> ports;                 // non-empty, distinct, 1..65535
  std::vector<ServerEndpoint> endpoints;  // non-empty, never relays
  std::vector<int> rudpPorts;             // at most 8, distinct
  std::vector<CdnEndpoint> cdnEndpoints;

  // Integers 1..65535, first of each value, at most 8; anything else skipped.
  static std::vector<int> parseRudpPorts(const boost::json::value* value);

  // "id", "label", "ip", "tlsName", "ports", "rudpPorts", "cdnEndpoints",
  // "endpoints".
  boost::json::object toJson() const;

  bool operator==(const DirectoryServer&) const = default;
};

class ServerDirectory {
 public:
  // Fetch times are kept to the millisecond: what the cache can hold.
  using Time = MillisTime;
  // More servers refuses the list (each is dialled by the latency run and
  // ranked on every connect).
  static constexpr std::size_t kMaxServers = 512;

  // A decoded answer of the account service; none unless it is a map whose
  // "type" is "success" and whose servers all read.
  static std::optional<ServerDirectory> fromApi(const boost::json::value& answer, Time fetchedAt);
  // The cached form; none when it is not a map, has no readable "fetchedAt"
  // or does not read.
  static std::optional<ServerDirectory> fromJson(const boost::json::value& cached);
  // A directory the client assembles itself (the built-in one, a seeded
  // copy): the parts as given, without the checks of a fetched list.
  static ServerDirectory of(std::string rev, Time fetchedAt, std::vector<DirectoryServer> servers,
                            std::optional<CdnEdgeRanges> cdnEdgeRanges = std::nullopt);

  // "rev", "fetchedAt", "servers", "cdnEdgeRanges" (only when held).
  boost::json::object toJson() const;

  const std::string& rev() const noexcept { return _rev; }
  Time fetchedAt() const noexcept { return _fetchedAt; }
  const std::vector<DirectoryServer>& servers() const noexcept { return _servers; }
  const std::optional<CdnEdgeRanges>& cdnEdgeRanges() const noexcept { return _cdnEdgeRanges; }

  // The R-UDP ports of a server; empty for an unknown id.
  std::vector<int> rudpPortsOf(std::string_view serverId) const;
  // Every server's endpoints, in directory order.
  std::vector<ServerEndpoint> endpoints() const;
  // One dialable server per entry: the built-in one for a built-in id, else
  // the entry's TLS name on port 443.
  std::vector<VpnServer> vpnServers() const;
  bool hasCdn() const noexcept;
  std::vector<CdnEndpoint> cdnEndpointsOf(std::string_view serverId) const;
  // That server's CDN endpoints first, then every other server's in order.
  std::vector<CdnEndpoint> cdnEndpointsFor(std::string_view serverId) const;
  // The directory's ranges when newer than the build's, else the build's.
  CdnEdgeRanges edgeRanges() const;

  bool operator==(const ServerDirectory&) const = default;

 private:
  ServerDirectory() = default;

  static std::optional<ServerDirectory> _parse(const boost::json::value* rev,
                                               const boost::json::value* servers, Time fetchedAt,
                                               const boost::json::value* ranges);
  static std::optional<DirectoryServer> _server(const boost::json::value& entry);
  // A name the service's cloud relays use; never a server's name or dial.
  static bool _cloud(std::string_view name);

  std::string _rev;
  Time _fetchedAt{};
  std::vector<DirectoryServer> _servers;
  std::optional<CdnEdgeRanges> _cdnEdgeRanges;
};

}  // namespace qb
