#pragma once

// How each server fared on one network by weekday or weekend and band of the
// day. Counts halve every 21 days; they age only when read back.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/ranking/memory_time.hpp"

namespace qb {

enum class DayType { weekday, weekend };
inline constexpr std::string_view kDayTypeNames[] = {"weekday", "weekend"};
enum class DayBand { night, morning, work, evening, late };
inline constexpr std::string_view kDayBandNames[] = {"night", "morning", "work", "evening", "late"};
enum class BandOutcome { ok, capacity, fail, congested };

std::string_view name(DayType type) noexcept;
std::string_view name(DayBand band) noexcept;

struct BandCounts {
  double ok = 0;
  double capacity = 0;
  double fail = 0;
  double congested = 0;

  double total() const noexcept { return ok + capacity + fail + congested; }
  void add(BandOutcome outcome) noexcept;

  // Rounded to 3 decimals; whole values as integers; "congested" only when
  // not 0.
  boost::json::object toJson() const;
  // None unless a map with a positive count.
  static std::optional<BandCounts> fromJson(const boost::json::value& v);

  bool operator==(const BandCounts&) const = default;
};

struct ServerBands {
  using Cells = std::map<DayType, std::map<DayBand, BandCounts>>;

  // When counting began, or when the counts were last aged on loading.
  std::optional<MemoryTime> at;
  std::map<std::string, Cells> servers;

  struct Slot {
    DayType type;
    DayBand band;
    bool operator==(const Slot&) const = default;
  };
  // The local weekday or weekend and band of the time.
  static Slot bandOf(MemoryTime time);

  void record(const std::string& serverId, BandOutcome outcome, MemoryTime time);
  const BandCounts* counts(const std::string& serverId, DayType type, DayBand band) const;
  // The sums over every cell of the server; zeros when none.
  BandCounts totals(const std::string& serverId) const;
  bool empty() const noexcept { return servers.empty(); }

  boost::json::object toJson() const;
  // Ages the counts to now and drops cells below 0.05.
  static ServerBands fromJson(const boost::json::value* v, MemoryTime now);

  bool operator==(const ServerBands&) const = default;
};

}  // namespace qb
