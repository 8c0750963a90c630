/*
 * Builds the HTTPS addresses a speed test talks to and decides which point a test may use. A
 * SpeedEndpoint holds a URI text, a LibreSpeed flag and an optional dial address; accessors such
 * as host() and port() parse the URI anew on each call, and the presence of the address alone
 * makes it a node point. The free functions map hosts to server ids through the build settings and
 * the built-in endpoints. The choosing functions rest on those lookups, so a LibreSpeed point on a
 * dialled server, whose traffic would bypass the tunnel, is passed over.
 */
#include "qb_core/speed/speed_endpoint.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/hash.hpp"

namespace qb {
namespace {

// Text that does not parse becomes a placeholder URL instead of an exception, so callers can read
// host, port and path without checking. The host then reads "invalid.invalid", in a top-level
// domain reserved never to resolve.
boost::urls::url parsedUri(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return boost::urls::url("https://invalid.invalid/");
  return boost::urls::url(*parsed);
}

std::string httpsBase(std::string_view host, int port) {
  boost::urls::url u;
  u.set_scheme("https");
  u.set_host(host);
  u.set_port_number(static_cast<std::uint16_t>(port));
  u.set_path("/");
  return std::string(u.buffer());
}

// The size test must come first: with a longer suffix the subtraction would wrap and substr would
// throw inside a noexcept function.
bool endsWith(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// The URI carries the TLS name while the connection target is kept apart in the address, so host()
// and probeHost() differ for a node point.
SpeedEndpoint SpeedEndpoint::node(std::string_view tlsName) {
  return SpeedEndpoint(httpsBase(tlsName, kNodeSpeedPort), false, std::string(kNodeTunnelAddress));
}

SpeedEndpoint SpeedEndpoint::nodeAt(std::string_view tlsName, std::string address, int port) {
  return SpeedEndpoint(httpsBase(tlsName, port), false, std::move(address));
}

SpeedEndpoint SpeedEndpoint::libreSpeed(std::string_view host) {
  return SpeedEndpoint(httpsBase(host, kLibreSpeedPort), true, std::nullopt);
}

SpeedEndpoint SpeedEndpoint::libreSpeedAt(std::string uri) {
  return SpeedEndpoint(std::move(uri), true, std::nullopt);
}

// Only the authority of the configured origin is kept; its path and query are dropped, since
// download() and upload() set their own.
SpeedEndpoint SpeedEndpoint::cloudflare() {
  const boost::urls::url u = parsedUri(buildSettings().cdnSpeedOrigin);
  return SpeedEndpoint("https://" + std::string(u.encoded_authority()) + "/", false, std::nullopt);
}

std::string SpeedEndpoint::host() const { return std::string(parsedUri(_uri).host()); }

int SpeedEndpoint::port() const {
  const auto u = parsedUri(_uri);
  return u.has_port() ? u.port_number() : 443;
}

// The address is tested first, so a node point is "node" whatever its URI says.
std::string SpeedEndpoint::name() const {
  if (_address) return "node";
  if (_libreSpeed) return host();
  return "cloudflare";
}

std::string SpeedEndpoint::probeHost() const { return _address ? *_address : host(); }

std::string SpeedEndpoint::download(std::uint64_t bytes) const {
  boost::urls::url u = parsedUri(_uri);
  if (!_libreSpeed) {
    u.set_path("/__down");
    u.set_query("bytes=" + std::to_string(bytes));
    u.remove_fragment();
    return std::string(u.buffer());
  }
  boost::urls::url out;
  (void)boost::urls::resolve(u, boost::urls::parse_relative_ref("garbage").value(), out);
  // The point answers whole mebibytes, at most 1,024 of them.
  const std::uint64_t mib = bytes == 0 ? 0 : (bytes + 1'048'575) / 1'048'576;
  // Rounding up keeps the answer from being smaller than the request, which measureDownload would
  // take for a short download. For 25,000,000 bytes this gives 24 chunks, or 25,165,824 bytes.
  // Zero bytes still asks for one chunk, and requests above 1,024 MiB are held at 1,024.
  const std::uint64_t chunks = std::clamp<std::uint64_t>(mib, 1, 1024);
  out.set_query("ckSize=" + std::to_string(chunks));
  return std::string(out.buffer());
}

// Follows the same split as download(): a fixed path for node and CDN points, a name resolved
// against the base path for LibreSpeed. Resolving also leaves the base's query behind.
std::string SpeedEndpoint::upload() const {
  boost::urls::url u = parsedUri(_uri);
  if (!_libreSpeed) {
    u.set_path("/__up");
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
  }
  boost::urls::url out;
  (void)boost::urls::resolve(u, boost::urls::parse_relative_ref("empty").value(), out);
  return std::string(out.buffer());
}

std::string SpeedEndpoint::toString() const { return "SpeedEndpoint(" + name() + ")"; }

// Mixes the same three fields the defaulted operator== compares, so equal endpoints hash alike. A
// new field that takes part in equality may be left out here, but a field ignored by equality must
// not be added.
std::size_t SpeedEndpoint::hash() const noexcept {
  std::size_t h = hashOf(_uri);
  h = hashMix(h, hashOf(_libreSpeed));
  return hashMix(h, hashOf(_address));
}

// A directIp endpoint wins at once, even after a name under the service's own domain was found;
// that name is only the fallback, and the first one found is kept. An empty suffix has to be ruled
// out because endsWith would accept it for any name.
std::optional<std::string> nodeTlsNameOf(std::string_view serverId,
                                         const std::vector<ServerEndpoint>& endpoints) {
  const std::string& suffix = buildSettings().ownDomainSuffix;
  std::optional<std::string> own;
  for (const auto& e : endpoints) {
    if (e.serverId != serverId || e.tlsName.empty()) continue;
    if (e.kind == EndpointKind::directIp) return e.tlsName;
    if (!own && !suffix.empty() && endsWith(lowerAscii(e.tlsName), lowerAscii(suffix))) own = e.tlsName;
  }
  return own;
}

std::optional<SpeedEndpoint> nodeMeasureEndpointFor(const std::optional<std::string>& serverId,
                                                    bool nodeMeasuringLive,
                                                    const std::vector<ServerEndpoint>& endpoints) {
  if (!nodeMeasuringLive || !serverId) return std::nullopt;
  auto name = nodeTlsNameOf(*serverId, endpoints);
  if (!name) return std::nullopt;
  return SpeedEndpoint::node(*name);
}

// Only the given host is lowered, so a table entry must be in lower case to be found.
std::optional<std::string> libreSpeedServerOf(std::string_view host) {
  const std::string lower = lowerAscii(host);
  for (const auto& [h, id] : buildSettings().libreSpeedHosts)
    if (h == lower) return id;
  return std::nullopt;
}

std::vector<std::string> libreSpeedHostsOf(std::string_view serverId) {
  std::vector<std::string> hosts;
  for (const auto& [h, id] : buildSettings().libreSpeedHosts)
    if (id == serverId) hosts.push_back(h);
  return hosts;
}

// The LibreSpeed table is asked first; after it, a host may match a built-in endpoint by its dial
// address or by its TLS name, both without regard to case.
std::optional<std::string> ownNodeOfHost(std::string_view host) {
  if (auto id = libreSpeedServerOf(host)) return id;
  const std::string lower = lowerAscii(host);
  for (const auto& e : builtinEndpoints()) {
    if (lowerAscii(e.dial) == lower) return e.serverId;
    if (lowerAscii(e.tlsName) == lower) return e.serverId;
  }
  return std::nullopt;
}

bool isServerDialAddress(std::string_view address) {
  for (const auto& e : builtinEndpoints())
    if (e.dial == address) return true;
  return false;
}

// Matches the CDN host and its subdomains. The added dot keeps the match on a label boundary: with
// "cdn.example", "a.cdn.example" matches and "xcdn.example" does not.
bool isCloudflareSpeedHost(std::string_view host) {
  const std::string cdnHost = lowerAscii(parsedUri(buildSettings().cdnSpeedOrigin).host());
  // Without this, the suffix would be a lone dot and match any host written with a trailing dot.
  if (cdnHost.empty()) return false;
  const std::string lower = lowerAscii(host);
  return lower == cdnHost || endsWith(lower, "." + cdnHost);
}

// For a node point the answer depends on the fixed in-tunnel address, not on the dialled servers.
// A host that belongs to no known server counts as riding the tunnel.
bool experimentEndpointRidesTunnel(const SpeedEndpoint& endpoint, const ServerIdSet& dialledServerIds) {
  if (isCloudflareSpeedHost(endpoint.host())) return false;
  if (endpoint.isNode()) return !isServerDialAddress(kNodeTunnelAddress);
  const auto id = ownNodeOfHost(endpoint.host());
  // The dialled servers' addresses are routed outside the tunnel: a test
  // against them would measure the physical line.
  return !id || !dialledServerIds.contains(*id);
}

// Tries the node point, then the override, then the first LibreSpeed host in table order whose
// server is not dialled. An override at the CDN ends the search with no point, whereas one that
// sits on a dialled server falls through to the table.
std::optional<SpeedEndpoint> experimentEndpointFor(const ServerIdSet& dialledServerIds,
                                                   const std::optional<SpeedEndpoint>& nodeEndpoint,
                                                   bool libreSpeedAllowed,
                                                   const std::optional<SpeedEndpoint>& override) {
  if (nodeEndpoint && experimentEndpointRidesTunnel(*nodeEndpoint, dialledServerIds)) return nodeEndpoint;
  if (override) {
    if (isCloudflareSpeedHost(override->host())) return std::nullopt;
    if (experimentEndpointRidesTunnel(*override, dialledServerIds)) return override;
  }
  if (libreSpeedAllowed)
    for (const auto& [h, id] : buildSettings().libreSpeedHosts)
      if (!dialledServerIds.contains(id)) return SpeedEndpoint::libreSpeed(h);
  return std::nullopt;
}

// A node point's host is its TLS name, so its server is found through the built-in endpoints; a
// CDN point has no server.
std::optional<std::string> experimentEndpointNode(const SpeedEndpoint& endpoint) {
  if (endpoint.isNode()) return ownNodeOfHost(endpoint.host());
  if (endpoint.isLibreSpeed()) return libreSpeedServerOf(endpoint.host());
  return std::nullopt;
}

// Accepts only an absolute URL with the scheme written "https" in lower case, a host, and no
// query, fragment or user info. CDN hosts are refused.
std::optional<SpeedEndpoint> parseExperimentEndpointText(std::string_view text) {
  const std::string trimmed(trimAscii(text));
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  if (u.scheme() != "https" || u.host().empty() || u.has_query() || u.has_fragment() || u.has_userinfo())
    return std::nullopt;
  if (isCloudflareSpeedHost(u.host())) return std::nullopt;
  std::string path(u.encoded_path());
  // The closing slash matters for relative resolution: "/x" would lose its last segment and give
  // "/garbage", while "/x/" gives "/x/garbage".
  if (path.empty() || path.back() != '/') path += "/";
  return SpeedEndpoint::libreSpeedAt("https://" + std::string(u.encoded_authority()) + path);
}

std::optional<SpeedEndpoint> parseExperimentEndpoint() {
  return parseExperimentEndpointText(buildSettings().experimentEndpointText);
}

// The server's node point comes first. The override is held to a stricter rule than in
// experimentEndpointFor: a host of any known server is refused, dialled or not.
std::optional<SpeedEndpoint> inTunnelTestEndpoint(const std::optional<SpeedEndpoint>& override,
                                                  bool nodeMeasuringLive,
                                                  const std::vector<ServerEndpoint>& endpoints,
                                                  const std::optional<std::string>& serverId) {
  if (auto node = nodeMeasureEndpointFor(serverId, nodeMeasuringLive, endpoints)) return node;
  if (override && !isCloudflareSpeedHost(override->host()) && !ownNodeOfHost(override->host()))
    return override;
  return std::nullopt;
}

// Both parts must match, so the same host on another port, or another host on this port, gets
// false.
bool allowsInvalidCertificate(std::string_view host, int port) {
  return port == kLibreSpeedPort && libreSpeedServerOf(host).has_value();
}

}  // namespace qb
