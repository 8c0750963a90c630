/*
 * Tests the host side of connection plans: whether a plan is admitted, what its run writes to the
 * journal, which status events it publishes, and when it counts as active or replaced. The thread
 * through all of them is the intent, an epoch plus a rising number. Admitting a plan or stopping
 * the engine takes the next number, and a run may speak for the host only while its own number is
 * the newest. Most tests therefore admit a plan first and build a session by hand around the
 * intent they got back. The replacement test wires up its own PlanHost to control the competing
 * operation.
 */
#include "helper/engine/plan/plan_host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/host_intents.hpp"
#include "helper/testing/engine_bench.hpp"
#include "helper/testing/engine_harness.hpp"
#include "helper/tests/unit/engine/plan/plan_test_plans.hpp"
#include "qb_core/auto/keyed_digest.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using L = AutoLane;

// Passes the host policy both as a dial and as a TLS name, so in a case that pairs it with another
// name, that other name is the one refused.
const std::string kPhAllowedDial = "buc-1.quillbarrow.net";

// A session that carries a run of `plan` under `intent`.
std::shared_ptr<Session> phSession(AutoPlanV1 plan, AutoIntent intent, bool killSwitch = false) {
  // Both callbacks return fixed values, so the MAC policy does not depend on the machine the test
  // runs on.
  VirtualMacPolicy mac([] { return std::string("0123456789abcdef-install-id"); },
                       [] { return Mac{2, 0, 0, 0, 0, 1}; });
  // The run copies the plan before the request below moves it away; in the opposite order the run
  // would be built from a moved-from plan. The session is not handed to the engine, so an engine
  // stop does not cancel it.
  auto run = std::make_shared<PlanRun>(plan, intent, std::string("uid:1000"), std::string("scope"), false);
  return std::make_shared<Session>(testPlanRequest(std::move(plan), killSwitch), false, std::nullopt,
                                   std::move(mac), intent, std::move(run));
}

// The arguments hold a pointer to the stage, so the caller's stage must outlive them.
PlanEventArgs phSkipped(const AutoStageV1& stage) {
  PlanEventArgs args;
  args.stage = &stage;
  args.reason = "proxy";
  return args;
}

// The two times are offsets in milliseconds from now: how long ago the plan was issued, then how
// long until it expires. Negative values turn them round, so (600'000, -59'000) was issued ten
// minutes ago and ran out 59 s ago. The pairs at 59 s and 61 s enclose the tolerated clock
// difference from both sides.
TEST(PlanAdmission, EngineBuildValidityAndTcpStagesDecide) {
  EngineHarness h;
  const std::vector<AutoStageV1> restrictedOnly = {
      testPlanStageOn(L::restrictedRudp), testPlanStageOn(L::restrictedDns),
      testPlanStageOn(L::restrictedIcmp), testPlanStageOn(L::cdnWss)};
  std::vector<AutoStageV1> withOtherPorts = restrictedOnly;
  // One TCP stage is enough to admit a plan outside its validity, and the cdnWss stage in the list
  // above does not count as one.
  withOtherPorts.insert(withOtherPorts.begin(), testPlanStageOn(L::tcpOtherPorts));
  const std::vector<AutoStageV1> tcp = {testPlanStageOn(L::tcpPrimary)};
  struct Case {
    const char* name;
    AutoPlanV1 plan;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"min build 102", testPlanOf(tcp, 1000, 600'000, 102), std::nullopt},
      {"min build 103", testPlanOf(tcp, 1000, 600'000, 103), "engine_too_old"},
      {"expired 59 s before it arrives", testPlanOf(restrictedOnly, 600'000, -59'000), std::nullopt},
      {"expired 61 s before, no TCP stage", testPlanOf(restrictedOnly, 600'000, -61'000), "plan_stale"},
      {"expired 61 s before, one tcpOtherPorts stage", testPlanOf(withOtherPorts, 600'000, -61'000),
       std::nullopt},
      {"issued 61 s ahead, no TCP stage", testPlanOf(restrictedOnly, -61'000, 600'000), "plan_stale"},
      {"issued 59 s ahead, no TCP stage", testPlanOf(restrictedOnly, -59'000, 600'000), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.engine->planRejectReason(testPlanRequest(c.plan), HostPolicy()), c.reason) << c.name;
  EXPECT_EQ(h.engine->planRejectReason(EngineHarness::request(), HostPolicy()), std::nullopt) << "no plan";
  EXPECT_EQ(h.engine->planVersion(), std::optional<int>(1));
}

// planHostDefect returns the path of the offending field, or nothing when the plan may run.
// Allowing any host lifts the limits on private addresses and foreign names, but a cloud domain is
// refused even then.
TEST(PlanAdmission, DefectPathsNameTheFirstRefusedDialOrTlsName) {
  const std::string cloud = "vpn." + buildSettings().softEtherCloudDomains.front();
  // Without an explicit TLS name the target uses its dial for both, so a case spells out a second
  // name only where the two differ.
  auto target = [](std::string dial, std::optional<std::string> tls = std::nullopt) {
    AutoTargetV1 t = testPlanTarget("buc-1", dial);
    t.tlsName = tls.value_or(dial);
    return t;
  };
  // The target under test comes third in the second stage, behind targets that pass. A correct
  // path must therefore read stages[1].targets[2], which a search that stopped at the first stage
  // or mixed up its indices would miss.
  auto twoStages = [&](AutoTargetV1 third) {
    return testPlanOf({testPlanStage("s0", L::tcpPrimary, {target(kPhAllowedDial)}),
                       testPlanStage("s1", L::tcpOtherPorts,
                                     {testPlanTarget("buc-2", "buc-2.quillbarrow.net"),
                                      testPlanTarget("buc-3", "buc-3.quillbarrow.net"), std::move(third)})});
  };
  struct Case {
    const char* name;
    AutoPlanV1 plan;
    bool allowAny;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"cloud TLS name, any host allowed", twoStages(target("203.0.113.9", cloud)), true,
       "stages[1].targets[2].tlsName"},
      {"cloud TLS name, policy on", twoStages(target(kPhAllowedDial, cloud)), false,
       "stages[1].targets[2].tlsName"},
      {"cloud dial before its TLS name", twoStages(target(cloud, "x.example.com")), true,
       "stages[1].targets[2].dial"},
      {"private dial, policy on", twoStages(target("10.1.2.3", kPhAllowedDial)), false,
       "stages[1].targets[2].dial"},
      {"private dial, any host allowed", twoStages(target("10.1.2.3", kPhAllowedDial)), true, std::nullopt},
      {"foreign TLS name, policy on", twoStages(target(kPhAllowedDial, "vpn.example.com")), false,
       "stages[1].targets[2].tlsName"},
      {"foreign TLS name, any host allowed", twoStages(target(kPhAllowedDial, "vpn.example.com")), true,
       std::nullopt},
      {"a CDN target carries neither",
       testPlanOf({testPlanStageOn(L::tcpPrimary), testPlanStageOn(L::cdnWss)}), false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(planHostDefect(c.plan, HostPolicy(c.allowAny)), c.path) << c.name;

  EngineHarness h;
  // The caller gets only the general reason bad_plan; the exact path goes to the log.
  const auto reason = h.engine->planRejectReason(testPlanRequest(cases[0].plan), HostPolicy(true));
  EXPECT_EQ(reason, std::optional<std::string>("bad_plan"));
  EXPECT_TRUE(
      h.log.has(LogLevel::warn, "plan refused: stages[1].targets[2].tlsName is not a Quillbarrow server"));
}

// Admission draws a new intent, ties the plan id to it and returns the run. A plan 59 s past its
// expiry is still fresh. At 61 s it is admitted because it has a TCP stage, but its run is marked
// stale.
TEST(PlanAdmission, AdmittingMakesTheIntentFirstAndNotesStalenessAndScope) {
  EngineHarness h;
  PlanHost& host = h.view().plans();
  const auto fresh =
      host.admit(testPlanRequest(testPlanOf({testPlanStageOn(L::tcpPrimary)}, 600'000, -59'000)), "uid:1000");
  EXPECT_FALSE(fresh->stale);
  EXPECT_EQ(fresh->intent, (AutoIntent{h.engine->hostIntent().hostEpoch, 1}));
  EXPECT_EQ(h.engine->hostIntent().planId, std::optional<std::string>(kTestPlanId));
  EXPECT_EQ(fresh->owner, std::optional<std::string>("uid:1000"));
  // The scope is a digest keyed with the install secret, here 32 bytes of value 7, over the
  // account name, so the expected value can be computed instead of written out.
  EXPECT_EQ(fresh->accountScope,
            std::optional<std::string>(accountScope(std::vector<std::uint8_t>(32, 7), "alice")));
  EXPECT_TRUE(h.log.has(LogLevel::info, std::string("plan ") + kTestPlanId + " accepted as " +
                                            h.engine->hostIntent().hostEpoch + ":1"));

  const auto stale = host.admit(
      testPlanRequest(testPlanOf({testPlanStageOn(L::tcpPrimary)}, 600'000, -61'000)), std::nullopt);
  // The second admission takes number 2 in the same host epoch; being stale does not exempt a plan
  // from drawing an intent.
  EXPECT_TRUE(stale->stale);
  EXPECT_TRUE(h.log.has(LogLevel::info, std::string("plan ") + kTestPlanId + " accepted as " +
                                            h.engine->hostIntent().hostEpoch +
                                            ":2 (stale: TCP stages only)"));
}

// A missing install secret must not block a connection. The exception is caught during admission,
// the run goes ahead without a scope, and the cause appears in a warning.
TEST(PlanAdmission, AnAccountScopeThatCannotBeMadeLeavesTheJournalUnscoped) {
  EngineHarness h([](EngineDeps& deps) {
    deps.installSecret = []() -> std::vector<std::uint8_t> {
      throw std::runtime_error("state dir read-only");
    };
  });
  const auto run =
      h.view().plans().admit(testPlanRequest(testPlanOf({testPlanStageOn(L::tcpPrimary)})), std::nullopt);
  EXPECT_FALSE(run->accountScope);
  EXPECT_TRUE(
      h.log.has(LogLevel::warn, "account scope unavailable, journal entries unscoped: state dir read-only"));
}

TEST(PlanJournalWrites, TheJournalKeepsTheNewestHundredWithTheirSequence) {
  EngineHarness h;
  const AutoPlanV1 plan = testPlanOf({testPlanStageOn(L::tcpPrimary)});
  PlanRun run(plan, AutoIntent{h.engine->hostIntent().hostEpoch, 1}, std::nullopt, std::nullopt, false);
  PlanStep step;
  step.stage = plan.stages[0];
  step.attempt.target = plan.stages[0].targets[0];
  // 250 entries go into a journal that keeps 100, so the first 150 drop out.
  for (int i = 0; i < 250; ++i) h.view().plans().journalAdd(run, step, "a" + std::to_string(i + 1), {});
  const auto& entries = h.view().journal().entries();
  ASSERT_EQ(entries.size(), 100u);
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].observation.seq, 151 + static_cast<int>(i));
}

TEST(PlanJournalWrites, AnEntryCarriesTheRunStepAndTheLatestCpuSampleUnlessGivenOne) {
  EngineHarness h;
  const AutoPlanV1 plan = testPlanOf(
      {testPlanStageOn(L::tcpPrimary), testPlanStageOn(L::restrictedRudp, "buc-2", "buc-2.quillbarrow.net")});
  // The intent has number 4 while the first journal entry gets number 1 below, which shows that
  // the two sequences are counted separately.
  PlanRun run(plan, AutoIntent{h.engine->hostIntent().hostEpoch, 4}, std::string("uid:1000"),
              std::string("scope-1"), false);
  run.reconnects = 2;
  PlanStep step;
  // The step uses the second stage with its own server, so an entry filled from the plan's first
  // stage would fail the checks on stage, lane and server.
  step.stage = plan.stages[1];
  step.attempt.target = plan.stages[1].targets[0];

  CpuSampleV1 latest;
  latest.sampledAtMonoMs = 5000;
  latest.windowMs = 1000;
  latest.vpnCpuSeconds = 0.25;
  // The publisher holds this sample as the latest. The first entry brings none of its own and
  // picks it up; the second brings one with 0.75 CPU seconds, which takes precedence.
  h.view().publisher().noteCpuSample(latest);
  PlanJournalExtras failed;
  failed.errorCode = "server_unreachable";
  h.view().plans().journalAdd(run, step, "a3", failed);
  CpuSampleV1 own = latest;
  own.vpnCpuSeconds = 0.75;
  PlanJournalExtras period;
  period.cpu = own;
  period.stableMs = 42'000;
  h.view().plans().journalAdd(run, step, "a4", period);

  const auto& entries = h.view().journal().entries();
  ASSERT_EQ(entries.size(), 2u);
  const AutoObservation& o = entries[0].observation;
  EXPECT_EQ(o.hostEpoch, h.engine->hostIntent().hostEpoch);
  EXPECT_EQ(o.seq, 1);
  EXPECT_EQ(o.accountScope, std::optional<std::string>("scope-1"));
  EXPECT_EQ(o.planId, std::optional<std::string>(kTestPlanId));
  EXPECT_EQ(o.intent, std::optional<AutoIntent>(run.intent));
  EXPECT_EQ(o.stageId, std::optional<std::string>("restricted.rudp"));
  EXPECT_EQ(o.lane, std::optional<AutoLane>(L::restrictedRudp));
  EXPECT_EQ(o.attemptId, std::optional<std::string>("a3"));
  EXPECT_EQ(o.serverId, std::optional<std::string>("buc-2"));
  EXPECT_EQ(o.requested, std::optional<AutoStageProfile>(plan.stages[1].profile));
  // This equality needs a wall clock that stands still between journalAdd and this check.
  EXPECT_EQ(o.observedAtMs, std::optional<std::int64_t>(rt::Clock::wallMs()));
  EXPECT_EQ(o.reconnects, std::optional<std::int64_t>(2));
  EXPECT_EQ(o.errorCode, std::optional<std::string>("server_unreachable"));
  EXPECT_EQ(o.cpu, std::optional<CpuSampleV1>(latest));
  EXPECT_FALSE(o.stableMs);
  EXPECT_EQ(entries[0].owner, std::optional<std::string>("uid:1000"));
  EXPECT_EQ(entries[1].observation.seq, 2);
  EXPECT_EQ(entries[1].observation.cpu, std::optional<CpuSampleV1>(own));
  EXPECT_EQ(entries[1].observation.stableMs, std::optional<std::int64_t>(42'000));
  // Extras belong to one entry: the error code of the first must not carry over to the second.
  EXPECT_FALSE(entries[1].observation.errorCode);
}

// The same stage and attempt are passed for every kind of event, so any difference between the
// events comes from the kind alone.
TEST(PlanEvents, AnEventCarriesItsPlanContextCountsAndShowsTheAttemptsServer) {
  EngineHarness h;
  const AutoPlanV1 plan = testPlanOf({testPlanStageOn(L::tcpPrimary)});
  // The session must carry the intent just admitted, since an event for an older one would not be
  // published.
  const AutoIntent intent = h.view().plans().admit(testPlanRequest(plan), std::nullopt)->intent;
  auto session = phSession(plan, intent);
  // Set on the session's own run, which is separate from the one admit returned; the event takes
  // its stale flag from here.
  session->plan->stale = true;
  PlanAttempt attempt{plan.stages[0].targets[0], 443};

  struct Case {
    const char* kind;
    bool withDial;
  };
  const Case cases[] = {
      {"attemptStart", true}, {"attemptEnd", true}, {"planEnded", false}, {"stageSkipped", false}};
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    const std::size_t before = h.emitted.size();
    PlanEventArgs args;
    args.stage = &plan.stages[0];
    args.attempt = &attempt;
    args.attemptId = "a1";
    args.outcome = "failed";
    args.errorCode = "server_unreachable";
    h.view().plans().planEvent(*session, c.kind, std::move(args));
    ASSERT_EQ(h.emitted.size(), before + 1) << c.kind;
    const VpnStatus& s = h.emitted.back();
    EXPECT_EQ(s.state, VpnState::connecting);
    EXPECT_EQ(s.serverId, std::optional<std::string>("buc-1"));
    ASSERT_TRUE(s.autoEvent) << c.kind;
    const AutoEvent& e = *s.autoEvent;
    // The number counts events of the run whatever their kind, so the four cases give 1 to 4
    // without a gap.
    EXPECT_EQ(e.eventSeq, ++seq);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.envelope.planId, kTestPlanId);
    EXPECT_EQ(e.envelope.intent, intent);
    EXPECT_EQ(e.envelope.stageId, std::optional<std::string>("tcp.primary"));
    EXPECT_EQ(e.envelope.attemptId, std::optional<std::string>("a1"));
    EXPECT_EQ(e.envelope.protection, AutoProtection::notRequested);
    EXPECT_EQ(e.lane, std::optional<AutoLane>(L::tcpPrimary));
    EXPECT_EQ(e.serverId, std::optional<std::string>("buc-1"));
    // Only the two attempt events name the dial. planEnded and stageSkipped leave it out although
    // they were given the same attempt, while the port is present in all four.
    EXPECT_EQ(e.dial.has_value(), c.withDial) << c.kind;
    EXPECT_EQ(e.port, std::optional<std::int64_t>(443));
    EXPECT_EQ(e.errorCode, std::optional<std::string>("server_unreachable"));
    EXPECT_TRUE(e.stale);
  }
  // A kill switch asked for but not (yet) engaged is not reported held.
  auto guarded = phSession(plan, intent, true);
  h.view().plans().planEvent(*guarded, "stageSkipped", phSkipped(plan.stages[0]));
  // The session asked for a kill switch, so notRequested would be wrong, and with nothing engaged
  // the state is reported as unknown.
  EXPECT_EQ(h.emitted.back().autoEvent->envelope.protection, AutoProtection::unknown);
  EXPECT_EQ(h.emitted.back().autoEvent->reason, std::optional<std::string>("proxy"));
}

// Three ways for a run to lose its voice: its session is cancelled, it is marked abandoned, or a
// newer intent exists. In the last case the session itself is left untouched, so only the
// comparison of intents can hold the event back.
TEST(PlanEvents, NothingIsPublishedForACancelledAbandonedOrReplacedRun) {
  EngineHarness h;
  const AutoPlanV1 plan = testPlanOf({testPlanStageOn(L::tcpPrimary)});
  struct Case {
    const char* name;
    std::function<void(Session&)> spoil;
  };
  const Case cases[] = {
      {"cancelled", [](Session& s) { s.cancel(); }},
      {"abandoned", [](Session& s) { s.end.abandoned = true; }},
      {"replaced by a stop", [&h](Session&) { h.run(h.engine->stop()); }},
  };
  for (const auto& c : cases) {
    // Each round admits the plan again, so a case starts with the newest intent and is not
    // silenced by the stop of an earlier one.
    const AutoIntent intent = h.view().plans().admit(testPlanRequest(plan), std::nullopt)->intent;
    auto session = phSession(plan, intent);
    c.spoil(*session);
    const std::size_t before = h.emitted.size();
    h.view().plans().planEvent(*session, "stageSkipped", phSkipped(plan.stages[0]));
    EXPECT_EQ(h.emitted.size(), before) << c.name;
    // A suppressed event must not use up a number either, so the count stays at 0.
    EXPECT_EQ(session->plan->eventSeq, 0) << c.name;
  }
}

TEST(PlanIntents, OnlyALiveSessionOfTheNewestIntentWithAPlanIsActive) {
  EngineHarness h;
  PlanHost& host = h.view().plans();
  const AutoPlanV1 plan = testPlanOf({testPlanStageOn(L::tcpPrimary)});
  EXPECT_FALSE(host.hostIntent(nullptr).intent);
  const AutoIntent intent = host.admit(testPlanRequest(plan), std::nullopt)->intent;
  auto session = phSession(plan, intent);
  const AutoHostIntent running = host.hostIntent(session.get());
  EXPECT_TRUE(running.active);
  EXPECT_EQ(running.intent, std::optional<AutoIntent>(intent));
  EXPECT_EQ(running.planId, std::optional<std::string>(kTestPlanId));
  EXPECT_EQ(running.hostEpoch, h.engine->hostIntent().hostEpoch);
  // Without a session the host is not active, even though the newest intent belongs to a plan.
  EXPECT_FALSE(host.hostIntent(nullptr).active);

  // A stop arrives: inactive at once, before the session has been touched.
  h.start([](TunnelEngine& e) -> boost::asio::awaitable<void> { co_await e.stop(); }(*h.engine));
  h.settle();
  ASSERT_FALSE(session->cancelled());
  const AutoHostIntent stopped = host.hostIntent(session.get());
  EXPECT_FALSE(stopped.active);
  // The stop takes an intent number of its own, one above the plan's, and no plan id goes with it.
  EXPECT_EQ(stopped.intent, (std::optional<AutoIntent>(AutoIntent{intent.hostEpoch, intent.seq + 1})));
  EXPECT_FALSE(stopped.planId);

  // A plain session is never active, a cancelled plan session neither.
  const AutoIntent again = host.admit(testPlanRequest(plan), std::nullopt)->intent;
  auto cancelled = phSession(plan, again);
  cancelled->cancel();
  EXPECT_FALSE(host.hostIntent(cancelled.get()).active);
  // This session carries the newest intent and is not cancelled, so the lack of a plan is what
  // makes it inactive.
  auto plain = std::make_shared<Session>(
      EngineHarness::request(), false, std::nullopt,
      VirtualMacPolicy([] { return std::string("id"); }, [] { return Mac{}; }), again);
  EXPECT_FALSE(host.hostIntent(plain.get()).active);
}

// superseded tells a plan walk whether to give up. It answers false while the session's intent is
// the newest. Once a newer one exists it first waits for the operation behind that intent, then
// cancels the session and answers true.
TEST(PlanIntents, AReplacedRunWaitsForTheReplacingOperationThenStopsItself) {
  const AutoPlanV1 plan = testPlanOf({testPlanStageOn(L::tcpPrimary)});
  EngineBench b(testPlanRequest(plan));
  PlanJournal journal;
  PlanHost host(b.parts->ctx, journal, 102, {});
  HostIntents& intents = b.parts->intents;
  const AutoIntent intent = host.admit(testPlanRequest(plan), std::nullopt)->intent;
  auto session = phSession(plan, intent);
  EXPECT_FALSE(qb::testing::runFor(b.io, host.superseded(session), 5s));

  // A newer connect is still running: the run waits for it.
  intents.newIntent();
  rt::Completer<void> replacing;
  // The operation stays open until the completer fires, which lets the test hold the replacing
  // connect in mid-flight.
  boost::asio::co_spawn(b.io, intents.intentOp(replacing.wait()), boost::asio::detached);
  // Empty means superseded has not returned yet, which a plain bool could not tell apart from the
  // answer false.
  std::optional<bool> answer;
  auto ask = [&]() -> boost::asio::awaitable<void> { answer = co_await host.superseded(session); };
  boost::asio::co_spawn(b.io, ask(), boost::asio::detached);
  qb::testing::advance(b.io, 5s);
  EXPECT_FALSE(answer);
  // Five seconds on, the run is still waiting and has not cancelled itself, because the replacing
  // operation is still open.
  EXPECT_FALSE(session->cancelled());
  replacing.complete();
  qb::testing::settle(b.io);
  EXPECT_EQ(answer, std::optional<bool>(true));
  EXPECT_TRUE(session->cancelled());
  EXPECT_TRUE(b.log.has(LogLevel::info, "plan walk of a replaced intent ends itself"));

  // A cancelled session stops at once, without a word.
  b.log.clear();
  auto stopped = phSession(plan, intent);
  // This session's intent is out of date as well, so without the cancellation it would take the
  // path that logs. The log was cleared above because the line from the first run would otherwise
  // still be found.
  stopped->cancel();
  EXPECT_TRUE(qb::testing::runFor(b.io, host.superseded(stopped), 5s));
  EXPECT_FALSE(b.log.has(LogLevel::info, "plan walk of a replaced intent ends itself"));
}

}  // namespace
}  // namespace qb::helper
