// The plan status on scripted event streams over the manual clock: what each
// stream teaches the endpoint memory and the plan's session, which line it
// logs once the plan ends, and which fallback follows (a direct retry, a
// desktop proxy, the captive portal's offer, "no server answered", or
// nothing). The resends and the proxy lane are stand-ins that record what
// they were asked.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/tests/connection/controller_fixture.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::app::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr char kStatusPlanId[] = "11111111-2222-4333-8444-555555555555";
constexpr char kStatusOtherPlanId[] = "99999999-2222-4333-8444-555555555555";
constexpr char kStatusScope[] = "0123456789abcdef0123456789abcdef";
const AutoIntent kStatusIntent{"epoch-1", 7};

// The built-in endpoints by server and kind.
ServerEndpoint statusEndpoint(const std::string& serverId, EndpointKind kind, int nth = 0) {
  for (const auto& e : builtinEndpoints())
    if (e.serverId == serverId && e.kind == kind && nth-- == 0) return e;
  throw std::logic_error("no such built-in endpoint");
}

AutoTargetV1 statusTarget(const ServerEndpoint& e, std::vector<int> ports = {443}) {
  return AutoTargetV1{e.serverId, e.dial, e.tlsName, std::move(ports)};
}

// buc-1 by address and by name, buc-2 by name only on the first lane; buc-1
// by address on the other ports; an R-UDP and a CDN stage after them.
AutoPlanV1 statusPlan() {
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
AutoEvent statusEvent(StatusEventArgs a) {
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
AutoEvent statusStarted(std::int64_t seq, const ServerEndpoint& e, AutoLane lane = AutoLane::tcpPrimary) {
  return statusEvent(
      {.seq = seq, .kind = "attemptStart", .lane = lane, .serverId = e.serverId, .dial = e.dial});
}
AutoEvent statusEnded(std::int64_t seq, std::string outcome, std::optional<std::string> code = std::nullopt) {
  return statusEvent(
      {.seq = seq, .kind = "attemptEnd", .outcome = std::move(outcome), .errorCode = std::move(code)});
}
AutoEvent statusPlanEnded(std::int64_t seq, std::string outcome,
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
  rt::LoopClock::duration after = 0s;
};

class StatusPlanController : public TestController {
 public:
  using ConnectionController::_capacityServerId;
  using ConnectionController::_memory;
  using ConnectionController::_planDir;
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
    c._memory().memory() = EndpointMemory{};
    c._attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, c._generation});
    run = std::make_shared<PlanRun>();
    run->attempt = c._attempt;
    run->generation = c._generation;
    run->settings = settings->load().copyWith({.server = shape.server});
    run->caps = helper::helperAutoCaps(20, true, true);
    run->credentials = Credentials{"alice", "s3cret-pw"};
    run->viaProxy = shape.viaProxy;
    run->directAllowed = shape.directAllowed;
    run->laneBTried = shape.laneBTried;
    run->directRetried = shape.directRetried;
    run->plan = statusPlan();
    run->directory = c._planDir();
    run->fingerprint = fingerprint;
    run->id = std::string(kStatusPlanId);
    run->accountScope = std::string(kStatusScope);
    run->intent = kStatusIntent;
    c._planRun = run;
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
      if (step.after > 0s) qb::testing::advance(io, step.after);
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
    return ctl()._memory().memory().peek(fingerprint.id(), endpoint);
  }

  NetworkFingerprint fingerprint{Transport::ethernet, std::string("203.0.113.0/24"), false};
  std::shared_ptr<PlanRun> run;
  std::shared_ptr<Session> session;
};

// ---- how a plan ends --------------------------------------------------------------

TEST_F(PlanStatusTest, EachEndOfAPlanIsHandledOnceWithItsFallback) {
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  const StatusStep failing{VpnState::connecting, statusEnded(2, "failed", "server_unreachable")};
  struct Case {
    const char* what;
    StatusRunShape shape;
    std::vector<StatusStep> steps;
    std::optional<ProxyLaneResult> lane = std::nullopt;
    Baseline baseline = Baseline::failed;
    // Expected.
    std::vector<std::string> lines;
    std::vector<std::string> sends = {};
    int laneRuns = 0;
    std::optional<ConnectError> error = std::nullopt;
    bool offer = false;
  };
  ProxyLaneResult found;
  found.config = ProxyConfig::parse("10.0.0.8:8080", "", std::nullopt);
  found.source = "gnome";
  found.race = RaceResult{};
  found.race->winner = Candidate{ip1, 443, 0};
  ProxyLaneResult portal;
  portal.captivePortal = true;
  const std::string exhaustedLine = line("ended exhausted (server_unreachable)");
  const std::vector<StatusStep> exhausted = {
      {VpnState::connecting, statusStarted(1, ip1)},
      failing,
      {VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"},
      // Later statuses of the same end change nothing.
      {VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"},
      {VpnState::disconnected, statusPlanEnded(3, "exhausted")},
  };
  const std::vector<Case> cases = {
      {"through a manual proxy with a direct way: one direct retry",
       {.viaProxy = true, .directAllowed = true},
       exhausted,
       std::nullopt,
       Baseline::failed,
       {line("nothing answered through the proxy, a direct plan follows")},
       {"direct retried"}},
      {"the direct retry itself ends: no second retry, no proxy search through a proxy",
       {.viaProxy = true, .directAllowed = true, .directRetried = true},
       exhausted,
       std::nullopt,
       Baseline::failed,
       {exhaustedLine},
       {},
       0,
       ConnectError::noServerReachable},
      {"through a strict discovered proxy: no direct retry",
       {.viaProxy = true, .laneBTried = true},
       exhausted,
       std::nullopt,
       Baseline::failed,
       {exhaustedLine},
       {},
       0,
       ConnectError::noServerReachable},
      {"direct, the desktop has a proxy: the plan goes through it",
       {},
       exhausted,
       found,
       Baseline::failed,
       {exhaustedLine, "auto plan: through the discovered proxy (gnome)"},
       {"via gnome strict laneB"},
       1},
      {"direct, the proxy search meets a captive portal",
       {},
       exhausted,
       portal,
       Baseline::failed,
       {exhaustedLine, "captive portal: restricted mode offered"},
       {},
       1,
       ConnectError::captivePortal,
       true},
      {"direct, no proxy, the baseline sees a captive portal",
       {},
       exhausted,
       std::nullopt,
       Baseline::captivePortal,
       {exhaustedLine, "captive portal: restricted mode offered"},
       {},
       1,
       ConnectError::captivePortal,
       true},
      {"direct, proxy search done, the internet answers: no server answered",
       {.laneBTried = true},
       exhausted,
       std::nullopt,
       Baseline::reachable,
       {exhaustedLine},
       {},
       0,
       ConnectError::noServerReachable},
      {"clean-up pending: the line only",
       {.viaProxy = true, .directAllowed = true},
       {{VpnState::error, statusPlanEnded(3, "cleanup_pending"), "server_unreachable"}},
       std::nullopt,
       Baseline::captivePortal,
       {line("ended cleanup_pending, block held: nothing more is started")}},
      {"the kill switch holds the block on the end's status",
       {},
       {{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable", true}},
       std::nullopt,
       Baseline::captivePortal,
       {line("ended exhausted, block held: nothing more is started")}},
      {"terminal: no fallback",
       {},
       {{VpnState::error, statusPlanEnded(3, "terminal", "server_unreachable"), "server_unreachable"}},
       found,
       Baseline::captivePortal,
       {line("ended terminal (server_unreachable)")}},
      {"a full server is the road's to report",
       {},
       {{VpnState::error, statusPlanEnded(3, "exhausted"), "server_busy"}},
       found,
       Baseline::captivePortal,
       {line("ended exhausted (server_busy)")}},
      {"an account refusal on the event is the road's to report",
       {},
       {{VpnState::error, statusPlanEnded(3, "failed", "auth_failed"), "server_unreachable"}},
       found,
       Baseline::captivePortal,
       {line("ended failed (auth_failed)")}},
      {"an end without a code prints null",
       {.laneBTried = true},
       {{VpnState::disconnected, statusPlanEnded(3, "exhausted")}},
       std::nullopt,
       Baseline::failed,
       {line("ended exhausted (null)")},
       {},
       0,
       ConnectError::noServerReachable},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    deps.route.baseline = [b = k.baseline]() -> boost::asio::awaitable<Baseline> { co_return b; };
    auto& c = begin(k.shape);
    c.laneFinds = k.lane.value_or(ProxyLaneResult{});
    play(k.steps);
    EXPECT_EQ(planLines(), k.lines);
    EXPECT_EQ(c.sends, k.sends);
    EXPECT_EQ(c.laneRuns, k.laneRuns);
    EXPECT_EQ(c.state().error, k.error);
    EXPECT_EQ(c.state().offer.has_value(), k.offer);
    EXPECT_FALSE(c.state().busy);
    // Handled once: the run is gone, its driver stopped and its journal read.
    const bool endHandled = !k.lines.empty();
    EXPECT_EQ(run->endHandled, endHandled);
    EXPECT_EQ(c._planRun.holds(run), !endHandled);
    EXPECT_EQ(callCount("stopPlanDriver"), endHandled ? 1u : 0u);
    EXPECT_EQ(callCount(std::string("ingest ") + kStatusScope), endHandled ? 1u : 0u);
  }
}

// A retry shows "connecting" while it is sent and settles with the answer;
// a failing send shows the engine error.
TEST_F(PlanStatusTest, TheDirectRetryShowsConnectingAndSettles) {
  struct Case {
    bool answer;
    bool throws;
    std::optional<ConnectError> error;
  };
  for (const Case k : {Case{true, false, std::nullopt}, Case{false, false, std::nullopt},
                       Case{false, true, ConnectError::engine}}) {
    SCOPED_TRACE(::testing::Message() << "answer " << k.answer << ", throws " << k.throws);
    auto& c = begin({.viaProxy = true, .directAllowed = true});
    c.sendAnswer = k.answer;
    c.sendThrows = k.throws;
    play({{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"}});
    EXPECT_EQ(c.sends, std::vector<std::string>{"direct retried"});
    EXPECT_TRUE(c.state().proxyBypassed);
    EXPECT_FALSE(c.state().busy);
    EXPECT_EQ(c.state().error, k.error);
    // Handed over, the optimistic state waits for the engine's own status.
    EXPECT_EQ(c._expected.has_value(), k.answer);
  }
}

// A newer connect, or a road that runs, stops every fallback before it
// writes anything.
TEST_F(PlanStatusTest, ANewerConnectStopsTheFallbacks) {
  for (const bool viaProxy : {true, false}) {
    SCOPED_TRACE(viaProxy);
    auto& c = begin({.viaProxy = viaProxy, .directAllowed = viaProxy});
    c._attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, ++c._generation});
    play({{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"}});
    EXPECT_TRUE(c.sends.empty());
    EXPECT_EQ(c.laneRuns, 0);
    EXPECT_FALSE(c.state().error);
    EXPECT_TRUE(planLines().empty());
    EXPECT_TRUE(run->endHandled);
  }
  auto& c = begin({.viaProxy = true, .directAllowed = true});
  c._publish({.busy = true});
  play({{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"}});
  EXPECT_TRUE(c.sends.empty());
}

// ---- what the events teach ---------------------------------------------------------

TEST_F(PlanStatusTest, EventsTeachTheMemoryAndTheSessionOnce) {
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  const ServerEndpoint name1 = statusEndpoint("buc-1", EndpointKind::directName);
  const ServerEndpoint name2 = statusEndpoint("buc-2", EndpointKind::directName);
  struct Case {
    const char* what;
    std::vector<StatusStep> steps;
    ServerChoice server = ServerChoice::automatic;
    // Expected: route failures and successes per endpoint, the session's
    // handshake, the busy server, capacity bands counted.
    std::vector<std::pair<ServerEndpoint, std::int64_t>> fails = {};
    std::vector<std::pair<ServerEndpoint, std::vector<std::int64_t>>> handshakes = {};
    std::optional<std::int64_t> handshakeMs = std::nullopt;
    std::optional<std::string> busyServer = std::nullopt;
    std::size_t capacityBands = 0;
  };
  const std::vector<Case> cases = {
      {"a failure repeated in three statuses is one route failure",
       {{VpnState::connecting, statusStarted(1, name2)},
        {VpnState::connecting, statusEnded(2, "failed", "server_unreachable")},
        {VpnState::connecting, statusEnded(2, "failed", "server_unreachable")},
        {VpnState::connecting, statusEnded(2, "failed", "server_unreachable")}},
       ServerChoice::automatic,
       {{name2, 1}}},
      {"an older event after a newer one is not learned",
       {{VpnState::connecting, statusStarted(5, name2)},
        {VpnState::connecting, statusEnded(4, "failed", "server_unreachable")}},
       ServerChoice::automatic,
       {{name2, 0}}},
      {"a name beside the server's address in the plan is no failed route",
       {{VpnState::connecting, statusStarted(1, name1)},
        {VpnState::connecting, statusEnded(2, "failed", "server_unreachable")}},
       ServerChoice::automatic,
       {{name1, 0}}},
      {"a dial the stage does not list is no endpoint",
       {{VpnState::connecting, statusEvent({.seq = 1,
                                            .kind = "attemptStart",
                                            .lane = AutoLane::tcpPrimary,
                                            .serverId = "buc-2",
                                            .dial = "203.0.113.99,eth0"})},
        {VpnState::connecting, statusEnded(2, "failed", "server_unreachable")}},
       ServerChoice::automatic,
       {{name2, 0}}},
      {"a busy server repeated is counted once and demoted",
       {{VpnState::connecting, statusStarted(1, ip1)},
        {VpnState::connecting, statusEnded(2, "failed", "server_busy")},
        {VpnState::connecting, statusEnded(2, "failed", "server_busy")}},
       ServerChoice::automatic,
       {{ip1, 0}},
       {},
       std::nullopt,
       "buc-1",
       1},
      {"a busy fixed server still counts its band but is not demoted",
       {{VpnState::connecting, statusStarted(1, ip1)},
        {VpnState::connecting, statusEnded(2, "failed", "server_busy")}},
       ServerChoice::buc1,
       {},
       {},
       std::nullopt,
       std::nullopt,
       1},
      {"the connected attempt's end keeps its connect time",
       {{VpnState::connecting, statusStarted(1, ip1)},
        {VpnState::connected, statusEnded(2, "connected"), std::nullopt, false, 250ms},
        {VpnState::connected, statusPlanEnded(3, "connected", std::nullopt, AutoLane::tcpPrimary),
         std::nullopt, false, 100ms}},
       ServerChoice::automatic,
       {},
       {{ip1, {250}}},
       250},
      {"the connected end missed: the plan's end two events on keeps the time",
       {{VpnState::connecting, statusStarted(1, ip1)},
        {VpnState::connected, statusPlanEnded(3, "connected", std::nullopt, AutoLane::tcpPrimary),
         std::nullopt, false, 250ms}},
       ServerChoice::automatic,
       {},
       {{ip1, {250}}},
       250},
      {"the connected end missed with more between: no time",
       {{VpnState::connecting, statusStarted(1, ip1)},
        {VpnState::connected, statusPlanEnded(4, "connected", std::nullopt, AutoLane::tcpPrimary),
         std::nullopt, false, 250ms}},
       ServerChoice::automatic,
       {},
       {{ip1, {}}}},
      {"a connect on the CDN lane names no endpoint",
       {{VpnState::connecting, statusStarted(1, ip1, AutoLane::cdnWss)},
        {VpnState::connected, statusEnded(2, "connected"), std::nullopt, false, 250ms}},
       ServerChoice::automatic,
       {},
       {{ip1, {}}},
       250},
      {"events of another plan or of a stale intent teach nothing",
       {{VpnState::connecting, statusEvent({.seq = 1,
                                            .kind = "attemptStart",
                                            .lane = AutoLane::tcpPrimary,
                                            .serverId = "buc-2",
                                            .dial = name2.dial,
                                            .planId = kStatusOtherPlanId})},
        {VpnState::connecting, statusEvent({.seq = 2,
                                            .kind = "attemptEnd",
                                            .lane = AutoLane::tcpPrimary,
                                            .serverId = "buc-2",
                                            .dial = name2.dial,
                                            .outcome = "failed",
                                            .errorCode = "server_unreachable",
                                            .planId = kStatusOtherPlanId})},
        {VpnState::connecting, statusEvent({.seq = 3,
                                            .kind = "attemptEnd",
                                            .lane = AutoLane::tcpPrimary,
                                            .serverId = "buc-2",
                                            .dial = name2.dial,
                                            .outcome = "failed",
                                            .errorCode = "server_unreachable",
                                            .intent = {"epoch-1", 6}})},
        {VpnState::connecting, statusEvent({.seq = 4,
                                            .kind = "attemptEnd",
                                            .lane = AutoLane::tcpPrimary,
                                            .serverId = "buc-2",
                                            .dial = name2.dial,
                                            .outcome = "failed",
                                            .errorCode = "server_unreachable",
                                            .intent = {"epoch-2", 7}})}},
       ServerChoice::automatic,
       {{name2, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto& c = begin({.server = k.server});
    play(k.steps);
    for (const auto& [endpoint, fails] : k.fails) {
      const EndpointStat* s = stat(endpoint);
      EXPECT_EQ(s ? s->fail : 0, fails) << endpoint.toString();
    }
    for (const auto& [endpoint, times] : k.handshakes) {
      const EndpointStat* s = stat(endpoint);
      EXPECT_EQ(s ? s->handshakeMs : std::vector<std::int64_t>{}, times) << endpoint.toString();
    }
    EXPECT_EQ(session->entry.handshakeMs, k.handshakeMs);
    EXPECT_EQ(c._capacityServerId, k.busyServer);
    EXPECT_EQ(session->planFullServer.has_value(), k.capacityBands > 0);
    EXPECT_EQ(callCount("recordBand buc-1 capacity"), k.capacityBands);
  }
}

// The session's record takes the attempt that connected: its lane, transport,
// port and endpoint, and the lane's MTU ceiling.
TEST_F(PlanStatusTest, TheConnectedAttemptFillsTheSessionRecord) {
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  struct Case {
    AutoLane lane;
    bool viaProxy;
    std::string entryLane;
    std::string transport;
    std::optional<std::int64_t> port;
    bool endpoint;
  };
  for (const Case& k : {Case{AutoLane::tcpPrimary, false, "direct", "tcp", 443, true},
                        Case{AutoLane::tcpOtherPorts, true, "proxy", "tcp", 443, true},
                        Case{AutoLane::restrictedRudp, false, "direct", "udp", 443, false},
                        Case{AutoLane::restrictedDns, false, "direct", "dns", std::nullopt, false},
                        Case{AutoLane::cdnWss, false, "cdn", "cdnws", std::nullopt, false}}) {
    SCOPED_TRACE(wireName(k.lane));
    begin({.viaProxy = k.viaProxy});
    AutoEvent start = statusStarted(1, ip1, k.lane);
    start.port = 443;
    play({{VpnState::connecting, start}, {VpnState::connected, statusEnded(2, "connected")}});
    EXPECT_EQ(session->entry.lane, k.entryLane);
    EXPECT_EQ(session->entry.transport, k.transport);
    EXPECT_EQ(session->entry.port, k.port);
    EXPECT_EQ(session->entry.serverId, "buc-1");
    EXPECT_EQ(session->entry.endpoint.has_value(), k.endpoint);
    EXPECT_EQ(session->entry.endpointKind, k.endpoint ? std::optional(EndpointKind::directIp) : std::nullopt);
    EXPECT_EQ(session->viaCdn, k.lane == AutoLane::cdnWss);
    EXPECT_EQ(run->connectedLane, k.lane);
    EXPECT_TRUE(run->attemptConnected);
    EXPECT_EQ(run->connectedSeq, 2);
    EXPECT_EQ(session->mtu, planSessionMtuCeiling(*run->plan, k.lane, 1500));
  }
}

// A walk whose only event that arrived is the plan's connected end still
// records the lane and the server it connected on.
TEST_F(PlanStatusTest, APlanConnectedWithOnlyItsEndStillRecordsTheConnection) {
  for (const std::int64_t seq : {1, 2, 9}) {
    SCOPED_TRACE(seq);
    begin();
    play({{VpnState::connected, statusEvent({.seq = seq,
                                             .kind = "planEnded",
                                             .lane = AutoLane::tcpOtherPorts,
                                             .serverId = "buc-2",
                                             .outcome = "connected"})}});
    EXPECT_TRUE(run->attemptConnected);
    EXPECT_EQ(run->connectedLane, AutoLane::tcpOtherPorts);
    EXPECT_EQ(session->entry.serverId, "buc-2");
    EXPECT_EQ(session->entry.lane, "direct");
    EXPECT_EQ(session->entry.transport, "tcp");
    // No attempt's start: no connect time.
    EXPECT_FALSE(session->entry.handshakeMs);
  }
}

// The plan's connected end: the user now wants to stay connected; the end
// of a plan that connected starts no fallback.
TEST_F(PlanStatusTest, AConnectedPlanKeepsTheWishToStayConnected) {
  auto& c = begin();
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  EffectiveTunnelProfile effective;
  effective.grantedConnections = 4;
  VpnStatus connected = statusOf(VpnState::connected);
  connected.autoEvent = statusPlanEnded(3, "connected", std::nullopt, AutoLane::tcpPrimary);
  connected.effective = effective;
  play({{VpnState::connecting, statusStarted(1, ip1)}, {VpnState::connected, statusEnded(2, "connected")}});
  // The first connected status already asked for it: only the plan's end
  // asks again here.
  c._connectedIntent.reset();
  c._intentOrigin.reset();
  feed(connected);
  EXPECT_TRUE(c._connectedIntent);
  EXPECT_EQ(c._intentOrigin, ConnectOrigin::manual);
  EXPECT_EQ(session->entry.effective, effective);
  play({{VpnState::disconnected, statusPlanEnded(3, "connected", std::nullopt, AutoLane::tcpPrimary)}});
  EXPECT_FALSE(run->endHandled);
  EXPECT_TRUE(planLines().empty());
  EXPECT_TRUE(c.sends.empty());
}

// ---- every status while the run is current ---------------------------------------------

TEST_F(PlanStatusTest, TheUdpNoteFollowsEveryStatusThatBelongsButTheEnds) {
  struct Case {
    const char* what;
    VpnState state;
    std::optional<AutoEvent> event;
    bool note;
  };
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  const std::vector<Case> cases = {
      {"no event", VpnState::connecting, std::nullopt, true},
      {"no event, disconnected", VpnState::disconnected, std::nullopt, false},
      {"this plan's event", VpnState::connected, statusStarted(1, ip1), true},
      {"another plan's event", VpnState::connecting,
       statusEvent({.seq = 1, .kind = "attemptStart", .planId = kStatusOtherPlanId}), false},
      {"a stale intent", VpnState::connecting,
       statusEvent({.seq = 1, .kind = "attemptStart", .intent = {"epoch-1", 3}}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto& c = begin();
    run->udpNote = AutoUdpNoteInput{};
    play({{k.state, k.event}});
    EXPECT_EQ(c.state().autoUdp.has_value(), k.note);
  }
}

// Statuses whose "auto" entry is no event map reach the run as statuses
// without an event: nothing is learned, nothing crashes.
TEST_F(PlanStatusTest, UnreadableEventsAreStatusesWithoutAnEvent) {
  const std::vector<std::string> autos = {
      R"([1, 2, 3])",
      R"(null)",
      R"({"planId": ["11111111-2222-4333-8444-555555555555"], "intent": {"hostEpoch": "epoch-1", "seq": 7},
          "eventSeq": 1, "kind": "attemptStart"})",
      R"({"planId": "11111111-2222-4333-8444-555555555555", "intent": null, "eventSeq": 1, "kind": "planEnded",
          "outcome": "exhausted"})",
      R"({"planId": "11111111-2222-4333-8444-555555555555", "intent": {"hostEpoch": "epoch-1", "seq": 7},
          "eventSeq": "3", "kind": "planEnded", "outcome": "exhausted"})",
  };
  for (const std::string& text : autos) {
    SCOPED_TRACE(text);
    auto& c = begin();
    bj::object map = statusOf(VpnState::connecting).toMap();
    map["auto"] = bj::parse(text);
    const VpnStatus status = VpnStatus::fromMap(map);
    EXPECT_FALSE(status.autoEvent);
    feed(status);
    qb::testing::settle(io);
    EXPECT_EQ(run->lastEventSeq, 0);
    EXPECT_FALSE(run->endEvent);
    EXPECT_TRUE(c._planRun.holds(run));
  }
}

// ---- a plan session closed outside the walk ---------------------------------------------

// The host's current intent as the test scripts it.
class StatusIntentLink : public AutoHostLink {
 public:
  enum class Answer { activeHere, activeElsewhere, idle, fails, silent };
  boost::asio::awaitable<std::optional<AutoHostIntent>> currentIntent() override {
    ++asked;
    switch (answer) {
      case Answer::fails:
        throw std::runtime_error("helper gone");
      case Answer::silent:
        co_await rt::sleepFor(1h);
        co_return std::nullopt;
      case Answer::activeHere:
      case Answer::activeElsewhere:
      case Answer::idle:
        break;
    }
    co_return AutoHostIntent{
        "epoch-1", kStatusIntent,
        std::string(answer == Answer::activeElsewhere ? kStatusOtherPlanId : kStatusPlanId),
        answer != Answer::idle};
  }
  Answer answer = Answer::idle;
  int asked = 0;
};

TEST_F(PlanStatusTest, APlanSessionClosedOutsideTheWalkIsTrackedOnceTheHostNoLongerWalksIt) {
  using A = StatusIntentLink::Answer;
  struct Case {
    const char* what;
    std::optional<A> answer;  // none: no host link
    VpnState state;
    bool connectedBefore;
    // Expected.
    bool closed;
    std::optional<ConnectError> error;
  };
  const std::vector<Case> cases = {
      {"the host still walks this plan", A::activeHere, VpnState::disconnected, false, false, std::nullopt},
      {"the host walks another plan", A::activeElsewhere, VpnState::disconnected, false, true, std::nullopt},
      {"the host walks nothing", A::idle, VpnState::disconnected, false, true, std::nullopt},
      {"the host fails", A::fails, VpnState::disconnected, false, true, std::nullopt},
      {"the host does not answer", A::silent, VpnState::disconnected, false, true, std::nullopt},
      {"no host link", std::nullopt, VpnState::disconnected, false, true, std::nullopt},
      {"an error before the plan connected", A::idle, VpnState::error, false, true, ConnectError::engine},
      {"an error of a connected plan", A::idle, VpnState::error, true, true, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto link = std::make_shared<StatusIntentLink>();
    link->answer = k.answer.value_or(A::idle);
    deps.hostLink = k.answer ? link : nullptr;
    auto& c = begin();
    session->connected = k.connectedBefore;
    const std::optional<std::string> code =
        k.state == VpnState::error ? std::optional<std::string>("server_unreachable") : std::nullopt;
    feed(statusOf(k.state, std::nullopt, code));
    qb::testing::settle(io);
    // Nothing is decided before the host answered or 2 s passed.
    if (k.answer == A::silent) {
      EXPECT_TRUE(c._session);
      qb::testing::advance(io, 1900ms);
      EXPECT_TRUE(c._session);
      qb::testing::advance(io, 100ms);
    }
    EXPECT_EQ(link->asked, k.answer ? 1 : 0);
    const std::string closedLine = line(std::string("ended outside its walk (") + std::string(name(k.state)) +
                                        (code ? ", " + *code : "") + "): session closed");
    EXPECT_EQ(planLines(), k.closed ? std::vector<std::string>{closedLine} : std::vector<std::string>{});
    EXPECT_EQ(c._session == nullptr, k.closed);
    EXPECT_EQ(c._planRun.holds(run), !k.closed);
    EXPECT_EQ(run->stopped, k.closed);
    EXPECT_EQ(callCount("stopPlanDriver"), k.closed ? 1u : 0u);
    EXPECT_EQ(callCount("onEngineError server_unreachable"), k.closed && code ? 1u : 0u);
    EXPECT_EQ(c.state().error, k.error);
  }
}

// Two ends in a row while the host is asked: the session is tracked once.
TEST_F(PlanStatusTest, TwoEndsWhileTheHostIsAskedCloseTheSessionOnce) {
  auto link = std::make_shared<StatusIntentLink>();
  link->answer = StatusIntentLink::Answer::silent;
  deps.hostLink = link;
  auto& c = begin();
  feed(statusOf(VpnState::error, std::nullopt, std::string("server_unreachable")));
  feed(statusOf(VpnState::disconnected));
  qb::testing::settle(io);
  qb::testing::advance(io, 3s);
  EXPECT_EQ(link->asked, 2);
  EXPECT_EQ(planLines().size(), 1u);
  EXPECT_EQ(callCount("onEngineError server_unreachable"), 1u);
  EXPECT_FALSE(c._session);
}

// ---- the real send behind the fallbacks ----------------------------------------------------

// A host that accepts every plan under the next intent.
class StatusAcceptingLink : public AutoHostLink {
 public:
  boost::asio::awaitable<std::optional<std::string>> accountScope(std::string) override {
    co_return std::string(kStatusScope);
  }
  boost::asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request) override {
    requests.push_back(request);
    const std::string planId = request.autoPlan.value().planId;
    co_return AutoConnectReply::parse(AutoAccepted{planId, intentOf(requests.size())}.toMap(), planId);
  }
  static AutoIntent intentOf(std::size_t nth) {
    return AutoIntent{"epoch-1", static_cast<std::int64_t>(6 + nth)};
  }
  std::vector<ConnectRequest> requests;
};

class StatusSendingController : public TestController {
 public:
  using ConnectionController::_connectPlan;
  using TestController::TestController;

 protected:
  void _onPlanStatus(PlanRun& run, const VpnStatus& status) override {
    ConnectionController::_onPlanStatus(run, status);
  }
  boost::asio::awaitable<void> _ingestJournalFor(std::optional<std::string>) override { co_return; }
};

// A proxied plan that nothing answered is sent again direct, once; the
// direct plan's own end then shows that no server answered.
TEST_F(PlanStatusTest, AProxiedPlanIsRetriedDirectOnceThroughTheRealSend) {
  auto link = std::make_shared<StatusAcceptingLink>();
  deps.hostLink = link;
  deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  deps.proxyChecker = [](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> { co_return ProxyCheck::ok; };
  settings->save(settings->load().copyWith(
      {.proxyHostPort = std::string("proxy.example:3128"), .proxyFallbackDirect = true}));
  controller = std::make_unique<StatusSendingController>(deps);
  controller->build();
  qb::testing::settle(io);
  auto& c = static_cast<StatusSendingController&>(*controller);
  c._attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, c._generation});
  const bool sent = qb::testing::runFor(
      io, c._connectPlan(settings->load(), helper::helperAutoCaps(20, true, true), c._attempt, c._generation),
      1min);
  ASSERT_TRUE(sent);
  ASSERT_EQ(link->requests.size(), 1u);
  ASSERT_TRUE(link->requests[0].proxy);
  ASSERT_TRUE(c._planRun);
  EXPECT_TRUE(c._planRun->directAllowed);

  const auto endOf = [&](std::size_t nth) {
    VpnStatus s = statusOf(VpnState::error, std::nullopt, std::string("server_unreachable"));
    s.autoEvent = statusEvent({.seq = 3,
                               .kind = "planEnded",
                               .outcome = "exhausted",
                               .planId = link->requests[nth].autoPlan->planId,
                               .intent = StatusAcceptingLink::intentOf(nth + 1)});
    return s;
  };
  feed(endOf(0));
  qb::testing::driveUntil(
      io, [&] { return link->requests.size() == 2 && !c.state().busy; }, 1min);
  ASSERT_EQ(link->requests.size(), 2u);
  EXPECT_FALSE(link->requests[1].proxy);
  ASSERT_TRUE(c._planRun);
  EXPECT_TRUE(c._planRun->directRetried);
  EXPECT_TRUE(c.state().proxyBypassed);
  EXPECT_FALSE(c.state().error);
  EXPECT_TRUE(logged("auto plan " + link->requests[0].autoPlan->planId +
                     ": nothing answered through the proxy, a direct plan follows"));

  feed(endOf(1));
  qb::testing::settle(io);
  qb::testing::advance(io, 5s);
  EXPECT_EQ(link->requests.size(), 2u);
  EXPECT_FALSE(c._planRun);
  EXPECT_EQ(c.state().error, ConnectError::noServerReachable);
  EXPECT_TRUE(
      logged("auto plan " + link->requests[1].autoPlan->planId + ": ended exhausted (server_unreachable)"));
}

}  // namespace
}  // namespace qb::app::testing
