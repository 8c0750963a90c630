/*
 * Checks how a ledger of measurement traffic grants, refuses and settles reservations for
 * discoveries, challengers and user tests, and how it survives storage. Small helpers fill in a
 * valid request, so a test names just the part it varies. A reserve call returns a result holding
 * the resulting ledger with a reservation or a refusal, and the ledger it was called on stays as
 * it was. Later steps must therefore continue from the returned ledger, as after commit, cancel
 * and clearAccount. Time enters as a LedgerClock argument, so day changes are played out with
 * fixed numbers.
 */
#include "qb_core/optimizer/experiment_ledger.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "qb_core/testing/experiment_ledger_test_view.hpp"

namespace qb {
namespace {

const std::string kScopeA(32, 'a');
const std::string kScopeB(32, 'b');
constexpr std::int64_t kDay = 20'000;  // a UTC day in 2024
constexpr std::int64_t kNoon = kDay * kLedgerDayMs + kLedgerDayMs / 2;

LedgerClock ledgerAt(std::int64_t wallMs) { return LedgerClock{wallMs}; }

LedgerReserveOptions ledgerRates(std::int64_t down, std::int64_t up) {
  LedgerReserveOptions o;
  o.downloadBps = down;
  o.uploadBps = up;
  return o;
}

LedgerReserve ledgerChallenger(const ExperimentLedger& l, std::string id, std::string context,
                               std::string session, bool metered = false, std::int64_t at = kNoon,
                               LedgerReserveOptions o = ledgerRates(1'000'000, 1'000'000),
                               const std::string& scope = kScopeA) {
  // A metered challenger is refused with limitUnknown unless both directions have a limit, so the
  // helper supplies them when the caller gave no download limit. At 50,000,000 they lie above the
  // default rates of 1,000,000 and leave the reserved size at 375,000 bytes each way.
  if (metered && !o.downloadLimitBps) {
    o.downloadLimitBps = 50'000'000;
    o.uploadLimitBps = 50'000'000;
  }
  return l.reserve(scope, context, id, ExperimentKind::challenger, metered, ledgerAt(at), session, o);
}

LedgerReserve ledgerDiscovery(const ExperimentLedger& l, std::string id, const std::string& scope = kScopeA,
                              bool metered = false, std::int64_t at = kNoon) {
  return l.reserve(scope, "ctx", id, ExperimentKind::discovery, metered, ledgerAt(at), "e1:" + id);
}

// The figure is bps * 3 / 8, rounded up to a whole byte. For 8,001 that is 24,003 / 8 = 3,000.375,
// hence 3,001, and a single bit per second still costs one byte. The last row takes kLedgerMaxInt,
// whose triple is above 2^53 but fits 64 bits.
TEST(ExperimentLedger, ReservationBytesAreThreeSecondsRoundedUp) {
  struct Case {
    std::int64_t bps, bytes;
  } cases[] = {{0, 0},
               {1, 1},
               {8'000, 3'000},
               {8'001, 3'001},
               {100'000'000, 37'500'000},
               {20'000'000, 7'500'000},
               {kLedgerMaxInt, 3'377'699'720'527'872}};
  for (const auto& c : cases) EXPECT_EQ(reservationBytes(c.bps), c.bytes) << c.bps;
}

TEST(ExperimentLedger, ValidityIsCheckedFirstAndLeavesTheLedgerUnchanged) {
  // A ledger that would otherwise refuse for the clock: validity still wins.
  auto future = ledgerChallenger({}, "f", "ctx", "e1:1", false, kNoon + 3 * kLedgerDayMs).ledger;
  // The base for the table below: a row departs from options that are valid in themselves, so the
  // refusal can be traced to the one part it spoils.
  LedgerReserveOptions good = ledgerRates(1'000, 1'000);
  struct Case {
    const char* what;
    std::string scope, context, id, session;
    ExperimentKind kind;
    std::int64_t at;
    LedgerReserveOptions o;
  };
  auto with = [&](auto change) {
    LedgerReserveOptions o = good;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"empty id", kScopeA, "ctx", "", "s", ExperimentKind::challenger, kNoon, good},
      {"long id", kScopeA, "ctx", std::string(129, 'x'), "s", ExperimentKind::challenger, kNoon, good},
      {"empty context", kScopeA, "", "r", "s", ExperimentKind::challenger, kNoon, good},
      {"long session", kScopeA, "ctx", "r", std::string(4097, 's'), ExperimentKind::challenger, kNoon, good},
      {"bad scope", std::string(32, 'A'), "ctx", "r", "s", ExperimentKind::challenger, kNoon, good},
      {"negative clock", kScopeA, "ctx", "r", "s", ExperimentKind::challenger, -1, good},
      {"clock past 2^53", kScopeA, "ctx", "r", "s", ExperimentKind::challenger, kLedgerMaxInt + 1, good},
      {"zero rate", kScopeA, "ctx", "r", "s", ExperimentKind::challenger, kNoon,
       with([](auto& o) { o.downloadBps = 0; })},
      {"zero limit", kScopeA, "ctx", "r", "s", ExperimentKind::challenger, kNoon,
       with([](auto& o) { o.uploadLimitBps = 0; })},
      {"zero daily", kScopeA, "ctx", "r", "s", ExperimentKind::challenger, kNoon,
       with([](auto& o) { o.dailyBytes = 0; })},
      {"bytes of 2^53", kScopeA, "ctx", "r", "s", ExperimentKind::userTest, kNoon, with([](auto& o) {
         // 2^53 is one past kLedgerMaxInt. The upload size is set as well, because a user test
         // lacking one direction is refused for that reason, as the last row shows.
         o.downloadBytes = kLedgerMaxInt + 1;
         o.uploadBytes = 1;
       })},
      {"user test without upload bytes", kScopeA, "ctx", "r", "s", ExperimentKind::userTest, kNoon,
       with([](auto& o) { o.downloadBytes = 1; })},
  };
  for (const auto& c : cases) {
    auto r = future.reserve(c.scope, c.context, c.id, c.kind, false, ledgerAt(c.at), c.session, c.o);
    EXPECT_EQ(r.refusal, LedgerRefusal::invalidRequest) << c.what;
    // A clockUnsure refusal would have marked the entry that lies three days ahead. Getting the
    // identical ledger back therefore shows that the validity check ended the call before the
    // clock check ran.
    EXPECT_EQ(r.ledger, future) << c.what;
    EXPECT_FALSE(r.reservation) << c.what;
  }
  // 128 and 4,096 characters are still fine.
  auto r = ExperimentLedger{}.reserve(kScopeA, std::string(4096, 'c'), std::string(128, 'i'),
                                      ExperimentKind::challenger, false, ledgerAt(kNoon),
                                      std::string(4096, 's'), good);
  EXPECT_FALSE(r.refusal);
}

TEST(ExperimentLedger, AnEntryFromTheFutureBlocksUntilItsDayOrForADayFromItsSighting) {
  // Reserved while the clock was three days ahead.
  const std::int64_t ahead = kNoon + 3 * kLedgerDayMs;
  const ExperimentLedger l = ledgerChallenger({}, "f", "ctx", "e1:1", false, ahead).ledger;

  // The refused call still returns a changed ledger, and the caller has to keep it: the mark it
  // carries starts the 24-hour wait, and without it a new attempt would start the wait afresh.
  auto first = ledgerDiscovery(l, "d", kScopeA, false, kNoon);
  ASSERT_EQ(first.refusal, LedgerRefusal::clockUnsure);
  ASSERT_EQ(first.ledger.entries().front().aheadSeenAtWallMs, kNoon);  // only clockUnsure changes the ledger

  // A second attempt keeps the mark; 24 h less 1 ms later still blocked.
  auto again = ledgerDiscovery(first.ledger, "d", kScopeA, false, kNoon + kLedgerDayMs - 1);
  EXPECT_EQ(again.refusal, LedgerRefusal::clockUnsure);
  EXPECT_EQ(again.ledger, first.ledger);
  // The clock going back before the mark moves the mark.
  auto back = ledgerDiscovery(first.ledger, "d", kScopeA, false, kNoon - 1'000);
  EXPECT_EQ(back.refusal, LedgerRefusal::clockUnsure);
  EXPECT_EQ(back.ledger.entries().front().aheadSeenAtWallMs, kNoon - 1'000);
  // A day after the first sighting it passes, though the entry is still ahead.
  auto later = ledgerDiscovery(first.ledger, "d", kScopeA, false, kNoon + kLedgerDayMs);
  EXPECT_FALSE(later.refusal);

  // Two hours ahead: no mark, blocked until the clock reaches the entry's day.
  const std::int64_t lateEvening = kDay * kLedgerDayMs + kLedgerDayMs - 3'600'000;
  const ExperimentLedger soon =
      ledgerChallenger({}, "s", "ctx", "e1:1", false, lateEvening + 2 * 3'600'000).ledger;
  auto blocked = ledgerDiscovery(soon, "d", kScopeA, false, lateEvening);
  EXPECT_EQ(blocked.refusal, LedgerRefusal::clockUnsure);
  EXPECT_EQ(blocked.ledger, soon);
  // Midnight is enough although the entry's own time, 01:00, is still an hour away: the comparison
  // is between days, not between times.
  EXPECT_FALSE(ledgerDiscovery(soon, "d", kScopeA, false, (kDay + 1) * kLedgerDayMs).refusal);
}

TEST(ExperimentLedger, ChecksRunInOrder) {
  // Requests that break several rules at once reveal the order, since the refusal names the first
  // check that fails.
  ExperimentLedger l = ledgerChallenger({}, "r1", "ctx", "e1:1").ledger;
  // Duplicate beats the context limit and the kind's checks.
  EXPECT_EQ(ledgerDiscovery(l, "r1", kScopeA, true).refusal, LedgerRefusal::duplicateId);
  // The discovery's metered refusal comes before its used slot.
  l = ledgerDiscovery(l, "d1").ledger;
  EXPECT_EQ(ledgerDiscovery(l, "d2", kScopeA, true).refusal, LedgerRefusal::discoveryMetered);
  // A duplicate of a settled entry still counts.
  l = l.commit("r1", 5, 5);
  EXPECT_EQ(ledgerChallenger(l, "r1", "ctx", "e1:9").refusal, LedgerRefusal::duplicateId);
  // Challenger: session, then rates, then limits, then slots.
  EXPECT_EQ(ledgerChallenger(l, "r2", "ctx", "e1:1", false, kNoon, {}).refusal, LedgerRefusal::sessionUsed);
  // The empty braces leave both rates unset. With the used session e1:1 that fault stays hidden; a
  // fresh session brings it to light.
  EXPECT_EQ(ledgerChallenger(l, "r2", "ctx", "e1:2", false, kNoon, {}).refusal, LedgerRefusal::ratesUnknown);
  LedgerReserveOptions noLimit = ledgerRates(1'000, 1'000);
  // One limit is not enough: on a metered connection the missing upload limit alone leads to
  // limitUnknown.
  noLimit.downloadLimitBps = 1'000;
  EXPECT_EQ(l.reserve(kScopeA, "m", "r2", ExperimentKind::challenger, true, ledgerAt(kNoon), "e1:2", noLimit)
                .refusal,
            LedgerRefusal::limitUnknown);

  // Every refusal but clockUnsure hands back the ledger as it was, even on a
  // later day when a grant would have pruned it.
  const LedgerClock later = ledgerAt(kNoon + 3 * kLedgerDayMs);
  LedgerReserveOptions user;
  user.downloadBytes = 1;
  user.uploadBytes = 1;
  // In order, the rows run into a repeated id, a metered discovery, missing rates, a daily figure
  // of one byte and a day blocked by a damaged ledger. Three days on, the entries of day 20000 are
  // old enough to be dropped, yet r1 is still found as a duplicate because dropping waits for a
  // grant.
  const LedgerReserve refusals[] = {
      l.reserve(kScopeA, "ctx", "r1", ExperimentKind::discovery, false, later, "e1:5"),
      l.reserve(kScopeA, "ctx", "d9", ExperimentKind::discovery, true, later, "e1:5"),
      l.reserve(kScopeA, "ctx", "c9", ExperimentKind::challenger, false, later, "e1:5"),
      l.reserve(kScopeA, "ctx", "c9", ExperimentKind::challenger, false, later, "e1:5",
                [] {
                  LedgerReserveOptions o = ledgerRates(1'000'000'000, 1'000'000'000);
                  o.dailyBytes = 1;
                  return o;
                }()),
      testing::ExperimentLedgerTestView::damagedReplacement(later).reserve(
          kScopeA, "ctx", "u9", ExperimentKind::userTest, false, later, "e1:5", user),
  };
  for (const auto& r : refusals) {
    ASSERT_TRUE(r.refusal);
    EXPECT_NE(r.refusal, LedgerRefusal::clockUnsure);
    EXPECT_FALSE(r.reservation) << name(*r.refusal);
    // The last row starts from the damaged replacement instead of l, so either ledger counts as
    // unchanged.
    EXPECT_TRUE(r.ledger == l || r.ledger == testing::ExperimentLedgerTestView::damagedReplacement(later))
        << name(*r.refusal);
  }
}

TEST(ExperimentLedger, DiscoveryIsOneADayForEveryAccount) {
  auto first = ledgerDiscovery({}, "d1");
  ASSERT_TRUE(first.reservation);
  EXPECT_EQ(first.reservation->downloadBytes, kDiscoveryReserveBytes);
  EXPECT_EQ(first.reservation->uploadBytes, kDiscoveryReserveBytes);
  EXPECT_EQ(first.reservation->maxDirectionMs, 2'000);
  // The slot belongs to the day and not to the account, so account B is turned away by account A's
  // discovery.
  EXPECT_EQ(ledgerDiscovery(first.ledger, "d2", kScopeB).refusal, LedgerRefusal::discoveryUsed);
  // Cancelled with nothing used: the entry goes and the slot is free again.
  const ExperimentLedger freed = first.ledger.cancel("d1", 0, 0);
  EXPECT_TRUE(freed.entries().empty());
  EXPECT_TRUE(ledgerDiscovery(freed, "d2", kScopeB).reservation);
  // The next day is a new day.
  EXPECT_TRUE(ledgerDiscovery(first.ledger, "d2", kScopeA, false, kNoon + kLedgerDayMs).reservation);
}

TEST(ExperimentLedger, ChallengerSlotsPerContextAndSession) {
  // Metered, with both limits: one a day per context key.
  auto one = ledgerChallenger({}, "m1", "ctx", "e1:1", true);
  ASSERT_TRUE(one.reservation);
  EXPECT_EQ(one.reservation->maxDirectionMs, 5'000);
  EXPECT_EQ(ledgerChallenger(one.ledger, "m2", "ctx", "e1:2", true).refusal, LedgerRefusal::challengerLimit);
  // Another account on the same context key shares the slots.
  EXPECT_EQ(ledgerChallenger(one.ledger, "m2", "ctx", "e1:2", true, kNoon, ledgerRates(1'000, 1'000), kScopeB)
                .refusal,
            LedgerRefusal::challengerLimit);
  // Cancelled at 0 bytes frees the slot; any byte used keeps it.
  EXPECT_TRUE(ledgerChallenger(one.ledger.cancel("m1", 0, 0), "m2", "ctx", "e1:2", true).reservation);
  // A cancel after traffic keeps the entry, so the metered context's single slot stays taken even
  // for one uploaded byte.
  EXPECT_EQ(ledgerChallenger(one.ledger.cancel("m1", 0, 1), "m2", "ctx", "e1:2", true).refusal,
            LedgerRefusal::challengerLimit);

  // Unmetered: three a day, one per session.
  ExperimentLedger l;
  // Three challengers of 375,000 bytes each way use 2,250,000 bytes of the daily 64 MiB, so a
  // fourth fails on the slot count and not on bytes.
  for (int i = 1; i <= 3; ++i) {
    auto r = ledgerChallenger(l, "c" + std::to_string(i), "ctx", "e1:" + std::to_string(i));
    ASSERT_TRUE(r.reservation) << i;
    l = r.ledger;
  }
  EXPECT_EQ(ledgerChallenger(l, "c4", "ctx", "e1:4").refusal, LedgerRefusal::challengerLimit);
  // A session is spent across contexts: e1:3 was used on ctx and is refused on another key that
  // still has its three slots.
  EXPECT_EQ(ledgerChallenger(l, "c4", "other", "e1:3").refusal, LedgerRefusal::sessionUsed);
  EXPECT_TRUE(ledgerChallenger(l, "c4", "other", "e1:4").reservation);
  // challengersLeft answers the slot question without reserving. It counts the day of the clock it
  // is given, so the three slots are back one day later.
  EXPECT_EQ(l.challengersLeft("ctx", false, ledgerAt(kNoon)), 0);
  EXPECT_EQ(l.challengersLeft("other", false, ledgerAt(kNoon)), 3);
  EXPECT_EQ(l.challengersLeft("ctx", false, ledgerAt(kNoon + kLedgerDayMs)), 3);
}

TEST(ExperimentLedger, ChallengerIsSizedByTheSmallerOfRateAndLimit) {
  LedgerReserveOptions o = ledgerRates(100'000'000, 20'000'000);
  // The limit cuts the download from 100,000,000 to 20,000,000 bit/s, and 20,000,000 * 3 / 8 gives
  // 7,500,000 bytes. Taking the rate alone would reserve 37,500,000.
  o.downloadLimitBps = 20'000'000;
  auto r = ledgerChallenger({}, "c", "ctx", "e1:1", false, kNoon, o);
  ASSERT_TRUE(r.reservation);
  EXPECT_EQ(r.reservation->downloadBytes, 7'500'000);
  EXPECT_EQ(r.reservation->uploadBytes, 7'500'000);  // no upload limit: the rate itself
}

TEST(ExperimentLedger, SixtyFourContextKeysPerAccountAndDay) {
  ExperimentLedger l;
  // A fresh key and session per round keep the slot and session checks out of the way. The 64
  // reservations add up to 48,000,000 bytes, under the 64 MiB a day, so the number of keys is the
  // first thing to run out.
  for (int i = 0; i < 64; ++i) {
    auto r =
        ledgerChallenger(l, "c" + std::to_string(i), "ctx" + std::to_string(i), "e1:" + std::to_string(i));
    ASSERT_TRUE(r.reservation) << i;
    l = r.ledger;
  }
  EXPECT_EQ(ledgerChallenger(l, "x", "ctx64", "e2:1").refusal, LedgerRefusal::contextLimit);
  // A key already in use adds nothing to the count, so ctx5 can still take its second challenger.
  EXPECT_TRUE(ledgerChallenger(l, "x", "ctx5", "e2:1").reservation);
  // Another account has its own 64.
  EXPECT_TRUE(ledgerChallenger(l, "x", "ctx64", "e2:1", false, kNoon, ledgerRates(1'000, 1'000), kScopeB)
                  .reservation);
}

TEST(ExperimentLedger, DailyAutomaticBytes) {
  // 64 MiB unmetered: a challenger of 30 MiB each way leaves 4 MiB.
  const std::int64_t bps = 30 * 1'048'576 * 8 / 3;  // 30 MiB in three seconds
  auto big = ledgerChallenger({}, "c1", "ctx", "e1:1", false, kNoon, ledgerRates(bps, bps));
  ASSERT_TRUE(big.reservation);
  ASSERT_EQ(big.reservation->downloadBytes, 30 * 1'048'576);
  EXPECT_EQ(big.ledger.remainingBytes(false, ledgerAt(kNoon)), 4 * 1'048'576);
  // A discovery needs 8 MiB: no longer fits.
  EXPECT_EQ(ledgerDiscovery(big.ledger, "d").refusal, LedgerRefusal::cannotFit);
  // Settled with less, the discovery fits (exactly at the figure).
  EXPECT_TRUE(ledgerDiscovery(big.ledger.commit("c1", 28 * 1'048'576, 28 * 1'048'576), "d").reservation);
  // A caller's daily figure replaces the default; remainingBytes ignores it.
  LedgerReserveOptions small = ledgerRates(8'000, 8'000);
  // 8,000 bit/s reserves 3,000 bytes each way, 6,000 together. A daily figure of 5,999 is one
  // short, and 6,000 is met exactly, which is allowed.
  small.dailyBytes = 5'999;
  EXPECT_EQ(ledgerChallenger({}, "c", "ctx", "e1:1", false, kNoon, small).refusal, LedgerRefusal::cannotFit);
  small.dailyBytes = 6'000;
  EXPECT_TRUE(ledgerChallenger({}, "c", "ctx", "e1:1", false, kNoon, small).reservation);
  // Rolling counts yesterday evening's spend at today's early morning.
  const std::int64_t evening = kDay * kLedgerDayMs + kLedgerDayMs - 60'000;
  // The first challenger is reserved at 23:59 and the next one asked for at 00:01. By the calendar
  // day the full 64 MiB are back; with rolling set, the 60 MiB already spent plus 60 more do not
  // fit.
  auto late = ledgerChallenger({}, "c1", "ctx", "e1:1", false, evening, ledgerRates(bps, bps));
  LedgerReserveOptions rolling = ledgerRates(bps, bps);
  EXPECT_TRUE(
      ledgerChallenger(late.ledger, "c2", "ctx", "e1:2", false, evening + 120'000, rolling).reservation);
  rolling.rolling = true;
  EXPECT_EQ(ledgerChallenger(late.ledger, "c2", "ctx", "e1:2", false, evening + 120'000, rolling).refusal,
            LedgerRefusal::cannotFit);
  // Metered: 16 MiB.
  EXPECT_EQ(ledgerChallenger({}, "c", "ctx", "e1:1", true, kNoon, ledgerRates(bps, bps)).refusal,
            LedgerRefusal::cannotFit);
}

TEST(ExperimentLedger, UserTestsHaveTheirOwnCapsEachWay) {
  const std::int64_t mib = 1'048'576;
  LedgerReserveOptions first;
  first.downloadBytes = 400 * mib;
  first.uploadBytes = 1;
  auto r = ExperimentLedger{}.reserve(kScopeA, "ctx", "u1", ExperimentKind::userTest, false, ledgerAt(kNoon),
                                      "e1:1", first);
  ASSERT_TRUE(r.reservation);
  LedgerReserveOptions ask;
  ask.downloadBytes = 200 * mib;
  ask.uploadBytes = 200 * mib;
  auto second =
      r.ledger.commit("u1", 400 * mib, 0)
          .reserve(kScopeA, "ctx", "u2", ExperimentKind::userTest, false, ledgerAt(kNoon), "e1:2", ask);
  ASSERT_TRUE(second.reservation);
  // Asked for 200 MiB down with 400 of 512 spent, the ledger cuts the grant to the remaining 112
  // instead of refusing. The directions are counted apart, so the upload keeps its 200. A caller
  // has to go by the sizes in the reservation, not by those it asked for.
  EXPECT_EQ(second.reservation->downloadBytes, 112 * mib);
  EXPECT_EQ(second.reservation->uploadBytes, 200 * mib);
  // The download side is used up now: a third is refused.
  EXPECT_EQ(second.ledger
                .reserve(kScopeA, "ctx", "u3", ExperimentKind::userTest, false, ledgerAt(kNoon), "e1:3", ask)
                .refusal,
            LedgerRefusal::userDailyLimit);
  // User tests never count as automatic spend; metered caps are 128 MiB.
  EXPECT_EQ(second.ledger.spentBytes(ledgerAt(kNoon)), 0);
  EXPECT_EQ(ExperimentLedger{}.userBytesLeft(true, ledgerAt(kNoon)),
            std::make_pair(kUserTestBytesMetered, kUserTestBytesMetered));
}

TEST(ExperimentLedger, SettleAndPruning) {
  auto r = ledgerChallenger({}, "c1", "ctx", "e1:1");
  const ExperimentLedger open = r.ledger;
  // Cancel with no bytes used removes the entry, while commit with none keeps it and its slot: a
  // settled measurement counts even when it moved no traffic.
  EXPECT_EQ(open.cancel("c1", 0, 0).entries().size(), 0u);
  const ExperimentLedger zero = open.commit("c1", 0, 0);
  ASSERT_EQ(zero.entries().size(), 1u);
  EXPECT_EQ(zero.entries()[0].state, ReservationState::committed);
  EXPECT_TRUE(zero.entries()[0].usesSlot());
  // Already settled or unknown: nothing changes. Used bytes are clamped.
  EXPECT_EQ(zero.commit("c1", 9, 9), zero);
  EXPECT_EQ(zero.cancel("nope", 9, 9), zero);
  // A used figure below zero becomes 0 and one above kLedgerMaxInt is cut to it, which keeps the
  // entry within the range that reading the stored form accepts.
  const ExperimentLedger clamped = open.commit("c1", -5, INT64_MAX);
  EXPECT_EQ(clamped.entries()[0].usedDownloadBytes, 0);
  EXPECT_EQ(clamped.entries()[0].usedUploadBytes, kLedgerMaxInt);

  // Entries older than yesterday go only when a reservation is granted.
  const std::int64_t twoDaysOn = kNoon + 2 * kLedgerDayMs;
  // The ledger now holds c1 from day 20000 and c2 from day 20001. On day 20002 c2 is yesterday's
  // entry and must stay, because a rolling count can still reach it.
  auto yesterday = ledgerChallenger(zero, "c2", "ctx", "e1:2", false, kNoon + kLedgerDayMs).ledger;
  auto refused = ledgerChallenger(yesterday, "c2", "ctx", "e1:3", false, twoDaysOn);
  EXPECT_EQ(refused.refusal, LedgerRefusal::duplicateId);
  EXPECT_EQ(refused.ledger.entries().size(), 2u);
  auto granted = ledgerChallenger(yesterday, "c3", "ctx", "e1:3", false, twoDaysOn);
  // c1 went and c3 came, so the count stays at two; the ids below tell this apart from a grant
  // that changed nothing.
  ASSERT_EQ(granted.ledger.entries().size(), 2u);
  EXPECT_EQ(granted.ledger.entries()[0].reservation.id, "c2");
  EXPECT_EQ(granted.ledger.entries()[1].reservation.id, "c3");
}

TEST(ExperimentLedger, MeasuredOnAndTheView) {
  auto l = ledgerChallenger({}, "c1", "ctx", "e1:1").ledger;
  l = ledgerChallenger(l, "c2", "twin", "e1:2").ledger;
  l = ledgerChallenger(l, "c3", "twin", "e1:3").ledger;
  EXPECT_FALSE(l.measuredOn(kDay));  // all open
  l = l.commit("c1", 10, 0);
  const std::set<std::string, std::less<>> ctx{"ctx"};
  const std::set<std::string, std::less<>> other{"twin"};
  EXPECT_TRUE(l.measuredOn(kDay));
  EXPECT_TRUE(l.measuredOn(kDay, &ctx));
  EXPECT_FALSE(l.measuredOn(kDay, &other));
  EXPECT_FALSE(l.measuredOn(kDay, nullptr, true));
  EXPECT_FALSE(l.measuredOn(kDay + 1));

  // Challengers on the routes passed as twins count against the same three slots. The list names
  // twin twice and ctx itself, and the expected figure counts c1, c2 and c3 once each.
  const std::vector<std::string> twins{"twin", "ctx", "twin"};
  const AutoLedgerView v = AutoLedgerView::of(l, "ctx", false, ledgerAt(kNoon), twins);
  EXPECT_EQ(v.challengersLeft, 0);  // 3 - 1 here - 2 over the twin route
  // c1 counts with the 10 bytes it was settled at, while the open c2 and c3 count with their full
  // reservation of 375,000 bytes each way. Together that is 1,500,010.
  EXPECT_EQ(v.spentToday, 10 + 2 * 2 * reservationBytes(1'000'000));
  EXPECT_EQ(v.spentLast24h, v.spentToday);
  EXPECT_EQ(v.remainingBytes, kAutoDailyBytes - *v.spentToday);
  EXPECT_EQ(AutoLedgerView::of(l, "ctx", false, ledgerAt(kNoon)).challengersLeft, 2);
  EXPECT_EQ(AutoLedgerView{}, (AutoLedgerView{0, 0, std::nullopt, std::nullopt}));
}

TEST(ExperimentLedger, ClearAccountFoldsItsSpendIntoAnonymousEntries) {
  auto l = ledgerChallenger({}, "a1", "ctx", "e1:1").ledger;  // open
  l = ledgerChallenger(l, "b1", "ctx", "e2:1", false, kNoon, ledgerRates(8'000, 8'000), kScopeB).ledger;
  l = ledgerDiscovery(l, "a2").ledger.commit("a2", 100, 50);
  l = ledgerChallenger(l, "a3", "ctx", "e1:3").ledger.cancel("a3", 0, 0);  // removed already
  // ctx allows three unmetered challengers a day. a1 and b1 hold two, and the third is free for a4
  // because a3 was cancelled unused.
  l = ledgerChallenger(l, "a4", "ctx", "e1:4").ledger;
  // Open entries count as reserved and settled ones as used: 750,000 for a1, 6,000 for b1, 150 for
  // a2 and 750,000 for a4, which makes 1,506,150.
  const auto spentBefore = l.spentBytes(ledgerAt(kNoon));

  // Account A's entries are folded by day and kind: a1 and a4 become one challenger entry, a2 one
  // discovery entry. b1 belongs to the other account and stays whole, in front of the folded ones.
  const ExperimentLedger cleared = l.clearAccount(kScopeA);
  ASSERT_EQ(cleared.entries().size(), 3u);
  EXPECT_EQ(cleared.entries()[0].reservation.id, "b1");
  const LedgerEntry& challenger = cleared.entries()[1];
  const LedgerEntry& discovery = cleared.entries()[2];
  EXPECT_EQ(challenger.reservation.id, "cleared:20000:challenger");
  // Open reservations fold in at their full reserved size, so the total does not drop; two times
  // 375,000 gives 750,000.
  EXPECT_EQ(challenger.usedDownloadBytes, 2 * reservationBytes(1'000'000));
  EXPECT_EQ(discovery.reservation.id, "cleared:20000:discovery");
  EXPECT_EQ(discovery.usedDownloadBytes, 100);
  EXPECT_EQ(discovery.usedUploadBytes, 50);
  EXPECT_FALSE(discovery.reservation.accountScope);
  EXPECT_EQ(discovery.reservation.reservedAtWallMs, kDay * kLedgerDayMs);
  EXPECT_EQ(discovery.reservation.maxDirectionMs, 2'000);
  EXPECT_EQ(discovery.state, ReservationState::committed);
  // The spend still counts; the slot of the discovery is still used.
  EXPECT_EQ(cleared.spentBytes(ledgerAt(kNoon)), spentBefore);
  EXPECT_EQ(ledgerDiscovery(cleared, "b2", kScopeB).refusal, LedgerRefusal::discoveryUsed);
  // Twice is once; an account without entries leaves the very same ledger.
  EXPECT_EQ(cleared.clearAccount(kScopeA), cleared);
  EXPECT_EQ(l.clearAccount(std::string(32, 'c')), l);
  // Clearing the second account merges into the existing anonymous entry.
  const ExperimentLedger both = cleared.clearAccount(kScopeB);
  // b1 joins the entry with the same id, so there is still one per day and kind and ids stay
  // unique, which reading back requires. Its 3,000 bytes bring the sum to 753,000.
  ASSERT_EQ(both.entries().size(), 2u);
  EXPECT_EQ(both.entries()[0].reservation.id, "cleared:20000:challenger");
  EXPECT_EQ(both.entries()[0].usedDownloadBytes, 2 * reservationBytes(1'000'000) + 3'000);
  // The folded ledger reads back.
  EXPECT_EQ(ExperimentLedger::fromJson(both.toJson(), ledgerAt(kNoon)).ledger, both);
}

TEST(ExperimentLedger, StoredFormInOrderAndReadBack) {
  // A settled entry, one from the future with its ahead mark, an anonymous one.
  std::vector<LedgerEntry> entries =
      ledgerChallenger({}, "c1", "ctx", "e1:1").ledger.commit("c1", 7, 8).entries();
  // This entry is made in a ledger of its own. Granting it in the first one, with the clock three
  // days on, would have dropped c1 as older than yesterday.
  entries.push_back(
      ledgerChallenger({}, "f", "ctx", "e1:2", false, kNoon + 3 * kLedgerDayMs).ledger.entries()[0]);
  entries.push_back(anonymousLedgerEntry("cleared", kDay, ExperimentKind::userTest, 3, 4));
  // The discovery is asked for in order to be refused: the clockUnsure refusal writes the ahead
  // mark onto f, and no reservation is added.
  auto marked = ledgerDiscovery(ExperimentLedger(entries), "d", kScopeA, false, kNoon);
  ASSERT_EQ(marked.refusal, LedgerRefusal::clockUnsure);
  const ExperimentLedger l = marked.ledger;
  ASSERT_TRUE(l.entries()[1].aheadSeenAtWallMs);
  const auto text = boost::json::serialize(l.toJson());
  EXPECT_EQ(text.rfind(R"({"schema":1,"entries":[{"id":"c1","accountScope":")", 0), 0u);
  EXPECT_NE(text.find(R"("usedUploadBytes":0,"aheadSeenAtWallMs":)" + std::to_string(kNoon) + "}"),
            std::string::npos);
  // An anonymous entry is written without accountScope: its id is followed directly by the empty
  // context key.
  EXPECT_NE(text.find(R"({"id":"cleared:20000:userTest","contextKey":"","sessionId":"","kind":"userTest")"),
            std::string::npos);
  // c1 has no mark, and the closing brace in the pattern shows that the key is left out rather
  // than written as null.
  EXPECT_NE(
      text.find(R"("maxDirectionMs":5000,"state":"committed","usedDownloadBytes":7,"usedUploadBytes":8})"),
      std::string::npos);
  const LedgerRead read = ExperimentLedger::fromJson(text, ledgerAt(kNoon));
  EXPECT_FALSE(read.damaged);
  EXPECT_EQ(read.ledger, l);
  EXPECT_EQ(ExperimentLedger::fromJson(read.ledger.toJson(), ledgerAt(kNoon)).ledger, l);
  // Nothing stored, and schema 1 with no entries: the empty ledger, not damaged.
  for (const LedgerStored& empty :
       {LedgerStored{}, LedgerStored{std::string(R"({"schema":1.0,"entries":[]})")}}) {
    // The schema number 1.0 parses as a double and is still accepted as schema 1.
    const LedgerRead e = ExperimentLedger::fromJson(empty, ledgerAt(kNoon));
    EXPECT_FALSE(e.damaged);
    EXPECT_TRUE(e.ledger.entries().empty());
  }
}

TEST(ExperimentLedger, OneBadEntryMakesTheWholeReadDamaged) {
  const auto good = ledgerChallenger({}, "c1", "ctx", "e1:1").ledger.commit("c1", 7, 8).toJson();
  // Works on a copy of the valid stored ledger and hands over its first entry, so a row's change
  // does not carry over to the next.
  auto entryWith = [&](auto change) {
    boost::json::value v = good;
    change(v.as_object()["entries"].as_array()[0].as_object());
    return v;
  };
  using Obj = boost::json::object;
  // Both stored forms occur here, raw text and parsed JSON. The entry rows show what reading
  // insists on: whole numbers from 0 to 2^53 - 1, a day that agrees with the reservation time,
  // known names, and a scope and a context key that are present or missing together.
  const std::pair<const char*, LedgerStored> cases[] = {
      {"not JSON", std::string("{")},
      {"a list", boost::json::value(boost::json::array{})},
      {"schema 2", boost::json::parse(R"({"schema":2,"entries":[]})")},
      {"no entries list", boost::json::parse(R"({"schema":1,"entries":{}})")},
      {"day off", entryWith([](Obj& e) { e["day"] = kDay + 1; })},
      {"fraction", entryWith([](Obj& e) { e["usedDownloadBytes"] = 7.5; })},
      {"negative", entryWith([](Obj& e) { e["uploadBytes"] = -1; })},
      {"2^53", entryWith([](Obj& e) { e["downloadBytes"] = 9007199254740992.0; })},
      {"max ms 0", entryWith([](Obj& e) { e["maxDirectionMs"] = 0; })},
      {"unknown kind", entryWith([](Obj& e) { e["kind"] = "sample"; })},
      {"unknown state", entryWith([](Obj& e) { e["state"] = "done"; })},
      {"metered text", entryWith([](Obj& e) { e["metered"] = "false"; })},
      {"bad scope", entryWith([](Obj& e) { e["accountScope"] = "ABC"; })},
      {"scope without context", entryWith([](Obj& e) { e["contextKey"] = ""; })},
      {"context without scope", entryWith([](Obj& e) { e.erase("accountScope"); })},
      {"long id", entryWith([](Obj& e) { e["id"] = std::string(129, 'x'); })},
      {"bad mark", entryWith([](Obj& e) { e["aheadSeenAtWallMs"] = "soon"; })},
      {"empty map", entryWith([](Obj& e) { e.clear(); })},
  };
  // Five days after the entry was made, so the replacement has to be dated by the clock of the
  // read, day 20005, and not by the stored entry's day 20000.
  const LedgerClock clock = ledgerAt(kNoon + 5 * kLedgerDayMs);
  for (const auto& [what, stored] : cases) {
    const LedgerRead r = ExperimentLedger::fromJson(stored, clock);
    EXPECT_TRUE(r.damaged) << what;
    EXPECT_EQ(r.ledger, testing::ExperimentLedgerTestView::damagedReplacement(clock)) << what;
  }
  // A repeated id, each entry valid on its own.
  boost::json::value twice = good;
  auto& list = twice.as_object()["entries"].as_array();
  list.push_back(list[0]);
  // Ids must be unique because commit and cancel pick an entry by its id.
  EXPECT_TRUE(ExperimentLedger::fromJson(twice, clock).damaged);
  // A null scope is an absent one: an anonymous entry reads.
  const auto anon =
      ExperimentLedger({anonymousLedgerEntry("cleared", kDay, ExperimentKind::challenger, 1, 2)});
  boost::json::value withNull = anon.toJson();
  withNull.as_object()["entries"].as_array()[0].as_object()["accountScope"] = nullptr;
  EXPECT_EQ(ExperimentLedger::fromJson(withNull, clock).ledger, anon);
}

TEST(ExperimentLedger, TheDamagedReplacementBlocksTheRestOfTheDay) {
  const LedgerClock clock = ledgerAt(kNoon);
  const LedgerRead r = ExperimentLedger::fromJson(std::string("nonsense"), clock);
  ASSERT_TRUE(r.damaged);
  ASSERT_EQ(r.ledger.entries().size(), 2u);
  // Two entries are enough to block the day: the discovery entry holds the slot and a spend above
  // the daily automatic bytes, and the userTest entry uses up the user bytes both ways.
  EXPECT_EQ(r.ledger.entries()[0].reservation.id, "damaged:20000:discovery");
  EXPECT_EQ(r.ledger.entries()[1].reservation.id, "damaged:20000:userTest");
  // User tests are left out of this sum, so the whole 1,000,000,000 comes from the discovery
  // entry. It exceeds the 64 MiB a day, which is why the challenger below cannot fit.
  EXPECT_EQ(r.ledger.spentBytes(clock), 1'000'000'000);
  EXPECT_EQ(r.ledger.userBytesLeft(false, clock), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(ledgerDiscovery(r.ledger, "d").refusal, LedgerRefusal::discoveryUsed);
  EXPECT_EQ(ledgerChallenger(r.ledger, "c", "ctx", "e1:1").refusal, LedgerRefusal::cannotFit);
  LedgerReserveOptions user;
  user.downloadBytes = 1;
  user.uploadBytes = 1;
  EXPECT_EQ(
      r.ledger.reserve(kScopeA, "ctx", "u", ExperimentKind::userTest, false, clock, "e1:1", user).refusal,
      LedgerRefusal::userDailyLimit);
  // The next day starts clean; the replacement reads back as it is.
  EXPECT_TRUE(ledgerDiscovery(r.ledger, "d", kScopeA, false, kNoon + kLedgerDayMs).reservation);
  // The replacement must itself be valid stored data; otherwise reading a saved copy would count
  // as damage again and block a later day as well.
  EXPECT_EQ(ExperimentLedger::fromJson(r.ledger.toJson(), clock).ledger, r.ledger);
  EXPECT_FALSE(ExperimentLedger::fromJson(r.ledger.toJson(), clock).damaged);
}

TEST(ExperimentLedger, TextForms) {
  // 8,000 and 16,000 bit/s become 3,000 and 6,000 bytes. The text of the open entry shows both
  // directions as one sum, 9,000.
  auto r = ledgerChallenger({}, "c1", "ctx", "e1:1", false, kNoon, ledgerRates(8'000, 16'000));
  EXPECT_EQ(ledgerAt(5).toString(), "LedgerClock(wall 5)");
  EXPECT_EQ(r.reservation->toString(),
            "ExperimentReservation(c1, challenger, 3000 B down, 6000 B up, day 20000)");
  EXPECT_EQ(r.ledger.entries()[0].toString(), "LedgerEntry(c1, open, 9000 B)");
  EXPECT_EQ(r.ledger.toString(), "ExperimentLedger(1 entries)");
}

}  // namespace
}  // namespace qb
