/*
 * Tests how EndpointRanker scores a single endpoint from its statistics and how it orders
 * endpoints of several servers. The ordering tests write connects, route failures and band
 * outcomes into an EndpointMemory and then call rank with the same network key and time. That
 * memory builds up within a test, so each expected order depends on the records made above it.
 */
#include "qb_core/tuning/endpoint_ranker.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const MemoryTime kRankNow = *parseIsoTime("2026-12-21T12:00:00Z");
constexpr const char* kRankNet = "wifi|?|direct";

ServerEndpoint ep(std::string id, std::string dial, EndpointKind kind = EndpointKind::directName) {
  return {std::move(id), dial, dial, kind};
}

std::vector<std::string> dialsOf(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.endpoint.dial);
  return out;
}

TEST(EndpointRanker, Scores) {
  EXPECT_DOUBLE_EQ(EndpointRanker::scoreOf(nullptr, kRankNow), 600);

  EndpointStat s;
  s.ok = 2;
  s.lastOk = kRankNow - days(21);
  // Weight 0.5: success (2.4 + 1) / (1 + 3).
  EXPECT_DOUBLE_EQ(EndpointRanker::scoreOf(&s, kRankNow), 850 - 100 - 100);
  s.lastOk = kRankNow + seconds(1);  // in the future: full weight
  // Both successes now count fully: (2.4 + 2) / (2 + 3) = 0.88, so 880 - 200 = 680.
  EXPECT_DOUBLE_EQ(EndpointRanker::scoreOf(&s, kRankNow), 1000 * 4.4 / 5 - 200);

  EndpointStat failed;
  failed.fail = 1;
  failed.lastErrorClass = ErrorClass::route;
  failed.lastFail = kRankNow - hours(23) - minutes(59);
  const double recent = EndpointRanker::scoreOf(&failed, kRankNow);
  failed.lastFail = kRankNow - hours(24);
  const double dayOld = EndpointRanker::scoreOf(&failed, kRankNow);
  // A route failure costs 2000 until it is exactly 24 hours old. The tolerance absorbs the tiny
  // change in the failure's weight over that one minute.
  EXPECT_NEAR(recent - dayOld, -2000, 0.1);
  EXPECT_GT(dayOld, 0);

  EndpointStat timed;
  timed.lastOk = kRankNow;
  // Deliberately unsorted. In order it is 10, 30, 70, 90, and the median of an even count is the
  // mean of the middle two, 30 and 70.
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
  // The relays are left out, so server c, which has nothing else, does not appear at all. The port
  // passed in is stamped on the candidates.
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
  // The failure puts one-a behind one-b, but both still come before two-a, which has no failure.
  m.recordRouteFail(kRankNet, ep("buc-1", "one-a"), kRankNow);
  ranked = EndpointRanker::rank(ServerChoice::buc1, kRankNet, m, kRankNow, 443, builtins);
  EXPECT_EQ(dialsOf(ranked), (std::vector<std::string>{"one-b", "one-a", "two-a"}));
  EXPECT_EQ(EndpointRanker::forcedServer(ServerChoice::buc2), "buc-2");
  EXPECT_EQ(EndpointRanker::forcedServer(ServerChoice::automatic), std::nullopt);
}

// Ten capacity outcomes out of ten give a trouble rate of 1.0; a server without records has no
// rate, which is not the same as 0.
TEST(EndpointRanker, TroubledServersGoLastUnlessOneIsForced) {
  EndpointMemory m;
  for (int i = 0; i < 10; ++i) m.recordBand(kRankNet, "buc-1", BandOutcome::capacity, kRankNow);
  EXPECT_DOUBLE_EQ(*EndpointRanker::bandTroubleRate(m, kRankNet, "buc-1", kRankNow), 1.0);
  EXPECT_FALSE(EndpointRanker::bandTroubleRate(m, kRankNet, "buc-2", kRankNow));

  const std::vector<ServerEndpoint> list = {ep("buc-1", "one"), ep("buc-2", "two"), ep("x", "x")};
  // The good connect would put buc-1 first by score, so its last place can only come from the
  // trouble rule.
  m.recordConnected(kRankNet, ep("buc-1", "one"), 50, kRankNow);
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::automatic, kRankNet, m, kRankNow, 443, list)),
            (std::vector<std::string>{"two", "x", "one"}));
  // A forced choice turns the rule off for every server.
  EXPECT_EQ(dialsOf(EndpointRanker::rank(ServerChoice::buc2, kRankNet, m, kRankNow, 443, list)),
            (std::vector<std::string>{"two", "one", "x"}));
}

}  // namespace
}  // namespace qb
