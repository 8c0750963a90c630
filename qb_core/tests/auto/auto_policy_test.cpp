/*
 * Checks how buildAutoPlan turns a server directory, lane capabilities, preferred ports, a ranking
 * and a proxy rule into staged connection attempts. Tests build an input with the fixture helpers,
 * run the builder, then compare the plan's stages and the build's skip list, drop counts and
 * direct flag with exact values. Results are compared in order, because stages, targets and ports
 * are listed in the order the policy prefers them. The closing tests call the smaller helpers
 * directly: the choice of a listed connection pair, the MTU ceilings and the making of plan ids.
 */
#include "qb_core/auto/auto_policy.hpp"

#include <gtest/gtest.h>

#include "qb_core/tests/auto/plan_fixtures.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using namespace qb::testing;
using Skip = AutoStageSkip;
using Reason = AutoStageSkipReason;

// Keeps the target order, so comparing the result with a list also checks which server comes
// first.
std::vector<std::string> serverIds(const AutoStageV1& stage) {
  std::vector<std::string> ids;
  for (const auto& t : stage.targets) ids.push_back(t.serverId);
  return ids;
}

// A target without a dial shows up as "-" instead of being left out, so positions still line up
// with the stage's targets.
std::vector<std::string> dials(const AutoStageV1& stage) {
  std::vector<std::string> out;
  for (const auto& t : stage.targets) out.push_back(t.dial.value_or("-"));
  return out;
}

// Only tcpPrimary and restrictedDns are offered, so those two report noTargets. The other four
// lanes would find no targets either, yet they report unsupported, so the capability reason wins
// over the empty directory. The skip list holds one entry per lane, in lane order.
TEST(AutoPolicy, EmptyDirectoryHasNoStagesAndSaysWhyPerLane) {
  AutoPlanBuild b =
      buildAutoPlan(inputFor(directoryOf({}), capsFor({AutoLane::tcpPrimary, AutoLane::restrictedDns})));
  EXPECT_FALSE(b.plan);
  EXPECT_EQ(b.failure, AutoPlanFailure::noStages);
  std::vector<Skip> want = {
      {AutoLane::tcpPrimary, Reason::noTargets},       {AutoLane::tcpOtherPorts, Reason::unsupported},
      {AutoLane::restrictedRudp, Reason::unsupported}, {AutoLane::restrictedDns, Reason::noTargets},
      {AutoLane::restrictedIcmp, Reason::unsupported}, {AutoLane::cdnWss, Reason::unsupported}};
  EXPECT_EQ(b.skipped, want);
  EXPECT_FALSE(b.directAllowed);
  EXPECT_EQ(
      b.toString(),
      "AutoPlanBuild(noStages, skipped [AutoStageSkip(tcp.primary, noTargets), "
      "AutoStageSkip(tcp.other_ports, "
      "unsupported), AutoStageSkip(restricted.rudp, unsupported), AutoStageSkip(restricted.dns, noTargets), "
      "AutoStageSkip(restricted.icmp, unsupported), AutoStageSkip(cdn.wss, unsupported)])");
}

TEST(AutoPolicy, EachInputDefectRefusesWithZeroCounts) {
  // A duplicate server makes the node builder count a drop, which a refusal
  // must not report.
  const auto dir = [](std::string rev) {
    // Holds two servers to drop, the second "a" and the one whose id contains a blank. Any count
    // that leaks into a refusal therefore shows as non-zero.
    return directoryOf(
        {simpleServer("a"), simpleServer("a"), ServerSpec{"bad id", {nameEndpoint("bad id", "x.test")}}},
        std::move(rev));
  };
  // Each change breaks one thing in an otherwise good input, so the reported defect can only come
  // from that change.
  struct Case {
    const char* what;
    std::function<void(AutoPolicyInput&)> change;
    AutoPolicyInputDefect defect;
  };
  // The values sit just outside a limit where there is one, such as 1501 and 575 around the
  // accepted MTU range. A plan expires 86,400,000 ms after now, so a now equal to kMaxSafeInt
  // would put the expiry above that limit, and INT64_MAX would overflow if the addition came
  // before the check. The last case names a server that is in the directory but gets dropped,
  // which counts as unknown.
  const std::vector<Case> cases = {
      {"mtu above 1500", [](auto& in) { in.mtu = 1501; }, AutoPolicyInputDefect::mtu},
      {"mtu below 576", [](auto& in) { in.mtu = 575; }, AutoPolicyInputDefect::mtu},
      {"half on one connection",
       [](auto& in) { in.tcpProfile = AutoStageProfile{1, true, false, false, 1400, false, 1}; },
       AutoPolicyInputDefect::tcpProfile},
      {"interval 11", [](auto& in) { in.tcpProfile.intervalSec = 11; }, AutoPolicyInputDefect::tcpProfile},
      {"upper-case plan id", [](auto& in) { in.planId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       AutoPolicyInputDefect::planId},
      {"policy revision 0", [](auto& in) { in.policyRevision = 0; }, AutoPolicyInputDefect::policyRevision},
      {"blank in revision", [&](auto& in) { in.directory = dir("rev 1"); },
       AutoPolicyInputDefect::directoryRev},
      {"empty revision", [&](auto& in) { in.directory = dir(""); }, AutoPolicyInputDefect::directoryRev},
      {"now 0", [](auto& in) { in.nowMs = 0; }, AutoPolicyInputDefect::nowMs},
      {"now past 2^53", [](auto& in) { in.nowMs = autowire::kMaxSafeInt; }, AutoPolicyInputDefect::nowMs},
      {"now at the end of time", [](auto& in) { in.nowMs = INT64_MAX; }, AutoPolicyInputDefect::nowMs},
      {"unknown only server", [](auto& in) { in.onlyServerId = "zz"; }, AutoPolicyInputDefect::onlyServerId},
      {"only server that was dropped", [](auto& in) { in.onlyServerId = "bad id"; },
       AutoPolicyInputDefect::onlyServerId},
  };
  for (const auto& c : cases) {
    // A new input for each case keeps one change from carrying over into the next.
    AutoPolicyInput in = inputFor(dir("rev-1"));
    c.change(in);
    AutoPlanBuild b = buildAutoPlan(in);
    EXPECT_FALSE(b.plan) << c.what;
    EXPECT_EQ(b.failure, AutoPlanFailure::invalidInput) << c.what;
    EXPECT_EQ(b.defect, c.defect) << c.what;
    // A refusal differs from noStages here: it lists no lanes at all, while noStages gives a
    // reason for each one.
    EXPECT_TRUE(b.skipped.empty()) << c.what;
    EXPECT_FALSE(b.directAllowed) << c.what;
    EXPECT_EQ(b.droppedServers + b.droppedAddresses + b.droppedPorts, 0) << c.what;
  }
  // The same directory without a defect builds and counts its two drops.
  AutoPlanBuild ok = buildAutoPlan(inputFor(dir("rev-1")));
  planOf(ok);
  EXPECT_EQ(ok.droppedServers, 2);
}

// Relay endpoints give no address to dial, so such a server is reachable through the cdnWss lane
// alone, and only while its cdn flag is set.
TEST(AutoPolicy, RelayOnlyServerIsACdnOnlyNode) {
  ServerSpec relays{"r", {relayEndpoint("r", "relay1.vpn.test"), relayEndpoint("r", "relay2.vpn.test")}};
  relays.cdn = true;
  AutoPolicyInput in = inputFor(directoryOf({simpleServer("a"), relays}));
  in.onlyServerId = "r";
  AutoPlanBuild b = buildAutoPlan(in);
  AutoPlanV1 plan = planOf(b);
  ASSERT_EQ(plan.stages.size(), 1u);
  EXPECT_EQ(plan.stages[0].lane, AutoLane::cdnWss);
  // The stage id follows the lane's place among the six, not the stage's place in the plan: the
  // only stage here is still "s6".
  EXPECT_EQ(plan.stages[0].stageId, "s6");
  // The target carries just the server id. Neither relay name is passed on as a dial, and there
  // are no ports.
  EXPECT_EQ(plan.stages[0].targets, (std::vector<AutoTargetV1>{{"r", std::nullopt, std::nullopt, {}}}));
  // Every address lane had no reachable node.
  EXPECT_EQ(b.skipped[0], (Skip{AutoLane::tcpPrimary, Reason::noTargets}));
  // Index 2 matches the third lane because neither lane before it produced a stage; a built stage
  // would shift the skip list.
  EXPECT_EQ(b.skipped[2], (Skip{AutoLane::restrictedRudp, Reason::noTargets}));

  // Without the flag no lane can use "r". The server is still known, so the outcome is noStages
  // and not an onlyServerId defect.
  relays.cdn = false;
  in = inputFor(directoryOf({simpleServer("a"), relays}));
  in.onlyServerId = "r";
  EXPECT_EQ(buildAutoPlan(in).failure, AutoPlanFailure::noStages);
}

TEST(AutoPolicy, DuplicatesAndUnusableEndpointsAreCounted) {
  // Six endpoints, of which one is dialled. Names are compared without regard to case, so the
  // second is a duplicate, and "bad_host!" cannot be carried. Those two are counted. The relay and
  // the two endpoints with softether names are passed over without being counted, so
  // droppedAddresses is 2 and not 5.
  ServerSpec twice{"a",
                   {nameEndpoint("a", "a.vpn.test"), nameEndpoint("a", "A.VPN.TEST"),
                    relayEndpoint("a", "r.vpn.test"), nameEndpoint("a", "x.softether.net"),
                    ServerEndpoint{"a", "a2.vpn.test", "vpn.softether.com", EndpointKind::directName},
                    nameEndpoint("a", "bad_host!")}};
  AutoPlanBuild b = buildAutoPlan(inputFor(directoryOf({twice, simpleServer("b"), simpleServer("b")})));
  AutoPlanV1 plan = planOf(b);
  EXPECT_EQ(b.droppedServers, 1);    // the second "b"
  EXPECT_EQ(b.droppedAddresses, 2);  // "A.VPN.TEST" again, and a dial no plan can carry
  EXPECT_EQ(b.droppedPorts, 0);
  EXPECT_EQ(dials(*stageOf(plan, AutoLane::tcpPrimary)),
            (std::vector<std::string>{"a.vpn.test", "b.vpn.test"}));
}

// The directory lists d, a, c, b on purpose, so neither list order nor plain id order gives the
// expected result.
TEST(AutoPolicy, RankingOrdersNodesAndAddresses) {
  ServerSpec a{"a",
               {nameEndpoint("a", "n1.a.test"), ipEndpoint("a", "192.0.2.10", "a.vpn.test"),
                nameEndpoint("a", "n2.a.test"), ipEndpoint("a", "192.0.2.11", "a.vpn.test")}};
  AutoPolicyInput in = inputFor(directoryOf({simpleServer("d"), a, simpleServer("c"), simpleServer("b")}));
  // The ranking names "N2.A.TEST" in upper case and still matches a's endpoint; the dial keeps the
  // directory's spelling.
  in.ranked = {Candidate{nameEndpoint("b", "b.vpn.test")}, Candidate{nameEndpoint("a", "N2.A.TEST")}};
  AutoPlanV1 plan = planOf(buildAutoPlan(in));
  // Ranked servers first in ranking order, then the rest by id.
  EXPECT_EQ(serverIds(*stageOf(plan, AutoLane::restrictedDns)),
            (std::vector<std::string>{"b", "a", "c", "d"}));
  // Within a, the ranked address first, then address endpoints before names,
  // then list order; the two nodes' addresses interleave.
  EXPECT_EQ(dials(*stageOf(plan, AutoLane::tcpPrimary)),
            (std::vector<std::string>{"b.vpn.test", "n2.a.test", "192.0.2.10", "192.0.2.11", "n1.a.test"}));
  // One-address lanes take the first address endpoint of a node.
  EXPECT_EQ(stageOf(plan, AutoLane::restrictedDns)->targets[1].dial, "192.0.2.10");
}

// The preferred ports come first, then 443, then what is left of the server's own list. The
// primary stage takes the first port of its servers, and the other-ports stage takes the rest.
TEST(AutoPolicy, PortOrderAndHowTheTcpStagesShareIt) {
  auto servers =
      std::vector<ServerSpec>{simpleServer("a", {8443, 443, 80}), simpleServer("b", {8443, 443, 80}),
                              simpleServer("c", {8443, 443, 80})};
  AutoPolicyInput in = inputFor(directoryOf(servers));
  // Port 0 and the repeated 80 fall away, leaving 80, 443. Servers listing 8443, 443, 80 therefore
  // get the order 80, 443, 8443.
  in.ports = {80, 443, 0, 80};
  AutoPlanV1 plan = planOf(buildAutoPlan(in));
  const AutoStageV1* primary = stageOf(plan, AutoLane::tcpPrimary);
  ASSERT_EQ(primary->targets.size(), 2u);  // the first two nodes only
  for (const auto& t : primary->targets) EXPECT_EQ(t.ports, std::vector<int>{80});
  const AutoStageV1* other = stageOf(plan, AutoLane::tcpOtherPorts);
  ASSERT_EQ(other->targets.size(), 3u);
  // Port 80 is missing for "a" and "b" because the primary stage already tries it on them. The
  // third server was not in that stage, so it keeps 80.
  EXPECT_EQ(other->targets[0].ports, (std::vector<int>{443, 8443}));
  EXPECT_EQ(other->targets[1].ports, (std::vector<int>{443, 8443}));
  EXPECT_EQ(other->targets[2].ports, (std::vector<int>{80, 443, 8443}));  // not one of the first two

  // With no primary stage nothing has been tried yet, so 80 stays in the list for the first two
  // servers as well.
  in.caps = capsFor({AutoLane::tcpOtherPorts});
  plan = planOf(buildAutoPlan(in));
  for (const auto& t : plan.stages.at(0).targets) EXPECT_EQ(t.ports, (std::vector<int>{80, 443, 8443}));

  // Unpreferred ports follow 443 in the server's own order.
  in.ports = {22};
  // 22 is preferred and 443 comes next although the server lists it last; 8443 and 993 then keep
  // their listed order.
  in.directory = directoryOf({simpleServer("a", {8443, 22, 993, 443})});
  plan = planOf(buildAutoPlan(in));
  EXPECT_EQ(plan.stages.at(0).targets.at(0).ports, (std::vector<int>{22, 443, 8443, 993}));
}

// Both servers can be reached, so the reason is noPorts and not noTargets. Each has a single port,
// which the primary stage uses up, and neither has a RUDP port. tcpPrimary is absent from the skip
// list because it became a stage.
TEST(AutoPolicy, NoPortsWhenReachableServersLackTheLanesPorts) {
  AutoPolicyInput in =
      inputFor(directoryOf({simpleServer("a", {443}), simpleServer("b", {80})}),
               capsFor({AutoLane::tcpPrimary, AutoLane::tcpOtherPorts, AutoLane::restrictedRudp}));
  AutoPlanBuild b = buildAutoPlan(in);
  planOf(b);
  std::vector<Skip> want = {{AutoLane::tcpOtherPorts, Reason::noPorts},
                            {AutoLane::restrictedRudp, Reason::noPorts},
                            {AutoLane::restrictedDns, Reason::unsupported},
                            {AutoLane::restrictedIcmp, Reason::unsupported},
                            {AutoLane::cdnWss, Reason::unsupported}};
  EXPECT_EQ(b.skipped, want);
}

// Two limits apply to this stage: 48 ports over all targets together and 32 for one target. Ports
// are handed out one per server in each round, so a long list on the first server cannot starve
// the later ones.
TEST(AutoPolicy, OtherPortsShareFortyEightPortsRoundByRound) {
  std::vector<int> twenty;
  for (int p = 1000; p < 1020; ++p) twenty.push_back(p);
  AutoPolicyInput in =
      inputFor(directoryOf({simpleServer("a", twenty), simpleServer("b", twenty), simpleServer("c", twenty)}),
               capsFor({AutoLane::tcpOtherPorts}));
  AutoPlanBuild b = buildAutoPlan(in);
  AutoPlanV1 plan = planOf(b);
  const auto& targets = plan.stages.at(0).targets;
  ASSERT_EQ(targets.size(), 3u);
  // 60 ports are on offer and 48 fit, which makes 16 full rounds of three. Each server ends at its
  // 16th port, 1000 + 15 = 1015, and the remaining 12 are counted as dropped.
  for (const auto& t : targets) EXPECT_EQ(t.ports.size(), 16u);
  EXPECT_EQ(targets[2].ports.back(), 1015);  // the 48th port handed out
  EXPECT_EQ(b.droppedPorts, 12);

  // Uneven nodes: short ones stop growing, the long one takes the rest, and
  // no target carries more than 32 ports.
  std::vector<int> forty;
  for (int p = 2000; p < 2040; ++p) forty.push_back(p);
  // Here the limit per target decides: 2 + 32 = 34 stays below 48, yet "b" still loses 40 - 32 = 8
  // ports.
  in.directory = directoryOf({simpleServer("a", {1, 2}), simpleServer("b", forty)});
  b = buildAutoPlan(in);
  plan = planOf(b);
  EXPECT_EQ(plan.stages.at(0).targets[0].ports.size(), 2u);
  EXPECT_EQ(plan.stages.at(0).targets[1].ports.size(), 32u);
  EXPECT_EQ(b.droppedPorts, 8);
}

// This lane accepts at most four servers and three ports for each. The fifth server counts as one
// dropped server, and its ports are not added to droppedPorts.
TEST(AutoPolicy, RestrictedRudpTakesFourServersAndItsBudgetFollowsThePorts) {
  std::vector<ServerSpec> five;
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    ServerSpec s = simpleServer(id);
    s.rudpPorts = {5000, 5001, 5002};
    five.push_back(s);
  }
  // Port 0 is removed before the limit of three is applied; otherwise it would take a slot and
  // 5002 would be lost.
  five[0].rudpPorts = {0, 5000, 5001, 5002, 5003};
  AutoPlanBuild b = buildAutoPlan(inputFor(directoryOf(five), capsFor({AutoLane::restrictedRudp})));
  AutoPlanV1 plan = planOf(b);
  const AutoStageV1& stage = plan.stages.at(0);
  EXPECT_EQ(serverIds(stage), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(stage.targets[0].ports, (std::vector<int>{5000, 5001, 5002}));
  EXPECT_EQ(b.droppedServers, 1);
  EXPECT_EQ(b.droppedPorts, 2);  // port 0 and the fourth port 5003
  // Four servers with three ports each get 30 seconds, whereas the single server with two ports
  // below gets 12.
  EXPECT_EQ(stage.budgetMs, 30'000);

  ServerSpec one = simpleServer("a");
  one.rudpPorts = {5000, 5001};
  plan = planOf(buildAutoPlan(inputFor(directoryOf({one}), capsFor({AutoLane::restrictedRudp}))));
  EXPECT_EQ(plan.stages.at(0).budgetMs, 12'000);
}

// A host minimum can raise a stage's budget but not lower it. 40,000 replaces the base of 15,000
// and sets uncalibrated, while 10,000 changes nothing and leaves the flag clear.
TEST(AutoPolicy, HostMinimumBudgetRaisesAndMarksThePlan) {
  AutoCapsV1 caps = capsFor({AutoLane::tcpPrimary});
  caps.lanes[AutoLane::tcpPrimary].minBudgetMs = 40'000;
  AutoPlanV1 plan = planOf(buildAutoPlan(inputFor(directoryOf({simpleServer("a")}), caps)));
  EXPECT_EQ(plan.stages.at(0).budgetMs, 40'000);
  EXPECT_TRUE(plan.uncalibrated);
  // The deadline is the stage budget plus 5,000 ms, so raising a minimum also moves the deadline.
  EXPECT_EQ(plan.deadlineMs, 45'000);

  caps.lanes[AutoLane::tcpPrimary].minBudgetMs = 10'000;
  plan = planOf(buildAutoPlan(inputFor(directoryOf({simpleServer("a")}), caps)));
  EXPECT_EQ(plan.stages.at(0).budgetMs, 15'000);
  EXPECT_FALSE(plan.uncalibrated);
}

TEST(AutoPolicy, SixStagesAtTheirBaseBudgets) {
  // Each server has a second port besides the preferred 443, so the other-ports stage has
  // something left to try: 80 on "a" and 992 on "b".
  std::vector<ServerSpec> servers = {simpleServer("a", {443, 80}), simpleServer("b", {443, 992})};
  for (auto& s : servers) {
    s.rudpPorts = {5000};
    s.cdn = true;
  }
  AutoPolicyInput in = inputFor(directoryOf(servers));
  in.ports = {443};
  AutoPlanBuild b = buildAutoPlan(in);
  AutoPlanV1 plan = planOf(b);
  ASSERT_EQ(plan.stages.size(), 6u);
  std::vector<std::string> ids;
  std::vector<std::int64_t> budgets;
  for (const auto& s : plan.stages) {
    ids.push_back(s.stageId);
    budgets.push_back(s.budgetMs);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));
  EXPECT_EQ(budgets, (std::vector<std::int64_t>{15'000, 20'000, 12'000, 12'000, 10'000, 35'000}));
  // The six budgets add up to 104,000 ms, and the same 5,000 ms as in a plan with one stage comes
  // on top. The extra is added once for the plan, not per stage.
  EXPECT_EQ(plan.deadlineMs, 109'000);
  EXPECT_EQ(plan.issuedAtMs, kNowMs);
  // The plan is valid for 24 hours from its issue time.
  EXPECT_EQ(plan.expiresAtMs, kNowMs + 86'400'000);
  EXPECT_EQ(plan.directoryRev, "rev-1");
  EXPECT_EQ(plan.policyRevision, 1);
  EXPECT_FALSE(plan.uncalibrated);
  EXPECT_EQ(plan.stages[0].targets[0].ports, std::vector<int>{443});
  EXPECT_EQ(plan.stages[1].targets[0].ports, std::vector<int>{80});
  EXPECT_EQ(plan.stages[1].targets[1].ports, std::vector<int>{992});
  EXPECT_TRUE(b.skipped.empty());
  EXPECT_FALSE(b.directAllowed);  // no proxy
  // The same input gives the same plan.
  EXPECT_EQ(buildAutoPlan(in), b);
}

// Behind a proxy only the TCP lanes are left. The server gets a RUDP port and the cdn flag so that
// those lanes would otherwise have targets, which leaves the proxy as the one reason to skip them.
TEST(AutoPolicy, ProxyRules) {
  ServerSpec a = simpleServer("a");
  a.rudpPorts = {5000};
  a.cdn = true;
  AutoPolicyInput in = inputFor(directoryOf({a}));
  // UDP acceleration is both wished for and supported by the lane, so finding it off in the plan
  // is the proxy rule's doing.
  in.tcpProfile.udpAccel = true;
  in.caps.lanes[AutoLane::tcpPrimary].udpAccel = true;
  in.proxy = AutoProxyRule::strict;
  AutoPlanBuild b = buildAutoPlan(in);
  AutoPlanV1 plan = planOf(b);
  ASSERT_EQ(plan.stages.size(), 1u);  // one port: no other-ports stage
  EXPECT_FALSE(plan.stages[0].profile.udpAccel);
  EXPECT_FALSE(b.directAllowed);
  std::vector<Skip> want = {{AutoLane::tcpOtherPorts, Reason::noPorts},
                            {AutoLane::restrictedRudp, Reason::proxy},
                            {AutoLane::restrictedDns, Reason::proxy},
                            {AutoLane::restrictedIcmp, Reason::proxy},
                            {AutoLane::cdnWss, Reason::proxy}};
  EXPECT_EQ(b.skipped, want);

  // The same input with allowDirect reports that going direct is permitted; strict did not. The
  // flag is set on a successful build as well as on the failed one below.
  in.proxy = AutoProxyRule::allowDirect;
  EXPECT_TRUE(buildAutoPlan(in).directAllowed);
  // Only a non-TCP lane found targets: direct still allowed, no stages.
  in.caps = capsFor({AutoLane::restrictedDns});
  b = buildAutoPlan(in);
  EXPECT_EQ(b.failure, AutoPlanFailure::noStages);
  EXPECT_TRUE(b.directAllowed);
}

// The profile wish asks for more than the lanes grant, so each field that comes back lower or off
// shows a rule at work. The RUDP lanes are cut to one connection, while cdnWss keeps the count of
// 8 but not half duplex or UDP acceleration.
TEST(AutoPolicy, StageProfiles) {
  AutoCapsV1 caps = allLanes();
  for (AutoLane lane : kAutoLanes) caps.lanes[lane].udpAccel = true;
  ServerSpec a = simpleServer("a");
  a.rudpPorts = {5000};
  a.cdn = true;
  AutoPolicyInput in = inputFor(directoryOf({a}), caps);
  in.tcpProfile = AutoStageProfile{8, true, true, true, 1400, true, 3};
  in.mtu = 1500;
  // Supporting UDP acceleration is not enough on a restricted lane, it must also be named here.
  // restrictedIcmp has the capability but is not in the set, so its profile has it off.
  in.restrictedUdpAccel = {AutoLane::restrictedRudp, AutoLane::restrictedDns};
  AutoPlanV1 plan = planOf(buildAutoPlan(in));
  const AutoStageProfile& tcp = stageOf(plan, AutoLane::tcpPrimary)->profile;
  // No candidates listed: the count stays, half duplex is not offered; QoS
  // is off because the lane does not say it runs it.
  EXPECT_EQ(tcp, (AutoStageProfile{8, false, true, false, 1399, false, 3}));
  EXPECT_EQ(stageOf(plan, AutoLane::restrictedRudp)->profile,
            (AutoStageProfile{1, false, true, false, 1383, false, 1}));
  EXPECT_EQ(stageOf(plan, AutoLane::restrictedDns)->profile.mtu, 1341);
  EXPECT_EQ(stageOf(plan, AutoLane::restrictedIcmp)->profile,
            (AutoStageProfile{1, false, false, false, 1363, false, 1}));
  EXPECT_EQ(stageOf(plan, AutoLane::cdnWss)->profile,
            (AutoStageProfile{8, false, false, false, 1500, false, 1}));

  // 1450 is still above the lane's ceiling of 1383, so the result does not move. The ceiling is a
  // fixed limit for the lane, not an overhead taken off the given MTU.
  in.mtu = 1450;
  plan = planOf(buildAutoPlan(in));
  EXPECT_EQ(stageOf(plan, AutoLane::restrictedRudp)->profile.mtu, 1383);
  // The DNS lane's MTU is 1341 with UDP acceleration on or off.
  in.restrictedUdpAccel.clear();
  in.mtu = 1500;
  plan = planOf(buildAutoPlan(in));
  EXPECT_EQ(stageOf(plan, AutoLane::restrictedDns)->profile.mtu, 1341);

  // A lane maximum lowers the count, then the nearest listed pair is taken.
  caps.lanes[AutoLane::tcpPrimary].maxConnections = 4;
  caps.lanes[AutoLane::tcpPrimary].qos = true;
  in.caps = caps;
  plan = planOf(buildAutoPlan(in));
  EXPECT_EQ(stageOf(plan, AutoLane::tcpPrimary)->profile.count, 4);
  EXPECT_TRUE(stageOf(plan, AutoLane::tcpPrimary)->profile.qos);
  // The wish is 8 with half duplex and the maximum is 4, so {4, true} is picked. Half duplex
  // becomes possible here because the lane now lists a pair that has it.
  caps.lanes[AutoLane::tcpPrimary].candidates = {{2, false}, {4, true}};
  in.caps = caps;
  plan = planOf(buildAutoPlan(in));
  EXPECT_EQ(stageOf(plan, AutoLane::tcpPrimary)->profile.count, 4);
  EXPECT_TRUE(stageOf(plan, AutoLane::tcpPrimary)->profile.half);
  // The wish had compression on, yet no stage of the plan carries it.
  for (const auto& s : plan.stages) EXPECT_FALSE(s.profile.compression);
}

// Picks one of the pairs a lane lists for a wished count and half setting, within an optional
// maximum.
TEST(AutoPolicy, ListedPairNearestTheWish) {
  const std::vector<AutoCountCandidate> list = {{1, false}, {2, false}, {4, false},
                                                {4, true},  {8, false}, {8, true}};
  struct Case {
    int count;
    bool half;
    std::optional<int> maximum;
    std::optional<AutoCountCandidate> want;
  };
  // A wish of 6 lies between 4 and 8 and gets 4. A wish of 16 is held to the maximum of 8. With a
  // maximum of 3 both pairs of 4 and 8 with half are out of reach, so a wish for 2 with half
  // settles for {2, false}.
  const Case cases[] = {
      {3, true, 8, AutoCountCandidate{4, true}},   {6, true, 8, AutoCountCandidate{4, true}},
      {6, false, 8, AutoCountCandidate{4, false}}, {16, true, 8, AutoCountCandidate{8, true}},
      {2, true, 3, AutoCountCandidate{2, false}},  {1, true, std::nullopt, AutoCountCandidate{1, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autoListedPair(list, c.count, c.half, c.maximum), c.want) << c.count << " " << c.half;
  // When the only listed pair is above the wish and has the other half setting, it is still taken:
  // a listed pair beats the exact wish.
  EXPECT_EQ(autoListedPair({{8, true}}, 4, false, std::nullopt), (AutoCountCandidate{8, true}));
  // Among equal smallest counts the wanted half wins.
  EXPECT_EQ(autoListedPair({{8, false}, {8, true}}, 4, true, std::nullopt), (AutoCountCandidate{8, true}));
  EXPECT_EQ(autoListedPair({{8, true}, {8, false}}, 4, false, std::nullopt), (AutoCountCandidate{8, false}));
  // Unusable entries are passed over.
  EXPECT_EQ(autoListedPair({{0, false}, {33, false}, {2, true}}, 4, false, std::nullopt), std::nullopt);
  // An empty list gives no pair, so the caller needs its own fallback. In the stage profiles that
  // means keeping the count and turning half duplex off.
  EXPECT_EQ(autoListedPair({}, 4, false, std::nullopt), std::nullopt);
}

// Each RUDP lane returns the smaller of its ceiling and the given MTU, so 1300 passes through
// restrictedIcmp unchanged. A TCP lane has no ceiling here and returns its input.
TEST(AutoPolicy, RudpLaneMtuCeilings) {
  EXPECT_EQ(autoRudpLaneMtu(AutoLane::restrictedRudp, 1500), 1383);
  EXPECT_EQ(autoRudpLaneMtu(AutoLane::restrictedDns, 1500), 1341);
  EXPECT_EQ(autoRudpLaneMtu(AutoLane::restrictedIcmp, 1500), 1363);
  EXPECT_EQ(autoRudpLaneMtu(AutoLane::restrictedIcmp, 1300), 1300);
  EXPECT_EQ(autoRudpLaneMtu(AutoLane::tcpPrimary, 1500), 1500);
}

// Replaces the random source with one repeated byte, so that the bits newAutoPlanId sets itself
// stand out in the result.
class FixedBytes final : public RandomSource {
 public:
  explicit FixedBytes(std::uint8_t byte) : _byte(byte) {}
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), _byte); }

 private:
  std::uint8_t _byte;
};

// All ones shows which bits get cleared and all zeros which get set. The version digit becomes 4
// in both, and the variant byte goes from ff to bf and from 00 to 80; the remaining digits pass
// through untouched.
TEST(AutoPolicy, NewPlanIdIsAVersionFourUuid) {
  FixedBytes ones(0xff), zeros(0x00);
  EXPECT_EQ(newAutoPlanId(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(newAutoPlanId(zeros), "00000000-0000-4000-8000-000000000000");
  for (int i = 0; i < 50; ++i) {
    std::string id = newAutoPlanId(secureRandom());
    EXPECT_TRUE(autowire::isPlanId(id)) << id;
    // In the 36-character text the third group starts at index 14 and holds the version digit. The
    // fourth starts at index 19, where the two fixed variant bits leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace qb
