#pragma once

// The negotiated packet sizes of one session as the helper reported them,
// kept in its session record under "sizes" and shown on the diagnostics
// screen.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "qb_core/engine/session_sizes.hpp"

namespace qb {

struct EntrySizes {
  std::optional<SizesState> state = std::nullopt;
  std::optional<int> tun = std::nullopt;
  std::optional<int> eUp = std::nullopt;
  std::optional<int> mtuApplied = std::nullopt;
  std::map<std::string, EntryCarrierSizes> carriers{};  // "udp" and "rudp" only
  bool udpSeen = false;

  // Only what is known: a record with nothing known writes {}.
  boost::json::object toJson() const;
  // Absent unless a map with at least one entry. Sizes outside 576..1500 or
  // not whole read as absent; carriers other than "udp" and "rudp" and
  // unreadable rows are dropped. Never fails.
  static std::optional<EntrySizes> fromJson(const boost::json::value& v);

  // The session's sizes after one engine status. `appliedMtu` as reported:
  // only a whole number from 576 to 1500 counts. None when nothing is known
  // yet. While connected a status without a size block keeps what the
  // previous value knew; carriers carry over only into a negotiated block.
  static std::optional<EntrySizes> fromStatus(bool notConnected, std::optional<double> appliedMtu,
                                              const std::optional<EntrySizes>& previous,
                                              const std::optional<SessionSizes>& block,
                                              std::optional<bool> udpActive);

  // "EntrySizes(negotiated, tun 1400, eUp 1380, applied 1400)"; a missing
  // value prints as null.
  std::string toString() const;
  // Carrier rows hashed independently of their order.
  std::size_t hash() const noexcept;

  bool operator==(const EntrySizes&) const = default;
};

}  // namespace qb

template <>
struct std::hash<qb::EntrySizes> {
  std::size_t operator()(const qb::EntrySizes& e) const noexcept { return e.hash(); }
};
