// The engine's errors on the manual clock: how each is classified and
// handled, the three timed retries with their schedules and their give-up,
// the port retry, the final stops, and the timers that must do nothing.

#include "app/connection/engine_errors.hpp"

#include <gtest/gtest.h>

#include "app/tests/connection/context_stand.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/road_stand_ins.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using ConnectAnswer = qb::testing::ScriptedConnect::Answer;

// An account service that cannot be reached, or fails on the way; it
// records whether each check went through a proxy.
class CheckedAccountApi : public AccountApi {
 public:
  CheckedAccountApi() : AccountApi(DeviceInfo{}) {}
  // The route is noted before the throw, so a check that fails on the way is counted like one that
  // answers. As this is a coroutine, the exception reaches the caller when it awaits the login,
  // not at the call itself.
  boost::asio::awaitable<LoginResult> login(std::string, std::string, std::optional<ProxyConfig> proxy,
                                            std::optional<rt::LoopClock::duration>) override {
    checks.push_back(proxy ? "proxy" : "direct");
    if (throws) throw std::runtime_error("account service gone");
    co_return AccountUnreachable{AccountFailure{FailureKind::other, "account unreachable"}};
  }
  std::vector<std::string> checks;
  bool throws = false;
};

// A real controller over the fakes: every endpoint answers at once, the
// pick is the real one.
class EngineErrorsTest : public ControllerHarness {
 protected:
  // Tests without a table get their fakes here; those with one call reset() again for each case,
  // so no count, log line or retry leaks from one case into the next.
  EngineErrorsTest() { reset(); }

  // A fresh controller's fakes, for each case of a table.
  void reset() {
    // Everything here has to be in place before make() builds the controller, so a test calls
    // reset() first, then changes the settings if it needs to, then calls make().
    road = std::make_shared<RoadEngine>(io.get_executor());
    fresh(road);
    api = std::make_shared<CheckedAccountApi>();
    deps.accountApi = api;
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  }
  // Only `ports` allowed, in this order of preference.
  void onlyPorts(std::vector<int> ports) {
    // Automatic tuning is switched off together with the list, so that the manual ports decide
    // which ones are tried.
    settings->save(settings->load().copyWith({.autoTuning = false, .manualPorts = std::move(ports)}));
  }
  // Runs a connect to its end, then what it left running for `after`.
  void connect(std::chrono::seconds after = 0s) {
    // The two minutes bound the connect alone. Timers it started are still pending when it
    // returns, and they fire only as far as `after` moves the clock.
    qb::testing::runFor(io, controller->connect(), std::chrono::minutes(2));
    qb::testing::advance(io, after);
  }

  // An error of the session the engine follows, as the stream brings it.
  void fail(const std::string& code, std::optional<std::string> server = "buc-1",
            std::optional<std::string> message = std::nullopt) {
    // The state is error, the server defaults to the one the launched sessions use, and the
    // message stays unset unless a test is about the text.
    VpnStatus s = statusOf(VpnState::error, std::move(server), code);
    s.errorMessage = std::move(message);
    feed(s);
  }
  // Matches the start of a line only, for checks that no line of a kind was written whatever its
  // ending.
  bool loggedStart(std::string_view prefix) const { return countLines(prefix) > 0; }

  std::shared_ptr<RoadEngine> road;
  std::shared_ptr<CheckedAccountApi> api;
};

// The first connect and four retries make five roads in all. The fifth busy answer finds the
// schedule used up: it is still shown as a full server, but it starts no timer.
TEST_F(EngineErrorsTest, AFullServerIsRetriedOnItsScheduleAndStaysRankedLastUntilTheGiveUp) {
  auto& c = make();
  connect();
  ASSERT_EQ(road->connects, 1);
  const std::vector<std::chrono::seconds> delays{3s, 6s, 12s, 30s};
  // The loop runs once more than there are delays; the extra pass is the answer that leads to the
  // give-up.
  for (std::size_t i = 0; i <= delays.size(); ++i) {
    SCOPED_TRACE("busy answer " + std::to_string(i + 1));
    // Read from the latest request on each pass, because each retry goes to another server than
    // the one that was just full.
    const std::string busy = road->requests.back().primary.id;
    fail("server_busy", busy);
    EXPECT_EQ(c.state().error, ConnectError::serverBusy);
    EXPECT_EQ(c.state().vpn.errorCode, "server_busy");
    EXPECT_EQ(partsOf(c).retries.capacityServerId(), busy);
    if (i == delays.size()) break;
    EXPECT_TRUE(logged("capacity: retry " + std::to_string(i + 1) + " in " +
                       std::to_string(delays[i].count()) + " s"));
    const auto failedAt = rt::LoopClock::now();
    // Stopping a millisecond short and then taking that last step pins the delay from both sides:
    // a timer that is early or late by a millisecond fails.
    qb::testing::advance(io, delays[i] - 1ms);
    EXPECT_EQ(road->connects, static_cast<int>(i) + 1) << "not before its delay";
    qb::testing::advance(io, 1ms);
    // The timer only starts the retry; settling lets the road it began reach its connect before
    // the count is read.
    qb::testing::settle(io);
    ASSERT_EQ(road->connects, static_cast<int>(i) + 2);
    EXPECT_EQ(road->connectedAt.back() - failedAt, delays[i]);
    // The pick ranked the full server last, so another one carries the retry.
    EXPECT_NE(road->requests.back().primary.id, busy);
  }
  EXPECT_TRUE(logged("capacity: giving up after 4 retries"));
  // Ten minutes is far beyond the longest delay of 30 s, so a timer left behind would show as a
  // sixth connect.
  qb::testing::advance(io, 10min);
  EXPECT_EQ(road->connects, 5);
  // The last busy server stays ranked last for the next connect.
  EXPECT_TRUE(partsOf(c).retries.capacityServerId().has_value());
}

// Two windows meet here. A refused login counts as a sessions limit only if an account check at
// most 600 s old saw a session in use; a sessions limit is retried only if this device was
// connected a short while ago. For example, a refusal with a check 600 s old, one session and a
// connection 60 s ago is retried after 10 s, while the same refusal with a check 601 s old stays
// an auth failure.
TEST_F(EngineErrorsTest, TheClassDecidesBetweenSessionsLimitAuthAndTheirRetries) {
  struct Case {
    const char* what;
    std::string code;
    std::optional<std::chrono::seconds> lastConnectedAgo;
    // None means that no account check was made, in which case the session count is not relied on,
    // even when it is 1.
    std::optional<std::chrono::seconds> accountCheckedAgo;
    std::int64_t sessions;
    const char* cls;
    // None for the auth cases: the handler sets no error of its own and the engine's code stays on
    // show.
    std::optional<ConnectError> error;
    std::optional<std::string> line;  // the handler's line
    bool retriedAt10s;
  };
  const std::string retry = "sessions limit right after this device's own session: retry 1 in 10 s";
  const std::string stop = "sessions limit reached: stopping, no retry";
  const Case cases[] = {
      {"sessions limit 2 min after the last connection", "sessions_limit", 120s, std::nullopt, 0, "capacity",
       ConnectError::sessionsLimit, retry, true},
      {"sessions limit 5 min after it", "sessions_limit", 300s, std::nullopt, 0, "capacity",
       ConnectError::sessionsLimit, retry, true},
      {"sessions limit 10 min after it", "sessions_limit", 600s, std::nullopt, 0, "capacity",
       ConnectError::sessionsLimit, stop, false},
      {"sessions limit without any connection", "sessions_limit", std::nullopt, std::nullopt, 0, "capacity",
       ConnectError::sessionsLimit, stop, false},
      {"refused 600 s after a check with 1 session", "auth_failed", std::nullopt, 600s, 1, "capacity",
       ConnectError::sessionsLimit, stop, false},
      {"refused 600 s after, right after our session", "auth_failed", 60s, 600s, 1, "capacity",
       ConnectError::sessionsLimit, retry, true},
      {"refused 601 s after a check with 1 session", "auth_failed", 60s, 601s, 1, "auth", std::nullopt,
       std::nullopt, false},
      {"refused right after a check with no session", "auth_failed", 60s, 10s, 0, "auth", std::nullopt,
       std::nullopt, false},
      {"refused without any check", "auth_failed", 60s, std::nullopt, 1, "auth", std::nullopt, std::nullopt,
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    reset();
    auto& c = make();
    // Both times are planted directly and counted back from the same clock the controller reads,
    // so the edges of the windows are exact and no real session or check has to run.
    if (k.lastConnectedAgo) partsOf(c).retries.sawConnected(deps.now() - *k.lastConnectedAgo);
    if (k.accountCheckedAgo) partsOf(c).accounts.adoptCheckedAt(deps.now() - *k.accountCheckedAgo);
    AccountInfo account;
    account.sessions = k.sessions;
    view().publish({.account = account});
    // The session is handed over without a road, so the connect count starts at 0 and a retry
    // brings it to 1.
    auto session = launch();
    fail(k.code);
    EXPECT_TRUE(logged("engine error " + k.code + " classified " + k.cls));
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // by address.
    EXPECT_EQ(session->entry.errorClass,
              k.cls == std::string("auth") ? ErrorClass::auth : ErrorClass::capacity);
    EXPECT_FALSE(session->entry.failed) << "neither class blames the route";
    EXPECT_EQ(c.state().error, k.error);
    // The sessions limit shows its own status; an auth failure the engine's.
    EXPECT_EQ(c.state().vpn.errorCode, k.error ? "sessions_limit" : k.code);
    if (k.line) {
      EXPECT_TRUE(logged(*k.line));
    }
    // A case without an expected line must not write any line about the sessions limit, neither
    // the retry nor the stop.
    EXPECT_FALSE(loggedStart("sessions limit") && !k.line);
    // One millisecond before the 10 s delay nothing may have run. The minute after it covers the
    // retry and also shows that the stopped cases stay stopped.
    qb::testing::advance(io, 9999ms);
    EXPECT_EQ(road->connects, 0);
    qb::testing::advance(io, 1min);
    EXPECT_EQ(road->connects, k.retriedAt10s ? 1 : 0);
  }
}

// The limit is strict: 1.9 s after the hand-over is an instant drop, exactly 2.0 s is not. It
// holds for a plain disconnect and for the VPN component's failure alike.
TEST_F(EngineErrorsTest, ADropUnderTwoSecondsAfterTheHandOverIsRetriedAsInstant) {
  struct Case {
    const char* what;
    std::chrono::milliseconds after;
    VpnStatus end;
    bool instant;
  };
  // The code alone is the general "internal"; the message is what tells this failure from the
  // others that share the code.
  VpnStatus component = statusOf(VpnState::error, "buc-1", "internal");
  component.errorMessage = "vpn_component_failed";
  const Case cases[] = {
      {"disconnected at 1.9 s", 1900ms, statusOf(VpnState::disconnected), true},
      {"disconnected at 2.0 s", 2000ms, statusOf(VpnState::disconnected), false},
      {"the VPN component failed at 1.9 s", 1900ms, component, true},
      {"the VPN component failed at 2.0 s", 2000ms, component, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    reset();
    make();
    launch();
    qb::testing::advance(io, k.after);
    feed(k.end);
    EXPECT_EQ(logged("instant drop 1: retry in 1 s"), k.instant);
    // One second is the first delay of the instant drop schedule, so a retry, if there is one, has
    // run by now.
    qb::testing::advance(io, 1s);
    EXPECT_EQ(road->connects, k.instant ? 1 : 0);
  }
}

// Sessions started by a retry count on where the launched one began: each ends again within two
// seconds, so the count climbs from 1 to 5 and the sixth drop gives up.
TEST_F(EngineErrorsTest, InstantDropsAreRetriedOnTheirScheduleThenGiveUp) {
  make();
  launch();
  const std::vector<std::chrono::seconds> delays{1s, 2s, 5s, 10s, 30s};
  for (std::size_t i = 0; i <= delays.size(); ++i) {
    SCOPED_TRACE("drop " + std::to_string(i + 1));
    // Half a second keeps every session under the two second limit, measured from its own
    // hand-over.
    qb::testing::advance(io, 500ms);
    feed(statusOf(VpnState::disconnected));
    if (i == delays.size()) break;
    EXPECT_TRUE(logged("instant drop " + std::to_string(i + 1) + ": retry in " +
                       std::to_string(delays[i].count()) + " s"));
    qb::testing::advance(io, delays[i] - 1ms);
    // The launched session took no road, so after drop i + 1 and before its delay is over there
    // have been exactly i connects.
    EXPECT_EQ(road->connects, static_cast<int>(i));
    qb::testing::advance(io, 1ms);
    ASSERT_EQ(road->connects, static_cast<int>(i) + 1);
  }
  EXPECT_TRUE(logged("instant drops: giving up after 5 retries"));
  qb::testing::advance(io, 10min);
  EXPECT_EQ(road->connects, 5);
}

// Four ports are allowed but the last is not tried. Port 443 fails with 3 left, 80 with 2 left,
// and when 8080 fails two ports have already failed before it, so the limit of three stops the
// walk although 993 remains.
TEST_F(EngineErrorsTest, AnUnreachablePortIsRetriedOnAtMostThreePortsSkippingEveryFailedOne) {
  onlyPorts({443, 80, 8080, 993});
  auto& c = make();
  connect();
  fail("server_unreachable");
  EXPECT_TRUE(
      logged("engine error server_unreachable on buc-1 port 443 (connected before: false, ports left 3, "
             "failed ports {})"));
  EXPECT_TRUE(logged("engine error server_unreachable classified route"));
  EXPECT_TRUE(logged("retrying on another port (skipping {443})"));
  // The first line names the ports that failed before this session, here {443}; the retry line
  // adds the port that failed just now, giving {443, 80}.
  fail("server_unreachable");
  EXPECT_TRUE(
      logged("engine error server_unreachable on buc-1 port 80 (connected before: false, ports left 2, "
             "failed ports {443})"));
  EXPECT_TRUE(logged("retrying on another port (skipping {443, 80})"));
  fail("server_unreachable");
  qb::testing::advance(io, 10min);
  EXPECT_EQ(road->connects, 3) << "three ports, then the failure stands";
  // Each road left out every port that had failed before it.
  std::vector<int> ports;
  for (const auto& request : road->requests) ports.push_back(request.primary.port);
  // The order is the order of preference given to onlyPorts, so a skipped port does not reshuffle
  // the rest.
  EXPECT_EQ(ports, (std::vector<int>{443, 80, 8080}));
  EXPECT_EQ(c.state().vpn.errorCode, "server_unreachable") << "the engine's error stays shown";
  // The give-up leaves no port retry waiting that a later road could pick up at its end.
  EXPECT_FALSE(partsOf(c).retries.pendingPorts());
  // Failures of the route ask for a cold pick, so the next connect does not lean on the earlier
  // winner.
  EXPECT_TRUE(partsOf(c).retries.coldPick());
}

// The first three cases each break one condition and stay at one connect. The last one meets them
// all while the first road is still running, so the retry has to wait and then brings the count to
// 2.
TEST_F(EngineErrorsTest, APortRetryNeedsPortsLeftAReachFailureBeforeConnectingAndAnIdleRoad) {
  struct Case {
    const char* what;
    std::vector<int> ports;
    std::string code;
    bool connectedFirst;
    bool duringRoad;
    int connects;
  };
  const Case cases[] = {
      {"no port left", {443}, "server_unreachable", false, false, 1},
      {"another failure", {443, 80}, "proxy_failed", false, false, 1},
      {"a session that had connected", {443, 80}, "server_unreachable", true, false, 1},
      {"a road still running takes the retry at its end", {443, 80}, "server_unreachable", false, true, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    reset();
    onlyPorts(k.ports);
    auto& c = make();
    // Only the first connect answers with the error; without this flag the retry on the second
    // port would fail in the same way.
    bool first = true;
    bool pendingWhileBusy = false;
    if (k.duringRoad) {
      // The helper answers with the error before its connect returns.
      road->onConnect = [&] {
        if (!std::exchange(first, false)) return;
        // The status goes straight to the pipeline, as this code already runs inside the road's
        // own connect.
        partsOf(c).pipeline.onEngineStatus(statusOf(VpnState::error, "buc-1", k.code));
        // Taken at the very moment of the error: the controller is busy, the ports to skip are
        // stored, and no second connect has begun.
        pendingWhileBusy =
            c.state().busy && partsOf(c).retries.pendingPorts().has_value() && road->connects == 1;
      };
    }
    connect();
    if (!k.duringRoad) {
      if (k.connectedFirst) feed(statusOf(VpnState::connected, "buc-1"));
      fail(k.code);
    }
    // The flag can be set only in the case where the error arrives during the road; in the others
    // the hook is not installed.
    EXPECT_EQ(pendingWhileBusy, k.duringRoad);
    qb::testing::advance(io, 1min);
    EXPECT_EQ(road->connects, k.connects);
  }
}

// A name that cannot be reached counts against the address of the same server when that address
// was among the session's endpoints. The test plays this through a whole session first and then
// asks ipBesideName directly for the edges.
TEST_F(EngineErrorsTest, AnUnreachableNameBlamesTheAddressBesideIt) {
  auto& c = make();
  const std::vector<Candidate> ranked = winnerPick().candidates;
  // Both endpoints are taken from the real pick and must belong to one server, otherwise the blame
  // would have no address to move to.
  const auto name = std::find_if(ranked.begin(), ranked.end(), [](const Candidate& x) {
    return x.endpoint.kind == EndpointKind::directName;
  });
  ASSERT_NE(name, ranked.end());
  const auto ip = std::find_if(ranked.begin(), ranked.end(), [&](const Candidate& x) {
    return x.endpoint.kind == EndpointKind::directIp && x.endpoint.serverId == name->endpoint.serverId;
  });
  ASSERT_NE(ip, ranked.end());
  // The road's session dialled the name, beside its server's address.
  DiagnosticsEntry entry;
  entry.serverId = name->endpoint.serverId;
  // The fingerprint's id is the key under which the endpoint memory files its counts, so the test
  // needs one that it can look up again.
  entry.fingerprint.transport = Transport::wifi;
  entry.fingerprint.publicPrefix = "203.0.113.0/24";
  auto session = launch({}, entry);
  session->winner = *name;
  // The handler searches these endpoints for the address; with the name alone in the list the name
  // itself would be blamed.
  for (const auto& x : ranked) session->endpoints.push_back(x.endpoint);
  const std::string net = session->entry.fingerprint.id();
  fail("server_unreachable", name->endpoint.serverId);
  const auto& memory = view().endpointMemory().memory();
  const EndpointStat* atIp = memory.peek(net, ip->endpoint);
  ASSERT_NE(atIp, nullptr);
  EXPECT_EQ(atIp->fail, 1);
  const EndpointStat* atName = memory.peek(net, name->endpoint);
  // Two outcomes are fine here: the name has no entry at all, or it has one without a failure.
  EXPECT_TRUE(!atName || atName->fail == 0);
  // One day band counted, a failure of the name's server.
  ASSERT_EQ(memory.bands().count(net), 1u);
  EXPECT_EQ(memory.bands().at(net).servers.size(), 1u);
  const BandCounts bands = memory.bandTotals(net, name->endpoint.serverId);
  EXPECT_EQ(bands.fail, 1);
  // Together with the single failure this means that nothing else, such as a success, was counted
  // for the server.
  EXPECT_EQ(bands.total(), 1);
  // An address, or a name without an address of its server, blames itself.
  EXPECT_FALSE(EngineErrors::ipBesideName(ip->endpoint, {name->endpoint, ip->endpoint}));
  // The result is empty when there is nothing to move the blame to, and the caller then keeps the
  // endpoint it has.
  EXPECT_FALSE(EngineErrors::ipBesideName(name->endpoint, {name->endpoint}));
  EXPECT_EQ(EngineErrors::ipBesideName(name->endpoint, {name->endpoint, ip->endpoint}), ip->endpoint);
  EXPECT_TRUE(partsOf(c).retries.coldPick());
}

// The account check is a follow-up to the stop and not a condition for it: the error, the cleared
// intent and the missing retry are the same whether the check answers or throws.
TEST_F(EngineErrorsTest, AccessDeniedStopsAndChecksTheAccount) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the check fails" : "the check answers");
    reset();
    auto& c = make();
    connect();
    // Set after the connect so that the failure hits only the check made for the denial. Clearing
    // the list leaves out whatever the connect itself may have asked.
    api->throws = throws;
    api->checks.clear();
    fail("access_denied");
    EXPECT_TRUE(logged("access denied: stopping, checking the account"));
    EXPECT_EQ(c.state().error, ConnectError::accessDenied);
    EXPECT_EQ(c.state().vpn.errorCode, "access_denied");
    // Exactly one check, and it goes out directly since no proxy is in use.
    EXPECT_EQ(api->checks, (std::vector<std::string>{"direct"}));
    // The failure is logged by its type name, and only when the check threw; the exception must
    // not escape the handler.
    EXPECT_EQ(logged("access denied: account check failed (std::runtime_error)"), throws);
    EXPECT_TRUE(logged("access denied: device"));
    EXPECT_FALSE(view().connectedIntent());
    qb::testing::advance(io, 10min);
    EXPECT_EQ(road->connects, 1) << "no retry";
  }
}

// Each case changes one thing between the scheduling and the moment the timer fires at 3 s. The
// timer looks at the state when it fires, not when it was set.
TEST_F(EngineErrorsTest, ARetryTimerDoesNothingOnceTheUserLeftTheAttemptOrARoadRuns) {
  struct Case {
    const char* what;
    std::function<void(ConnectionController&)> meanwhile;
  };
  const Case cases[] = {
      {"a disconnect", [this](ConnectionController& c) { qb::testing::runFor(io, c.disconnect(), 1s); }},
      {"a road running when it fires", [this](ConnectionController&) { view().publish({.busy = true}); }},
      {"the engine already connecting",
       [this](ConnectionController&) { feed(statusOf(VpnState::connecting, "buc-2")); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    reset();
    auto& c = make();
    connect();
    fail("server_busy");
    ASSERT_TRUE(logged("capacity: retry 1 in 3 s"));
    k.meanwhile(c);
    // One second past the delay, so the timer has had its chance while the change was still in
    // force.
    qb::testing::advance(io, 4s);
    // Dropped, not postponed: the road ending later starts nothing either.
    view().publish({.busy = false});
    // Only the first connect may ever be counted; a retry that was merely put off would show up in
    // these ten minutes.
    qb::testing::advance(io, 10min);
    EXPECT_EQ(road->connects, 1);
  }
}

// Another client taking the session away ends each retry as a cancel does:
// no timer fires, the count starts again from nothing, and the full server
// is no longer ranked last.
TEST_F(EngineErrorsTest, ARemoteDisconnectCancelsEachRetryWithItsCountAndTheBusyServer) {
  struct Case {
    const char* what;
    // The error, or none for a drop half a second after the hand-over.
    std::optional<std::string> code;
    const char* line;
  };
  const Case cases[] = {
      {"a full server", "server_busy", "capacity: retry 1 in 3 s"},
      {"a sessions limit right after our own session", "sessions_limit",
       "sessions limit right after this device's own session: retry 1 in 10 s"},
      {"an instant drop", std::nullopt, "instant drop 1: retry in 1 s"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    reset();
    auto& c = make();
    // A connection 60 s ago is what makes the sessions limit eligible for a retry; without it that
    // case would stop at once and leave nothing to cancel.
    partsOf(c).retries.sawConnected(deps.now() - 60s);
    launch();
    if (k.code) {
      fail(*k.code);
    } else {
      // Under the two second limit, so the disconnect counts as an instant drop.
      qb::testing::advance(io, 500ms);
      feed(statusOf(VpnState::disconnected));
    }
    // Makes sure a retry is really waiting, otherwise the checks after the remote disconnect would
    // prove nothing.
    ASSERT_TRUE(logged(k.line));
    feed(statusOf(VpnState::error, "buc-2", "remote_disconnect"));
    qb::testing::settle(io);
    // All three counts are checked in every case, so one kind of retry cannot keep its state while
    // another is reset.
    EXPECT_EQ(partsOf(c).retries.capacityRetries(), 0);
    EXPECT_EQ(partsOf(c).retries.ownLimitRetries(), 0);
    EXPECT_EQ(partsOf(c).retries.dropRetries(), 0);
    EXPECT_FALSE(partsOf(c).retries.capacityServerId());
    qb::testing::advance(io, 10min);
    EXPECT_EQ(road->connects, 0);
  }
}

// The message decides here, not the code alone. The install failure arrives as server_unreachable,
// which would normally lead to another port, and still ends as a broken install shown with the
// code "internal".
TEST_F(EngineErrorsTest, TheHelpersRefusalsAreFinalAndTheirTextsScrubbed) {
  struct Case {
    std::string code;
    std::string message;
    ConnectError error;
    std::string line;
  };
  const std::string unprotected =
      "the VPN client cannot protect its management port; reinstall or update the app";
  const std::string cannotVerify =
      "tls: the VPN client cannot verify the server name; reinstall or update the app";
  const std::string noName = "tls: no server name to verify for this server; update the app";
  const std::string firewall =
      "Windows Firewall is off or managed by another program, so the kill switch cannot block traffic";
  // The expected lines carry the helper's text in angle brackets rather than bare. The firewall
  // line quotes no text at all.
  const Case cases[] = {
      {"internal", unprotected, ConnectError::clientUnprotected,
       "the helper refused to connect (<" + unprotected + ">): no retry"},
      {"internal", cannotVerify, ConnectError::clientCannotVerifyName,
       "the helper refused to connect (<" + cannotVerify + ">): no retry"},
      {"internal", noName, ConnectError::clientCannotVerifyName,
       "the helper refused to connect (<" + noName + ">): no retry"},
      {"internal", firewall, ConnectError::firewallOff,
       "the firewall does not enforce the kill switch: no retry"},
      {"server_unreachable", "tls: install: /opt/quillbarrow/vpnclient/ca.pem missing",
       ConnectError::brokenInstall,
       "engine: broken install (<tls: install: /opt/quillbarrow/vpnclient/ca.pem missing>): stopping, no "
       "retry"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    reset();
    auto& c = make();
    connect();
    // An intent is planted by hand so that its removal can be seen; only whether the pointer is
    // set matters, not the character behind it.
    view().connectedIntent() = std::make_shared<const char>('\0');
    fail(k.code, "buc-1", k.message);
    EXPECT_TRUE(logged(k.line));
    EXPECT_EQ(c.state().error, k.error);
    EXPECT_EQ(c.state().vpn.errorCode, "internal");
    EXPECT_EQ(c.state().mode, ConnectMode::normal);
    EXPECT_FALSE(view().connectedIntent());
    // The pick starts cold next time, even though no retry follows now.
    EXPECT_TRUE(partsOf(c).retries.coldPick());
    qb::testing::advance(io, 10min);
    // The settings would allow a retry after other errors, so the count staying at 1 for ten
    // minutes shows that the refusal overrides both the timers and the port walk.
    EXPECT_EQ(road->connects, 1) << "no retry, no other port";
  }
}

// A refusal and the firewall text count only with the code "internal" and an exact match: one
// trailing space is enough to fail. A broken install goes by the start of the message, "tls:
// install:", under different codes, so "tls: installed" does not match.
TEST_F(EngineErrorsTest, TheStatusTextPredicatesReadTheCodeAndTheExactText) {
  const std::string refusal = "tls: no server name to verify for this server; update the app";
  const std::string firewall =
      "Windows Firewall is off or managed by another program, so the kill switch cannot block traffic";
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> message;
    // No row has more than one of these true, so the three answers do not overlap for the texts
    // tried here.
    bool refusal, firewallOff, broken;
  };
  const Case cases[] = {
      {"internal", refusal, true, false, false},
      {"server_unreachable", refusal, false, false, false},
      {"auth_failed", refusal, false, false, false},
      {std::nullopt, refusal, false, false, false},
      {"internal", refusal + " ", false, false, false},
      {"internal", firewall, false, true, false},
      {"proxy_failed", firewall, false, false, false},
      {"internal", "tls: install: no CA", false, false, true},
      {"auth_failed", "tls: install: no CA", false, false, true},
      {"internal", "tls: installed", false, false, false},
      {"internal", std::nullopt, false, false, false},
  };
  for (const auto& k : cases) {
    VpnStatus s = statusOf(VpnState::error, "buc-1", k.code);
    s.errorMessage = k.message;
    SCOPED_TRACE(k.code.value_or("-") + " / " + k.message.value_or("-"));
    EXPECT_EQ(isClientRefusal(s), k.refusal);
    EXPECT_EQ(isFirewallOff(s), k.firewallOff);
    EXPECT_EQ(isBrokenInstall(s), k.broken);
  }
}

// ---- the handler on its own, over a context of the test's -----------------------

// What the handler asks of the controller, recorded: the hooks are the
// test's, no controller stands behind them.
class EngineErrorsAloneTest : public ::testing::Test, public ContextStand {
 public:
  // An attempt has to exist before failedOn() builds a session, because the session is tied to
  // whatever is current at that time.
  EngineErrorsAloneTest() { current = std::make_shared<ConnectAttempt>(); }

  // Called while the members are being initialised, so it may use only what is declared above
  // `deps`, namely the executor and the log.
  ConnectionDeps testDeps() {
    ConnectionDeps d;
    d.executor = io.get_executor();
    d.log = log;
    d.now = [] { return MillisTime{std::chrono::milliseconds(1'000'000)}; };
    return d;
  }
  // Most hooks add a word to `asked`, and the tests compare the whole list, so an extra call or a
  // changed order fails just like a missing one.
  EngineErrors::Hooks hooks() {
    EngineErrors::Hooks h;
    h.save = [this](Session&) { asked.push_back("save"); };
    h.connectFailed = [this] { asked.push_back("connect failed"); };
    h.scheduleMemorySave = [this] { asked.push_back("memory save"); };
    // The server is part of the entry, so a band recorded for the wrong one could not pass
    // unnoticed.
    h.recordBand = [this](const DiagnosticsEntry&, BandOutcome, const std::optional<std::string>& server) {
      asked.push_back("band " + server.value_or("-"));
    };
    h.clearConnectedIntent = [this] { asked.push_back("clear intent"); };
    h.endRestricted = [this](bool) { asked.push_back("end restricted"); };
    // The skip sets are kept apart from `asked`, since their content matters and not just the
    // call. The attempt is checked on the spot: a retry has to belong to the attempt that failed.
    h.scheduleRestrictedRetry = [this](const AttemptRef& attempt, RouteSet skip) {
      EXPECT_EQ(attempt, current);
      skips.push_back(std::move(skip));
    };
    h.restrictedFailure = [this](const std::shared_ptr<Session>&, const VpnStatus&, const std::string& code,
                                 ErrorClass) { asked.push_back("restricted " + code); };
    // No proxy and an account refresh that always succeeds, so neither can hold up or change what
    // the handler does.
    h.proxy = []() -> boost::asio::awaitable<std::optional<ProxyConfig>> { co_return std::nullopt; };
    h.refreshAccount = [](std::optional<ProxyConfig>) -> boost::asio::awaitable<bool> { co_return true; };
    return h;
  }

  // A session of `attempt` that never connected, launched on `port`.
  std::shared_ptr<Session> failedOn(int port, int portsLeft, RouteSet failedBefore,
                                    ConnectMode mode = ConnectMode::normal) {
    SessionTuning tuning;
    // portsLeft does not include the session's own port, and failedPorts lists the ports that
    // failed before it; the handler itself has to add the port in the entry.
    tuning.portsLeft = portsLeft;
    tuning.failedPorts = std::move(failedBefore);
    DiagnosticsEntry entry;
    entry.serverId = "buc-1";
    entry.port = port;
    auto s = std::make_shared<Session>(std::move(entry), false, std::move(tuning));
    // The handler acts only for a session whose attempt is the current one, so without this line
    // every error would be ignored.
    s->attempt = current;
    s->mode = mode;
    return s;
  }

  // Declared before the timers' owners, so the manual clock is in force when they are made and
  // still there when they are destroyed.
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  ConnectionDeps deps = testDeps();
  ControllerContext ctx = context(deps);
  ErrorRetries retries{ctx};
  AccountChecks accounts{ctx, {}};
  std::vector<std::string> asked;
  std::vector<RouteSet> skips;
  // Declared last, as it works on the context, the retries and the account checks above it;
  // members are destroyed in reverse, so it goes before them.
  EngineErrors errors{ctx, {retries, accounts}, hooks()};
};

// Each expected skip set is the ports that failed before plus this one, without doubles: 80 after
// {443} gives {443, 80}, while 443 after {443} stays {443}. With two ports already failed, or none
// left, no retry is asked for. In restricted mode the error goes to the restricted hook instead.
TEST_F(EngineErrorsAloneTest, AnUnreachablePortSkipsEveryFailedPortOnceAndARestrictedWalkTakesItsOwn) {
  struct Case {
    const char* what;
    int port;
    int portsLeft;
    RouteSet failedBefore;
    ConnectMode mode;
    std::vector<RouteSet> skips;
    std::vector<std::string> asked;
  };
  // The entry is saved before the failed connect is reported, and this happens whether or not a
  // retry follows.
  const std::vector<std::string> recorded{"save", "connect failed"};
  const Case cases[] = {
      {"the first port", 443, 3, {}, ConnectMode::normal, {{{443}}}, recorded},
      {"the second port", 80, 2, {{443}}, ConnectMode::normal, {{{443}, {80}}}, recorded},
      {"a port that failed before: named once", 443, 2, {{443}}, ConnectMode::normal, {{{443}}}, recorded},
      {"two ports failed before: three tried", 8080, 1, {{443}, {80}}, ConnectMode::normal, {}, recorded},
      {"no port left", 443, 0, {}, ConnectMode::normal, {}, recorded},
      {"restricted mode walks on",
       443,
       3,
       {},
       ConnectMode::restricted,
       {},
       {"save", "connect failed", "restricted server_unreachable"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    asked.clear();
    skips.clear();
    auto s = failedOn(k.port, k.portsLeft, k.failedBefore, k.mode);
    // Called directly, so all the hooks have run by the time it returns and no clock has to move.
    errors.onEngineError(s, statusOf(VpnState::error, "buc-1", "server_unreachable"));
    EXPECT_EQ(skips, k.skips);
    EXPECT_EQ(asked, k.asked);
    EXPECT_TRUE(s->entry.failed) << "the route is blamed";
    EXPECT_EQ(s->entry.errors, (std::vector<std::string>{"server_unreachable"}));
    // Every case ends as a route failure, so the decision about a retry does not change how the
    // session is judged.
    EXPECT_EQ(s->entry.errorClass, ErrorClass::route);
    EXPECT_TRUE(retries.coldPick());
  }
}

TEST_F(EngineErrorsAloneTest, TheErrorOfAnAttemptNoLongerCurrentDoesNothing) {
  auto s = failedOn(443, 3, {});
  // Replaced after the session was built: the session keeps the old attempt, which is no longer
  // the current one.
  current = std::make_shared<ConnectAttempt>();
  errors.onEngineError(s, statusOf(VpnState::error, "buc-1", "server_unreachable"));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(skips.empty());
  EXPECT_TRUE(s->entry.errors.empty());
  // Even the log stays empty, so the check on the attempt comes before the error is recorded or
  // classified.
  EXPECT_TRUE(log->lines.empty());
}

}  // namespace
}  // namespace qb::app::testing
