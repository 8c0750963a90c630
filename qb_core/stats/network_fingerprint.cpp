/*
 * Turns a link kind, public prefix and proxy flag into one text key and into JSON, and reads that
 * JSON back. Equality and hashing both go through id(), so a change to its text changes which
 * stored entries still match. prefixOf makes the prefix from a raw address, while fromJson takes a
 * stored prefix as it stands.
 */
#include "qb_core/stats/network_fingerprint.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {}  // namespace

std::string_view valueName(Transport transport) noexcept {
  // The enumerator is the index, so kTransportNames must keep the order of Transport.
  return kTransportNames[static_cast<std::size_t>(transport)];
}

std::string NetworkFingerprint::id() const {
  std::string out(valueName(transport));
  out += '|';
  out += publicPrefix ? *publicPrefix : "?";
  out += '|';
  out += proxy ? "proxy" : "direct";
  return out;
}

boost::json::object NetworkFingerprint::toJson() const {
  boost::json::object map;
  map["transport"] = valueName(transport);
  json::putOrNull(map, "publicPrefix", publicPrefix);
  map["proxy"] = proxy;
  return map;
}

NetworkFingerprint NetworkFingerprint::fromJson(const boost::json::object& map) {
  NetworkFingerprint out;
  out.transport =
      json::readEnum<Transport>(json::get(map, "transport"), kTransportNames).value_or(Transport::unknown);
  const boost::json::value* prefix = json::get(map, "publicPrefix");
  // A missing key and a JSON null both leave the prefix empty, which id() writes as "?".
  if (prefix && prefix->is_string()) {
    out.publicPrefix = std::string(prefix->get_string());
  } else if (prefix && !prefix->is_null()) {
    throw std::invalid_argument("publicPrefix must be a text or null");
  }
  out.proxy = json::isTrue(json::get(map, "proxy"));
  return out;
}

std::optional<std::string> NetworkFingerprint::prefixOf(std::optional<std::string_view> address) {
  // The copy gives inet_pton the terminating zero that a string_view does not promise.
  std::string text(trimAscii(address.value_or(std::string_view())));
  if (text.empty()) return std::nullopt;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + ".0/24";
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    char out[32];
    // 2001:db8:1:2::3 gives "2001:db8:1::/48": bytes pair up high first, without zero padding. The
    // longest result has 19 characters, so the buffer suffices.
    std::snprintf(out, sizeof out, "%x:%x:%x::/48", (v6[0] << 8) | v6[1], (v6[2] << 8) | v6[3],
                  (v6[4] << 8) | v6[5]);
    return std::string(out);
  }
  return std::nullopt;
}

std::string NetworkFingerprint::toString() const { return "NetworkFingerprint(" + id() + ")"; }

}  // namespace qb
