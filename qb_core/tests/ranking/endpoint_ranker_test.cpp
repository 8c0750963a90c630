/*
 * Checks how endpoints are scored from their recorded history, ordered within and across servers,
 * and now and then swapped for exploration. The ranking tests fill an EndpointMemory through its
 * record methods, or by writing counters into a stat, then compare the dial names that rank
 * returns in order. Scores start at 600 for an unknown endpoint, so an empty memory leaves ties
 * that show the secondary rules. Trouble in a day band, a forced server and a recent route failure
 * each override or shift that order. The time is always passed in, and the random draw is replaced
 * by a function, so outcomes are fixed.
 */
#include "qb_core/ranking/endpoint_ranker.hpp"

#include <gtest/gtest.h>

#include "qb_core/testing/time_zone_scope.hpp"

namespace qb {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const MemoryTime kRankNow = *parseIsoTime("2026-12-21T12:00:00Z");
constexpr const char* kRankNet = "wifi|?|direct";

// The dial text fills both the second and the third field, so one short name identifies an
// endpoint in the expected lists.
ServerEndpoint ep(std::string id, std::string dial, EndpointKind kind = EndpointKind::directName) {
  return {std::move(id), dial, dial, kind};
}

std::vector<std::string> dialsOf(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.endpoint.dial);
  return out;
}

TEST(EndpointRanker, Scores) {
  // Without a stat the prior applies: a success share of 2.4 / 3 = 0.8 gives 800, less 200 for
  // assumed times.
  EXPECT_DOUBLE_EQ(EndpointRanker::scoreOf(nullptr, kRankNow), 600);

  // At 21 days each success counts half, so ok 2 adds 1 to both parts of the fraction: 3.4 / 4
  // gives 850, and 650 after the assumed times. At full weight it is 4.4 / 5, so 880 and then 680.
  EndpointStat s;
  s.ok = 2;
  s.lastOk = kRankNow - days(21);
  // Weight 0.5: success (2.4 + 1) / (1 + 3).
  EXPECT_DOUBLE_EQ(EndpointRanker::scoreOf(&s, kRankNow), 850 - 100 - 100);
  s.lastOk = kRankNow + seconds(1);  // in the future: full weight
  EXPECT_DOUBLE_EQ(EndpointRanker::scoreOf(&s, kRankNow), 1000 * 4.4 / 5 - 200);

  // A route failure costs 2000 for less than 24 hours and nothing extra from then on. The
  // tolerance of 0.1 is there because the failure's weight also fades a little in the minute
  // between the two times. A day later the score is positive again, about 405.
  EndpointStat failed;
  failed.fail = 1;
  failed.lastErrorClass = ErrorClass::route;
  failed.lastFail = kRankNow - hours(23) - minutes(59);
  const double recent = EndpointRanker::scoreOf(&failed, kRankNow);
  failed.lastFail = kRankNow - hours(24);
  const double dayOld = EndpointRanker::scoreOf(&failed, kRankNow);
  EXPECT_NEAR(recent - dayOld, -2000, 0.1);
  EXPECT_GT(dayOld, 0);

  // No success is counted, so the share stays at the prior 800. The TCP samples are out of order
  // on purpose: sorted they are 10, 30, 70, 90, and the median of an even number is the mean of
  // the middle two, 50.
  EndpointStat timed;
  timed.lastOk = kRankNow;
  timed.tcpMs = {10, 30, 90, 70};  // median 50
  timed.handshakeMs = {400};       // +200 over the prior
  timed.rttMs = {40, 60};          // median 50
  timed.stallsPh = {8, 8};         // capped penalty 200
  EXPECT_DOUBLE_EQ(EndpointRanker::scoreOf(&timed, kRankNow), 800 - 100 - 200 - 25 - 200);
}

TEST(EndpointRanker, OrdersWithinAndAcrossServers) {
  EXPECT_TRUE(EndpointRanker::rank(ServerChoice::automatic, kRankNet, {}, kRankNow, 443, {}).empty());

  const std::vector<ServerEndpoint> list = {ep("a", "a-name"), ep("a", "a-ip", EndpointKind::directIp),
                                            ep("a", "a-relay", EndpointKind::relay), ep("b", "b-name"),
                                            ep("c", "c-relay", EndpointKind::relay)};
  EndpointMemory m;
  // Unknown endpoints all score 600. Relays never become candidates, so a-relay is missing and
  // server c does not appear at all. Each server gives its best endpoint in turn before any gives
  // its second, which puts b-name between the two of a.
  auto ranked = EndpointRanker::rank(ServerChoice::automatic, kRankNet, m, kRankNow, 8443, list);
  // Equal scores: address first, then input order; servers interleave.
  EXPECT_EQ(dialsOf(ranked), (std::vector<std::string>{"a-ip", "b-name", "a-name"}));
  EXPECT_EQ(ranked[0].port, 8443);

  // A better endpoint lifts its server ahead.
  m.recordConnected(kRankNet, ep("b", "b-name"), 100, kRankNow);
  ranked = EndpointRanker::rank(ServerChoice::automatic, kRankNet, m, kRankNow, 443, list);
  EXPECT_EQ(dialsOf(ranked), (std::vector<std::string>{"b-name", "a-ip", "a-name"}));

  // A forced server leads with its whole list, however bad.
  m.recordRouteFail(kRankNet, ep("a", "a-ip", EndpointKind::directIp), kRankNow);
  m.recordRouteFail(kRankNet, ep("a", "a-name"), kRankNow);
  const std::vector<ServerEndpoint> builtins = {ep("buc-1", "one-a"), ep("buc-1", "one-b"),
                                                ep("buc-2", "two-a")};
  // The fresh failure puts one-a far below the 600 of two-a, yet it still precedes it, because a
  // forced server is not interleaved with the others. Within the forced server the score still
  // decides, so one-b leads.
  m.recordRouteFail(kRankNet, ep("buc-1", "one-a"), kRankNow);
  ranked = EndpointRanker::rank(ServerChoice::buc1, kRankNet, m, kRankNow, 443, builtins);
  EXPECT_EQ(dialsOf(ranked), (std::vector<std::string>{"one-b", "one-a", "two-a"}));
  EXPECT_EQ(EndpointRanker::forcedServer(ServerChoice::buc2), "buc-2");
  EXPECT_EQ(EndpointRanker::forcedServer(ServerChoice::automatic), std::nullopt);
}

TEST(EndpointRanker, TroubledServersGoLastUnlessOneIsForced) {
  EndpointMemory m;
  // Recording and ranking use the same instant, so both land in the same band whatever the zone of
  // the machine. All ten outcomes are trouble, hence a rate of 1.0; a server with no band records
  // has no rate rather than 0.
  for (int i = 0; i < 10; ++i) m.recordBand(kRankNet, "buc-1", BandOutcome::capacity, kRankNow);
  EXPECT_DOUBLE_EQ(*EndpointRanker::bandTroubleRate(m, kRankNet, "buc-1", kRankNow), 1.0);
  EXPECT_FALSE(EndpointRanker::bandTroubleRate(m, kRankNet, "buc-2", kRankNow));

  const std::vector<ServerEndpoint> list = {ep("buc-1", "one"), ep("buc-2", "two"), ep("x", "x")};
  // This success lifts "one" above the unknown endpoints, so its last place below can only come
  // from the band rule. With buc-2 forced, the same score puts it ahead of x again.
  m.recordConnected(kRankNet, ep("buc-1", "one"), 50, kRankNow);
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::automatic, kRankNet, m, kRankNow, 443, list)),
            (std::vector<std::string>{"two", "x", "one"}));
  // A forced choice turns the rule off for every server.
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::buc2, kRankNet, m, kRankNow, 443, list)),
            (std::vector<std::string>{"two", "one", "x"}));
}

TEST(EndpointRanker, RoutePenaltyCountsFutureFailuresAndOnlyRouteErrors) {
  EndpointStat s;
  // Both scores share the same count and date, so the route penalty is the whole difference. A
  // failure dated ahead must count as recent, or a clock set back would hide it.
  s.fail = 1;
  s.lastErrorClass = ErrorClass::route;
  s.lastFail = kRankNow + minutes(5);  // a clock set back since
  const double future = EndpointRanker::scoreOf(&s, kRankNow);
  s.lastErrorClass = ErrorClass::capacity;
  EXPECT_NEAR(EndpointRanker::scoreOf(&s, kRankNow) - future, 2000, 1e-9);
}

TEST(EndpointRanker, TiesRelaysAndAnAbsentForcedServer) {
  // Success rates of 4 in 5 and 8 in 10 both score (2.4 + ok) / (n + 3) =
  // 0.8: equal scores; the address first, then the fewer recorded connects.
  EndpointMemory m;
  // Writes the counters straight into the stat that the memory holds. lastOk is set to now so that
  // they count in full: 10.4 / 13 and 6.4 / 8 are both 0.8.
  auto record = [&](const ServerEndpoint& e, int ok, int fail) {
    EndpointStat& s = m.stat(kRankNet, e);
    s.ok = ok;
    s.fail = fail;
    s.lastOk = kRankNow;
  };
  const ServerEndpoint many = ep("a", "many"), few = ep("a", "few"),
                       ipMany = ep("a", "ip", EndpointKind::directIp);
  record(many, 8, 2);
  record(few, 4, 1);
  record(ipMany, 8, 2);
  ASSERT_DOUBLE_EQ(EndpointRanker::scoreOf(m.peek(kRankNet, many), kRankNow),
                   EndpointRanker::scoreOf(m.peek(kRankNet, few), kRankNow));
  // "many" comes first in the input, so "few" can only pass it by having fewer recorded connects,
  // 4 against 8.
  EXPECT_EQ(
      dialsOf(EndpointRanker::rank(ServerChoice::automatic, kRankNet, m, kRankNow, 443, {many, few, ipMany})),
      (std::vector<std::string>{"ip", "few", "many"}));

  // A server of relays only has no candidate and sorts after every other.
  const std::vector<ServerEndpoint> list = {ep("r", "r1", EndpointKind::relay), ep("z", "z1")};
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::automatic, kRankNet, m, kRankNow, 443, list)),
            std::vector<std::string>{"z1"});

  // Forced server absent: the ordinary order, and still no troubled demotion.
  EndpointMemory bands;
  for (int i = 0; i < 10; ++i) bands.recordBand(kRankNet, "x", BandOutcome::capacity, kRankNow);
  const std::vector<ServerEndpoint> xy = {ep("x", "x1"), ep("y", "y1")};
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::automatic, kRankNet, bands, kRankNow, 443, xy)),
            (std::vector<std::string>{"y1", "x1"}));
  // buc-1 is not in the list, but the mere choice of a server switches the band rule off; with
  // equal scores x1 is then back in input order.
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::buc1, kRankNet, bands, kRankNow, 443, xy)),
            (std::vector<std::string>{"x1", "y1"}));
}

TEST(EndpointRanker, TroubleFollowsTheLocalDayBand) {
  // Must exist before the first recordBand, which picks the cell from local time.
  testing::TimeZoneScope zone("EET-2");
  EndpointMemory m;
  // Saturday 17:00 local (15:00 UTC) is the evening band: all trouble there.
  const MemoryTime saturdayEvening = *parseIsoTime("2026-12-19T15:00:00Z");
  for (int i = 0; i < 10; ++i) m.recordBand(kRankNet, "x", BandOutcome::capacity, saturdayEvening);
  // Forty hours later is Monday 09:00 local, a weekday morning, so these successes leave the
  // weekend evening cell alone. They only bring the overall trouble share down to 10 in 40, or
  // 0.25, below the 0.3 checked further down.
  for (int i = 0; i < 30; ++i) m.recordBand(kRankNet, "x", BandOutcome::ok, saturdayEvening + hours(40));
  const std::vector<ServerEndpoint> xy = {ep("x", "x1"), ep("y", "y1")};
  const MemoryTime evening = saturdayEvening + days(7);
  EXPECT_GT(*EndpointRanker::bandTroubleRate(m, kRankNet, "x", evening), 0.3);
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::automatic, kRankNet, m, evening, 443, xy)),
            (std::vector<std::string>{"y1", "x1"}));
  // A minute earlier is 16:59 local, the work band (in UTC it would be
  // work both times): only the pull towards the overall share remains.
  const MemoryTime work = evening - minutes(1);
  EXPECT_LT(*EndpointRanker::bandTroubleRate(m, kRankNet, "x", work), 0.3);
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::automatic, kRankNet, m, work, 443, xy)),
            (std::vector<std::string>{"x1", "y1"}));
}

TEST(EndpointExploration, SwapOnlyWhenEverythingHoldsAndTheDrawIsZero) {
  EndpointStat top;
  top.ok = 5;
  NetworkFlags plain, relay, proxy;
  relay.relayRequired = true;
  proxy.proxyRequired = true;
  EndpointStat four;
  four.ok = 4;
  int draws = 0;
  // The draw is among five values and only 0 swaps, so one call in five explores when all else
  // holds. Counting the draws shows that no random number is used up when a condition has already
  // failed.
  auto zero = [&](std::uint32_t bound) -> std::uint32_t {
    ++draws;
    EXPECT_EQ(bound, 5u);
    return 0;
  };
  auto one = [&](std::uint32_t) -> std::uint32_t {
    ++draws;
    return 1;
  };
  // Each refused row changes a single condition against "all hold", so a failure points at that
  // condition. Missing flags count as neither relay nor proxy required, but a missing stat refuses
  // the swap, as do four successes where five are enough.
  struct Case {
    const char* name;
    std::size_t count;
    const NetworkFlags* flags;
    bool previousFailed;
    const EndpointStat* stat;
    Transport transport;
    bool want;
  } cases[] = {
      {"all hold", 2, &plain, false, &top, Transport::wifi, true},
      {"no flags yet", 3, nullptr, false, &top, Transport::ethernet, true},
      {"single candidate", 1, &plain, false, &top, Transport::wifi, false},
      {"cellular", 2, &plain, false, &top, Transport::cellular, false},
      {"previous attempt failed", 2, &plain, true, &top, Transport::wifi, false},
      {"four successes", 2, &plain, false, &four, Transport::wifi, false},
      {"no stat", 2, &plain, false, nullptr, Transport::wifi, false},
      {"relay required", 2, &relay, false, &top, Transport::wifi, false},
      {"proxy required", 2, &proxy, false, &top, Transport::wifi, false},
  };
  for (const auto& c : cases) {
    draws = 0;
    EXPECT_EQ(EndpointExploration::shouldSwap(c.count, c.flags, c.previousFailed, zero, c.stat, c.transport),
              c.want)
        << c.name;
    EXPECT_EQ(draws, c.want ? 1 : 0) << c.name << ": the draw comes last";
  }
  EXPECT_FALSE(EndpointExploration::shouldSwap(2, &plain, false, one, &top, Transport::wifi));

  // Only the first two change places and the rest keep theirs; a list of one or none comes back as
  // it was.
  const std::vector<Candidate> list{{ep("a", "1"), 443, 3}, {ep("b", "2"), 443, 2}, {ep("c", "3"), 443, 1}};
  EXPECT_EQ(dialsOf(EndpointExploration::swapTop(list)), (std::vector<std::string>{"2", "1", "3"}));
  EXPECT_EQ(dialsOf(EndpointExploration::swapTop({list[0]})), std::vector<std::string>{"1"});
  EXPECT_TRUE(EndpointExploration::swapTop({}).empty());
}

}  // namespace
}  // namespace qb
