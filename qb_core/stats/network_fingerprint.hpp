#pragma once

// The identity of the network the app is on: the kind of link, the public
// address reduced to its /24 or /48, and whether traffic goes through a
// manual proxy. Its id keys every per-network memory; two fingerprints are
// the same network exactly when their ids are equal.

#include <boost/json/object.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

enum class Transport { wifi, cellular, ethernet, unknown };

inline constexpr std::string_view kTransportNames[] = {"wifi", "cellular", "ethernet", "unknown"};

std::string_view valueName(Transport transport) noexcept;

struct NetworkFingerprint {
  Transport transport = Transport::unknown;
  std::optional<std::string> publicPrefix;
  bool proxy = false;

  // "wifi|a.b.c.0/24|direct", "cellular|?|proxy"
  std::string id() const;
  // "transport", "publicPrefix" (null when none), "proxy".
  boost::json::object toJson() const;
  // An unknown or missing transport reads as unknown, proxy only as the
  // boolean true. Throws std::invalid_argument when "publicPrefix" is
  // neither a text nor null (the caller drops that record).
  static NetworkFingerprint fromJson(const boost::json::object& map);
  // The network of a public address: "a.b.c.0/24" for IPv4, the first three
  // groups in lower-case hex followed by "::/48" for IPv6; none for no
  // address. Never fails.
  static std::optional<std::string> prefixOf(std::optional<std::string_view> address);
  // "NetworkFingerprint(" + id + ")"
  std::string toString() const;

  friend bool operator==(const NetworkFingerprint& a, const NetworkFingerprint& b) {
    return a.id() == b.id();
  }
};

}  // namespace qb

template <>
struct std::hash<qb::NetworkFingerprint> {
  std::size_t operator()(const qb::NetworkFingerprint& fingerprint) const {
    return std::hash<std::string>{}(fingerprint.id());
  }
};
