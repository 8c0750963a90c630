/*
 * Turns a JSON server list, fetched or cached, into a ServerDirectory and back. Both readers
 * unwrap their own envelope and pass the parts to _parse, which reads each entry through _server
 * while checking that ids and dials are unique across the list. A failure in the strict parts
 * travels up as an empty optional, so no half-read directory comes out. toJson writes the keys
 * that fromJson reads, and the list lookups walk the servers in order and return copies.
 */
#include "qb_core/servers/server_directory.hpp"

#include <algorithm>
#include <set>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/servers/port_list.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {

namespace {

namespace bj = boost::json;

// The revision as text: a number becomes its text form.
std::optional<std::string> readRev(const bj::value* v) {
  // Numbers and text meet in one form, so 12 and "12" are the same revision, and the cache, which
  // holds text, reads back equal. Booleans, null, lists and maps are refused.
  if (!v) return std::nullopt;
  std::string rev;
  if (v->is_string())
    rev = std::string(v->get_string());
  else if (v->is_int64())
    rev = std::to_string(v->get_int64());
  else if (v->is_uint64())
    rev = std::to_string(v->get_uint64());
  else if (v->is_double())
    rev = json::formatReal(v->get_double());
  else
    return std::nullopt;
  if (!isRevisionToken(rev)) return std::nullopt;
  return rev;
}

// A non-empty list of ports 1..65535, repeats dropped; any bad element
// refuses the list.
std::optional<std::vector<int>> readServerPorts(const bj::value* v) {
  // Unlike in readLenientPorts, a bad element is not passed over: [443, 0] refuses the list, and
  // with it the whole directory, while [443, 443, 80] gives 443 and 80.
  const bj::array* list = json::readArray(v);
  if (!list || list->empty()) return std::nullopt;
  std::vector<int> ports;
  for (const bj::value& item : *list) {
    auto port = json::readInt(&item, 1, 65535);
    if (!port) return std::nullopt;
    int p = static_cast<int>(*port);
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

}  // namespace

bool isRevisionToken(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxRevisionLength) return false;
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they lie below '!',
  // as positive ones above '~'.
  for (char c : text)
    if (c < '!' || c > '~') return false;
  return true;
}

std::vector<int> DirectoryServer::parseRudpPorts(const bj::value* value) {
  return readLenientPorts(value, kMaxRudpPorts);
}

bj::object DirectoryServer::toJson() const {
  bj::object o;
  o["id"] = id;
  o["label"] = label;
  if (ip) o["ip"] = *ip;
  o["tlsName"] = tlsName;
  o["ports"] = portArray(ports);
  if (!rudpPorts.empty()) o["rudpPorts"] = portArray(rudpPorts);
  if (!cdnEndpoints.empty()) {
    bj::array list;
    for (const auto& e : cdnEndpoints) list.emplace_back(e.toJson());
    o["cdnEndpoints"] = std::move(list);
  }
  bj::array list;
  // The server id is not repeated in each endpoint; _server fills it in from the entry's own id on
  // reading.
  for (const auto& e : endpoints) {
    bj::object m;
    m["dial"] = e.dial;
    m["tlsName"] = e.tlsName;
    m["kind"] = name(e.kind);
    list.emplace_back(std::move(m));
  }
  o["endpoints"] = std::move(list);
  return o;
}

// Compares after trimming and lower-casing, so " Cloud-7" counts. The prefix is enough by itself,
// even with no relay configured; a configured relay must match in full.
bool ServerDirectory::_cloud(std::string_view text) {
  std::string n = lowerAscii(trimAscii(text));
  if (n.starts_with("cloud-")) return true;
  for (const auto& relay : buildSettings().cloudRelayHosts)
    if (n == lowerAscii(relay)) return true;
  return false;
}

std::optional<DirectoryServer> ServerDirectory::_server(const bj::value& entry) {
  const bj::object* map = json::readObject(&entry);
  if (!map) return std::nullopt;

  auto id = json::readString(json::get(*map, "id"));
  if (!id || !matchesHostPattern(*id)) return std::nullopt;
  auto tlsName = json::readString(json::get(*map, "tlsName"));
  if (!tlsName || !matchesHostPattern(*tlsName) || _cloud(*tlsName)) return std::nullopt;
  std::optional<std::string> ip;
  // A null "ip" counts as absent, but any other value that is no IPv4 literal refuses the entry.
  if (const bj::value* v = json::get(*map, "ip"); v && !v->is_null()) {
    ip = json::readString(v);
    if (!ip || !isIpv4Literal(*ip)) return std::nullopt;
  }

  auto ports = readServerPorts(json::get(*map, "ports"));
  if (!ports) return std::nullopt;

  const bj::array* list = json::readArray(json::get(*map, "endpoints"));
  // The cap applies to the received list, so relays that are set aside below still count towards
  // it.
  if (!list || list->size() > DirectoryServer::kMaxEndpoints) return std::nullopt;
  std::vector<ServerEndpoint> endpoints;
  for (const bj::value& item : *list) {
    const bj::object* e = json::readObject(&item);
    if (!e) return std::nullopt;
    auto dial = json::readString(json::get(*e, "dial"));
    auto name = json::readString(json::get(*e, "tlsName"));
    auto kindName = json::readString(json::get(*e, "kind"));
    if (!dial || !name || !kindName) return std::nullopt;
    auto kind = parseEndpointKind(*kindName);
    if (!kind) return std::nullopt;
    // These checks run before the relay skip below, so a malformed relay, or one with a cloud
    // relay name, still refuses the whole list.
    if (!matchesHostPattern(*dial) || !matchesHostPattern(*name)) return std::nullopt;
    if (_cloud(*dial) || _cloud(*name)) return std::nullopt;
    // Relays and the SoftEther cloud are legitimate elsewhere, just never a
    // direct endpoint of ours: set aside, not an error.
    if (*kind == EndpointKind::relay) continue;
    if (isSoftEtherCloudHost(*dial) || isSoftEtherCloudHost(*name)) continue;
    // Kind and dial must agree both ways: a directIp entry needs an IPv4 literal, and a literal
    // under another kind is refused.
    if ((*kind == EndpointKind::directIp) != isIpv4Literal(*dial)) return std::nullopt;
    if (isIpv4Literal(*name)) return std::nullopt;
    endpoints.push_back(ServerEndpoint{*id, std::move(*dial), std::move(*name), *kind});
  }
  // An entry whose endpoints were all set aside has nothing to dial and is refused like a
  // malformed one.
  if (endpoints.empty()) return std::nullopt;

  DirectoryServer s;
  auto label = json::readString(json::get(*map, "label"));
  s.label = label && !label->empty() ? std::move(*label) : *id;
  s.ip = std::move(ip);
  s.ports = std::move(*ports);
  s.endpoints = std::move(endpoints);
  s.rudpPorts = DirectoryServer::parseRudpPorts(json::get(*map, "rudpPorts"));
  s.cdnEndpoints = CdnEndpoint::parseList(json::get(*map, "cdnEndpoints"), *id, *tlsName);
  // The id and TLS name move last, because the label fallback and the CDN list above still read
  // them.
  s.id = std::move(*id);
  s.tlsName = std::move(*tlsName);
  return s;
}

std::optional<ServerDirectory> ServerDirectory::_parse(const bj::value* rev, const bj::value* servers,
                                                       Time fetchedAt, const bj::value* ranges) {
  auto revision = readRev(rev);
  if (!revision) return std::nullopt;
  const bj::array* list = json::readArray(servers);
  // An empty list is refused too, so a parsed directory holds 1 to 512 servers.
  if (!list || list->empty() || list->size() > kMaxServers) return std::nullopt;

  ServerDirectory d;
  std::set<std::string> ids;
  std::set<std::string> dials;  // lower-cased, across the whole directory
  for (const bj::value& entry : *list) {
    auto server = _server(entry);
    // Ids are compared as spelled, dials in lower case. A dial repeated within one server is
    // refused just like one shared by two.
    if (!server || !ids.insert(server->id).second) return std::nullopt;
    for (const auto& e : server->endpoints)
      if (!dials.insert(lowerAscii(e.dial)).second) return std::nullopt;
    d._servers.push_back(std::move(*server));
  }
  d._rev = std::move(*revision);
  d._fetchedAt = fetchedAt;
  d._cdnEdgeRanges = CdnEdgeRanges::parse(ranges);
  return d;
}

std::optional<ServerDirectory> ServerDirectory::fromApi(const bj::value& answer, Time fetchedAt) {
  const bj::object* map = json::readObject(&answer);
  if (!map) return std::nullopt;
  auto type = json::readString(json::get(*map, "type"));
  // An empty optional never equals "success", so an answer without a readable type stops here as
  // well.
  if (type != "success") return std::nullopt;
  return _parse(json::get(*map, "rev"), json::get(*map, "servers"), fetchedAt,
                json::get(*map, "cdnEdgeRanges"));
}

std::optional<ServerDirectory> ServerDirectory::fromJson(const bj::value& cached) {
  const bj::object* map = json::readObject(&cached);
  if (!map) return std::nullopt;
  auto text = json::readString(json::get(*map, "fetchedAt"));
  if (!text) return std::nullopt;
  auto fetchedAt = parseIsoTime(*text);
  if (!fetchedAt) return std::nullopt;
  return _parse(json::get(*map, "rev"), json::get(*map, "servers"), *fetchedAt,
                json::get(*map, "cdnEdgeRanges"));
}

// Since nothing is checked, a directory built here with no servers, or with a rev that is no
// token, can be written by toJson but not read back by fromJson.
ServerDirectory ServerDirectory::of(std::string rev, Time fetchedAt, std::vector<DirectoryServer> servers,
                                    std::optional<CdnEdgeRanges> cdnEdgeRanges) {
  ServerDirectory d;
  d._rev = std::move(rev);
  d._fetchedAt = fetchedAt;
  d._servers = std::move(servers);
  d._cdnEdgeRanges = std::move(cdnEdgeRanges);
  return d;
}

bj::object ServerDirectory::toJson() const {
  bj::object o;
  o["rev"] = _rev;
  o["fetchedAt"] = formatIsoUtc(_fetchedAt);
  bj::array list;
  for (const auto& s : _servers) list.emplace_back(s.toJson());
  o["servers"] = std::move(list);
  if (_cdnEdgeRanges) o["cdnEdgeRanges"] = _cdnEdgeRanges->toJson();
  return o;
}

std::vector<int> ServerDirectory::rudpPortsOf(std::string_view serverId) const {
  for (const auto& s : _servers)
    if (s.id == serverId) return s.rudpPorts;
  return {};
}

std::vector<ServerEndpoint> ServerDirectory::endpoints() const {
  std::vector<ServerEndpoint> out;
  for (const auto& s : _servers) out.insert(out.end(), s.endpoints.begin(), s.endpoints.end());
  return out;
}

std::vector<VpnServer> ServerDirectory::vpnServers() const {
  std::vector<VpnServer> out;
  for (const auto& s : _servers) {
    // For a built-in id, the built-in label, host and TLS name win over the published ones. The
    // published ports play no part here.
    if (auto builtin = builtinServer(s.id))
      out.push_back(VpnServer{builtin->id, builtin->host, 443, builtin->label, builtin->tlsName});
    else
      out.push_back(VpnServer{s.id, s.tlsName, 443, s.label, std::nullopt});
  }
  return out;
}

bool ServerDirectory::hasCdn() const noexcept {
  return std::any_of(_servers.begin(), _servers.end(), [](const auto& s) { return !s.cdnEndpoints.empty(); });
}

std::vector<CdnEndpoint> ServerDirectory::cdnEndpointsOf(std::string_view serverId) const {
  for (const auto& s : _servers)
    if (s.id == serverId) return s.cdnEndpoints;
  return {};
}

// An unknown id adds nothing at the front, so the result is then every server's CDN endpoints in
// list order.
std::vector<CdnEndpoint> ServerDirectory::cdnEndpointsFor(std::string_view serverId) const {
  std::vector<CdnEndpoint> out = cdnEndpointsOf(serverId);
  for (const auto& s : _servers)
    if (s.id != serverId) out.insert(out.end(), s.cdnEndpoints.begin(), s.cdnEndpoints.end());
  return out;
}

CdnEdgeRanges ServerDirectory::edgeRanges() const { return CdnEdgeRanges::newest(_cdnEdgeRanges); }

}  // namespace qb
