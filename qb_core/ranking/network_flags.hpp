#pragma once

// What is known of one network: whether it needs relays or the proxy, what
// is known of its packet sizes, the restricted route that worked there and
// when a session last needed to leave out the TLS server name.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>

#include "qb_core/ranking/memory_time.hpp"
#include "qb_core/ranking/restricted_route.hpp"

namespace qb {

struct NetworkFlags {
  bool relayRequired = false;
  bool proxyRequired = false;
  std::int64_t failedDirectStreak = 0;
  std::optional<MemoryTime> lastDirectCheck;
  std::optional<MemoryTime> lastSweep;
  std::optional<MemoryTime> lastRelaySweep;
  // The MTU fields: maxMtu through mtuHostile.
  std::optional<int> maxMtu;
  std::optional<MemoryTime> maxMtuVerifiedAt;
  std::optional<int> measuredMax;
  std::optional<MemoryTime> measuredAt;
  std::optional<int> nextTrial;
  std::optional<MemoryTime> noTrialUntil;
  std::optional<int> pathToServerMtu;
  std::optional<MemoryTime> pathToServerMtuAt;
  bool pmtuSuspicious = false;
  std::optional<MemoryTime> pmtuSuspiciousAt;
  bool mtuEmergency = false;
  std::optional<MemoryTime> mtuEmergencyAt;
  bool mtuHostile = false;
  std::optional<RestrictedRoute> restricted;
  std::optional<MemoryTime> noSniAt;

  // Nothing worth storing (the MTU times alone do not count).
  bool isDefault() const noexcept;
  // Any MTU knowledge.
  bool hasMtu() const noexcept;
  // When the MTU knowledge was last seen; noTrialUntil does not count.
  std::optional<MemoryTime> mtuSeen() const;
  void clearMtu() noexcept;
  // Copies each MTU field (not the path-to-server size) whose value in the
  // source differs from the baseline: what a session learnt, onto flags that
  // may have changed meanwhile.
  void takeMtuFrom(const NetworkFlags& source, const NetworkFlags& baseline);
  // New flags holding only the MTU fields.
  NetworkFlags mtuCopy() const;

  boost::json::object toJson() const;
  // Default flags for anything but a map; every field lenient.
  static NetworkFlags fromJson(const boost::json::value* v);

  bool operator==(const NetworkFlags&) const = default;
};

}  // namespace qb
