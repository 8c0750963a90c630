#pragma once

// The negotiated packet sizes of one session as the helper reported them,
// kept in its session record under "sizes" and shown on the diagnostics
// screen.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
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

  bool operator==(const EntrySizes&) const = default;
};

}  // namespace qb
