/*
 * Checks the connect walk for restricted networks, which races the direct candidates first and the
 * relays only if no direct one answers. The candidates are ranked port by port and split into two
 * WalkLists, and run takes these through one race per stage and joins the attempts. The pure
 * helpers for port order, stage budget and splitting are tested by value. The walk itself runs in
 * virtual time against scripted answers.
 */
#include "qb_core/reach/restricted_walk.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/scripted_connect.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedConnect;
using Answer = ScriptedConnect::Answer;

Candidate walkCand(std::string dial, EndpointKind kind, int port = 443) {
  return Candidate{ServerEndpoint{"buc-1", dial, dial, kind}, port, 0};
}

std::vector<std::string> walkDials(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.endpoint.dial + ":" + std::to_string(c.port));
  return out;
}

// 443 comes before 80, and 53 before 80. The other ports follow in the order given: 8080 stays
// ahead of 22 in the first list, 22 ahead of 8080 in the second. Ports that were not passed in are
// not added.
TEST(RestrictedWalk, CaptiveOrder) {
  EXPECT_EQ(RestrictedWalk::captiveOrder({8080, 80, 22, 443}), (std::vector<int>{443, 80, 8080, 22}));
  EXPECT_EQ(RestrictedWalk::captiveOrder({22, 8080}), (std::vector<int>{22, 8080}));
  EXPECT_EQ(RestrictedWalk::captiveOrder({80, 53}), (std::vector<int>{53, 80}));
  EXPECT_TRUE(RestrictedWalk::captiveOrder({}).empty());
}

// One time-out per started group of ten, plus 2 s, up to the limit in the last argument. 25
// candidates make 3 groups: 3 x 1.5 + 2 = 6.5 s. 300 would need 30 x 1.5 + 2 = 47 s and are held
// at 40 s.
TEST(RestrictedWalk, StageBudget) {
  EXPECT_EQ(RestrictedWalk::stageBudget(25, 1500ms, 40s), RaceDuration(6500ms));
  EXPECT_EQ(RestrictedWalk::stageBudget(250, 1500ms, 40s), RaceDuration(39500ms));
  EXPECT_EQ(RestrictedWalk::stageBudget(300, 1500ms, 40s), RaceDuration(40s));
  EXPECT_EQ(RestrictedWalk::stageBudget(1, 3s, 20s), RaceDuration(5s));
}

TEST(RestrictedWalk, CandidatesSplitRelaysAndPutNamesFirstWithoutIpv4) {
  RestrictedWalk::RankFn rank = [](int port, bool relays) {
    EXPECT_TRUE(relays);
    return std::vector<Candidate>{
        walkCand("addr", EndpointKind::directIp, port), walkCand("name1", EndpointKind::directName, port),
        walkCand("relay", EndpointKind::relay, port), walkCand("name2", EndpointKind::directName, port)};
  };
  // Without IPv4 the names move ahead of the address, but keep their ranked order among
  // themselves.
  WalkLists noV4 = RestrictedWalk::candidates({443}, rank, false);
  EXPECT_EQ(walkDials(noV4.direct), (std::vector<std::string>{"name1:443", "name2:443", "addr:443"}));
  EXPECT_EQ(walkDials(noV4.relay), std::vector<std::string>{"relay:443"});

  // With IPv4 the ranked order stays as it is. The lists run port by port: everything for 53 comes
  // before anything for 80.
  WalkLists v4 = RestrictedWalk::candidates({53, 80}, rank, true);
  EXPECT_EQ(walkDials(v4.direct),
            (std::vector<std::string>{"addr:53", "name1:53", "name2:53", "addr:80", "name1:80", "name2:80"}));
  EXPECT_EQ(walkDials(v4.relay), (std::vector<std::string>{"relay:53", "relay:80"}));
}

// clocksMade counts calls of the clock factory. As each stage that runs asks for its own clock,
// the count tells how many stages were entered.
struct WalkFixture : ::testing::Test {
  rt::ManualClock::Scope clock;
  asio::io_context io;
  ScriptedConnect net;
  int clocksMade = 0;

  // A null started means that launches are not recorded. Otherwise the vector is filled during the
  // run and must outlive it.
  WalkResult walk(WalkLists lists, std::vector<std::string>* started = nullptr) {
    RestrictedWalk::ClockFactory clocks = [this] {
      ++clocksMade;
      return startRaceClock();
    };
    auto onStart = [started](const Candidate& c) {
      if (started) started->push_back(c.endpoint.dial);
    };
    return testing::runFor(io, RestrictedWalk::run(std::move(lists), clocks, net.fn(), onStart, std::nullopt),
                           5min);
  }
};

// "d1" is silent, "d2" starts at 40 ms and wins at 240 ms. The relay is neither launched nor given
// a clock.
TEST_F(WalkFixture, DirectWinnerEndsTheWalk) {
  net.script("d2", Answer::connect, 200ms);
  WalkLists lists{{walkCand("d1", EndpointKind::directName), walkCand("d2", EndpointKind::directIp)},
                  {walkCand("r1", EndpointKind::relay)}};
  std::vector<std::string> started;
  WalkResult r = walk(lists, &started);
  EXPECT_EQ(r.lane, "direct");
  ASSERT_TRUE(r.race.winner);
  EXPECT_EQ(r.race.winner->endpoint.dial, "d2");
  EXPECT_EQ(started, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(net.calls()[1].at, 40ms) << "direct stage staggers by 40 ms";
  EXPECT_EQ(net.calls()[0].timeout, 1500ms);
  EXPECT_EQ(clocksMade, 1);
}

TEST_F(WalkFixture, RelayStageAfterASilentDirectStage) {
  // 2.5 s is too slow for the direct time-out of 1.5 s but fits the 3 s of the relay stage. The
  // walk takes 1.5 + 2.5 = 4 s in total.
  net.script("r1", Answer::connect, 2500ms);
  WalkLists lists{{walkCand("d1", EndpointKind::directName)}, {walkCand("r1", EndpointKind::relay)}};
  auto start = rt::LoopClock::now();
  WalkResult r = walk(lists);
  EXPECT_EQ(r.lane, "relay");
  ASSERT_TRUE(r.race.winner);
  EXPECT_EQ(r.race.winner->endpoint.dial, "r1");
  EXPECT_EQ(r.race.elapsed, RaceDuration(2500ms)) << "timed by the relay stage's own clock";
  // The attempts of both stages are joined in order, so index 0 is the direct one that timed out.
  ASSERT_EQ(r.race.attempts.size(), 2u);
  EXPECT_TRUE(r.race.attempts[0].failed());
  EXPECT_EQ(net.calls()[1].at, 1500ms) << "the relay stage starts when the direct one ends";
  EXPECT_EQ(net.calls()[1].timeout, 3s);
  EXPECT_EQ(rt::LoopClock::now() - start, 4s);
  EXPECT_EQ(clocksMade, 2);
}

// An empty stage is skipped without taking a clock or any time, hence one clock and one attempt.
TEST_F(WalkFixture, EmptyDirectListGoesStraightToRelays) {
  net.script("r1", Answer::connect, 5ms);
  WalkResult r = walk(WalkLists{{}, {walkCand("r1", EndpointKind::relay)}});
  EXPECT_EQ(r.lane, "relay");
  EXPECT_EQ(r.race.attempts.size(), 1u);
  EXPECT_EQ(clocksMade, 1);
}

// Without a winner the lane falls back to "direct", even though the relay stage ran last. The same
// holds for a walk with nothing to try.
TEST_F(WalkFixture, NothingAnswersReportsDirectWithEveryAttempt) {
  WalkLists lists{{walkCand("d1", EndpointKind::directName), walkCand("d2", EndpointKind::directName)},
                  {walkCand("r1", EndpointKind::relay), walkCand("r2", EndpointKind::relay)}};
  WalkResult r = walk(lists);
  EXPECT_EQ(r.lane, "direct");
  EXPECT_FALSE(r.race.winner);
  EXPECT_FALSE(r.race.elapsed);
  EXPECT_EQ(r.race.attempts.size(), 4u);
  EXPECT_EQ(net.inFlight(), 0);

  WalkResult none = walk(WalkLists{});
  EXPECT_EQ(none.lane, "direct");
  EXPECT_TRUE(none.race.attempts.empty());
}

TEST_F(WalkFixture, ManyCandidatesStopAtTheStageBudget) {
  // 40 silent direct candidates: budget 1.5 s x 4 + 2 s = 8 s; ten in flight.
  WalkLists lists;
  for (int i = 0; i < 40; ++i)
    lists.direct.push_back(walkCand("d" + std::to_string(i), EndpointKind::directName));
  WalkResult r = walk(lists);
  EXPECT_EQ(net.maxInFlight(), 10);
  for (const auto& c : net.calls()) EXPECT_LT(c.at, 8s);
  // Each launched connect must show up as exactly one attempt, also when it ended by time-out.
  EXPECT_EQ(r.race.attempts.size(), net.calls().size());
  EXPECT_FALSE(r.race.winner);
}

}  // namespace
}  // namespace qb
