#pragma once

// A controller with one accepted plan run and its session, fed scripted
// event streams on the manual clock: the plan (buc-1 by address and name and
// buc-2 by name on the first lane, then the other ports, R-UDP and CDN), its
// events, and stand-ins for the resends and the proxy lane that record what
// they were asked.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/connection/controller_fixture.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/servers/server_endpoint.hpp"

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

class StatusPlanController : public TestController {
 public:
  using TestController::TestController;

  // What the stand-ins answer.
  bool sendAnswer = true;
  bool sendThrows = false;
  ProxyLaneResult laneFinds;
  std::vector<std::string> sends;
  int laneRuns = 0;

 protected:
  void _onPlanStatus(PlanRun& run, const VpnStatus& status) override {
    ConnectionController::_onPlanStatus(run, status);
  }
  void _checkPlanEnd(const std::shared_ptr<Session>& session, const std::string& planId,
                     const VpnStatus& status) override {
    ConnectionController::_checkPlanEnd(session, planId, status);
  }
  boost::asio::awaitable<bool> _sendPlan(AppSettings, AutoCapsV1, Credentials,
                                         std::optional<ProxyConfig> proxy, AttemptRef, std::int64_t,
                                         PlanCancelled cancelled, SendPlanOptions options) override {
    std::string line = proxy ? "via " + options.proxySource.value_or("-") : "direct";
    if (options.strictProxy) line += " strict";
    if (options.directRetried) line += " retried";
    if (options.laneBTried) line += " laneB";
    if (cancelled()) line += " cancelled";
    sends.push_back(line);
    if (sendThrows) throw std::runtime_error("link gone");
    co_return sendAnswer;
  }
  boost::asio::awaitable<ProxyLaneResult> _discoverProxy(AppSettings, NetworkFingerprint,
                                                         ServerDirectory) override {
    ++laneRuns;
    co_return laneFinds;
  }
  boost::asio::awaitable<void> _ingestJournalFor(std::optional<std::string> scope) override {
    note("ingest " + scope.value_or("-"));
    co_return;
  }
};

// How the run was sent.
struct StatusRunShape {
  bool viaProxy = false;
  bool directAllowed = false;
  bool laneBTried = false;
  bool directRetried = false;
  ServerChoice server = ServerChoice::automatic;
};

class PlanStatusTest : public ControllerTest {
 protected:
  StatusPlanController& ctl() { return static_cast<StatusPlanController&>(*controller); }

  // A fresh controller with one accepted plan run and its session.
  StatusPlanController& begin(StatusRunShape shape = {}) {
    controller = std::make_unique<StatusPlanController>(deps);
    controller->build();
    qb::testing::settle(io);
    auto& c = ctl();
    // Each case learns on an empty memory.
    ControllerTestView(c).endpointMemory().memory() = EndpointMemory{};
    ControllerTestView(c).attempt() = std::make_shared<ConnectAttempt>(
        ConnectAttempt{ConnectOrigin::manual, ControllerTestView(c).generation()});
    run = std::make_shared<PlanRun>();
    run->attempt = ControllerTestView(c).attempt();
    run->generation = ControllerTestView(c).generation();
    run->settings = settings->load().copyWith({.server = shape.server});
    run->caps = helper::helperAutoCaps(20, true, true);
    run->credentials = Credentials{"alice", "s3cret-pw"};
    run->viaProxy = shape.viaProxy;
    run->directAllowed = shape.directAllowed;
    run->laneBTried = shape.laneBTried;
    run->directRetried = shape.directRetried;
    run->plan = statusPlan();
    run->directory = c.planPath().planDir();
    run->fingerprint = fingerprint;
    run->id = std::string(kStatusPlanId);
    run->accountScope = std::string(kStatusScope);
    run->intent = kStatusIntent;
    ControllerTestView(c).planRun() = run;
    DiagnosticsEntry entry;
    entry.fingerprint = fingerprint;
    entry.serverId = "buc-1";
    if (shape.viaProxy) entry.lane = "proxy";
    session = c.launch({}, entry);
    session->planId = std::string(kStatusPlanId);
    c.calls.clear();
    log->lines.clear();
    return c;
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

  // The plan's own lines, in order.
  std::vector<std::string> planLines() const {
    std::vector<std::string> out;
    for (const auto& l : log->lines)
      if (l.rfind("auto plan", 0) == 0 || l.rfind("captive portal", 0) == 0) out.push_back(l);
    return out;
  }
  std::string line(std::string_view rest) const {
    return "auto plan " + std::string(kStatusPlanId) + ": " + std::string(rest);
  }
  std::size_t callCount(std::string_view call) const {
    return static_cast<std::size_t>(std::count(controller->calls.begin(), controller->calls.end(), call));
  }
  const EndpointStat* stat(const ServerEndpoint& endpoint) {
    return ControllerTestView(ctl()).endpointMemory().memory().peek(fingerprint.id(), endpoint);
  }

  NetworkFingerprint fingerprint{Transport::ethernet, std::string("203.0.113.0/24"), false};
  std::shared_ptr<PlanRun> run;
  std::shared_ptr<Session> session;
};

}  // namespace qb::app::testing
