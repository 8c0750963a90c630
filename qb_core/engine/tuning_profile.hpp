#pragma once

// The eight knobs of the VPN client's connection that are chosen per connect.
// Every holder (stored settings, session records, the tuner, the connect
// request) exchanges a profile through its map form. A profile is a value:
// operations return new profiles.

#include <boost/json/object.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The knob names, in field order: the map keys of a profile and the
// capability names of an engine that applies them.
inline constexpr std::string_view kTuningKnobNames[] = {"maxConnections",
                                                        "halfConnection",
                                                        "udpAcceleration",
                                                        "additionalConnectionIntervalSec",
                                                        "connectionDisconnectSpanSec",
                                                        "compression",
                                                        "mtu",
                                                        "qos"};

struct TuningProfile {
  int maxConnections = 8;  // 1..32 after clamped
  bool halfConnection = true;
  bool udpAcceleration = true;
  int additionalConnectionIntervalSec = 1;  // 0..10
  int connectionDisconnectSpanSec = 0;      // 0..120
  bool compression = false;
  int mtu = 1400;  // 576..1500
  bool qos = true;

  // Fields to replace in copyWith; an unset field keeps its value.
  struct Changes {
    std::optional<int> maxConnections = std::nullopt;
    std::optional<bool> halfConnection = std::nullopt;
    std::optional<bool> udpAcceleration = std::nullopt;
    std::optional<int> additionalConnectionIntervalSec = std::nullopt;
    std::optional<int> connectionDisconnectSpanSec = std::nullopt;
    std::optional<bool> compression = std::nullopt;
    std::optional<int> mtu = std::nullopt;
    std::optional<bool> qos = std::nullopt;
  };

  // Lenient: a knob that is not a number (integer knobs, reals truncated) or
  // not a boolean (boolean knobs) takes its default; then clamped. Never
  // fails.
  static TuningProfile fromMap(const boost::json::object& map, bool keepHalfWish = false);

  // The eight keys in field order. With proxy, "udpAcceleration" is false
  // whatever the profile holds. Stored forms are written without proxy.
  boost::json::object toMap(bool proxy = false) const;
  // The tuning of a connect request: toMap for the proxy flag, with
  // "halfConnection" and "qos" true only when on and with more than one
  // connection (neither takes effect on a single connection).
  boost::json::object toRequestMap(bool proxied) const;

  // Every knob in the engine's range; half duplex dropped below two
  // connections unless keepHalfWish.
  TuningProfile clamped(bool keepHalfWish = false) const;
  // Does not clamp.
  TuningProfile copyWith(const Changes& changes) const;
  TuningProfile withUdp() const;
  TuningProfile forProxy(bool proxy) const;

  // The identity: the eight fields in order joined by "/", booleans as 1 or
  // 0. The default profile's key is 8/1/1/1/0/0/1400/1.
  std::string key() const;
  // "8×, half, UDP, QoS, 1 s": QoS only with more than one connection.
  std::string knobsSummary() const;
  // "8×, half, UDP, QoS, 1 s, MTU 1400"
  std::string summary() const;
  // "TuningProfile(8×, half, UDP, QoS, 1 s, MTU 1400, span 0 s)"
  std::string toString() const;
  // The connections the asked knobs need: 4 for QoS and half duplex
  // together, 2 for one of them, 1 otherwise (or with a single connection,
  // where neither takes effect).
  int connectionsNeeded() const noexcept;

  // At most three profiles one step away, for exploration: doubled and
  // halved connections (knob "maxConnections"), inverted half duplex (knob
  // "halfConnection"), each clamped, none equal to this profile or to its
  // forProxy base.
  std::vector<TuningProfile> neighbours(const std::set<std::string>& knobNames, bool proxy) const;

  // Half duplex asked with two or three connections: below the floor that
  // Automatic tuning raises such a profile to.
  bool halfBelowAutoFloor() const noexcept {
    return halfConnection && maxConnections >= 2 && maxConnections <= 3;
  }

  // Half duplex needs at least four connections: with two or three, half
  // duplex is dropped when constrained or when the cap is below four,
  // otherwise the connections are raised to four.
  TuningProfile autoHalfFloored(std::optional<int> cap = std::nullopt, bool constrained = false) const;

  // Equal keys; the key is a one-to-one text of the eight fields.
  friend bool operator==(const TuningProfile&, const TuningProfile&) = default;
};

}  // namespace qb

template <>
struct std::hash<qb::TuningProfile> {
  std::size_t operator()(const qb::TuningProfile& profile) const {
    return std::hash<std::string>{}(profile.key());
  }
};
