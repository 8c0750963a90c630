/*
 * Keeps the account of bytes that measurement experiments may use and have used. `reserve` checks
 * a request against the clock, the entries and the daily limits and adds an open entry; `commit`
 * or `cancel` later settles that entry by its id with the bytes really used. While open, an entry
 * counts with its whole grant, afterwards with its use. Ledgers are immutable values, so the
 * caller must carry on with the returned one, even after a refusal, which can carry new clock
 * marks. Stored data that does not read back in full is replaced by a ledger that counts as
 * heavily spent.
 */
#include "qb_core/optimizer/experiment_ledger.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <system_error>

#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr std::size_t kLedgerMaxIdLength = 128;
constexpr std::size_t kLedgerMaxKeyLength = 4096;

// Sums of stored byte counts: a hand-edited ledger may hold many large
// entries, so additions saturate instead of overflowing.
std::int64_t ledgerAdd(std::int64_t a, std::int64_t b) noexcept {
  // Addition can overflow only when both numbers have the same sign, so the sign of `b` alone
  // tells which end to saturate at.
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// Keeps a count within the range `readLedgerEntryOf` accepts; a negative count becomes 0.
std::int64_t ledgerClampInt(std::int64_t v) noexcept { return std::clamp<std::int64_t>(v, 0, kLedgerMaxInt); }

// Lengths are counted in UTF-16 units, not bytes, so a character outside the basic plane counts as
// two.
bool ledgerTextLength(std::string_view text, std::size_t min, std::size_t max) {
  const std::size_t n = json::utf16Length(text);
  return n >= min && n <= max;
}

std::int64_t autoDailyDefault(bool metered) noexcept {
  return metered ? kAutoDailyBytesMetered : kAutoDailyBytes;
}

std::int64_t directionMsOf(ExperimentKind kind) noexcept {
  return kind == ExperimentKind::discovery ? kDiscoveryDirectionMs : kExperimentDirectionMs;
}

// Zero is refused rather than read as absent; leaving a value out takes an empty optional.
bool positiveOrAbsent(const std::optional<std::int64_t>& v, std::int64_t max) noexcept {
  return !v || (*v > 0 && *v <= max);
}

// Rates and counts are integer fields: at most 2^53 - 1.
bool validReserve(std::string_view accountScope, std::string_view contextKey, std::string_view id,
                  ExperimentKind kind, std::int64_t now, std::string_view sessionId,
                  const LedgerReserveOptions& o) {
  // A user test has to name both byte counts, because `_grantByKind` dereferences them without a
  // check of its own.
  return ledgerTextLength(id, 1, kLedgerMaxIdLength) &&
         ledgerTextLength(contextKey, 1, kLedgerMaxKeyLength) &&
         ledgerTextLength(sessionId, 1, kLedgerMaxKeyLength) && now >= 0 && now <= kLedgerMaxInt &&
         isAccountScope(accountScope) && positiveOrAbsent(o.downloadBps, kLedgerMaxInt) &&
         positiveOrAbsent(o.uploadBps, kLedgerMaxInt) &&
         positiveOrAbsent(o.downloadLimitBps, kLedgerMaxInt) &&
         positiveOrAbsent(o.uploadLimitBps, kLedgerMaxInt) &&
         positiveOrAbsent(o.downloadBytes, kLedgerMaxInt) && positiveOrAbsent(o.uploadBytes, kLedgerMaxInt) &&
         positiveOrAbsent(o.dailyBytes, kLedgerMaxInt) &&
         (kind != ExperimentKind::userTest || (o.downloadBytes && o.uploadBytes));
}

std::optional<ExperimentReservation> readReservationOf(const object& m) {
  ExperimentReservation r;
  auto id = json::readText(json::get(m, "id"), 1, kLedgerMaxIdLength);
  if (!id) return std::nullopt;
  r.id = std::move(*id);
  const value* scope = json::get(m, "accountScope");
  // A null scope reads the same as a missing one, and both mark an anonymous entry. Any other
  // value must pass `isAccountScope` before it is taken as a string.
  if (scope && !scope->is_null()) {
    if (!isAccountScope(*scope)) return std::nullopt;
    r.accountScope = std::string(scope->as_string());
  }
  auto context = json::readText(json::get(m, "contextKey"), 0, kLedgerMaxKeyLength);
  auto session = json::readText(json::get(m, "sessionId"), 0, kLedgerMaxKeyLength);
  auto kind = json::readEnum<ExperimentKind>(json::get(m, "kind"), kExperimentKindNames);
  auto metered = json::readBool(json::get(m, "metered"));
  auto day = json::readInt(json::get(m, "day"), 0, kLedgerMaxInt);
  auto at = json::readInt(json::get(m, "reservedAtWallMs"), 0, kLedgerMaxInt);
  auto down = json::readInt(json::get(m, "downloadBytes"), 0, kLedgerMaxInt);
  auto up = json::readInt(json::get(m, "uploadBytes"), 0, kLedgerMaxInt);
  auto maxMs = json::readInt(json::get(m, "maxDirectionMs"), 1, kLedgerMaxInt);
  if (!context || !session || !kind || !metered || !day || !at || !down || !up || !maxMs) return std::nullopt;
  // The day is stored next to the time it derives from, and the two must agree: limits go by the
  // day and the rolling sum by the time, so a mismatch would count an entry differently in each.
  if (*day != *at / kLedgerDayMs) return std::nullopt;
  const bool hasScope = r.accountScope.has_value();
  // Scope, context and session are either all present or all empty. Entries from
  // `anonymousLedgerEntry` have none of them, those from `reserve` have all three.
  if (hasScope != !context->empty() || hasScope != !session->empty()) return std::nullopt;
  r.contextKey = std::move(*context);
  r.sessionId = std::move(*session);
  r.kind = *kind;
  r.metered = *metered;
  r.day = *day;
  r.reservedAtWallMs = *at;
  r.downloadBytes = *down;
  r.uploadBytes = *up;
  r.maxDirectionMs = *maxMs;
  return r;
}

std::optional<LedgerEntry> readLedgerEntryOf(const value& v) {
  const object* m = v.if_object();
  if (!m) return std::nullopt;
  auto reservation = readReservationOf(*m);
  if (!reservation) return std::nullopt;
  auto state = json::readEnum<ReservationState>(json::get(*m, "state"), kReservationStateNames);
  auto usedDown = json::readInt(json::get(*m, "usedDownloadBytes"), 0, kLedgerMaxInt);
  auto usedUp = json::readInt(json::get(*m, "usedUploadBytes"), 0, kLedgerMaxInt);
  if (!state || !usedDown || !usedUp) return std::nullopt;
  LedgerEntry e{std::move(*reservation), *state, *usedDown, *usedUp, std::nullopt};
  // The mark may be missing or null, but one that is present and malformed fails the entry, and
  // with it the whole ledger in `_strictRead`.
  if (const value* ahead = json::get(*m, "aheadSeenAtWallMs"); ahead && !ahead->is_null()) {
    auto mark = json::readInt(ahead, 0, kLedgerMaxInt);
    if (!mark) return std::nullopt;
    e.aheadSeenAtWallMs = *mark;
  }
  return e;
}

// The keys must match those read by `readReservationOf` and `readLedgerEntryOf`. A missing scope
// or mark is left out rather than written as null.
object entryMap(const LedgerEntry& e) {
  const ExperimentReservation& r = e.reservation;
  object m;
  m["id"] = r.id;
  if (r.accountScope) m["accountScope"] = *r.accountScope;
  m["contextKey"] = r.contextKey;
  m["sessionId"] = r.sessionId;
  m["kind"] = name(r.kind);
  m["metered"] = r.metered;
  m["day"] = r.day;
  m["reservedAtWallMs"] = r.reservedAtWallMs;
  m["downloadBytes"] = r.downloadBytes;
  m["uploadBytes"] = r.uploadBytes;
  m["maxDirectionMs"] = r.maxDirectionMs;
  m["state"] = name(e.state);
  m["usedDownloadBytes"] = e.usedDownloadBytes;
  m["usedUploadBytes"] = e.usedUploadBytes;
  if (e.aheadSeenAtWallMs) m["aheadSeenAtWallMs"] = *e.aheadSeenAtWallMs;
  return m;
}

// One id for each prefix, day and kind. `clearAccount` builds the same text again to recognise
// entries it folded earlier, so a change of format would leave stored ones unrecognised.
std::string anonymousId(std::string_view prefix, std::int64_t day, ExperimentKind kind) {
  return std::string(prefix) + ":" + std::to_string(day) + ":" + std::string(name(kind));
}

}  // namespace

// The enum value is the index into the name table, so the table must list its names in the enum's
// order. The same holds for the two below.
std::string_view name(ExperimentKind kind) noexcept { return kExperimentKindNames[static_cast<int>(kind)]; }
std::string_view name(ReservationState state) noexcept {
  return kReservationStateNames[static_cast<int>(state)];
}
std::string_view name(LedgerRefusal refusal) noexcept {
  return kLedgerRefusalNames[static_cast<int>(refusal)];
}

std::string LedgerClock::toString() const { return "LedgerClock(wall " + std::to_string(wallMs) + ")"; }

std::string ExperimentReservation::toString() const {
  return "ExperimentReservation(" + id + ", " + std::string(name(kind)) + ", " +
         std::to_string(downloadBytes) + " B down, " + std::to_string(uploadBytes) + " B up, day " +
         std::to_string(day) + ")";
}

// The real use of an open entry is not known yet, so its whole grant counts. This keeps two
// reservations in flight from sharing the same budget.
std::int64_t LedgerEntry::downBytes() const noexcept {
  return state == ReservationState::open ? reservation.downloadBytes : usedDownloadBytes;
}
std::int64_t LedgerEntry::upBytes() const noexcept {
  return state == ReservationState::open ? reservation.uploadBytes : usedUploadBytes;
}
std::int64_t LedgerEntry::bytes() const noexcept { return ledgerAdd(downBytes(), upBytes()); }

// A cancelled entry that moved no bytes gives its slot back. Open entries hold one, and so do
// committed ones, even with 0 bytes.
bool LedgerEntry::usesSlot() const noexcept {
  return !(state == ReservationState::cancelled && bytes() == 0);
}

std::string LedgerEntry::toString() const {
  return "LedgerEntry(" + reservation.id + ", " + std::string(name(state)) + ", " + std::to_string(bytes()) +
         " B)";
}

std::int64_t reservationBytes(std::int64_t bitsPerSecond) noexcept {
  if (bitsPerSecond <= 0) return 0;
  // The bytes moved in 3000 ms at this rate, rounded up: 1,000,000 bit/s gives 375,000 bytes and 1
  // bit/s gives 1. The product is formed in 128 bits because it can pass the 64-bit range, and the
  // result saturates.
  const __int128 bytes = (static_cast<__int128>(bitsPerSecond) * 3000 + 7999) / 8000;
  return bytes > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

LedgerEntry anonymousLedgerEntry(std::string_view prefix, std::int64_t day, ExperimentKind kind,
                                 std::int64_t usedDownloadBytes, std::int64_t usedUploadBytes) {
  // Scope, context and session stay empty, as the reader demands of an entry without a scope. The
  // time is the first millisecond of the day, so it agrees with `day` when read back. The
  // committed state makes the given bytes count as used.
  ExperimentReservation r;
  r.id = anonymousId(prefix, day, kind);
  r.kind = kind;
  r.metered = false;
  r.day = day;
  r.reservedAtWallMs = day * kLedgerDayMs;
  r.maxDirectionMs = directionMsOf(kind);
  return LedgerEntry{std::move(r), ReservationState::committed, usedDownloadBytes, usedUploadBytes,
                     std::nullopt};
}

// An entry from the future means the clock was (or is) wrong; one more than
// a day ahead blocks for a day from its first sighting.
std::optional<LedgerReserve> ExperimentLedger::_clockUnsure(std::int64_t now, std::int64_t today) const {
  bool unsure = false;
  bool marked = false;
  // Marks are set on a copy, since the ledger itself does not change; the copy is returned only if
  // a mark was set.
  std::vector<LedgerEntry> withMarks = _entries;
  for (LedgerEntry& e : withMarks) {
    if (e.reservation.day <= today) continue;
    // An entry up to a day ahead gets no mark and blocks until the clock reaches its day. One
    // further ahead is marked with `now`: if it is first seen at time T, requests are refused
    // until a full day after T, and from then on it no longer blocks even though its day is still
    // to come.
    if (!e.aheadSeenAtWallMs) {
      unsure = true;
      if (e.reservation.reservedAtWallMs - now > kLedgerDayMs) {
        e.aheadSeenAtWallMs = now;
        marked = true;
      }
    } else if (now < *e.aheadSeenAtWallMs) {
      unsure = true;
      e.aheadSeenAtWallMs = now;
      // The clock has moved back behind the mark, so the day of waiting starts again from the new
      // time.
      marked = true;
    } else if (now - *e.aheadSeenAtWallMs < kLedgerDayMs) {
      unsure = true;
    }
  }
  if (!unsure) return std::nullopt;
  // The marked ledger travels with the refusal. If the caller does not keep it, the next request
  // finds no mark and the wait never runs out.
  return LedgerReserve{marked ? ExperimentLedger(std::move(withMarks)) : *this, std::nullopt,
                       LedgerRefusal::clockUnsure};
}

// A taken id, or a context past the account's daily count of contexts.
std::optional<LedgerRefusal> ExperimentLedger::_entryRefusal(std::string_view accountScope,
                                                             std::string_view contextKey, std::string_view id,
                                                             std::int64_t today) const {
  // Ids are compared across all entries, whatever their account, day or state, because settling
  // finds an entry by id alone and `_strictRead` rejects a ledger with a repeated id.
  for (const LedgerEntry& e : _entries)
    if (e.reservation.id == id) return LedgerRefusal::duplicateId;
  std::set<std::string_view> keys;
  for (const LedgerEntry& e : _entries)
    if (e.reservation.day == today && e.reservation.accountScope == accountScope)
      keys.insert(e.reservation.contextKey);
  // A context already used today may go on when the limit is reached; only one new to the day is
  // refused.
  if (!keys.contains(contextKey) && keys.size() >= kLedgerMaxContextsPerDay)
    return LedgerRefusal::contextLimit;
  return std::nullopt;
}

// The bytes granted by kind, or why none are.
std::optional<LedgerRefusal> ExperimentLedger::_grantByKind(const LedgerGrantAsk& ask,
                                                            std::int64_t& grantDown,
                                                            std::int64_t& grantUp) const {
  // The grants are written only after the refusals of the kind have been passed, so a refusal
  // leaves both outputs untouched.
  const LedgerReserveOptions& o = ask.options;
  const bool metered = ask.metered;
  switch (ask.kind) {
    case ExperimentKind::userTest: {
      // A user test is trimmed to what is left instead of refused: asking for 50 bytes with 20
      // left grants 20. It is refused once either direction has nothing left.
      const auto [downLeft, upLeft] = userBytesLeft(metered, ask.clock);
      if (downLeft < 1 || upLeft < 1) return LedgerRefusal::userDailyLimit;
      grantDown = std::min(*o.downloadBytes, downLeft);
      grantUp = std::min(*o.uploadBytes, upLeft);
      break;
    }
    case ExperimentKind::discovery: {
      if (metered) return LedgerRefusal::discoveryMetered;
      // One discovery a day for the whole ledger, whatever the account or context. An anonymous
      // discovery entry takes the slot too.
      for (const LedgerEntry& e : _entries)
        if (e.reservation.day == ask.today && e.reservation.kind == ExperimentKind::discovery && e.usesSlot())
          return LedgerRefusal::discoveryUsed;
      grantDown = kDiscoveryReserveBytes;
      grantUp = kDiscoveryReserveBytes;
      break;
    }
    case ExperimentKind::challenger: {
      // A session gets one challenger a day, even if its context has slots left, unless the
      // earlier one was cancelled without traffic.
      for (const LedgerEntry& e : _entries)
        if (e.reservation.day == ask.today && e.reservation.kind == ExperimentKind::challenger &&
            e.usesSlot() && e.reservation.sessionId == ask.sessionId)
          return LedgerRefusal::sessionUsed;
      if (!o.downloadBps || !o.uploadBps) return LedgerRefusal::ratesUnknown;
      if (metered && (!o.downloadLimitBps || !o.uploadLimitBps)) return LedgerRefusal::limitUnknown;
      // Slots used on metered and unmetered networks count together, so after one challenger of
      // either sort a metered request for that context is refused.
      if (challengerSlots(ask.contextKey, ask.today) >= (metered ? 1 : 3))
        return LedgerRefusal::challengerLimit;
      // The lower of the rate and the limit sets the size: 80,000,000 bit/s under a limit of
      // 50,000,000 reserves 18,750,000 bytes. Without a limit the rate stands alone.
      grantDown = reservationBytes(std::min(*o.downloadBps, o.downloadLimitBps.value_or(*o.downloadBps)));
      grantUp = reservationBytes(std::min(*o.uploadBps, o.uploadLimitBps.value_or(*o.uploadBps)));
      break;
    }
  }
  return std::nullopt;
}

LedgerReserve ExperimentLedger::reserve(std::string_view accountScope, std::string_view contextKey,
                                        std::string_view id, ExperimentKind kind, bool metered,
                                        const LedgerClock& clock, std::string_view sessionId,
                                        const LedgerReserveOptions& o) const {
  // A refusal made here returns the ledger as it was; only the clock check can return a changed
  // one.
  auto refuse = [&](LedgerRefusal why) { return LedgerReserve{*this, std::nullopt, why}; };
  const std::int64_t now = clock.wallMs;

  if (!validReserve(accountScope, contextKey, id, kind, now, sessionId, o))
    return refuse(LedgerRefusal::invalidRequest);
  // `validReserve` has ruled out a negative time, so the division rounds down to the day. The
  // clock is checked before any limit, because each limit counts entries by day.
  const std::int64_t today = now / kLedgerDayMs;
  if (auto unsure = _clockUnsure(now, today)) return std::move(*unsure);
  if (const auto why = _entryRefusal(accountScope, contextKey, id, today)) return refuse(*why);

  std::int64_t grantDown = 0;
  std::int64_t grantUp = 0;
  const LedgerGrantAsk ask{kind, metered, clock, contextKey, sessionId, today, o};
  if (const auto why = _grantByKind(ask, grantDown, grantUp)) return refuse(*why);

  // Daily automatic bytes.
  if (kind != ExperimentKind::userTest) {
    // User tests skip this sum, having a daily cap of their own. An automatic grant is not
    // trimmed: it fits whole, using up the budget to the last byte at most, or is refused.
    const std::int64_t spent = spentBytes(clock, o.rolling);
    const std::int64_t daily = o.dailyBytes.value_or(autoDailyDefault(metered));
    if (ledgerAdd(ledgerAdd(spent, grantDown), grantUp) > daily) return refuse(LedgerRefusal::cannotFit);
  }

  // The grant; entries older than yesterday leave only here.
  ExperimentReservation r{std::string(id),
                          std::string(accountScope),
                          std::string(contextKey),
                          std::string(sessionId),
                          kind,
                          metered,
                          today,
                          now,
                          grantDown,
                          grantUp,
                          directionMsOf(kind)};
  // Yesterday's entries stay because the rolling sum reaches back a full day and can still include
  // them. Entries of later days stay as well, so a clock that was set back does not erase them.
  std::vector<LedgerEntry> kept;
  kept.reserve(_entries.size() + 1);
  for (const LedgerEntry& e : _entries)
    if (e.reservation.day >= today - 1) kept.push_back(e);
  // The entry keeps its own copy of the reservation, as `r` is moved into the result on the next
  // line.
  kept.push_back(LedgerEntry{r, ReservationState::open, 0, 0, std::nullopt});
  return LedgerReserve{ExperimentLedger(std::move(kept)), std::move(r), std::nullopt};
}

ExperimentLedger ExperimentLedger::_settled(std::string_view id, ReservationState state, std::int64_t down,
                                            std::int64_t up) const {
  // Only an open entry can be settled. An unknown id, or a second commit or cancel of the same
  // one, returns the ledger unchanged, so use is not booked twice.
  auto it = std::find_if(_entries.begin(), _entries.end(), [&](const LedgerEntry& e) {
    return e.reservation.id == id && e.state == ReservationState::open;
  });
  if (it == _entries.end()) return *this;
  // The counts are limited to the storable range, not to the grant, so use beyond the reservation
  // is booked in full.
  down = ledgerClampInt(down);
  up = ledgerClampInt(up);
  std::vector<LedgerEntry> entries = _entries;
  // `it` points into the old list, so its offset is carried over to the copy.
  auto at = entries.begin() + (it - _entries.begin());
  // A cancel without traffic removes the entry, which frees its bytes, its slot and its id. A
  // commit of 0 bytes stays and keeps the slot.
  if (state == ReservationState::cancelled && down == 0 && up == 0) {
    entries.erase(at);
  } else {
    at->state = state;
    at->usedDownloadBytes = down;
    at->usedUploadBytes = up;
  }
  return ExperimentLedger(std::move(entries));
}

ExperimentLedger ExperimentLedger::commit(std::string_view id, std::int64_t down, std::int64_t up) const {
  return _settled(id, ReservationState::committed, down, up);
}

ExperimentLedger ExperimentLedger::cancel(std::string_view id, std::int64_t down, std::int64_t up) const {
  return _settled(id, ReservationState::cancelled, down, up);
}

std::int64_t ExperimentLedger::spentBytes(const LedgerClock& clock, bool rolling) const noexcept {
  const std::int64_t today = clock.day();
  std::int64_t sum = 0;
  for (const LedgerEntry& e : _entries) {
    // User tests are left out, since `userBytesLeft` holds them to a separate cap.
    if (e.reservation.kind == ExperimentKind::userTest) continue;
    // The rolling window leaves out an entry exactly one day old. It has no upper end, so entries
    // stamped later than the clock count here, while the calendar sum takes those of today only.
    const bool counts =
        rolling ? e.reservation.reservedAtWallMs > clock.wallMs - kLedgerDayMs : e.reservation.day == today;
    if (counts) sum = ledgerAdd(sum, e.bytes());
  }
  return sum;
}

std::pair<std::int64_t, std::int64_t> ExperimentLedger::userBytesLeft(
    bool metered, const LedgerClock& clock) const noexcept {
  const std::int64_t today = clock.day();
  std::int64_t down = 0;
  std::int64_t up = 0;
  for (const LedgerEntry& e : _entries) {
    if (e.reservation.day != today || e.reservation.kind != ExperimentKind::userTest) continue;
    down = ledgerAdd(down, e.downBytes());
    up = ledgerAdd(up, e.upBytes());
  }
  // Each direction has the full cap to itself. Tests on both sorts of network are summed, then set
  // against the cap for the current sort; use may exceed it, so the rest is floored at 0.
  const std::int64_t cap = metered ? kUserTestBytesMetered : kUserTestBytes;
  return {std::max<std::int64_t>(0, cap - down), std::max<std::int64_t>(0, cap - up)};
}

std::int64_t ExperimentLedger::remainingBytes(bool metered, const LedgerClock& clock) const noexcept {
  // Uses the default budget and the calendar day. `reserve` may decide otherwise when its options
  // set `dailyBytes` or `rolling`.
  return std::max<std::int64_t>(0, autoDailyDefault(metered) - spentBytes(clock));
}

std::int64_t ExperimentLedger::challengerSlots(std::string_view contextKey, std::int64_t day) const {
  std::int64_t n = 0;
  // Matches by context key alone, without comparing the account scope.
  for (const LedgerEntry& e : _entries)
    if (e.reservation.day == day && e.reservation.kind == ExperimentKind::challenger && e.usesSlot() &&
        e.reservation.contextKey == contextKey)
      ++n;
  return n;
}

std::int64_t ExperimentLedger::challengersLeft(std::string_view contextKey, bool metered,
                                               const LedgerClock& clock) const {
  // The same 1 and 3 appear in `_grantByKind` and `AutoLedgerView::of`. The three must change
  // together, or the slots shown as left would differ from those granted.
  const std::int64_t cap = metered ? 1 : 3;
  return std::max<std::int64_t>(0, cap - challengerSlots(contextKey, clock.day()));
}

bool ExperimentLedger::measuredOn(std::int64_t day, const std::set<std::string, std::less<>>* contextKeys,
                                  bool meteredOnly) const {
  // Only settled entries with real traffic count; an open one holds bytes but has measured nothing
  // yet. A null `contextKeys` accepts any context, while an empty set accepts none.
  return std::any_of(_entries.begin(), _entries.end(), [&](const LedgerEntry& e) {
    return e.reservation.day == day && e.state != ReservationState::open &&
           ledgerAdd(e.usedDownloadBytes, e.usedUploadBytes) > 0 && (!meteredOnly || e.reservation.metered) &&
           (!contextKeys || contextKeys->contains(e.reservation.contextKey));
  });
}

ExperimentLedger ExperimentLedger::clearAccount(std::string_view accountScope) const {
  const bool any = std::any_of(_entries.begin(), _entries.end(), [&](const LedgerEntry& e) {
    return e.reservation.accountScope == accountScope;
  });
  if (!any) return *this;
  std::vector<LedgerEntry> kept;
  std::vector<LedgerEntry> folded;
  for (const LedgerEntry& e : _entries) {
    const ExperimentReservation& r = e.reservation;
    // Entries folded by an earlier clearing are folded again. Otherwise a second clearing on the
    // same day would add another entry with the same id, which `_strictRead` rejects.
    const bool fold = r.accountScope == accountScope || r.id == anonymousId("cleared", r.day, r.kind);
    if (!fold) {
      kept.push_back(e);
      continue;
    }
    if (e.state == ReservationState::cancelled && e.bytes() == 0) continue;
    // The account's identity goes but its spending stays, in one entry per day and kind: two user
    // tests of 10 and 15 bytes down become one of 25. Clearing an account therefore does not
    // refill the daily budgets.
    auto it = std::find_if(folded.begin(), folded.end(), [&](const LedgerEntry& f) {
      return f.reservation.day == r.day && f.reservation.kind == r.kind;
    });
    if (it == folded.end()) {
      folded.push_back(anonymousLedgerEntry("cleared", r.day, r.kind, 0, 0));
      it = folded.end() - 1;
    }
    // Clamped so the folded entry still reads back.
    it->usedDownloadBytes = ledgerClampInt(ledgerAdd(it->usedDownloadBytes, e.downBytes()));
    it->usedUploadBytes = ledgerClampInt(ledgerAdd(it->usedUploadBytes, e.upBytes()));
  }
  kept.insert(kept.end(), folded.begin(), folded.end());
  return ExperimentLedger(std::move(kept));
}

value ExperimentLedger::toJson() const {
  array entries;
  entries.reserve(_entries.size());
  for (const LedgerEntry& e : _entries) entries.emplace_back(entryMap(e));
  object m;
  m["schema"] = 1;
  m["entries"] = std::move(entries);
  return m;
}

// All or nothing: one unreadable entry fails the whole ledger, because skipping it would drop its
// bytes from the sums and free budget already used.
std::optional<ExperimentLedger> ExperimentLedger::_strictRead(const value& v) {
  const object* m = v.if_object();
  if (!m) return std::nullopt;
  auto schema = json::readInt(json::get(*m, "schema"));
  const array* list = json::readArray(json::get(*m, "entries"));
  if (!schema || *schema != 1 || !list) return std::nullopt;
  std::vector<LedgerEntry> entries;
  entries.reserve(list->size());
  std::set<std::string_view> ids;
  for (const value& element : *list) {
    auto e = readLedgerEntryOf(element);
    if (!e) return std::nullopt;
    entries.push_back(std::move(*e));
  }
  // The set holds views into the ids inside `entries`, so it is filled only after the list is
  // complete and its strings no longer move.
  for (const LedgerEntry& e : entries)
    if (!ids.insert(e.reservation.id).second) return std::nullopt;
  return ExperimentLedger(std::move(entries));
}

ExperimentLedger ExperimentLedger::_damagedReplacement(const LedgerClock& clock) {
  // A clock before the epoch still gets a replacement that reads back.
  const std::int64_t day = std::clamp<std::int64_t>(clock.day(), 0, kLedgerMaxInt / kLedgerDayMs);
  // The discovery entry takes the day's discovery slot and charges the automatic budget; the other
  // uses up the unmetered user cap in both directions. Both belong to a single day, so the
  // calendar limits open again on the next one.
  return ExperimentLedger(
      {anonymousLedgerEntry("damaged", day, ExperimentKind::discovery, kDamagedAutoSpend, 0),
       anonymousLedgerEntry("damaged", day, ExperimentKind::userTest, kUserTestBytes, kUserTestBytes)});
}

LedgerRead ExperimentLedger::fromJson(const LedgerStored& stored, const LedgerClock& clock) {
  // Nothing stored is a normal first start, not damage, and gives the default result.
  if (std::holds_alternative<std::monostate>(stored)) return LedgerRead{};
  std::optional<ExperimentLedger> read;
  if (const std::string* text = std::get_if<std::string>(&stored)) {
    boost::system::error_code ec;
    const value decoded = boost::json::parse(*text, ec);
    // Text that does not parse leaves `read` empty and so ends in the same replacement as a wrong
    // shape.
    if (!ec) read = _strictRead(decoded);
  } else {
    read = _strictRead(std::get<value>(stored));
  }
  if (!read) return LedgerRead{_damagedReplacement(clock), true};
  return LedgerRead{std::move(*read), false};
}

std::string ExperimentLedger::toString() const {
  return "ExperimentLedger(" + std::to_string(_entries.size()) + " entries)";
}

AutoLedgerView AutoLedgerView::of(const ExperimentLedger& ledger, std::string_view contextKey, bool metered,
                                  const LedgerClock& clock, std::span<const std::string> twinKeys) {
  const std::int64_t cap = metered ? 1 : 3;
  std::int64_t left = ledger.challengersLeft(contextKey, metered, clock);
  std::set<std::string_view> seen;
  // Twins draw on the same allowance: unmetered, with 1 slot used here and 2 by a twin, 3 - 1 - 2
  // leaves 0. The key itself and repeated twins are skipped so that no slot is subtracted twice.
  for (const std::string& twin : twinKeys) {
    if (twin == contextKey || !seen.insert(twin).second) continue;
    // A twin takes away at most one full allowance, for instance 1 on a metered network even if it
    // used 3 slots earlier that day.
    left -= std::min(ledger.challengerSlots(twin, clock.day()), cap);
  }
  AutoLedgerView view;
  view.challengersLeft = std::max<std::int64_t>(0, left);
  view.remainingBytes = ledger.remainingBytes(metered, clock);
  view.spentToday = ledger.spentBytes(clock);
  view.spentLast24h = ledger.spentBytes(clock, true);
  return view;
}

}  // namespace qb
