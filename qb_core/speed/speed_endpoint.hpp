#pragma once

// The points a speed test talks HTTPS to: a node point on a VPN server,
// reached only through the tunnel at a fixed in-tunnel address under the
// server's TLS name; a LibreSpeed-style point of one of the service's own
// hosts; and the CDN provider's public speed service. Also the rules that
// choose the point of a test and tell whether its traffic rides the tunnel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/servers/server_endpoint.hpp"

namespace qb {

inline constexpr std::string_view kNodeTunnelAddress = "198.18.0.1";
inline constexpr int kNodeSpeedPort = 9443;
inline constexpr int kLibreSpeedPort = 8443;

class SpeedEndpoint {
 public:
  static SpeedEndpoint node(std::string_view tlsName);
  // A node point dialled at another address and port (labs and tests).
  static SpeedEndpoint nodeAt(std::string_view tlsName, std::string address, int port);
  static SpeedEndpoint libreSpeed(std::string_view host);
  // `uri` must be an absolute https URI.
  static SpeedEndpoint libreSpeedAt(std::string uri);
  // Made from the build's CDN speed origin each time it is asked for, so a
  // test's replaced settings are seen.
  static SpeedEndpoint cloudflare();

  const std::string& uri() const noexcept { return _uri; }
  bool isLibreSpeed() const noexcept { return _libreSpeed; }
  const std::optional<std::string>& address() const noexcept { return _address; }
  bool isNode() const noexcept { return _address.has_value(); }

  // "node", the LibreSpeed host, or "cloudflare".
  std::string name() const;
  std::string host() const;
  int port() const;
  // Where latency probes connect: the node's address, else the URI's host.
  std::string probeHost() const;
  std::string download(std::uint64_t bytes) const;
  std::string upload() const;
  // "SpeedEndpoint(node)"
  std::string toString() const;

  bool operator==(const SpeedEndpoint&) const = default;
  std::size_t hash() const noexcept;

 private:
  SpeedEndpoint(std::string uri, bool libreSpeed, std::optional<std::string> address)
      : _uri(std::move(uri)), _libreSpeed(libreSpeed), _address(std::move(address)) {}
  std::string _uri;
  bool _libreSpeed = false;
  std::optional<std::string> _address;
};

using ServerIdSet = std::set<std::string, std::less<>>;

std::optional<std::string> nodeTlsNameOf(std::string_view serverId,
                                         const std::vector<ServerEndpoint>& endpoints);
std::optional<SpeedEndpoint> nodeMeasureEndpointFor(const std::optional<std::string>& serverId,
                                                    bool nodeMeasuringLive,
                                                    const std::vector<ServerEndpoint>& endpoints);
std::optional<std::string> ownNodeOfHost(std::string_view host);
bool isServerDialAddress(std::string_view address);
bool isCloudflareSpeedHost(std::string_view host);
bool experimentEndpointRidesTunnel(const SpeedEndpoint& endpoint, const ServerIdSet& dialledServerIds);
std::optional<SpeedEndpoint> experimentEndpointFor(const ServerIdSet& dialledServerIds,
                                                   const std::optional<SpeedEndpoint>& nodeEndpoint,
                                                   bool libreSpeedAllowed,
                                                   const std::optional<SpeedEndpoint>& override);
std::optional<std::string> experimentEndpointNode(const SpeedEndpoint& endpoint);
// The build's override point, when its text is a clean https URL.
std::optional<SpeedEndpoint> parseExperimentEndpoint();
// The same rule on a given text.
std::optional<SpeedEndpoint> parseExperimentEndpointText(std::string_view text);
std::optional<SpeedEndpoint> inTunnelTestEndpoint(const std::optional<SpeedEndpoint>& override,
                                                  bool nodeMeasuringLive,
                                                  const std::vector<ServerEndpoint>& endpoints,
                                                  const std::optional<std::string>& serverId);
// True for the service's own LibreSpeed hosts on their port: the points whose
// certificate may fail verification when they prove a pinned key instead.
bool allowsInvalidCertificate(std::string_view host, int port);

// The LibreSpeed hosts of one server, in table order.
std::vector<std::string> libreSpeedHostsOf(std::string_view serverId);
// The server id of a LibreSpeed host, whatever its case.
std::optional<std::string> libreSpeedServerOf(std::string_view host);

}  // namespace qb

template <>
struct std::hash<qb::SpeedEndpoint> {
  std::size_t operator()(const qb::SpeedEndpoint& e) const noexcept { return e.hash(); }
};
