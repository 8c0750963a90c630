#pragma once

// The ways to reach a server: an IPv4 address, a host name or a relay, each
// with the name the server's certificate must carry; the built-in endpoints
// that ship with the client; and the list operations the race and the
// connect road use.

#include <boost/json/object.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

enum class EndpointKind { directIp, directName, relay };
inline constexpr std::string_view kEndpointKindNames[] = {"directIp", "directName", "relay"};

std::string_view name(EndpointKind kind) noexcept;
// "EndpointKind.directIp"
std::string toString(EndpointKind kind);
std::optional<EndpointKind> parseEndpointKind(std::string_view name) noexcept;

struct ServerEndpoint {
  std::string serverId;
  std::string dial;     // IPv4 literal or host name
  std::string tlsName;  // the certificate name; presented for an address dial
  EndpointKind kind = EndpointKind::directName;

  // One element of a connect request's "endpoints": "serverId", "dial",
  // "tlsName", "port", "kind".
  boost::json::object toMap(int port) const;
  // "ServerEndpoint(buc-1, directIp)"
  std::string toString() const;

  bool operator==(const ServerEndpoint&) const = default;
  std::size_t hash() const noexcept;
};

// The eight built-in endpoints, from the build settings, in table order.
std::vector<ServerEndpoint> builtinEndpoints();
// Server id to the dial of its built-in address endpoint.
std::map<std::string, std::string> kServerIps();

// True when the platform's address parser reads the text as an IPv4 address
// (four dotted decimal parts 0..255).
bool isIpv4Literal(std::string_view text) noexcept;
// True when the platform's address parser reads the text as an IPv6 address.
bool isIpv6Literal(std::string_view text) noexcept;
// True for the SoftEther cloud domains and every name under them, whatever
// the case, blanks around or trailing dots.
bool isSoftEtherCloudHost(std::string_view text);

// The endpoints of one server, in list order.
std::vector<ServerEndpoint> endpointsOf(std::string_view serverId,
                                        const std::vector<ServerEndpoint>& endpoints);
std::vector<ServerEndpoint> endpointsOf(std::string_view serverId);
// The list with the built-in address endpoints inserted before the first
// endpoint of each server that has only name endpoints whose TLS names
// include the built-in one.
std::vector<ServerEndpoint> withKnownIps(const std::vector<ServerEndpoint>& endpoints);
// Distinct server ids in order of first appearance.
std::vector<std::string> serverIdsOf(const std::vector<ServerEndpoint>& endpoints);

}  // namespace qb

template <>
struct std::hash<qb::ServerEndpoint> {
  std::size_t operator()(const qb::ServerEndpoint& e) const noexcept { return e.hash(); }
};
