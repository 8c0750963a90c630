/*
 * Builds the JSON parameter object of a connect request and its short text form. Both only read
 * the request; the map carries the user name and password as they are, while the text puts a fixed
 * mark for the name and leaves the password out. Some fields depend on each other: a proxy or a
 * CDN lane changes how the tuning is written, and the lane together with the plan decides whether
 * the SNI fallback is sent.
 */
#include "qb_core/engine/connect_request.hpp"

#include "qb_core/util/json_array.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {

namespace {

namespace bj = boost::json;

}  // namespace

// The name is not checked: "udp" becomes "rudp.udp", and an unknown name gets the prefix as well.
std::string VpnTransport::requestName(std::string_view name) {
  if (name == "tcp") return "tcp";
  return "rudp." + std::string(name);
}

bj::object ConnectRequest::toMap() const {
  bj::object m;
  m["primaryHost"] = primary.host;
  m["primaryPort"] = primary.port;
  m["fallbackHost"] = fallback.host;
  m["fallbackPort"] = fallback.port;
  m["username"] = username;
  m["password"] = password;
  m["hub"] = kHub;

  if (proxy) {
    m["proxyHost"] = proxy->host();
    m["proxyPort"] = proxy->port();
  } else {
    m["proxyHost"] = nullptr;
    m["proxyPort"] = nullptr;
  }
  // A proxy without credentials gives null here, the same as no proxy; the host and port tell the
  // two cases apart.
  json::putOrNull(m, "proxyUser", proxy ? proxy->username() : std::nullopt);
  json::putOrNull(m, "proxyPass", proxy ? proxy->password() : std::nullopt);

  m["killSwitch"] = killSwitch;
  if (dnsOverride)
    m["dnsOverride"] = json::arrayOf(*dnsOverride);
  else
    m["dnsOverride"] = nullptr;

  // A proxy or a CDN lane carries the session over TCP: no UDP acceleration.
  if (tuning) m["tuning"] = tuning->toRequestMap(proxy.has_value() || cdnLane.has_value());
  if (tuningAuto) m["tuningAuto"] = *tuningAuto;
  if (tcpPorts) m["tcpPorts"] = json::arrayOf(*tcpPorts);
  if (transports) m["transports"] = json::arrayOf(*transports);
  if (transport) m["transport"] = *transport;
  // Written only when true, so a missing key stands for false.
  if (restricted) m["restricted"] = true;
  if (passBudgetSec) m["passBudgetSec"] = *passBudgetSec;
  // An empty list is left out like an absent one, unlike "tcpPorts", which is written even when
  // empty.
  if (rudpPorts && !rudpPorts->empty()) m["rudpPorts"] = json::arrayOf(*rudpPorts);

  // The lane's keys go into the top level of the map, so a key of the same name set above is
  // replaced.
  if (cdnLane)
    for (auto& [key, value] : cdnLane->toRequestMap()) m[key] = std::move(value);

  if (primary.tlsName) m["primaryTlsName"] = *primary.tlsName;
  if (fallback.tlsName) m["fallbackTlsName"] = *fallback.tlsName;

  if (endpoints && !endpoints->empty()) {
    bj::array list;
    for (const auto& c : *endpoints) list.emplace_back(c.toMap());
    m["endpoints"] = std::move(list);
  }
  // Over a CDN lane the TLS handshake is the edge's, not the server's; only a
  // plan, whose other stages may go direct, still needs the tier.
  if (sniFallback && (!cdnLane || autoPlan)) m["sniFallback"] = *sniFallback;
  if (autoPlan) m["autoPlan"] = autoPlan->toMap();
  if (sizeSeeds) m["sizeSeeds"] = sizeSeeds->toRequestMap();
  return m;
}

std::string ConnectRequest::toString() const {
  // Only the primary's port is shown; the fallback may have another one.
  std::string s = "ConnectRequest(" + primary.id + "/" + fallback.id + ":" + std::to_string(primary.port);
  s += ", user: <set>, proxy: ";
  s += proxy ? proxy->toString() : "null";
  s += ", killSwitch: ";
  s += killSwitch ? "true" : "false";
  s += ", dns: ";
  if (dnsOverride) {
    s += '[';
    for (std::size_t i = 0; i < dnsOverride->size(); ++i) {
      if (i) s += ", ";
      s += (*dnsOverride)[i];
    }
    s += ']';
  } else {
    s += "null";
  }
  if (tuning) s += ", tuning: " + tuning->summary();
  return s + ")";
}

ConnectRequest ConnectRequest::withTuning(const TuningProfile& profile) const {
  ConnectRequest copy = *this;
  copy.tuning = profile;
  return copy;
}

}  // namespace qb
