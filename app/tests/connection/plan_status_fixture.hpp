#pragma once

// A controller with one accepted plan run and its session, fed scripted
// event streams on the manual clock: the plan (buc-1 by address and name and
// buc-2 by name on the first lane, then the other ports, R-UDP and CDN), its
// events, a host link that takes the resends and counts the journal reads,
// and a proxy lane that answers what the case says and counts its runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/connection/controller_harness.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb::app::testing {

inline constexpr char kStatusPlanId[] = "11111111-2222-4333-8444-555555555555";
inline constexpr char kStatusOtherPlanId[] = "99999999-2222-4333-8444-555555555555";
inline constexpr char kStatusScope[] = "0123456789abcdef0123456789abcdef";
inline const AutoIntent kStatusIntent{"epoch-1", 7};

// The built-in endpoints by server and kind.
inline ServerEndpoint statusEndpoint(const std::string& serverId, EndpointKind kind, int nth = 0) {
  for (const auto& e : builtinEndpoints())
    if (e.serverId == serverId && e.kind == kind && nth-- == 0) return e;
  throw std::logic_error("no such built-in endpoint");
}

inline AutoTargetV1 statusTarget(const ServerEndpoint& e, std::vector<int> ports = {443}) {
  return AutoTargetV1{e.serverId, e.dial, e.tlsName, std::move(ports)};
}

// buc-1 by address and by name, buc-2 by name only on the first lane; buc-1
// by address on the other ports; an R-UDP and a CDN stage after them.
inline AutoPlanV1 statusPlan() {
  AutoPlanV1 plan;
  plan.policyRevision = 1;
  plan.planId = kStatusPlanId;
  AutoStageV1 tcp{"s1", AutoLane::tcpPrimary, 10'000, kDefaultStageProfile, {}};
  tcp.targets = {statusTarget(statusEndpoint("buc-1", EndpointKind::directIp)),
                 statusTarget(statusEndpoint("buc-1", EndpointKind::directName)),
                 statusTarget(statusEndpoint("buc-2", EndpointKind::directName))};
  AutoStageV1 other{"s2", AutoLane::tcpOtherPorts, 10'000, kDefaultStageProfile, {}};
  other.targets = {statusTarget(statusEndpoint("buc-1", EndpointKind::directIp), {80, 8080})};
  AutoStageV1 rudp{"s3", AutoLane::restrictedRudp, 10'000, kDefaultStageProfile, {}};
  rudp.targets = {statusTarget(statusEndpoint("buc-1", EndpointKind::directIp))};
  AutoStageV1 cdn{"s4", AutoLane::cdnWss, 10'000, kDefaultStageProfile, {}};
  cdn.targets = {AutoTargetV1{"buc-1", std::nullopt, std::nullopt, {}}};
  plan.stages = {tcp, other, rudp, cdn};
  return plan;
}

// One event of the plan under the accepted intent.
struct StatusEventArgs {
  std::int64_t seq = 1;
  std::string kind;
  std::optional<AutoLane> lane{};
  std::optional<std::string> serverId{};
  std::optional<std::string> dial{};
  std::optional<std::string> outcome{};
  std::optional<std::string> errorCode{};
  std::string planId = kStatusPlanId;
  AutoIntent intent = kStatusIntent;
};
inline AutoEvent statusEvent(StatusEventArgs a) {
  AutoEvent e;
  e.envelope.planId = a.planId;
  e.envelope.intent = a.intent;
  e.eventSeq = a.seq;
  e.kind = a.kind;
  e.lane = a.lane;
  e.serverId = a.serverId;
  e.dial = a.dial;
  e.outcome = a.outcome;
  e.errorCode = a.errorCode;
  if (a.lane && usesPorts(*a.lane)) e.port = 443;
  return e;
}
inline AutoEvent statusStarted(std::int64_t seq, const ServerEndpoint& e,
                               AutoLane lane = AutoLane::tcpPrimary) {
  return statusEvent(
      {.seq = seq, .kind = "attemptStart", .lane = lane, .serverId = e.serverId, .dial = e.dial});
}
inline AutoEvent statusEnded(std::int64_t seq, std::string outcome,
                             std::optional<std::string> code = std::nullopt) {
  return statusEvent(
      {.seq = seq, .kind = "attemptEnd", .outcome = std::move(outcome), .errorCode = std::move(code)});
}
inline AutoEvent statusPlanEnded(std::int64_t seq, std::string outcome,
                                 std::optional<std::string> code = std::nullopt,
                                 std::optional<AutoLane> lane = std::nullopt) {
  return statusEvent({.seq = seq,
                      .kind = "planEnded",
                      .lane = lane,
                      .outcome = std::move(outcome),
                      .errorCode = std::move(code)});
}

// One status of a stream, after `after` on the manual clock.
struct StatusStep {
  VpnState state = VpnState::connecting;
  std::optional<AutoEvent> event{};
  std::optional<std::string> errorCode{};
  bool held = false;
  rt::LoopClock::duration after{};
};

// The host as the resends meet it: every plan accepted under the next
// intent (or rejected, or the link failing), no account scope, and the
// journal reads counted. The journal holds one entry, so a read shows in the
// learning store under the account it was made for.
class StatusPlanLink : public AutoHostLink {
 public:
  static constexpr std::int64_t kJournalSeq = 4;
  static constexpr char kJournalEpoch[] = "e1";

  boost::asio::awaitable<void> dispose() override { co_return; }
  boost::asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor>,
                                                                 std::int64_t) override {
    ++journalReads;
    AutoJournalPage page;
    page.hostEpoch = kJournalEpoch;
    page.entries.push_back(
        evidence_fixtures::observation(kJournalSeq, 2, kJournalEpoch, evidence_fixtures::kT, kStatusScope));
    co_return page;
  }
  boost::asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request) override {
    requests.push_back(request);
    if (fails) throw std::runtime_error("link gone");
    const std::string planId = request.autoPlan.value().planId;
    if (!accepts) co_return AutoConnectReply::parse(AutoRejected{"plan_stale"}.toMap(), planId);
    co_return AutoConnectReply::parse(AutoAccepted{planId, AutoIntent{"epoch-1", 8}}.toMap(), planId);
  }

  bool accepts = true;
  bool fails = false;
  std::vector<ConnectRequest> requests;
  int journalReads = 0;
};

// How the run was sent.
struct StatusRunShape {
  bool viaProxy = false;
  bool directAllowed = false;
  bool laneBTried = false;
  bool directRetried = false;
  ServerChoice server = ServerChoice::automatic;
};

class PlanStatusTest : public ControllerHarness {
 protected:
  PlanStatusTest() {
    deps.notes.trafficWarmup = std::chrono::milliseconds(0);
    deps.hostLink = link;
    lane.use(deps);
    deps.planDriverStopped = [this](const PlanRun& stopped) {
      if (&stopped == run.get()) ++driverStops;
    };
  }

  ConnectionController& ctl() { return *controller; }

  // A fresh controller with one accepted plan run and its session.
  ConnectionController& begin(StatusRunShape shape = {}) {
    auto& c = make();
    const ControllerTestView view(c);
    // Each case learns on an empty memory.
    view.endpointMemory().memory() = EndpointMemory{};
    // The account's own learning, empty: a journal read for another account
    // leaves it alone.
    AutoLearning own;
    own.user = std::string(kStatusScope);
    deps.learning->save(own);
    view.attempt() =
        std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view.generation()});
    run = std::make_shared<PlanRun>();
    run->attempt = view.attempt();
    run->generation = view.generation();
    run->settings = settings->load().copyWith({.server = shape.server});
    run->caps = helper::helperAutoCaps(20, true, true);
    run->credentials = Credentials{"alice", "s3cret-pw"};
    run->viaProxy = shape.viaProxy;
    run->directAllowed = shape.directAllowed;
    run->laneBTried = shape.laneBTried;
    run->directRetried = shape.directRetried;
    run->plan = statusPlan();
    run->directory = partsOf(c).planPath.planDir();
    run->fingerprint = fingerprint;
    run->id = std::string(kStatusPlanId);
    run->accountScope = std::string(kStatusScope);
    run->intent = kStatusIntent;
    view.planRun() = run;
    DiagnosticsEntry entry;
    entry.fingerprint = fingerprint;
    entry.serverId = "buc-1";
    if (shape.viaProxy) entry.lane = "proxy";
    session = launch({}, entry);
    session->planId = std::string(kStatusPlanId);
    link->requests.clear();
    link->journalReads = 0;
    lane.runs = 0;
    log->lines.clear();
    return c;
  }
  // The run gets an experiment driver, to see whether it is stopped.
  void plantDriver() {
    run->driver = std::make_shared<AutoExperimentDriver>(
        io.get_executor(), [](ExperimentAbort) -> boost::asio::awaitable<void> { co_return; });
    driverStops = 0;
  }
  bool driverStopped() const { return run->driver && run->driver->stopped(); }
  // The stops of the planted run's driver since it was planted.
  int driverStops = 0;
  // The journal's entry was taken into the learning of the run's account.
  bool journalLearnedForTheRun() const {
    const AutoLearning stored = deps.learning->load();
    return stored.user == std::string(kStatusScope) &&
           stored.cursor == AutoJournalCursor{StatusPlanLink::kJournalEpoch, StatusPlanLink::kJournalSeq};
  }

  void play(const std::vector<StatusStep>& steps) {
    for (const StatusStep& step : steps) {
      if (step.after > rt::LoopClock::duration{}) qb::testing::advance(io, step.after);
      VpnStatus s = statusOf(step.state, std::nullopt, step.errorCode);
      s.autoEvent = step.event;
      s.killSwitchHeld = step.held;
      feed(s);
      qb::testing::settle(io);
    }
  }

  // The planted plan's own lines, the plan path's lines without a plan and
  // the captive portal's, in order (not the lines of a plan resent).
  std::vector<std::string> planLines() const {
    std::vector<std::string> out;
    const std::string own = "auto plan " + std::string(kStatusPlanId) + ":";
    for (const auto& l : log->lines)
      if (l.rfind(own, 0) == 0 ||
          (l.rfind("auto plan: ", 0) == 0 && l.rfind("auto plan: first node", 0) != 0) ||
          l.rfind("captive portal", 0) == 0)
        out.push_back(l);
    return out;
  }
  std::string line(std::string_view rest) const {
    return "auto plan " + std::string(kStatusPlanId) + ": " + std::string(rest);
  }
  // Each plan the host was sent: "direct" or "via <proxy source>", then, for
  // the run it made, "strict" (no direct fallback through the proxy),
  // "retried" (the direct retry) and "laneB" (the proxy search done).
  std::vector<std::string> sends() const {
    std::vector<std::string> out;
    const auto& now = partsOf(*controller).planPath.run();
    const std::shared_ptr<Session>& current = view().session();
    for (const ConnectRequest& r : link->requests) {
      const std::string id = r.autoPlan ? r.autoPlan->planId : std::string();
      const bool ran = now && now->id == id;
      std::string line = "direct";
      if (r.proxy)
        line = "via " + (current && current->planId == id ? current->entry.proxySource.value_or("-")
                                                          : std::string("-"));
      if (ran && r.proxy && !now->directAllowed) line += " strict";
      if (ran && now->directRetried) line += " retried";
      if (ran && now->laneBTried) line += " laneB";
      out.push_back(line);
    }
    return out;
  }
  // The engine errors the road handled, and the capacity bands counted for
  // buc-1 on this network.
  std::size_t engineErrors(std::string_view code) const {
    return countLines("engine error " + std::string(code) + " classified");
  }
  double capacityBands() const {
    return view().endpointMemory().memory().bandTotals(fingerprint.id(), "buc-1").capacity;
  }
  const EndpointStat* stat(const ServerEndpoint& endpoint) {
    return view().endpointMemory().memory().peek(fingerprint.id(), endpoint);
  }

  NetworkFingerprint fingerprint{Transport::ethernet, std::string("203.0.113.0/24"), false};
  std::shared_ptr<PlanRun> run;
  std::shared_ptr<Session> session;
  std::shared_ptr<StatusPlanLink> link = std::make_shared<StatusPlanLink>();
  // What the proxy lane finds, and how often it ran.
  ScriptedPlanLane lane;
};

}  // namespace qb::app::testing
