/*
 * Builds, limits, compares and prints tuning profiles. Profiles from a map pass through clamped on
 * their way in, while copyWith leaves its values as given, so callers that derive a profile from a
 * changed knob clamp it themselves, as neighbours does. The map forms apply the proxy and
 * single-connection rules only to what they write and leave the profile as it was. The exploration
 * and Automatic steps at the end work by copying and never alter the profile they start from.
 */
#include "qb_core/engine/tuning_profile.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

// Any number, truncated toward zero; values beyond int saturate (the clamp
// that follows brings them into range).
int readKnob(const boost::json::object& map, std::string_view key, int fallback) {
  std::optional<double> number = json::readNumber(json::get(map, key));
  if (!number) return fallback;
  double whole = std::trunc(*number);
  // The limits are tested before the cast because converting a double outside the range of int is
  // undefined. For example, 3e9 becomes INT_MAX here and 32 connections after the clamp, and -2.7
  // is first truncated to -2.
  if (whole >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (whole <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(whole);
}

bool readSwitch(const boost::json::object& map, std::string_view key, bool fallback) {
  return json::readBool(json::get(map, key)).value_or(fallback);
}

int saturate(long long n) { return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX)); }

}  // namespace

TuningProfile TuningProfile::fromMap(const boost::json::object& map, bool keepHalfWish) {
  // An untouched profile supplies the fallbacks, so the defaults are stated only once, in the
  // field initialisers of the struct.
  const TuningProfile defaults;
  TuningProfile read;
  read.maxConnections = readKnob(map, "maxConnections", defaults.maxConnections);
  read.halfConnection = readSwitch(map, "halfConnection", defaults.halfConnection);
  read.udpAcceleration = readSwitch(map, "udpAcceleration", defaults.udpAcceleration);
  read.additionalConnectionIntervalSec =
      readKnob(map, "additionalConnectionIntervalSec", defaults.additionalConnectionIntervalSec);
  read.connectionDisconnectSpanSec =
      readKnob(map, "connectionDisconnectSpanSec", defaults.connectionDisconnectSpanSec);
  read.compression = readSwitch(map, "compression", defaults.compression);
  read.mtu = readKnob(map, "mtu", defaults.mtu);
  read.qos = readSwitch(map, "qos", defaults.qos);
  // Clamping comes last because the half duplex rule needs the final number of connections,
  // whichever keys were present.
  return read.clamped(keepHalfWish);
}

boost::json::object TuningProfile::toMap(bool proxy) const {
  boost::json::object map;
  map["maxConnections"] = maxConnections;
  map["halfConnection"] = halfConnection;
  // A proxied connect turns UDP off in the map only; the profile keeps the wish for a later
  // connect without a proxy.
  map["udpAcceleration"] = udpAcceleration && !proxy;
  map["additionalConnectionIntervalSec"] = additionalConnectionIntervalSec;
  map["connectionDisconnectSpanSec"] = connectionDisconnectSpanSec;
  map["compression"] = compression;
  map["mtu"] = mtu;
  map["qos"] = qos;
  return map;
}

boost::json::object TuningProfile::toRequestMap(bool proxied) const {
  boost::json::object map = toMap(proxied);
  // These two assignments overwrite the keys toMap has just written, so the key order stays the
  // same. With one connection both become false, although a stored map would still hold the wish.
  map["halfConnection"] = halfConnection && maxConnections > 1;
  map["qos"] = qos && maxConnections > 1;
  return map;
}

TuningProfile TuningProfile::clamped(bool keepHalfWish) const {
  TuningProfile out = *this;
  out.maxConnections = std::clamp(maxConnections, 1, 32);
  // Tests the clamped count, not the raw one: 0 connections become 1, and half duplex is then
  // dropped unless keepHalfWish. The qos wish is kept in either case; toRequestMap switches it off
  // for a single connection.
  out.halfConnection = halfConnection && (keepHalfWish || out.maxConnections >= 2);
  out.additionalConnectionIntervalSec = std::clamp(additionalConnectionIntervalSec, 0, 10);
  out.connectionDisconnectSpanSec = std::clamp(connectionDisconnectSpanSec, 0, 120);
  out.mtu = std::clamp(mtu, 576, 1500);
  return out;
}

TuningProfile TuningProfile::copyWith(const Changes& changes) const {
  TuningProfile out = *this;
  // Each test asks whether a change is set, not what it holds, so a boolean set to false does
  // replace a true.
  if (changes.maxConnections) out.maxConnections = *changes.maxConnections;
  if (changes.halfConnection) out.halfConnection = *changes.halfConnection;
  if (changes.udpAcceleration) out.udpAcceleration = *changes.udpAcceleration;
  if (changes.additionalConnectionIntervalSec)
    out.additionalConnectionIntervalSec = *changes.additionalConnectionIntervalSec;
  if (changes.connectionDisconnectSpanSec)
    out.connectionDisconnectSpanSec = *changes.connectionDisconnectSpanSec;
  if (changes.compression) out.compression = *changes.compression;
  if (changes.mtu) out.mtu = *changes.mtu;
  if (changes.qos) out.qos = *changes.qos;
  return out;
}

TuningProfile TuningProfile::withUdp() const {
  if (udpAcceleration) return *this;
  return copyWith({.udpAcceleration = true});
}

TuningProfile TuningProfile::forProxy(bool proxy) const {
  if (!proxy || !udpAcceleration) return *this;
  return copyWith({.udpAcceleration = false});
}

// The hash of a profile is taken from this text, so a new field has to be added here as well as to
// the struct to be reflected in the hash. The separators keep neighbouring numbers apart: 1 then
// 12 differs from 11 then 2.
std::string TuningProfile::key() const {
  auto flag = [](bool b) { return b ? "1" : "0"; };
  std::string out;
  out.reserve(32);
  out += std::to_string(maxConnections);
  out += '/';
  out += flag(halfConnection);
  out += '/';
  out += flag(udpAcceleration);
  out += '/';
  out += std::to_string(additionalConnectionIntervalSec);
  out += '/';
  out += std::to_string(connectionDisconnectSpanSec);
  out += '/';
  out += flag(compression);
  out += '/';
  out += std::to_string(mtu);
  out += '/';
  out += flag(qos);
  return out;
}

std::string TuningProfile::knobsSummary() const {
  std::vector<std::string> parts;
  parts.push_back(std::to_string(maxConnections) + "\u00d7");
  if (halfConnection) parts.emplace_back("half");
  if (udpAcceleration) parts.emplace_back("UDP");
  // QoS is hidden on a single connection, where it has no effect, while half duplex is shown
  // whenever the field is set.
  if (qos && maxConnections > 1) parts.emplace_back("QoS");
  if (compression) parts.emplace_back("compress");
  parts.push_back(std::to_string(additionalConnectionIntervalSec) + " s");
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string TuningProfile::summary() const { return knobsSummary() + ", MTU " + std::to_string(mtu); }

std::string TuningProfile::toString() const {
  return "TuningProfile(" + summary() + ", span " + std::to_string(connectionDisconnectSpanSec) + " s)";
}

int TuningProfile::connectionsNeeded() const noexcept {
  if (maxConnections <= 1) return 1;
  // The result can exceed maxConnections: a profile with 2 connections, QoS and half duplex still
  // needs 4.
  if (qos && halfConnection) return 4;
  if (qos || halfConnection) return 2;
  return 1;
}

std::vector<TuningProfile> TuningProfile::neighbours(const std::set<std::string>& knobNames,
                                                     bool proxy) const {
  // Steps start from the form without UDP when a proxy is used, so exploration does not propose a
  // knob the proxy rules out.
  const TuningProfile base = forProxy(proxy);
  std::vector<TuningProfile> candidates;
  if (knobNames.contains("maxConnections")) {
    // The product is formed in long long because copyWith does not clamp and doubling a large int
    // would overflow. The default profile gives 16 here and 4 on the next line.
    candidates.push_back(base.copyWith({.maxConnections = saturate(2LL * maxConnections)}));
    candidates.push_back(base.copyWith({.maxConnections = maxConnections / 2}));
  }
  if (knobNames.contains("halfConnection"))
    candidates.push_back(base.copyWith({.halfConnection = !halfConnection}));

  std::vector<TuningProfile> out;
  for (const TuningProfile& candidate : candidates) {
    // Clamping can undo a step, so it precedes the comparison: doubling 32 gives 64 and returns to
    // 32, and halving 1 gives 0 and returns to 1. Halving 2 connections with half duplex on gives
    // 1 with half duplex off.
    TuningProfile step = candidate.clamped();
    // Under a proxy this profile and base can differ in UDP, so both are compared; otherwise a
    // step that changed nothing but UDP would pass as a neighbour.
    if (step == *this || step == base || std::find(out.begin(), out.end(), step) != out.end()) continue;
    out.push_back(step);
    if (out.size() == 3) break;
  }
  return out;
}

TuningProfile TuningProfile::autoHalfFloored(std::optional<int> cap, bool constrained) const {
  if (!halfBelowAutoFloor()) return *this;
  // A missing cap counts as no limit. With 3 connections and half duplex, a cap of 3 keeps the 3
  // connections and drops half duplex, while no cap or a cap of 4 raises them to 4.
  if (constrained || (cap && *cap < 4)) return copyWith({.halfConnection = false});
  return copyWith({.maxConnections = 4});
}

}  // namespace qb
