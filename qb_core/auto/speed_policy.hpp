#pragma once

// The account's speed limits as the account service reports them. Kept in the
// app's stored account and learning state in the same map form.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

enum class SpeedPolicySource { radreply, unavailable };
inline constexpr std::string_view kSpeedPolicySourceNames[] = {"radreply", "unavailable"};

enum class SpeedLimitState { unknown, limited };
inline constexpr std::string_view kSpeedLimitStateNames[] = {"unknown", "limited"};

std::string_view name(SpeedPolicySource source) noexcept;
std::string_view name(SpeedLimitState state) noexcept;
// "SpeedPolicySource.radreply" and so on.
std::string toString(SpeedPolicySource source);
std::string toString(SpeedLimitState state);

// One direction's limit; bps is present exactly when the state is limited.
struct DirectionalLimit {
  SpeedLimitState state = SpeedLimitState::unknown;
  std::optional<std::int64_t> bps;  // 1..4,294,967,295

  static const DirectionalLimit& unknownLimit() noexcept;
  static DirectionalLimit limitedTo(std::int64_t bps) { return {SpeedLimitState::limited, bps}; }
  // Never absent: anything unreadable is the unknown limit.
  static DirectionalLimit parse(const boost::json::value* v);
  bool isLimited() const noexcept { return state == SpeedLimitState::limited; }
  boost::json::object toMap() const;
  // "limited(1000000 bps)" or "unknown"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const DirectionalLimit&) const = default;
};

struct SpeedPolicySnapshot {
  // Whole seconds; a 64-bit count reaches every time the reader accepts.
  std::optional<std::chrono::sys_seconds> observedAt;
  std::optional<std::string> revision;  // 16 lower-case hex digits
  std::optional<SpeedPolicySource> source;
  DirectionalLimit download;
  DirectionalLimit upload;

  static const SpeedPolicySnapshot& empty() noexcept;
  // The account API's speed-policy object or the stored map; never absent.
  static SpeedPolicySnapshot fromApi(const boost::json::value& v);
  // The second when usable, else the first when usable, else whichever is
  // present, the second first.
  static std::optional<SpeedPolicySnapshot> merge(const std::optional<SpeedPolicySnapshot>& first,
                                                  const std::optional<SpeedPolicySnapshot>& second);
  bool isUsable() const noexcept { return source == SpeedPolicySource::radreply && revision.has_value(); }
  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const SpeedPolicySnapshot&) const = default;
};

}  // namespace qb

template <>
struct std::hash<qb::DirectionalLimit> {
  std::size_t operator()(const qb::DirectionalLimit& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::SpeedPolicySnapshot> {
  std::size_t operator()(const qb::SpeedPolicySnapshot& v) const noexcept { return v.hash(); }
};
