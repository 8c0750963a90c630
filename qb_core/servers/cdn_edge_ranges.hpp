#pragma once

// The CDN provider's edge address ranges: the ones the server directory
// publishes, the ones that ship with the build, and the random edge picks a
// CDN lane dials.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/util/secure_random.hpp"

namespace qb {

struct CdnEdgeRanges {
  static constexpr std::size_t kMaxPicks = 10;
  // Places kept for IPv6 picks so that one family's outage cannot sink a lane.
  static constexpr std::size_t kIpv6Reserve = 3;

  std::string rev;              // "YYYY-MM-DD" with an optional ".serial"
  std::vector<std::string> v4;  // IPv4 CIDR texts
  std::vector<std::string> v6;  // IPv6 CIDR texts

  // The published map {"rev", "v4", "v6"}: a bad revision gives none; ranges
  // that do not parse, or repeat, are dropped; no range at all gives none.
  static std::optional<CdnEdgeRanges> parse(const boost::json::value* value);
  // The ranges of this build.
  static CdnEdgeRanges builtin();
  // The given ranges when they are newer than the build's, else the build's.
  static CdnEdgeRanges newest(const std::optional<CdnEdgeRanges>& ranges);
  // Orders two revisions: -1, 0 or 1; a revision that does not parse sorts
  // first.
  static int compareRev(std::string_view a, std::string_view b) noexcept;

  boost::json::object toJson() const;

  // Whether an IPv4 or IPv6 address text lies in one of the ranges.
  bool contains(std::string_view address) const;

  // At most 10 random edge addresses, at most one per range, with up to 3
  // places kept for IPv6 and the families interleaved as three IPv4
  // addresses, then one IPv6.
  std::vector<std::string> pickEdgeIps(RandomSource& random) const;

  bool operator==(const CdnEdgeRanges&) const = default;
};

}  // namespace qb
