/*
 * Stores a restricted route as JSON and reads it back strictly. Reading yields a whole route or
 * none: mode, server id, time and port must all be usable, and a CDN route also needs its host.
 * The remaining fields fall back to a default or stay unset.
 */
#include "qb_core/ranking/restricted_route.hpp"

#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

// Treats an empty text like a missing one, so that callers can rely on a present value having
// content.
std::optional<std::string> nonEmpty(const bj::value* v) {
  auto s = json::readString(v);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

bool RestrictedRoute::fresh(MemoryTime now) const noexcept {
  return at <= now && now - at <= std::chrono::days(30);
}

bj::object RestrictedRoute::toJson() const {
  bj::object o;
  o["mode"] = name(mode);
  o["serverId"] = serverId;
  // Left out when empty; the reader turns a missing dial back into an empty text.
  if (!dial.empty()) o["dial"] = dial;
  o["port"] = port;
  o["transport"] = transport;
  if (proxy) o["proxy"] = *proxy;
  if (cdnHost) o["cdnHost"] = *cdnHost;
  if (cdnEdge) o["cdnEdge"] = *cdnEdge;
  o["at"] = formatIsoUtc(at);
  return o;
}

std::optional<RestrictedRoute> RestrictedRoute::fromJson(const bj::value& v) {
  const bj::object* map = v.if_object();
  if (!map) return std::nullopt;
  // A route of the normal mode is no restricted route; an unknown mode reads
  // as normal.
  const auto modeName = json::readString(json::get(*map, "mode"));
  const ConnectMode mode =
      modeName ? parseConnectMode(*modeName).value_or(ConnectMode::normal) : ConnectMode::normal;
  auto serverId = nonEmpty(json::get(*map, "serverId"));
  auto at = readMemoryTime(json::get(*map, "at"));
  // An integer as written, not a real that happens to be whole.
  const bj::value* port = json::get(*map, "port");
  // The stored number's kind is checked first: 443 passes, 443.0 does not.
  bool integral = port && (port->is_int64() || port->is_uint64());
  auto portNumber = integral ? json::readInt(port, 1, 65535) : std::nullopt;
  if (mode == ConnectMode::normal || !serverId || !at || !portNumber) return std::nullopt;
  RestrictedRoute r;
  r.transport = nonEmpty(json::get(*map, "transport")).value_or("tcp");
  r.cdnHost = nonEmpty(json::get(*map, "cdnHost"));
  // isCdn() looks at r.transport, so the transport has to be filled in before this test.
  if (r.isCdn() && !r.cdnHost) return std::nullopt;
  r.mode = mode;
  r.serverId = std::move(*serverId);
  r.dial = json::readString(json::get(*map, "dial")).value_or("");
  r.port = static_cast<int>(*portNumber);
  r.cdnEdge = nonEmpty(json::get(*map, "cdnEdge"));
  r.proxy = nonEmpty(json::get(*map, "proxy"));
  r.at = *at;
  return r;
}

}  // namespace qb
