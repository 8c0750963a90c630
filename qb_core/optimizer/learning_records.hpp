#pragma once

// What the Automatic learning keeps per context besides evidence rows: the
// incumbent connection-count pair with its history and retirements, the
// recheck of that count, the UDP-acceleration state of the incumbent, the
// recent UDP-acceleration outcomes of each lane context and rate figures.
// Immutable values with lenient readers: a record with invalid required
// parts reads as none, an invalid optional part as absent.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_observation.hpp"

namespace qb {

enum class AutoRecheckTrigger { drift, backstop };
inline constexpr std::string_view kAutoRecheckTriggerNames[] = {"drift", "backstop"};
std::string_view name(AutoRecheckTrigger trigger) noexcept;

struct AutoCountRecheck {
  static constexpr std::int64_t kMaxTimes = 5;

  std::int64_t confirmedAtMs = 0;
  std::int64_t times = 0;  // 0..5
  std::optional<std::int64_t> downBps;
  std::optional<std::int64_t> upBps;
  std::optional<std::int64_t> openSinceMs;

  boost::json::object toMap() const;
  static std::optional<AutoCountRecheck> tryParse(const boost::json::value& v);
  // The same re-check, open since nowMs.
  AutoCountRecheck opened(std::int64_t nowMs) const {
    AutoCountRecheck r = *this;
    r.openSinceMs = nowMs;
    return r;
  }
  // Closed without a verdict: the age starts again at nowMs, times kept.
  AutoCountRecheck dropped(std::int64_t nowMs) const {
    return AutoCountRecheck{nowMs, times, downBps, upBps, std::nullopt};
  }

  // "AutoCountRecheck({confirmedAtMs: 5, times: 1})"
  std::string toString() const;
  bool operator==(const AutoCountRecheck&) const = default;
};

struct AutoUdpState {
  static constexpr std::int64_t kMaxBlocks = 5;
  static constexpr std::int64_t kMaxRetirements = 5;

  bool on = false;
  AutoCountCandidate pair;
  std::int64_t sinceMs = 0;
  std::vector<std::string> promotionKeys;
  std::optional<std::int64_t> blockedUntilMs;  // only while off
  std::int64_t blocks = 0;                     // 0..5
  std::int64_t roundsLost = 0;
  std::int64_t retirements = 0;  // 0..5
  std::optional<std::int64_t> retiredUntilMs;
  std::optional<std::int64_t> heldUntilMs;
  std::optional<std::int64_t> stabilityFromMs;
  bool startedOn = false;  // only while on

  boost::json::object toMap() const;
  static std::optional<AutoUdpState> tryParse(const boost::json::value& v);
  std::string toString() const;
  std::size_t hash() const;
  friend bool operator==(const AutoUdpState& a, const AutoUdpState& b);
};

// How often a retired pair was retired (1..5) and until when.
struct AutoRetirement {
  std::int64_t times = 1;
  std::int64_t untilMs = 0;
  bool operator==(const AutoRetirement&) const = default;
};

struct AutoIncumbentRecord {
  static constexpr std::size_t kMaxPairs = 8;
  static constexpr std::size_t kMaxKeys = 10;
  static constexpr std::int64_t kMaxTimes = 5;

  AutoCountCandidate pair;
  std::vector<AutoCountCandidate> previous;  // oldest first
  std::int64_t sinceMs = 0;
  std::vector<std::string> promotionKeys;
  std::vector<AutoCountCandidate> retired;  // oldest first
  // Only pairs listed in `retired`, in no particular order.
  std::vector<std::pair<AutoCountCandidate, AutoRetirement>> retiredUntil;
  std::optional<AutoUdpState> udp;
  std::optional<AutoCountRecheck> recheck;

  boost::json::object toMap() const;
  static std::optional<AutoIncumbentRecord> tryParse(const boost::json::value& v);
  const AutoRetirement* retirementOf(const AutoCountCandidate& pair) const noexcept;
  std::string toString() const;
  std::size_t hash() const;
  friend bool operator==(const AutoIncumbentRecord& a, const AutoIncumbentRecord& b);
};

enum class AutoUdpOutcome { stable, unstable, fellBack, cpuRefused, cpuPressure };
inline constexpr std::string_view kAutoUdpOutcomeNames[] = {"stable", "unstable", "fellBack", "cpuRefused",
                                                            "cpuPressure"};
std::string_view name(AutoUdpOutcome outcome) noexcept;

// One session's UDP-acceleration outcome.
struct AutoUdpOutcomeRecord {
  bool accel = false;  // UDP acceleration was asked for
  std::int64_t atMs = 0;
  AutoUdpOutcome outcome = AutoUdpOutcome::stable;
  bool operator==(const AutoUdpOutcomeRecord&) const = default;
};

// Recent outcomes of one lane context, keyed by session (the session id, or
// it followed by "#cpu" for an outcome of the CPU rules), in insertion order;
// at most 40 with acceleration asked for and 40 without.
class AutoUdpStability {
 public:
  static constexpr std::size_t kMaxPerAccel = 40;
  static constexpr std::size_t kMaxKeyLength = 136;
  static constexpr std::int64_t kMinJudgedStableMs = 60'000;

  using Entry = std::pair<std::string, AutoUdpOutcomeRecord>;

  AutoUdpStability() = default;

  const std::vector<Entry>& outcomes() const noexcept { return _outcomes; }
  bool empty() const noexcept { return _outcomes.empty(); }

  boost::json::object toMap() const;
  // Never none: anything but a map is the empty record; bad entries are skipped.
  static AutoUdpStability tryParse(const boost::json::value& v);
  // The key moves to the end with the new record.
  AutoUdpStability with(std::string_view key, const AutoUdpOutcomeRecord& record) const;
  AutoUdpStability merged(const AutoUdpStability& other) const;
  AutoUdpStability observeCpu(std::string_view sessionKey, AutoUdpOutcome outcome, std::int64_t atMs) const;
  // The UDP outcome one journal entry shows on this lane, when it shows one.
  static std::optional<AutoUdpOutcomeRecord> outcomeOf(const AutoObservation& entry, AutoLane lane);

  std::string toString() const;
  friend bool operator==(const AutoUdpStability&, const AutoUdpStability&) = default;

 private:
  explicit AutoUdpStability(std::vector<Entry> outcomes) : _outcomes(std::move(outcomes)) {}
  static AutoUdpStability _bounded(std::vector<Entry> outcomes);

  std::vector<Entry> _outcomes;
};

// Rates in bit/s; `floor`: an estimate from a transfer cut at its cap, of
// which only half is certain.
struct AutoRates {
  std::int64_t down = 0;
  std::int64_t up = 0;
  bool floor = false;

  // "AutoRates(1000 down, 500 up, floor)"
  std::string toString() const;
  bool operator==(const AutoRates&) const = default;
};

}  // namespace qb

template <>
struct std::hash<qb::AutoIncumbentRecord> {
  std::size_t operator()(const qb::AutoIncumbentRecord& v) const { return v.hash(); }
};
template <>
struct std::hash<qb::AutoUdpState> {
  std::size_t operator()(const qb::AutoUdpState& v) const { return v.hash(); }
};
