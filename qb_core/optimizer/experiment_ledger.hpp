#pragma once

// The per-day account of the bytes speed experiments may move through the
// tunnel. Every experiment reserves its bytes here first and settles them
// afterwards. An immutable value: every operation returns a new ledger (or
// an equal one when nothing changes). Days are UTC days of the wall clock
// the caller passes in.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qb {

inline constexpr std::int64_t kLedgerDayMs = 86'400'000;
inline constexpr std::int64_t kLedgerMaxInt = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::size_t kLedgerMaxContextsPerDay = 64;
inline constexpr std::int64_t kDiscoveryReserveBytes = 4'194'304;
inline constexpr std::int64_t kDiscoveryDirectionMs = 2'000;
inline constexpr std::int64_t kExperimentDirectionMs = 5'000;
inline constexpr std::int64_t kUserTestBytesMetered = 134'217'728;
inline constexpr std::int64_t kUserTestBytes = 536'870'912;
inline constexpr std::int64_t kAutoDailyBytesMetered = 16'777'216;
inline constexpr std::int64_t kAutoDailyBytes = 67'108'864;
inline constexpr std::int64_t kDamagedAutoSpend = 1'000'000'000;

struct LedgerClock {
  std::int64_t wallMs = 0;
  std::int64_t day() const noexcept { return wallMs / kLedgerDayMs; }
  // "LedgerClock(wall 5)"
  std::string toString() const;
  bool operator==(const LedgerClock&) const = default;
};

enum class ExperimentKind { challenger, discovery, userTest };
inline constexpr std::string_view kExperimentKindNames[] = {"challenger", "discovery", "userTest"};
std::string_view name(ExperimentKind kind) noexcept;

enum class ReservationState { open, committed, cancelled };
inline constexpr std::string_view kReservationStateNames[] = {"open", "committed", "cancelled"};
std::string_view name(ReservationState state) noexcept;

enum class LedgerRefusal {
  invalidRequest,
  clockUnsure,
  duplicateId,
  contextLimit,
  userDailyLimit,
  discoveryMetered,
  discoveryUsed,
  sessionUsed,
  ratesUnknown,
  limitUnknown,
  challengerLimit,
  cannotFit,
};
inline constexpr std::string_view kLedgerRefusalNames[] = {
    "invalidRequest", "clockUnsure", "duplicateId",  "contextLimit", "userDailyLimit",  "discoveryMetered",
    "discoveryUsed",  "sessionUsed", "ratesUnknown", "limitUnknown", "challengerLimit", "cannotFit"};
std::string_view name(LedgerRefusal refusal) noexcept;

struct ExperimentReservation {
  std::string id;
  std::optional<std::string> accountScope;  // absent only in anonymous entries
  std::string contextKey;
  std::string sessionId;
  ExperimentKind kind = ExperimentKind::challenger;
  bool metered = false;
  std::int64_t day = 0;  // reservedAtWallMs / kLedgerDayMs
  std::int64_t reservedAtWallMs = 0;
  std::int64_t downloadBytes = 0;
  std::int64_t uploadBytes = 0;
  std::int64_t maxDirectionMs = kExperimentDirectionMs;
  // "ExperimentReservation(r1, challenger, 10 B down, 20 B up, day 3)"
  std::string toString() const;
  bool operator==(const ExperimentReservation&) const = default;
};

struct LedgerEntry {
  ExperimentReservation reservation;
  ReservationState state = ReservationState::open;
  std::int64_t usedDownloadBytes = 0;
  std::int64_t usedUploadBytes = 0;
  // When the entry was first seen dated more than a day ahead of the clock.
  std::optional<std::int64_t> aheadSeenAtWallMs;

  // Reserved bytes while open, used bytes once settled.
  std::int64_t bytes() const noexcept;
  std::int64_t downBytes() const noexcept;
  std::int64_t upBytes() const noexcept;
  // Only a cancelled entry that moved nothing gives its slot back.
  bool usesSlot() const noexcept;
  // "LedgerEntry(r1, open, 30 B)"
  std::string toString() const;
  bool operator==(const LedgerEntry&) const = default;
};

// The optional arguments of a reservation: rates and limits in bit/s, byte
// counts in bytes.
struct LedgerReserveOptions {
  std::optional<std::int64_t> downloadBps;
  std::optional<std::int64_t> uploadBps;
  std::optional<std::int64_t> downloadLimitBps;
  std::optional<std::int64_t> uploadLimitBps;
  std::optional<std::int64_t> downloadBytes;
  std::optional<std::int64_t> uploadBytes;
  std::optional<std::int64_t> dailyBytes;
  bool rolling = false;  // count the last 24 hours instead of the UTC day
};

// What a stored ledger reads from: nothing, a JSON text, or a decoded value.
using LedgerStored = std::variant<std::monostate, std::string, boost::json::value>;

struct LedgerReserve;
struct LedgerRead;
namespace testing {
struct ExperimentLedgerTestView;
}

// The bytes of three seconds at a rate in bit/s, rounded up.
std::int64_t reservationBytes(std::int64_t bitsPerSecond) noexcept;

class ExperimentLedger {
 public:
  ExperimentLedger() = default;
  explicit ExperimentLedger(std::vector<LedgerEntry> entries) : _entries(std::move(entries)) {}

  const std::vector<LedgerEntry>& entries() const noexcept { return _entries; }

  LedgerReserve reserve(std::string_view accountScope, std::string_view contextKey, std::string_view id,
                        ExperimentKind kind, bool metered, const LedgerClock& clock,
                        std::string_view sessionId, const LedgerReserveOptions& options = {}) const;
  ExperimentLedger commit(std::string_view id, std::int64_t usedDownloadBytes,
                          std::int64_t usedUploadBytes) const;
  ExperimentLedger cancel(std::string_view id, std::int64_t usedDownloadBytes,
                          std::int64_t usedUploadBytes) const;

  // Automatic bytes of today (or of the last 24 hours); user tests never count.
  std::int64_t spentBytes(const LedgerClock& clock, bool rolling = false) const noexcept;
  // (download left, upload left) of today's user tests.
  std::pair<std::int64_t, std::int64_t> userBytesLeft(bool metered, const LedgerClock& clock) const noexcept;
  // What the default daily figure leaves today.
  std::int64_t remainingBytes(bool metered, const LedgerClock& clock) const noexcept;
  std::int64_t challengersLeft(std::string_view contextKey, bool metered, const LedgerClock& clock) const;
  // Today's challenger entries of the key that hold a slot.
  std::int64_t challengerSlots(std::string_view contextKey, std::int64_t day) const;

  bool measuredOn(std::int64_t day, const std::set<std::string, std::less<>>* contextKeys = nullptr,
                  bool meteredOnly = false) const;

  // The account's entries folded into anonymous "cleared" ones per day and
  // kind; the same ledger when the account has none.
  ExperimentLedger clearAccount(std::string_view accountScope) const;

  boost::json::value toJson() const;
  static LedgerRead fromJson(const LedgerStored& stored, const LedgerClock& clock);

  // "ExperimentLedger(2 entries)"
  std::string toString() const;
  friend bool operator==(const ExperimentLedger&, const ExperimentLedger&) = default;

 private:
  // Only the reader stands a replacement in; tests and the ledger fuzzer
  // build one to compare through the view.
  friend struct testing::ExperimentLedgerTestView;

  // Read strictly: none when any part is off.
  static std::optional<ExperimentLedger> _strictRead(const boost::json::value& v);
  // The conservative ledger that stands in for a damaged stored one.
  static ExperimentLedger _damagedReplacement(const LedgerClock& clock);

  // What a reservation asks, as the grant by kind reads it.
  struct LedgerGrantAsk {
    ExperimentKind kind;
    bool metered;
    const LedgerClock& clock;
    std::string_view contextKey;
    std::string_view sessionId;
    std::int64_t today;
    const LedgerReserveOptions& options;
  };

  std::optional<LedgerReserve> _clockUnsure(std::int64_t now, std::int64_t today) const;
  std::optional<LedgerRefusal> _entryRefusal(std::string_view accountScope, std::string_view contextKey,
                                             std::string_view id, std::int64_t today) const;
  std::optional<LedgerRefusal> _grantByKind(const LedgerGrantAsk& ask, std::int64_t& grantDown,
                                            std::int64_t& grantUp) const;
  ExperimentLedger _settled(std::string_view id, ReservationState state, std::int64_t down,
                            std::int64_t up) const;
  std::vector<LedgerEntry> _entries;
};

struct LedgerReserve {
  ExperimentLedger ledger;
  std::optional<ExperimentReservation> reservation;
  std::optional<LedgerRefusal> refusal;
};

struct LedgerRead {
  ExperimentLedger ledger;
  bool damaged = false;
};

// An anonymous entry: no account, "prefix:day:kind" as its id, committed
// with the used bytes given.
LedgerEntry anonymousLedgerEntry(std::string_view prefix, std::int64_t day, ExperimentKind kind,
                                 std::int64_t usedDownloadBytes, std::int64_t usedUploadBytes);

// What the optimizer sees of the ledger for one context.
struct AutoLedgerView {
  std::int64_t challengersLeft = 0;
  std::int64_t remainingBytes = 0;
  std::optional<std::int64_t> spentToday;
  std::optional<std::int64_t> spentLast24h;

  // Twin keys: the same context reached over its other routes.
  static AutoLedgerView of(const ExperimentLedger& ledger, std::string_view contextKey, bool metered,
                           const LedgerClock& clock, std::span<const std::string> twinKeys = {});
  bool operator==(const AutoLedgerView&) const = default;
};

}  // namespace qb
