/*
 * Runs the plan walk on a manual clock against a scripted connection attempt and a recording plan
 * host. WalkBench builds a plan, its run and the prepared addresses; walk() creates the walker on
 * first use, which calls back into scripted() for each attempt while RecordingPlanHost collects
 * events and journal entries. Tests change the script, build flags or prepared data before
 * walking, then compare the calls made, the events sent and the answer. The last tests leave the
 * walk out and check the helpers for usable attempts, dial targets, size negotiation and the
 * effective profile directly.
 */
#include "helper/engine/plan/plan_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/attempt/cdn_session.hpp"
#include "helper/engine/host_intents.hpp"
#include "helper/engine/plan/plan_effective.hpp"
#include "helper/engine/plan/plan_profile.hpp"
#include "helper/engine/run/session_facts.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/testing/engine_bench.hpp"
#include "helper/testing/engine_harness.hpp"
#include "helper/tests/unit/engine/plan/plan_test_plans.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;

// A plan host that records what the walk tells it.
class RecordingPlanHost : public PlanHostOps {
 public:
  // A flat copy of one event: values are taken out of the stage and attempt the arguments point
  // to, so a test can read them after the walk has moved on.
  struct Event {
    std::string kind;
    std::optional<std::string> stageId = std::nullopt;
    std::optional<std::string> serverId = std::nullopt;
    std::optional<int> port = std::nullopt;
    std::optional<std::string> attemptId = std::nullopt;
    std::optional<std::string> outcome = std::nullopt;
    std::optional<std::string> errorCode = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
    std::optional<std::string> nextStageId = std::nullopt;
  };
  struct Journaled {
    std::optional<std::string> attemptId = std::nullopt;
    std::optional<std::string> errorCode = std::nullopt;
  };

  boost::asio::awaitable<bool> superseded(std::shared_ptr<Session> session) override {
    ++supersededAsked;
    // Either cause ends the walk: a cancelled session, or a test that sets replaced to play a
    // newer run taking over.
    co_return session->cancelled() || replaced;
  }
  void planEvent(Session&, std::string_view kind, PlanEventArgs a) override {
    Event e{std::string(kind)};
    if (a.stage) e.stageId = a.stage->stageId;
    if (a.attempt) {
      e.serverId = a.attempt->target.serverId;
      e.port = a.attempt->port;
    }
    e.attemptId = a.attemptId;
    e.outcome = a.outcome;
    e.errorCode = a.errorCode;
    e.reason = a.reason;
    e.nextStageId = a.nextStageId;
    events.push_back(std::move(e));
  }
  void journalAdd(PlanRun&, const PlanStep&, std::optional<std::string> attemptId,
                  PlanJournalExtras extras) override {
    // Keeps only the two fields the journal test reads; the run and the step are dropped.
    journal.push_back({std::move(attemptId), extras.errorCode});
  }

  // The pointers lead into the events vector, so they hold only until the next event is recorded.
  // Call this after a walk, and again after a further one.
  std::vector<const Event*> of(std::string_view kind) const {
    std::vector<const Event*> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(&e);
    return out;
  }
  // "stage:reason" of every skipped stage.
  std::vector<std::string> skipped() const {
    std::vector<std::string> out;
    for (const auto* e : of("stageSkipped"))
      out.push_back(e->stageId.value_or("?") + ":" + e->reason.value_or("?"));
    return out;
  }

  bool replaced = false;
  int supersededAsked = 0;
  std::vector<Event> events;
  std::vector<Journaled> journal;
};

// Uses the target builder whose dial and TLS names differ, "dial-A.example.net" and
// "A.example.net", so a test can tell which of them an attempt was given.
AutoTargetV1 walkTarget(std::string server, std::vector<int> ports = {443}) {
  return testPlanServerTarget(std::move(server), std::move(ports));
}

// Has no dial or TLS name of its own; those come from the CDN endpoint prepared under the same
// server id.
AutoTargetV1 walkCdnTarget(std::string server) {
  return AutoTargetV1{std::move(server), std::nullopt, std::nullopt, {}};
}

// The profile values matter to some tests: the count of 4 is what the primary lane test expects
// back as maxConnections.
AutoStageV1 walkStage(std::string id, AutoLane lane, std::int64_t budgetMs,
                      std::vector<AutoTargetV1> targets) {
  AutoStageV1 s;
  s.stageId = std::move(id);
  s.lane = lane;
  s.budgetMs = budgetMs;
  s.profile.count = 4;
  s.profile.mtu = 1400;
  s.profile.intervalSec = 1;
  s.targets = std::move(targets);
  return s;
}

// One scripted call of the connection attempt.
struct WalkCall {
  std::string serverId;
  std::optional<int> port;
  std::string dial;
  std::int64_t windowMs = 0;
  std::int64_t startMs = 0;
  std::shared_ptr<PlanStep> step;
  std::string text() const { return serverId + "/" + (port ? std::to_string(*port) : "-"); }
};

// What a scripted attempt does: how long it takes and how it ends.
struct WalkTry {
  std::int64_t takesMs = 100;
  AttemptResult result = AttemptResult::failed("server_unreachable", "connection timed out");
  // Runs after the attempt's time has passed and before its result is returned, so whatever it
  // changes is in place when the walk looks at the failure.
  std::function<void()> effect = nullptr;
};

// A walk over one plan on the manual clock, with the connection attempt
// scripted per call (a failure after 100 ms when the script has run out).
class WalkBench : public EngineBench {
 public:
  explicit WalkBench(std::vector<AutoStageV1> stages, std::int64_t deadlineMs = 600'000,
                     ConnectRequest request = EngineHarness::request())
      : EngineBench(std::move(request)) {
    // The plan is issued a second ago and expires in an hour, far beyond its ten minute deadline.
    // Only a test that advances the clock past that hour makes it stale by time.
    AutoPlanV1 plan;
    plan.planId = "plan-1";
    plan.issuedAtMs = rt::Clock::wallMs() - 1000;
    plan.expiresAtMs = rt::Clock::wallMs() + 3'600'000;
    plan.minEngineBuild = 102;
    plan.deadlineMs = deadlineMs;
    plan.stages = std::move(stages);
    // The run carries the newest intent. A later newIntent() makes it a run that is no longer
    // current, which the effective profile test relies on.
    const AutoIntent intent = parts->intents.newIntent(plan.planId);
    run = std::make_shared<PlanRun>(plan, intent, std::nullopt, std::nullopt, false);
    session->plan = run;
    // Each dial name gets an address, since a direct TCP attempt without one is not usable. CDN
    // targets have no dial name and are left out; tests that need them fill prepared.cdnEndpoints
    // themselves.
    for (const auto& stage : run->plan.stages)
      for (const auto& t : stage.targets)
        if (t.dial) prepared.resolved[*t.dial] = {"192.0.2." + std::to_string(10 + prepared.resolved.size())};
  }

  // The callback captures this bench, so the bench must stay where it is as long as the walker
  // lives.
  void makeWalk() {
    walker = makePlanWalk(parts->ctx, session, *run, prepared, host,
                          [this](std::shared_ptr<Session> s, ReconnectEndpoint endpoint,
                                 std::shared_ptr<PlanStep> step, std::int64_t windowMs) {
                            return scripted(std::move(s), std::move(endpoint), std::move(step), windowMs);
                          });
  }

  // The walker is created on the first walk, not in the constructor, so a test can still set build
  // flags and prepared data. Later calls reuse it, which lets a replay go on with the state the
  // first walk left. The 24 h limit lies far above any deadline used here.
  WalkAnswer walk(bool replay = false) {
    if (!walker) makeWalk();
    return qb::testing::runFor(io, walker->walk(replay), 24h);
  }

  std::vector<std::string> tried() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.text());
    return out;
  }

  std::shared_ptr<PlanRun> run;
  PlanPrepared prepared;
  RecordingPlanHost host;
  std::unique_ptr<PlanWalk> walker;
  std::vector<WalkTry> script;
  std::vector<WalkCall> calls;

 private:
  boost::asio::awaitable<AttemptResult> scripted(std::shared_ptr<Session> s, ReconnectEndpoint endpoint,
                                                 std::shared_ptr<PlanStep> step, std::int64_t windowMs) {
    WalkCall call{endpoint.serverId, step->attempt.port, endpoint.dial, windowMs, mono(), step};
    // Recorded before the sleep, so the call is listed with its start time even if the attempt
    // never finishes.
    calls.push_back(call);
    // The script is indexed by the number of recorded calls. Clearing calls between two walks
    // therefore starts the script again at its first entry, and an old entry that is not replaced
    // is played a second time.
    const std::size_t n = calls.size() - 1;
    WalkTry t = n < script.size() ? script[n] : WalkTry{};
    co_await s->sleep(std::chrono::milliseconds(t.takesMs));
    if (t.effect) t.effect();
    co_return t.result;
  }
};

TEST(PlanWalk, PrimaryLaneTriesTwoServersPortByPortAndEndsExhausted) {
  // The stage's 60 s are ample for six attempts of 100 ms, so the order comes from the lane's
  // rules and not from the allowance. C is missing because the primary lane keeps two servers.
  WalkBench b({walkStage("s1", AutoLane::tcpPrimary, 60'000,
                         {walkTarget("A", {443, 992}), walkTarget("A", {443, 992}),
                          walkTarget("B", {443, 992}), walkTarget("C", {443, 992})})});
  const WalkAnswer answer = b.walk();
  EXPECT_EQ(b.tried(), (std::vector<std::string>{"A/443", "A/443", "B/443", "A/992", "A/992", "B/992"}));
  ASSERT_TRUE(answer.result);
  EXPECT_FALSE(answer.step);
  EXPECT_EQ(answer.result->code, "server_unreachable");
  EXPECT_EQ(answer.result->message, "connection timed out");

  // Each attempt starts and ends with its id; the stage advances to no next
  // stage; the plan ends exhausted with the last failure's code.
  const auto starts = b.host.of("attemptStart");
  const auto ends = b.host.of("attemptEnd");
  ASSERT_EQ(starts.size(), 6u);
  ASSERT_EQ(ends.size(), 6u);
  // Ids count from "a1" over the run, in the order of the attempts, and the end event repeats the
  // id of its start.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(starts[i]->attemptId, "a" + std::to_string(i + 1));
    EXPECT_EQ(ends[i]->attemptId, starts[i]->attemptId);
    EXPECT_EQ(ends[i]->outcome, "failed");
    EXPECT_EQ(ends[i]->errorCode, "server_unreachable");
  }
  // The fourth attempt is the first of the second port round.
  EXPECT_EQ(starts[3]->port, 992);
  ASSERT_EQ(b.host.of("stageAdvanced").size(), 1u);
  EXPECT_EQ(b.host.of("stageAdvanced")[0]->nextStageId, std::nullopt);
  ASSERT_EQ(b.host.events.back().kind, "planEnded");
  EXPECT_EQ(b.host.events.back().outcome, "exhausted");
  EXPECT_EQ(b.host.events.back().errorCode, "server_unreachable");
  EXPECT_EQ(b.run->attemptSeq, 6);
  // The VPN client got the stage's lane and applied tuning, and each failure
  // was logged with the masked attempt.
  EXPECT_EQ(b.session->planStep.lane, AutoLane::tcpPrimary);
  ASSERT_TRUE(b.session->planStep.applied);
  EXPECT_EQ(b.session->planStep.applied->maxConnections, 4);
  EXPECT_TRUE(b.log.has(LogLevel::warn, "plan attempt a1 on " + b.calls[0].step->attempt.toString() +
                                            " (tcp.primary) failed: connection timed out"));
  // The name dialled is the target's dial name, not its TLS name "A.example.net".
  EXPECT_EQ(b.calls[0].dial, "dial-A.example.net");
}

TEST(PlanWalk, StagesThatCannotRunAreSkippedWithTheirReason) {
  ConnectRequest proxied = EngineHarness::request();
  proxied.proxy = ProxyConfig("proxy.example.net", 3128);
  struct Row {
    std::string name;
    ConnectRequest request;
    bool select;
    std::vector<std::string> skipped;
    std::vector<std::string> tried;
  };
  const std::vector<Row> rows = {
      {"a client without transport selection",
       EngineHarness::request(),
       false,
       {"dns:unsupported", "cdn:no_targets", "unresolved:no_targets"},
       {"A/5555"}},
      {"transport selection runs the DNS lane",
       EngineHarness::request(),
       true,
       {"cdn:no_targets", "unresolved:no_targets"},
       {"A/5555", "A/-", "B/-", "C/-"}},
      // Behind a proxy the restricted lanes are skipped; a TCP lane dials
      // through the proxy even where its own name did not resolve.
      {"a proxy", proxied, true, {"rudp:proxy", "dns:proxy", "cdn:proxy"}, {"X/443"}},
  };
  for (const auto& row : rows) {
    // The DNS targets carry walkTarget's default port 443, yet the lane's attempts are expected as
    // "A/-": a port list on a target has no effect there. The CDN stage has no endpoint in these
    // requests, hence "no_targets".
    WalkBench b({walkStage("rudp", AutoLane::restrictedRudp, 10'000, {walkTarget("A", {5555})}),
                 walkStage("dns", AutoLane::restrictedDns, 10'000,
                           {walkTarget("A"), walkTarget("B"), walkTarget("C")}),
                 walkStage("cdn", AutoLane::cdnWss, 10'000, {walkCdnTarget("A")}),
                 walkStage("unresolved", AutoLane::tcpOtherPorts, 10'000, {walkTarget("X")})},
                600'000, row.request);
    // Both changes must come before walk(). Without an address for X the last stage has no usable
    // attempt, unless a proxy does the resolving.
    b.backend->build.transportSelect = row.select;
    b.prepared.resolved.erase("dial-X.example.net");
    b.walk();
    EXPECT_EQ(b.host.skipped(), row.skipped) << row.name;
    EXPECT_EQ(b.tried(), row.tried) << row.name;
  }
}

TEST(PlanWalk, NoStageRunsAtAll) {
  // The only stage needs transport selection, which this bench leaves off, so the walk ends with
  // no failure of an attempt to report. It must still give a result, with a code and a message of
  // its own.
  WalkBench b({walkStage("dns", AutoLane::restrictedDns, 10'000, {walkTarget("A")})});
  const WalkAnswer answer = b.walk();
  ASSERT_TRUE(answer.result);
  EXPECT_EQ(answer.result->outcome, Outcome::failed);
  EXPECT_EQ(answer.result->code, "server_unreachable");
  EXPECT_EQ(answer.result->message, "no stage of the plan could run");
  EXPECT_EQ(b.host.events.back().kind, "planEnded");
  EXPECT_EQ(b.host.events.back().outcome, "exhausted");
  EXPECT_TRUE(b.calls.empty());
}

TEST(PlanWalk, WindowsFollowTheAllowanceAndTheCosts) {
  // Two servers share a 10 s stage: the first may use all but the second's
  // half; the second then gets what is left.
  {
    WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 10'000, {walkTarget("A"), walkTarget("B")})});
    // The first attempt uses exactly the window it was given.
    b.script = {WalkTry{4600}, WalkTry{100}};
    const std::int64_t start = b.mono();
    b.walk();
    ASSERT_EQ(b.calls.size(), 2u);
    // Each server's share is 5000, so A may spend 10000 - 5000, less 400 kept back for the
    // clean-up: 4600.
    EXPECT_EQ(b.calls[0].windowMs, 5000 - 400);
    EXPECT_EQ(b.calls[0].step->windowEndMs, start + 4600);
    EXPECT_EQ(b.calls[0].step->stageEndMs, start + 10'000);
    // Each server has one port only, so the attempt is the last of its server and needs no answer
    // window to leave time for another.
    EXPECT_FALSE(b.calls[0].step->answerWindowMs);
    // No server is left to hold time back for, so B gets the 5400 that remain less the clean-up,
    // which is 5000.
    EXPECT_EQ(b.calls[1].windowMs, 10'000 - 4600 - 400);
  }
  // One server with three ports: its answer window splits the allowance
  // between the attempts still to come; the DNS lane has none.
  {
    WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 10'000, {walkTarget("A", {443, 992, 1194})}),
                 walkStage("s2", AutoLane::restrictedDns, 10'000, {walkTarget("A"), walkTarget("B")})});
    // Without this the DNS stage would be skipped and there would be no fourth and fifth call to
    // look at.
    b.backend->build.transportSelect = true;
    // Attempts that take no time keep the allowance at 10000 in the first stage, so the expected
    // windows differ only by the number of attempts still to come.
    b.script = {WalkTry{0}, WalkTry{0}, WalkTry{0}, WalkTry{0}};
    b.walk();
    ASSERT_EQ(b.calls.size(), 5u);
    // Each attempt to come costs 650 off the allowance before it is divided: 8050 / 3 is 2683 for
    // the first, 8700 / 2 is 4350 for the second.
    EXPECT_EQ(b.calls[0].step->answerWindowMs, (10'000 - 3 * 650) / 3);
    EXPECT_EQ(b.calls[1].step->answerWindowMs, (10'000 - 2 * 650) / 2);
    EXPECT_FALSE(b.calls[2].step->answerWindowMs);  // the last of its server
    EXPECT_FALSE(b.calls[3].step->answerWindowMs);
  }
  // Observed costs: the stage's first attempt is planned with the defaults,
  // the later ones with what was observed; the fit uses the observed ones.
  {
    WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 7000,
                           {walkTarget("A", {443, 992, 1194, 5555}), walkTarget("B", {443})})});
    // The observed clean-up of 2000 is raised by a quarter to 2500. The observed set-up of 900
    // appears in the log line as 500, so one attempt costs 500 + 500 + 2500 = 3500 and the 7000
    // budget holds two.
    b.parts->attempts.observedSetupMs = 900;
    b.parts->attempts.observedCleanupMs = 2000;
    b.script = {WalkTry{0}, WalkTry{0}};
    b.walk();
    ASSERT_GE(b.calls.size(), 2u);
    // The two attempts that fit reach A and B, so each has a share of 3500. Neither call takes
    // time, and A still has ports to come during B's attempt, so both start from an allowance of
    // 3500 and differ only in the clean-up: 3100, then 1000.
    EXPECT_EQ(b.calls[0].windowMs, 3500 - 400);   // B's share held back, default clean-up
    EXPECT_EQ(b.calls[1].windowMs, 3500 - 2500);  // observed clean-up 2000 × 5/4
    EXPECT_TRUE(b.log.has(LogLevel::info,
                          "plan stage s1: 7000 ms hold 2 of 5 attempts here (setup 500 ms, connect 500 ms "
                          "(R-UDP 1300 ms), cleanup 2500 ms); nodes A, B"));
  }
  // A budget below one attempt's cost tries nothing and says nothing of it.
  {
    WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 1000, {walkTarget("A")})});
    b.walk();
    EXPECT_TRUE(b.calls.empty());
    EXPECT_TRUE(b.host.of("attemptStart").empty());
    // The stage is still left in the ordinary way, so the host hears of the advance although no
    // attempt was announced before it.
    EXPECT_EQ(b.host.of("stageAdvanced").size(), 1u);
  }
}

TEST(PlanWalk, ADeadlinePassedDuringAStageEndsTheWalk) {
  struct Row {
    std::string name;
    std::vector<AutoStageV1> later;
    std::vector<std::string> skipped;
    std::string outcome;
  };
  // A stage's own reason comes before the deadline: the DNS stage is "unsupported" in both rows.
  // The plan ends with "deadline" only when the deadline is what kept a stage from running;
  // otherwise it is "exhausted", even though the deadline has passed.
  const std::vector<Row> rows = {
      {"a later stage skipped for the deadline",
       {walkStage("s3", AutoLane::restrictedDns, 5000, {walkTarget("C")}),
        walkStage("s4", AutoLane::tcpOtherPorts, 5000, {walkTarget("C")})},
       {"s3:unsupported", "s4:deadline"},
       "deadline"},
      {"later stages skipped for their own reasons only",
       {walkStage("s3", AutoLane::restrictedDns, 5000, {walkTarget("C")})},
       {"s3:unsupported"},
       "exhausted"},
  };
  for (const auto& row : rows) {
    std::vector<AutoStageV1> stages = {
        walkStage("s1", AutoLane::tcpPrimary, 2000, {walkTarget("A")}),
        walkStage("s2", AutoLane::tcpOtherPorts, 10'000, {walkTarget("B", {443, 992, 1194})})};
    stages.insert(stages.end(), row.later.begin(), row.later.end());
    // Stage 2 starts at 2000, so the deadline leaves it 3000 of its 10000 budget. Its first
    // attempt ends at 5500, and ports 992 and 1194 are no longer tried.
    WalkBench b(stages, 5000);
    // Stage 1 uses its 2 s; the first attempt of stage 2 runs past the
    // plan's 5 s deadline.
    b.script = {WalkTry{2000}, WalkTry{3500}};
    const WalkAnswer answer = b.walk();
    EXPECT_EQ(b.tried(), (std::vector<std::string>{"A/443", "B/443"})) << row.name;
    // The running attempt kept the window it was given.
    EXPECT_EQ(b.calls[1].windowMs, 3000 - 400) << row.name;
    const auto advanced = b.host.of("stageAdvanced");
    ASSERT_EQ(advanced.size(), 2u) << row.name;
    EXPECT_EQ(advanced[1]->stageId, "s2");
    // The next stage is named by its place in the plan, before it is known that it will be
    // skipped.
    EXPECT_EQ(advanced[1]->nextStageId, "s3");
    EXPECT_EQ(b.host.skipped(), row.skipped) << row.name;
    EXPECT_EQ(b.host.events.back().kind, "planEnded");
    EXPECT_EQ(b.host.events.back().outcome, row.outcome) << row.name;
    ASSERT_TRUE(answer.result);
    EXPECT_EQ(answer.result->code, "server_unreachable");
  }
}

TEST(PlanWalk, FailuresDecideTheWalksResult) {
  const auto busy = [](std::string server) {
    return WalkTry{100, AttemptResult::failed("server_busy", server + " is busy")};
  };
  struct Row {
    std::string name;
    std::vector<WalkTry> script;
    std::vector<std::string> tried;
    std::string code;
    std::string message;
    std::vector<std::string> endOutcomes;
  };
  // In the first row a busy server is not asked again: A and B lose their port 992 while C keeps
  // its own. The last busy answer also outranks the later plain failures.
  const std::vector<Row> rows = {
      {"two busy servers then a plain failure",
       {busy("A"), busy("B"), WalkTry{}, WalkTry{}},
       {"A/443", "B/443", "C/443", "C/992"},
       "server_busy",
       "B is busy",
       {"failed", "failed", "failed", "failed"}},
      {"a window that ended is a server that did not answer",
       {WalkTry{100, AttemptResult::failed("internal", "x")},
        WalkTry{100, AttemptResult::failed("window_ended", "the window ended after the server answered")},
        WalkTry{}, WalkTry{}, WalkTry{}, WalkTry{100, AttemptResult::failed("window_ended", "late")}},
       {"A/443", "B/443", "C/443", "A/992", "B/992", "C/992"},
       "server_unreachable",
       "late",
       {"failed", "cancelled", "failed", "failed", "failed", "cancelled"}},
      {"unless the adapter was not running",
       {WalkTry{}, WalkTry{}, WalkTry{}, WalkTry{}, WalkTry{},
        WalkTry{100, AttemptResult::failed("window_ended", "the VPN adapter is not running")}},
       {"A/443", "B/443", "C/443", "A/992", "B/992", "C/992"},
       "internal",
       "the VPN adapter is not running",
       {"failed", "failed", "failed", "failed", "failed", "cancelled"}},
  };
  for (const auto& row : rows) {
    WalkBench b(
        {walkStage("s1", AutoLane::tcpOtherPorts, 60'000,
                   {walkTarget("A", {443, 992}), walkTarget("B", {443, 992}), walkTarget("C", {443, 992})})});
    // The second row sets the two kinds of ending apart: "window_ended" closes its attempt as
    // "cancelled", but as the walk's result it becomes "server_unreachable". The third row has the
    // same code with an adapter that is not running, and there the result is "internal". With no
    // busy server the last failure decides, so the early "internal" of the second row does not
    // show.
    b.script = row.script;
    const WalkAnswer answer = b.walk();
    EXPECT_EQ(b.tried(), row.tried) << row.name;
    ASSERT_TRUE(answer.result) << row.name;
    EXPECT_EQ(answer.result->outcome, Outcome::failed) << row.name;
    EXPECT_EQ(answer.result->code, row.code) << row.name;
    EXPECT_EQ(answer.result->message, row.message) << row.name;
    std::vector<std::string> outcomes;
    for (const auto* e : b.host.of("attemptEnd")) outcomes.push_back(e->outcome.value_or("?"));
    EXPECT_EQ(outcomes, row.endOutcomes) << row.name;
    // The host's closing event and the returned answer must name the same code, also where the
    // walk translated it.
    EXPECT_EQ(b.host.events.back().errorCode, row.code) << row.name;
  }
}

TEST(PlanWalk, ARejectionEndsTheWalkAndAFailedCleanUpIsReportedAsPending) {
  struct Row {
    std::string name;
    bool leftAccount;
    bool disconnectFails;
    std::optional<std::string> code;
    std::string planEndOutcome;
    std::size_t tries;
  };
  // A rejection stops the walk at once, with B untried. A left-over account stops it only if the
  // extra disconnect fails too; if that succeeds, the attempt counts as an ordinary failure and B
  // is tried next.
  const std::vector<Row> rows = {
      {"refused by the server", false, false, "auth_failed", "terminal", 1},
      {"the left-over account is disconnected: the walk goes on", true, false, std::nullopt, "exhausted", 2},
      {"the left-over account cannot be disconnected", true, true, "internal", "cleanup_pending", 1},
  };
  for (const auto& row : rows) {
    WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 60'000, {walkTarget("A"), walkTarget("B")})});
    WalkTry first;
    if (!row.leftAccount) {
      first.result = AttemptResult::rejected("auth_failed", "User authentication failed");
    } else {
      // Raises the flag while the attempt is still running, so the walk finds it set when the
      // result arrives. The backend is given one error to return only in the row where the
      // clean-up itself must fail.
      first.effect = [&b, &row] {
        b.parts->attempts.disconnectFailed = true;
        if (row.disconnectFails) b.backend->disconnectErrors = {"the account could not be disconnected"};
      };
    }
    b.script = {first};
    const WalkAnswer answer = b.walk();
    EXPECT_EQ(b.calls.size(), row.tries) << row.name;
    ASSERT_TRUE(answer.result) << row.name;
    EXPECT_EQ(b.host.events.back().kind, "planEnded") << row.name;
    EXPECT_EQ(b.host.events.back().outcome, row.planEndOutcome) << row.name;
    // The run keeps the pending clean-up, so it is known beyond this one answer.
    EXPECT_EQ(b.run->cleanupPending, row.disconnectFails) << row.name;
    if (row.code) {
      EXPECT_EQ(answer.result->outcome, Outcome::rejected) << row.name;
      EXPECT_EQ(answer.result->code, row.code) << row.name;
      EXPECT_EQ(b.host.events.back().attemptId, "a1") << row.name;
      EXPECT_EQ(b.host.events.back().errorCode, row.code) << row.name;
    }
    if (row.leftAccount) {
      // Disconnected once, within the step's clean-up window.
      ASSERT_EQ(b.backend->disconnectLimits.size(), 1u) << row.name;
      EXPECT_EQ(b.backend->disconnectLimits[0], std::chrono::nanoseconds(5s)) << row.name;
      // A disconnect that works clears the flag; one that fails leaves it set.
      EXPECT_EQ(b.parts->attempts.disconnectFailed, row.disconnectFails) << row.name;
    }
    if (row.disconnectFails) {
      EXPECT_EQ(answer.result->message, "the last attempt could not be cleaned up");
      EXPECT_TRUE(b.log.has(LogLevel::error,
                            "plan attempt a1 not cleaned up: the account could not be disconnected"));
    }
  }
}

TEST(PlanWalk, ALostClientIsStartedAgainOncePerRunAndTheAttemptRepeated) {
  WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 60'000, {walkTarget("A"), walkTarget("B")})});
  // Marks the client as gone on top of the failed result. The failure alone would move the walk on
  // to B; the loss makes it repeat A.
  const auto lose = [&b] { b.backend->lost = true; };
  b.script = {WalkTry{100, AttemptResult::failed("internal", "vpnclient not answering"), lose},
              WalkTry{100, AttemptResult::connected()}};
  // A baseline, so that only preparations made by the walks are counted.
  const int preparesBefore = b.backend->prepares;
  const WalkAnswer answer = b.walk();
  EXPECT_EQ(b.tried(), (std::vector<std::string>{"A/443", "A/443"}));
  ASSERT_TRUE(answer.step);
  // The repeat is an attempt of its own with a new id, though its server and port are those of
  // "a1".
  EXPECT_EQ(answer.step->attemptId, "a2");
  EXPECT_TRUE(b.run->clientRestarted);
  EXPECT_EQ(b.backend->prepares, preparesBefore + 1);
  EXPECT_TRUE(b.log.has(LogLevel::warn, "vpnclient was lost during a1: starting it again, then " +
                                            b.calls[0].step->attempt.toString() + " once more"));
  // A connected step ends the walk without a plan end: the plan host sends it.
  EXPECT_TRUE(b.host.of("planEnded").empty());
  EXPECT_EQ(b.host.of("attemptEnd").back()->outcome, "connected");

  // A second loss in the same run is a failure like any other.
  b.calls.clear();
  b.script = {WalkTry{100, AttemptResult::failed("internal", "vpnclient not answering"), lose}};
  b.walk(true);
  EXPECT_EQ(b.tried(), (std::vector<std::string>{"A/443", "B/443"}));
  // clientRestarted stays set on the run across the replay, so the loss is not answered with
  // another start and the walk goes on to B.
  EXPECT_EQ(b.backend->prepares, preparesBefore + 1);
}

TEST(PlanWalk, ReplaysRecheckStalenessAndSendNoPlanEnd) {
  WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 10'000, {walkTarget("A")}),
               walkStage("s2", AutoLane::restrictedRudp, 10'000, {walkTarget("B", {5555})})});
  b.walk();
  EXPECT_EQ(b.tried(), (std::vector<std::string>{"A/443", "B/5555"}));
  EXPECT_EQ(b.host.of("planEnded").size(), 1u);

  // The plan expires; the replay counts it stale and runs its TCP stage only.
  b.calls.clear();
  // Two hours pass the expiry set one hour after the bench was built.
  rt::ManualClock::advance(2h);
  const WalkAnswer answer = b.walk(true);
  EXPECT_TRUE(b.run->stale);
  EXPECT_EQ(b.tried(), (std::vector<std::string>{"A/443"}));
  EXPECT_EQ(b.host.skipped(), (std::vector<std::string>{"s2:plan_stale"}));
  // The count stays at the one from the first walk, so the replay added none.
  EXPECT_EQ(b.host.of("planEnded").size(), 1u);
  ASSERT_TRUE(answer.result);

  // A first walk of a stale run ends "plan_stale".
  WalkBench stale({walkStage("s1", AutoLane::tcpOtherPorts, 10'000, {walkTarget("A")})});
  // This bench is built after the clock moved and its plan has not expired by time. The flag alone
  // decides the outcome, which replaces the "exhausted" that a failed TCP stage would otherwise
  // give.
  stale.run->stale = true;
  stale.walk();
  EXPECT_EQ(stale.host.events.back().outcome, "plan_stale");
}

TEST(PlanWalk, AReplacedRunEndsTheWalkWithoutResult) {
  WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 60'000, {walkTarget("A"), walkTarget("B")})});
  // The replacement happens during the first attempt, so the walk learns of it only afterwards,
  // before it would go on to B.
  b.script = {
      WalkTry{100, AttemptResult::failed("server_unreachable", "x"), [&b] { b.host.replaced = true; }}};
  const WalkAnswer answer = b.walk();
  EXPECT_FALSE(answer.step);
  // With neither a step nor a result the caller has nothing to report: the session now belongs to
  // another run, and no plan end is sent for this one.
  EXPECT_FALSE(answer.result);
  EXPECT_EQ(b.calls.size(), 1u);
  EXPECT_TRUE(b.host.of("planEnded").empty());
}

TEST(PlanWalk, OnlyTheFirstSixteenFailuresOfARunAreJournaled) {
  std::vector<AutoTargetV1> targets;
  // One port per server makes twenty attempts, four more than the run may journal. The large
  // budget keeps the allowance from ending the stage early.
  for (int i = 0; i < 20; ++i) targets.push_back(walkTarget("S" + std::to_string(i)));
  WalkBench b({walkStage("s1", AutoLane::tcpOtherPorts, 600'000, targets)});
  b.walk();
  EXPECT_EQ(b.calls.size(), 20u);
  ASSERT_EQ(b.host.journal.size(), 16u);
  // The count stops at the limit, so attempts "a17" to "a20" still run and fail but leave no
  // journal entry.
  EXPECT_EQ(b.run->failuresJournaled, PlanRun::kMaxFailuresJournaled);
  EXPECT_EQ(b.host.journal.front().attemptId, "a1");
  EXPECT_EQ(b.host.journal.back().attemptId, "a16");
  EXPECT_EQ(b.host.journal.back().errorCode, "server_unreachable");
}

// Gives servers A and B an endpoint each, with a host name that differs from the TLS name so that
// a test can tell which of them is used.
ConnectRequest walkCdnRequest() {
  ConnectRequest r = EngineHarness::request();
  CdnLane lane;
  for (std::string server : {"A", "B"}) {
    CdnEndpoint e;
    e.serverId = server;
    e.tlsName = "edge-" + server + ".example.net";
    e.hosts = {"cdn-" + server + ".example.net"};
    e.ports = {443};
    e.path = "/lane";
    lane.cdnEndpoints.push_back(e);
  }
  lane.cdnEdgeIps = {"192.0.2.80"};
  r.cdnLane = lane;
  return r;
}

TEST(PlanWalk, ACdnThatRefusesAServerTakesItOffTheLane) {
  WalkBench b({walkStage("cdn", AutoLane::cdnWss, 60'000, {walkCdnTarget("A"), walkCdnTarget("B")}),
               walkStage("tcp", AutoLane::tcpOtherPorts, 60'000, {walkTarget("A")})},
              600'000, walkCdnRequest());
  // The dialers must exist before the walk reaches the CDN stage, and the endpoints must be
  // prepared by server id, or the stage would be skipped with "no_targets".
  makeCdnDialers(b.parts->ctx, *b.session, *b.session->request.cdnLane, {});
  for (const auto& e : b.session->request.cdnLane->cdnEndpoints) b.prepared.cdnEndpoints[e.serverId] = e;
  // The error stays in place for every bridge, so B is refused too although its scripted failure
  // is the default one. The edge's answer replaces the attempt's own result: the script says
  // "internal", the event says "server_unreachable".
  b.bridges->laneError = LaneError("edge answered 403 Forbidden", 403);
  b.script = {WalkTry{100, AttemptResult::failed("internal", "lane down")}};
  b.walk();
  // The CDN attempt dials the endpoint's TLS name through a bridge of its own.
  ASSERT_EQ(b.calls.size(), 3u);
  EXPECT_EQ(b.calls[0].dial, "edge-A.example.net");
  EXPECT_TRUE(b.session->cdn.refused.contains("A"));
  EXPECT_TRUE(b.session->cdn.refused.contains("B"));
  EXPECT_EQ(b.host.of("attemptEnd")[0]->errorCode, "server_unreachable");
  EXPECT_TRUE(b.log.has(LogLevel::warn, "plan attempt a1 on " + b.calls[0].step->attempt.toString() +
                                            " (cdn.wss) failed: edge answered 403 Forbidden"));
  // The TCP stage after it runs without the bridge.
  EXPECT_EQ(b.calls[2].text(), "A/443");
  // Leaving the CDN stage must close its bridge, or the TCP attempt would run with a listener
  // still open.
  EXPECT_FALSE(b.session->cdn.bridge);
  EXPECT_EQ(b.bridges->listening(), 0);

  // A replay no longer tries the refused servers on the CDN lane.
  b.calls.clear();
  // The refusals are kept on the session, not in the walk's answer, so they outlast the first
  // walk.
  b.walk(true);
  EXPECT_EQ(b.tried(), (std::vector<std::string>{"A/443"}));
  EXPECT_EQ(b.host.skipped(), (std::vector<std::string>{"cdn:no_targets"}));
}

TEST(PlanWalk, UsableAttemptsAndWhatTheyDial) {
  EngineBench b(walkCdnRequest());
  PlanPrepared prepared;
  prepared.resolved["dial-A.example.net"] = {"192.0.2.10"};
  // A name that is present with no addresses counts as unresolved, like one that is missing.
  prepared.resolved["dial-B.example.net"] = {};
  prepared.cdnEndpoints["A"] = b.session->request.cdnLane->cdnEndpoints[0];
  const PlanAttempt a{walkTarget("A", {992}), 992};
  const PlanAttempt unresolved{walkTarget("B", {992}), 992};
  const PlanAttempt cdnA{walkCdnTarget("A"), std::nullopt};
  const PlanAttempt cdnB{walkCdnTarget("B"), std::nullopt};
  EXPECT_TRUE(planAttemptUsable(*b.session, prepared, AutoLane::tcpOtherPorts, a));
  EXPECT_FALSE(planAttemptUsable(*b.session, prepared, AutoLane::tcpOtherPorts, unresolved));
  EXPECT_TRUE(planAttemptUsable(*b.session, prepared, AutoLane::cdnWss, cdnA));
  EXPECT_FALSE(planAttemptUsable(*b.session, prepared, AutoLane::cdnWss, cdnB));
  // The endpoint for A is still prepared; the refusal alone makes the attempt unusable.
  b.session->cdn.refused.insert("A");
  EXPECT_FALSE(planAttemptUsable(*b.session, prepared, AutoLane::cdnWss, cdnA));

  struct Row {
    AutoLane lane;
    PlanAttempt attempt;
    std::optional<ReconnectEndpoint> want;
  };
  // The TCP lane dials the attempt's own port 992, while R-UDP gets 443 in its endpoint and leaves
  // 992 to the attempt. The CDN lane takes the endpoint's TLS name for both names, and a server
  // without a prepared endpoint yields nothing.
  const std::vector<Row> rows = {
      {AutoLane::tcpOtherPorts, a, ReconnectEndpoint{"A", "dial-A.example.net", "A.example.net", 992, false}},
      {AutoLane::restrictedRudp, a,
       ReconnectEndpoint{"A", "dial-A.example.net", "A.example.net", 443, false}},
      {AutoLane::cdnWss, cdnA,
       ReconnectEndpoint{"A", "edge-A.example.net", "edge-A.example.net", 443, false}},
      {AutoLane::cdnWss, cdnB, std::nullopt},
  };
  for (const auto& row : rows) {
    PlanStep step;
    step.stage.lane = row.lane;
    step.attempt = row.attempt;
    EXPECT_EQ(planTargetOf(prepared, step), row.want) << wireName(row.lane);
  }
}

TEST(PlanWalk, StagesNegotiateSizesOnlyWithSeedsAndAClientThatDoes) {
  ConnectRequest seeded = EngineHarness::request();
  // Default seeds are enough: what counts here is that the request has them. Each row after the
  // first takes away one of the three conditions, and each loss alone turns negotiation off.
  seeded.sizeSeeds = SizeSeeds{};
  struct Row {
    std::string name;
    ConnectRequest request;
    bool clientSizes;
    bool withAttempt;
    bool want;
  };
  const std::vector<Row> rows = {
      {"seeds and a client that negotiates", seeded, true, true, true},
      {"no attempt", seeded, true, false, false},
      {"no seeds", EngineHarness::request(), true, true, false},
      {"a client without negotiation", seeded, false, true, false},
  };
  for (const auto& row : rows) {
    EngineBench b(row.request);
    b.backend->build.sizeNegotiation = row.clientSizes;
    const AutoStageV1 stage = walkStage("rudp", AutoLane::restrictedRudp, 5000, {walkTarget("A", {5555})});
    std::optional<PlanAttempt> first;
    if (row.withAttempt) first = PlanAttempt{stage.targets[0], 5555};
    EXPECT_EQ(stageNegotiatesSizes(b.parts->ctx, *b.session, stage, first), row.want) << row.name;
  }
}

// The effective profile of a connected step as the supervision's session
// reads update it.
struct EffectiveBench : WalkBench {
  EffectiveBench() : WalkBench({walkStage("s1", AutoLane::tcpOtherPorts, 10'000, {walkTarget("A")})}) {
    AutoStageProfile profile = run->plan.stages[0].profile;
    profile.udpAccel = true;
    backend->build.noSoftEtherCloud = true;
    step = std::make_shared<PlanStep>();
    step->stage = run->plan.stages[0];
    step->stage.profile = profile;
    step->helperApplied = applyStageProfile(profile, AutoLane::tcpOtherPorts, false, false, true);
    step->connectedAtMs = mono();
    run->current = step;
  }
  // Stands for one session read; call it again after moving the clock to see time take effect.
  void read(const SessionInfo& info) { updatePlanEffective(parts->ctx, *session, info); }
  std::shared_ptr<PlanStep> step;
};

TEST(PlanWalk, UdpAccelerationCountsAsDownThirtySecondsAfterTheConnect) {
  EffectiveBench b;
  SessionInfo info;
  info.maxTcpConnections = 4;
  info.udpAccelerationActive = false;
  info.udpAccelerationSupported = true;
  const std::string line =
      "plan stage s1: UDP acceleration asked for and not active 30 s after connected; the session goes on "
      "over "
      "tcp.other_ports";

  // One second before the limit the inactive path is not yet a deviation.
  rt::ManualClock::advance(29s);
  b.read(info);
  ASSERT_TRUE(b.run->effective);
  EXPECT_TRUE(b.run->effective->deviations->empty());
  EXPECT_EQ(b.parts->status.facts().effective, b.run->effective);

  rt::ManualClock::advance(1s);
  // Read twice at exactly 30 s: the deviation must not be listed a second time, and the log line
  // must not be repeated.
  b.read(info);
  b.read(info);
  EXPECT_EQ(b.run->effective->deviations->size(), 1u);
  EXPECT_EQ(b.run->effective->deviations->front().toString(), "udpActive: pathDown");
  EXPECT_EQ(b.parts->status.facts().effective, b.run->effective);
  const auto infos = b.log.texts(LogLevel::info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), line), 1);

  // A run that is no longer current keeps what it had.
  const auto before = b.run->effective;
  // The new intent makes this run an old one. The connection count then changes from 4 to 2, so
  // that a read which was wrongly accepted would have something to show.
  b.parts->intents.newIntent();
  SessionInfo granted2 = info;
  granted2.maxTcpConnections = 2;
  b.read(granted2);
  EXPECT_EQ(b.run->effective, before);
}

TEST(PlanWalk, UdpAccelerationTheServerDoesNotGrantIsDownAtOnce) {
  EffectiveBench b;
  SessionInfo info;
  // No time passes before the read: a server that does not support acceleration leaves nothing to
  // wait for, so the 30 s do not apply.
  info.udpAccelerationSupported = false;
  b.read(info);
  EXPECT_TRUE(b.step->udpDown);
  EXPECT_TRUE(
      b.log.has(LogLevel::info,
                "plan stage s1: UDP acceleration asked for and not granted by the server; the session goes "
                "on over tcp.other_ports"));
  // Seen active once, it never counts as down again in this step.
  EffectiveBench seen;
  SessionInfo active;
  active.udpAccelerationActive = true;
  seen.read(active);
  // Well past the limit, so only the earlier active read keeps the step from counting as down. The
  // data path still follows the latest read and falls back to TCP.
  rt::ManualClock::advance(60s);
  SessionInfo later;
  later.udpAccelerationActive = false;
  later.udpAccelerationSupported = true;
  seen.read(later);
  EXPECT_FALSE(seen.step->udpDown);
  EXPECT_EQ(seen.run->effective->dataPath, EffectiveDataPath::tcp);
}

}  // namespace
}  // namespace qb::helper
