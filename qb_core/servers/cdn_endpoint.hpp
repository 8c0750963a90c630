#pragma once

// What the server directory publishes for reaching a server through the CDN:
// the host names to present to the CDN edge, the ports and the WebSocket
// path; and the lane target that worked last time on a network.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

struct CdnEndpoint {
  static constexpr std::size_t kMaxHosts = 8;
  static constexpr std::size_t kMaxPorts = 6;
  static constexpr int kDefaultPort = 443;

  std::string serverId;
  std::string tlsName;
  std::vector<std::string> hosts;  // 1 to 8 distinct lower-case host names
  std::vector<int> ports;          // 1 to 6 distinct ports
  std::string path;
  std::optional<std::string> token;

  // Reads a server entry's "cdnEndpoints" list; unusable elements are
  // skipped, and anything but a list gives no endpoints. The server id and
  // TLS name come from the server entry.
  static std::vector<CdnEndpoint> parseList(const boost::json::value* value, std::string_view serverId,
                                            std::string_view tlsName);

  // Whether a path may carry the lane: the path pattern, and none of the
  // service's own paths ("/", "/api", "/admin", "/vpnsvc" and below).
  static bool isUsablePath(std::string_view path) noexcept;

  // The directory (cached) form: "hosts", "ports", "path", "token".
  boost::json::object toJson() const;
  // The connect request form: "serverId", "tlsName", "hosts", "ports",
  // "path", "token".
  boost::json::object toRequestMap() const;

  bool operator==(const CdnEndpoint&) const = default;
  std::size_t hash() const noexcept;
};

// The lane target that worked last time on this network.
struct CdnRoute {
  std::string serverId;
  std::string host;  // the CDN host name
  std::optional<std::string> edge;
  int port = CdnEndpoint::kDefaultPort;

  // "serverId", "host", "edge" (only when known), "port".
  boost::json::object toRequestMap() const;

  bool operator==(const CdnRoute&) const = default;
};

}  // namespace qb

template <>
struct std::hash<qb::CdnEndpoint> {
  std::size_t operator()(const qb::CdnEndpoint& e) const noexcept { return e.hash(); }
};
