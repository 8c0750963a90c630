/*
 * Checks the arithmetic and ordering behind one stage of a plan, with no connection and no running
 * clock: times are plain numbers passed in. Stages built from the shared test targets go through
 * planStageAttempts, whose list is compared as text and also feeds planStageNodes. Skip reasons
 * are a table over lane and flags. The StageClock test changes one object between expectations, so
 * its lines depend on the order they stand in.
 */
#include "helper/engine/plan/plan_stage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/tests/unit/engine/plan/plan_test_plans.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {
namespace {

// Writes an attempt without a port as "-", so a whole expected order compares as one vector and a
// mismatch prints readably.
std::vector<std::string> stageTestTexts(const std::vector<PlanAttempt>& attempts) {
  std::vector<std::string> out;
  for (const auto& a : attempts)
    out.push_back(a.target.serverId + "/" + (a.port ? std::to_string(*a.port) : "-"));
  return out;
}

TEST(PlanStage, AttemptsGoPortByPortAndThePrimaryLaneKeepsTwoServers) {
  struct Row {
    AutoLane lane;
    std::vector<AutoTargetV1> targets;
    std::vector<std::string> want;
  };
  // In the first row the lane keeps the first two distinct servers: C drops out, while A, listed
  // twice, stays twice. Ports go by position in each target's list, not by number, so round one is
  // A, A, B on 443 and round two A, A, B on 992.
  const std::vector<Row> rows = {
      {AutoLane::tcpPrimary,
       {testing::testPlanServerTarget("A", {443, 992}), testing::testPlanServerTarget("A", {443, 992}),
        testing::testPlanServerTarget("B", {443, 992}), testing::testPlanServerTarget("C", {443, 992})},
       {"A/443", "A/443", "B/443", "A/992", "A/992", "B/992"}},
      // Other port lanes keep every server; uneven port lists fill in as far as each goes.
      {AutoLane::tcpOtherPorts,
       {testing::testPlanServerTarget("A", {8443}), testing::testPlanServerTarget("B", {443, 992, 5555}),
        testing::testPlanServerTarget("C", {1194, 53})},
       {"A/8443", "B/443", "C/1194", "B/992", "C/53", "B/5555"}},
      {AutoLane::restrictedRudp,
       {testing::testPlanServerTarget("A", {5555, 5556}), testing::testPlanServerTarget("B", {5555})},
       {"A/5555", "B/5555", "A/5556"}},
      {AutoLane::restrictedDns,
       {testing::testPlanServerTarget("A", {53}), testing::testPlanServerTarget("B"),
        testing::testPlanServerTarget("C")},
       {"A/-", "B/-", "C/-"}},
      {AutoLane::cdnWss,
       {testing::testPlanServerTarget("B"), testing::testPlanServerTarget("A")},
       {"B/-", "A/-"}},
  };
  for (const auto& row : rows) {
    AutoStageV1 stage;
    stage.lane = row.lane;
    stage.targets = row.targets;
    EXPECT_EQ(stageTestTexts(planStageAttempts(stage)), row.want) << wireName(row.lane);
  }
}

TEST(PlanStage, SkipReasonsInTheirOrder) {
  struct Row {
    AutoLane lane;
    bool cdn, proxy, stale, select;
    std::optional<std::string> want;
  };
  // The TCP lanes run even with both the proxy and the stale flag set. R-UDP with both set expects
  // "plan_stale", so staleness is reported ahead of the proxy.
  const std::vector<Row> rows = {
      {AutoLane::tcpPrimary, false, true, true, false, std::nullopt},
      {AutoLane::tcpOtherPorts, false, true, true, false, std::nullopt},
      {AutoLane::restrictedRudp, false, true, true, false, "plan_stale"},
      {AutoLane::restrictedRudp, false, true, false, false, "proxy"},
      {AutoLane::restrictedRudp, false, false, false, false, std::nullopt},
      {AutoLane::restrictedDns, false, true, false, true, "proxy"},
      {AutoLane::restrictedDns, false, false, false, false, "unsupported"},
      {AutoLane::restrictedIcmp, false, false, false, false, "unsupported"},
      {AutoLane::restrictedIcmp, false, false, false, true, std::nullopt},
      {AutoLane::cdnWss, false, false, false, false, "no_targets"},
      {AutoLane::cdnWss, true, true, false, false, "proxy"},
      {AutoLane::cdnWss, true, false, false, false, std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(planStageSkip(r.lane, r.cdn, r.proxy, r.stale, r.select), r.want)
        << wireName(r.lane) << " cdn " << r.cdn << " proxy " << r.proxy << " stale " << r.stale;
}

TEST(PlanStage, FitAndNodesTruncate) {
  // 12000 / 1150 is 10.4 and truncates to 10. 1000 / 1150 would truncate to 0, but the fit is
  // never below one attempt here, and a cost of 0 must not divide by zero.
  EXPECT_EQ(planStageFit(12'000, 1150), 10);
  EXPECT_EQ(planStageFit(2500, 1950), 1);
  EXPECT_EQ(planStageFit(1000, 1150), 1);
  EXPECT_EQ(planStageFit(5, 0), 5);

  AutoStageV1 stage;
  stage.lane = AutoLane::tcpOtherPorts;
  stage.targets = {testing::testPlanServerTarget("A", {443, 992}), testing::testPlanServerTarget("B", {443}),
                   testing::testPlanServerTarget("C", {443})};
  const auto attempts = planStageAttempts(stage);  // A, B, C, A
  // Counts distinct servers among the first n attempts: with 99 the second A adds nothing, and a
  // count past the end of the list is harmless.
  EXPECT_EQ(planStageNodes(attempts, 1), std::vector<std::string>{"A"});
  EXPECT_EQ(planStageNodes(attempts, 2), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(planStageNodes(attempts, 99), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(planStageNodes(attempts, 0).empty());
}

TEST(PlanStage, TheAllowanceHoldsBackTheShareOfServersStillToCome) {
  StageClock clock;
  // The stage ends at 1000 + 10000 = 11000, well before the deadline, and each of the two nodes
  // has a share of 5000. At 3000 there are 8000 left, so A gets 8000 - 5000 = 3000.
  clock.budgetMs = 10'000;
  clock.startedAtMs = 1000;
  clock.deadlineAtMs = 60'000;
  clock.nodes = {"A", "B"};
  EXPECT_EQ(clock.remainingMs(3000), 8000);
  // B has spent nothing: A may use all but B's half.
  EXPECT_EQ(clock.allowanceMs("A", 1000, {"A", "B"}), 5000);
  EXPECT_EQ(clock.allowanceMs("A", 3000, {"A", "B"}), 3000);
  // What B spent already counts against its share.
  clock.spentMs["B"] = 2000;
  // B still has 5000 - 2000 = 3000 to claim, which leaves A 8000 - 3000. Once B has spent 7000 its
  // claim stops at zero and does not add to A's allowance.
  EXPECT_EQ(clock.allowanceMs("A", 3000, {"A", "B"}), 5000);
  clock.spentMs["B"] = 7000;
  EXPECT_EQ(clock.allowanceMs("A", 3000, {"A", "B"}), 8000);
  // No one else to come, or past the stage's end.
  EXPECT_EQ(clock.allowanceMs("A", 3000, {}), 8000);
  EXPECT_EQ(clock.allowanceMs("A", 20'000, {}), 0);
  // The plan's deadline ends the stage earlier than its budget.
  clock.deadlineAtMs = 4000;
  EXPECT_EQ(clock.endMs(), 4000);
  EXPECT_EQ(clock.remainingMs(3000), 1000);
  // Without nodes the share is the whole budget.
  clock.nodes.clear();
  clock.deadlineAtMs = 60'000;
  EXPECT_EQ(clock.allowanceMs("A", 1000, {"C"}), 0);
}

TEST(PlanStage, AttemptTextMasksTheDial) {
  PlanAttempt tcp{testing::testPlanServerTarget("A", {443}), 443};
  EXPECT_EQ(tcp.toString(), "A/" + qbAddrTag(std::string("dial-A.example.net")) + ":443");
  PlanAttempt cdn{AutoTargetV1{"B", std::nullopt, std::nullopt, {}}, std::nullopt};
  // Without a dial name the tag is that of an empty optional, and a missing port is written as
  // "null".
  EXPECT_EQ(cdn.toString(), "B/" + qbAddrTag(std::nullopt) + ":null");
}

}  // namespace
}  // namespace qb::helper
