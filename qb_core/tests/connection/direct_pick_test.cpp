/*
 * Tests the choice of port and endpoint for a direct connection. directPortOrder orders the
 * allowed ports, DirectRanking orders the endpoints for one port, and directWinner rearranges both
 * around a candidate that got through. raceOtherPorts dials further ports, and is tested here for
 * the cases where it must not dial. The fixture supplies two servers with one name endpoint each,
 * so an expected order can be read off the dial names.
 */
#include "qb_core/connection/direct_pick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "qb_core/testing/run_for.hpp"
#include "qb_core/tests/auto/plan_fixtures.hpp"
#include "qb_core/tests/servers/test_settings.hpp"

namespace qb {
namespace {

using namespace qb::testing;
using namespace std::chrono_literals;

const MemoryTime kPickNow = *parseIsoTime("2026-12-21T12:00:00Z");

// Members are built in the order they are declared: the settings are swapped before the directory
// is made, and _directory copies _servers, so it has to follow it.
class DirectPickTest : public ::testing::Test {
 protected:
  BuildSettingsOverride _settings{serverTestSettings()};
  ServerDirectory _servers = directoryOf({ServerSpec{"buc-1", {nameEndpoint("buc-1", "e1.test")}},
                                          ServerSpec{"buc-2", {nameEndpoint("buc-2", "f1.test")}}});
  std::optional<ServerDirectory> _directory = _servers;
  EndpointMemory _memory;
};

std::vector<std::string> pickDials(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.endpoint.dial);
  return out;
}

TEST_F(DirectPickTest, PortOrderHoldsEveryAllowedPortOnceWithoutTheSkipped) {
  const NetworkFingerprint fp{Transport::unknown, std::nullopt, false};
  // The equal size together with 443 in front shows that ordering drops no port when nothing is
  // skipped.
  const auto all = directPortOrder(fp, {}, kPickNow, allPorts(), ServerChoice::automatic);
  EXPECT_EQ(all.size(), allPorts().size());
  EXPECT_EQ(all.front(), 443);
  const auto without = directPortOrder(fp, {}, kPickNow, allPorts(), ServerChoice::automatic,
                                       [](int port) { return port == 443; });
  EXPECT_EQ(without.size(), all.size() - 1);
  EXPECT_EQ(std::count(without.begin(), without.end(), 443), 0);
  // Skipping the last allowed port gives an empty list, not a fallback port, even for a forced
  // server.
  EXPECT_TRUE(directPortOrder(fp, {}, kPickNow, {443}, ServerChoice::buc1, [](int) { return true; }).empty());
}

// The demoted server goes last only when the choice is automatic: a forced
// server is the user's and is never put behind another.
TEST_F(DirectPickTest, TheDemotedServerGoesLastOnlyForAnAutomaticChoice) {
  struct Case {
    ServerChoice choice;
    std::optional<std::string> demote;
    std::vector<std::string> dials;
  };
  // Demoting buc-1 moves f1.test to the front under the automatic choice; the same demotion under
  // the forced choice leaves e1.test first.
  const std::vector<Case> cases = {
      {ServerChoice::automatic, std::nullopt, {"e1.test", "f1.test"}},
      {ServerChoice::automatic, "buc-1", {"f1.test", "e1.test"}},
      {ServerChoice::buc1, "buc-1", {"e1.test", "f1.test"}},
  };
  for (const Case& c : cases) {
    const DirectRanking ranking{c.choice, _directory, "net", _memory, kPickNow, c.demote};
    const auto ranked = ranking.rank(992);
    EXPECT_EQ(pickDials(ranked), c.dials) << name(c.choice) << " " << c.demote.value_or("-");
    // The port given to rank is stamped on each candidate.
    for (const auto& candidate : ranked) EXPECT_EQ(candidate.port, 992);
    // With no ports to go by, rankFirst gives the same dial order as rank(443).
    EXPECT_EQ(pickDials(ranking.rankFirst({})), pickDials(ranking.rank(443)));
  }
}

TEST_F(DirectPickTest, TheWinnerLeadsItsCandidatesAndItsPortLeadsThePorts) {
  const DirectRanking ranking{ServerChoice::automatic, _directory, "net", _memory, kPickNow, std::nullopt};
  // Takes the candidate ranked last, f1.test, so that its later lead can come from winning alone.
  // It is copied because the ranked list is a temporary.
  Candidate winner = ranking.rank(8443).back();
  const DirectWinner won = directWinner(winner, ranking, {443, 992, 8443, 1194});
  EXPECT_EQ(pickDials(won.candidates), (std::vector<std::string>{"f1.test", "e1.test"}));
  EXPECT_EQ(won.candidates.front().port, 8443);
  // 8443 moves from third place to the front, and the other ports keep their order.
  EXPECT_EQ(won.ports, (std::vector<int>{8443, 443, 992, 1194}));
}

TEST_F(DirectPickTest, NoOtherPortsRaceWithOnePortOrNothingRanked) {
  boost::asio::io_context io;
  auto dials = std::make_shared<int>(0);
  // Counts its calls, so that a dial would show even if its result were thrown away. The captures
  // live in the closure and not in the coroutine frame, so the closure must stay alive while a
  // dial runs.
  ConnectFn connect = [dials, &io](std::string, int, std::optional<ProxyConfig>,
                                   RaceDuration) -> boost::asio::awaitable<boost::asio::ip::tcp::socket> {
    ++*dials;
    co_return boost::asio::ip::tcp::socket(io);
  };
  const DirectRanking ranking{ServerChoice::automatic, _directory, "net", _memory, kPickNow, std::nullopt};
  // The list holds a single port, which leaves no other one to race.
  EXPECT_FALSE(runFor(io, raceOtherPorts({443}, ranking.rank(443), connect, 6s, std::nullopt), 1min));
  // There are two ports here, but no endpoint to dial on them.
  EXPECT_FALSE(runFor(io, raceOtherPorts({443, 992}, {}, connect, 6s, std::nullopt), 1min));
  EXPECT_EQ(*dials, 0);
}

}  // namespace
}  // namespace qb
