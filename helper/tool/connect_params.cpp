/*
 * Turns the scanned options of a connect command into the JSON map that is sent as the request.
 * readConnectParams picks the servers from the built-in list and reads the texts into typed
 * values, throwing a usage fault for an unknown server id, a bad integer or a bad proxy.
 * connectMap fills a ConnectRequest from those values, the credentials and an optional CDN lane,
 * converts it, and then sets further keys on the result. Optional values that were not given stay
 * unset and add none of these further keys.
 */
#include "helper/tool/connect_params.hpp"

#include <algorithm>
#include <map>

#include "helper/tool/tool_failure.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper::qbctl {

namespace {

namespace bj = boost::json;

constexpr std::string_view kDefaultServerId = "buc-1";

// Checks the form and not the range: "-5" passes, while "5x" or an empty text is a usage fault
// that names the option.
std::int64_t integerOption(std::string_view option, const std::string& text) {
  auto n = readInteger(text);
  if (!n) throw usageFault(std::string(option) + ": not an integer: " + text);
  return *n;
}

// Translates the parser's exception into a usage fault, so that a bad value is reported under the
// option's name.
std::optional<ProxyConfig> proxyOf(const std::string& text, const ConnectCredentials& c) {
  try {
    return ProxyConfig::parse(text, c.proxyUser, c.proxyPassword);
  } catch (const ProxyConfigFormatException& e) {
    throw usageFault("--proxy: " + std::string(e.what()) + ": " + e.source());
  }
}

// Adds two entries by name, the host and the id put before the alternate domain, and a third by IP
// address if one was given for this id. The server's own host is passed along in all of them,
// whatever address is dialled.
void appendServerEndpoints(bj::array& out, const VpnServer& server,
                           const std::map<std::string, std::string>& addresses) {
  const std::string alternate = server.id + "." + buildSettings().alternateServerDomain;
  out.emplace_back(ServerEndpoint{server.id, server.host, server.host, EndpointKind::directName}.toMap(443));
  out.emplace_back(ServerEndpoint{server.id, alternate, server.host, EndpointKind::directName}.toMap(443));
  if (auto it = addresses.find(server.id); it != addresses.end())
    out.emplace_back(ServerEndpoint{server.id, it->second, server.host, EndpointKind::directIp}.toMap(443));
}

}  // namespace

ConnectParams readConnectParams(const ConnectOptions& options, const ConnectCredentials& credentials) {
  // The iterators found below point into this list, so it must live until the servers are copied
  // into the result.
  const auto servers = builtinServers();
  const std::string id = options.server.value_or(std::string(kDefaultServerId));
  auto primary = std::find_if(servers.begin(), servers.end(), [&](const VpnServer& s) { return s.id == id; });
  if (primary == servers.end()) {
    std::string known;
    for (const auto& s : servers) known += (known.empty() ? "" : ", ") + s.id;
    throw usageFault("--server: unknown server id " + id + " (known: " + known + ")");
  }
  // The first server in list order with a different id becomes the second choice.
  auto other = std::find_if(servers.begin(), servers.end(), [&](const VpnServer& s) { return s.id != id; });

  ConnectParams p;
  p.primary = *primary;
  // With a single built-in server the primary fills both places, so other is set in either case.
  p.other = other == servers.end() ? *primary : *other;
  // True even if "--server" came without a value and the default id was used.
  p.pinned = options.serverNamed;
  p.cdn = options.cdn;
  if (options.proxy) p.proxy = proxyOf(*options.proxy, credentials);
  p.killSwitch = options.killSwitch;
  p.publicDns = options.publicDns;
  if (options.tuning) p.tuning = parseTuningArg(*options.tuning);
  if (options.transports) p.transports = splitAtCommas(*options.transports);
  if (options.rudpPorts) {
    std::vector<std::int64_t> ports;
    // An empty piece is not an integer, so "443," is refused and not read as one port.
    for (const auto& piece : splitAtCommas(*options.rudpPorts))
      ports.push_back(integerOption("--rudp-ports", piece));
    p.rudpPorts = std::move(ports);
  }
  // Has to come after primary and other are set, since the entries are built from them.
  if (options.entries) p.endpoints = entryEndpoints(options.entriesValue, p.primary, p.other);
  if (options.passBudget) p.passBudgetSec = integerOption("--pass-budget", *options.passBudget);
  // Exactly "manual" gives false and other texts give true; without the option it stays unset,
  // which connectMap treats as a third case.
  if (options.sizes) p.tuningAuto = *options.sizes != "manual";
  return p;
}

bj::array entryEndpoints(const std::optional<std::string>& value, const VpnServer& primary,
                         const VpnServer& other) {
  std::map<std::string, std::string> addresses;
  if (value) {
    for (const auto& item : splitAtCommas(*value)) {
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      // A repeated id overwrites the earlier address.
      addresses[item.substr(0, eq)] = item.substr(eq + 1);
    }
  }
  bj::array endpoints;
  // The primary's entries come first in the array, then the other server's.
  appendServerEndpoints(endpoints, primary, addresses);
  appendServerEndpoints(endpoints, other, addresses);
  return endpoints;
}

// Whether a CDN lane is used depends on the lane argument alone; the cdn and pinned fields of
// params are not read here.
bj::object connectMap(const ConnectParams& params, const ConnectCredentials& credentials,
                      const std::optional<CdnLane>& lane) {
  ConnectRequest request;
  request.primary = params.primary;
  // With a lane both places hold the primary, so the request names no second server.
  request.fallback = lane ? params.primary : params.other;
  // The tool sends no TLS names of its own: the helper takes the hosts'.
  request.primary.tlsName.reset();
  request.fallback.tlsName.reset();
  request.username = credentials.user;
  request.password = credentials.password;
  request.proxy = params.proxy;
  request.killSwitch = params.killSwitch;
  if (params.publicDns) request.dnsOverride = buildSettings().publicResolvers;
  if (lane) {
    request.transport = "cdnws";
    request.cdnLane = lane;
  }
  // Converted once the request is complete, since later changes to it would not reach the map. The
  // keys set below replace equal ones from the request.
  bj::object map = request.toMap();

  if (params.tuning) map["tuning"] = *params.tuning;
  if (params.transports) {
    // Naming transports also marks the request as restricted; the two keys are set together.
    map["restricted"] = true;
    bj::array names;
    for (const auto& name : *params.transports) names.emplace_back(name);
    map["transports"] = std::move(names);
  }
  if (params.rudpPorts) {
    bj::array ports;
    for (auto port : *params.rudpPorts) ports.emplace_back(port);
    map["rudpPorts"] = std::move(ports);
  }
  if (params.endpoints) map["endpoints"] = *params.endpoints;
  if (params.passBudgetSec) map["passBudgetSec"] = *params.passBudgetSec;
  // Both keys are sent once "--sizes" was given, so "manual" also carries the empty sizeSeeds
  // object, with tuningAuto false.
  if (params.tuningAuto) {
    map["sizeSeeds"] = bj::object();
    map["tuningAuto"] = *params.tuningAuto;
  }
  return map;
}

}  // namespace qb::helper::qbctl
