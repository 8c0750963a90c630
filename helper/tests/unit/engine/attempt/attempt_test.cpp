/*
 * Runs single connection attempts against a fake client, a fake network and a manual clock, and
 * checks the result, the log and the clean-up. A test scripts how the server behaves, sets delays
 * or failures on the fakes, then starts the attempt through AttemptBench or as its own coroutine
 * when it must act in the middle. The attempt connects the account, polls its status until the
 * tunnel is up or the window ends, takes a DHCP lease and sets up the network. As the clock moves
 * only when driven, durations can be compared exactly. Plan steps add a window and a stage budget
 * of their own.
 */
#include "helper/engine/attempt/attempt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/engine/host_intents.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/testing/engine_bench.hpp"
#include "helper/testing/engine_harness.hpp"
#include "helper/testing/fake_kill_switch.hpp"
#include "helper/testing/fake_network.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/testing/memory_kill_switch_store.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;

// An address rather than a name. It is the entry's dial text, its own resolved address and the key
// under which the fake backend finds its script, so these have to stay equal.
constexpr const char* kAttemptHost = "198.51.100.7";

ConnectRequest attemptRequest() { return EngineHarness::request(false, kAttemptHost); }

// One attempt's world on the manual clock (engine_bench.hpp).
class AttemptBench : public EngineBench {
 public:
  explicit AttemptBench(ConnectRequest request = attemptRequest()) : EngineBench(std::move(request)) {}

  // Runs one attempt to its end; calling it again on the same bench continues with the same
  // session, which the virtual MAC test relies on. The 10 minutes limit the manual clock, not the
  // real time.
  AttemptResult run(AttemptOptions options = {}, std::chrono::nanoseconds window = 30s) {
    ReconnectEndpoint entry{"buc-1", kAttemptHost, "vpn.example.net", 443, false};
    // Filled in only when the test gave no addresses. A test that puts in some other name
    // therefore leaves this host unresolved.
    if (options.addresses.empty()) options.addresses[kAttemptHost] = {kAttemptHost};
    auto op = attempt(parts->ctx, session, entry, {kAttemptHost}, window, std::move(options));
    return qb::testing::runFor(io, std::move(op), 10min);
  }

  // Whether the quiet clean-up ran: the account was disconnected.
  bool cleanedUp() const { return backend->disconnects > 0; }
};

// A handoff that says a direct R-UDP try ended with a terminal failure.
class RefusingDirectHandoff : public AttemptHandoff {
 public:
  // Offering a port is what leads the attempt into tryDirectRudp.
  std::optional<int> directRudpPort(const Session&, const ReconnectEndpoint&,
                                    const std::vector<std::string>&) const override {
    return 5555;
  }
  boost::asio::awaitable<DirectTry> tryDirectRudp(std::shared_ptr<Session>, AccountSpec) override {
    DirectTry t;
    // Failure 9 is the same one the refused login row uses, so both ways must end as auth_failed.
    t.terminal = TunnelFailure{9, "User authentication failed"};
    co_return t;
  }
};

// By default the client process is alive, the server has not answered and there is no failure,
// which is a status that keeps the polling going.
TunnelStatus attemptStatus(TunnelPhase phase, bool alive = true, bool answered = false,
                           std::optional<TunnelFailure> failure = std::nullopt) {
  TunnelStatus s;
  s.phase = phase;
  s.clientAlive = alive;
  s.answered = answered;
  s.failure = std::move(failure);
  return s;
}

// The tunnel would come up after a million polls. At 400 ms each that is 400000 s, far beyond the
// windows used here.
FakeHostScript connectingForever() { return FakeHostScript::accepting(1'000'000); }

// setup runs on a new bench before the attempt and may change the bench, its session or the
// options. cleanup is whether the account must have been disconnected: false for the connected row
// and for rows that end before an account is connected.
struct AttemptResultRow {
  std::string name;
  std::function<void(AttemptBench&, AttemptOptions&)> setup;
  Outcome outcome;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool noDhcp;
  bool cleanup;
};

// The outcome separates what may be tried again (failed) from what ends the connect (rejected);
// code and message are compared literally. The rows follow the course of an attempt, from the
// client's preparation to the DHCP lease.
TEST(Attempt, EveryResultWithItsCodeMessageAndCleanUp) {
  const std::vector<AttemptResultRow> rows = {
      {"connected", [](AttemptBench&, AttemptOptions&) {}, Outcome::connected, std::nullopt, std::nullopt,
       false, false},
      {"plan step: the client is not ready within the step",
       [](AttemptBench& b, AttemptOptions& o) {
         // The client needs 5 s to get ready, but the step's window is 2 s, so the attempt ends
         // before there is an account to clean up.
         b.backend->prepareDelay = 5s;
         o.step = b.step(2000, 10000);
       },
       Outcome::failed, "engine_missing", "vpnclient not ready within the attempt's window", false, false},
      {"no default route", [](AttemptBench& b, AttemptOptions&) { b.network->route.reset(); },
       Outcome::failed, "server_unreachable", "no network (no default route)", false, false},
      {"nothing resolved and no proxy",
       [](AttemptBench&, AttemptOptions& o) { o.addresses["elsewhere.example"] = {"192.0.2.99"}; },
       Outcome::failed, "server_unreachable", "server cannot be resolved", false, false},
      {"direct R-UDP ends with a terminal failure",
       [](AttemptBench& b, AttemptOptions&) {
         b.parts->attempts.handoff = std::make_shared<RefusingDirectHandoff>();
       },
       Outcome::rejected, "auth_failed", "User authentication failed", false, false},
      {"only UDP selected and no direct try",
       [](AttemptBench& b, AttemptOptions&) {
         // The session selects only transport 2 and the bench's handoff offers no direct port, so
         // nothing is left to race with.
         b.backend->build.transportSelect = true;
         b.session = b.makeSession(attemptRequest(), 2);
       },
       Outcome::failed, "server_unreachable", "direct R-UDP failed; no other selected transport", false,
       false},
      {"plan step: the server answered but the window ended",
       [](AttemptBench& b, AttemptOptions& o) {
         auto script = connectingForever();
         // The scripted status comes first and says the server answered; after it the script goes
         // on connecting. That one answer changes the message from a plain timeout to a window
         // that ended too early.
         script.statuses = {attemptStatus(TunnelPhase::connecting, true, true)};
         b.backend->script(kAttemptHost, script);
         o.step = b.step(3000, 20000);
       },
       Outcome::failed, "window_ended", "the window ended after the server answered", false, true},
      {"plan step: the window closed 300 ms after the account returned",
       [](AttemptBench& b, AttemptOptions& o) {
         auto script = connectingForever();
         // The account returns after 1000 ms of a 1300 ms window, which leaves the 300 ms named in
         // the message, less than the 500 ms the lane needs. The short look says little about the
         // server, hence window_ended.
         script.connectDelay = 1000ms;
         b.backend->script(kAttemptHost, script);
         o.step = b.step(1300, 20000);
       },
       Outcome::failed, "window_ended",
       "the window ended after 300 ms of the 500 ms the lane needs (no answer yet)", false, true},
      {"refused login",
       [](AttemptBench& b, AttemptOptions&) {
         b.backend->script(kAttemptHost, FakeHostScript::refusing(9, "User authentication failed"));
       },
       Outcome::rejected, "auth_failed", "User authentication failed", false, true},
      {"refused without a cause",
       [](AttemptBench& b, AttemptOptions&) {
         // The failure has no text, so the attempt has to supply its own message; the code still
         // comes from the number 20.
         b.backend->script(kAttemptHost, FakeHostScript::refusing(20, ""));
       },
       Outcome::rejected, "sessions_limit", "login refused by the server", false, true},
      {"another client failure",
       [](AttemptBench& b, AttemptOptions&) {
         // Not a refusal of the login but a failed connection, so the outcome is failed and not
         // rejected.
         b.backend->script(kAttemptHost, FakeHostScript::refusing(1, "Connection to the server failed"));
       },
       Outcome::failed, "server_unreachable", "Connection to the server failed", false, true},
      {"no answer within the window",
       [](AttemptBench& b, AttemptOptions&) { b.backend->script(kAttemptHost, connectingForever()); },
       Outcome::failed, "server_unreachable", "connection timed out", false, true},
      {"no answer within the window through a proxy",
       [](AttemptBench& b, AttemptOptions&) {
         // The same silence as in the row before, but through a proxy, which turns the code into
         // proxy_failed. The session takes its request when it is made, so it has to be made anew.
         auto request = attemptRequest();
         request.proxy = ProxyConfig("proxy.example", 3128);
         b.session = b.makeSession(request);
         b.backend->script(kAttemptHost, connectingForever());
       },
       Outcome::failed, "proxy_failed", "connection timed out", false, true},
      {"plan step: the stage is spent when the tunnel comes up",
       [](AttemptBench& b, AttemptOptions& o) {
         auto script = FakeHostScript::accepting();
         // Connecting takes 500 ms and the stage has only 400 ms, so the budget is spent although
         // the step's 5 s window is still open.
         script.connectDelay = 500ms;
         b.backend->script(kAttemptHost, script);
         o.step = b.step(5000, 400);
       },
       Outcome::failed, "window_ended", "stage budget spent before the tunnel was ready", false, true},
      {"no DHCP lease", [](AttemptBench& b, AttemptOptions&) { b.network->offer.reset(); }, Outcome::failed,
       "server_unreachable", "no DHCP lease from the VPN", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptBench b;
    AttemptOptions options;
    row.setup(b, options);
    // The 3 s window applies to rows without a plan step; the others bring their window in the
    // step.
    const AttemptResult result = b.run(std::move(options), 3s);
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.message, row.message);
    EXPECT_EQ(result.noDhcp, row.noDhcp);
    EXPECT_EQ(b.cleanedUp(), row.cleanup);
    if (row.cleanup) {
      EXPECT_FALSE(b.network->dhcpRunning);
    }
  }
}

// The attempt runs as its own coroutine here because the cancel has to come while it is polling;
// run() would not return before the end.
TEST(Attempt, ACancelledSessionEndsWithTheCancelledResult) {
  AttemptBench b;
  b.backend->script(kAttemptHost, connectingForever());
  ReconnectEndpoint entry{"buc-1", kAttemptHost, "vpn.example.net", 443, false};
  AttemptOptions options;
  options.addresses[kAttemptHost] = {kAttemptHost};
  std::optional<AttemptResult> result;
  boost::asio::co_spawn(b.io,
                        attempt(b.parts->ctx, b.session, entry, {kAttemptHost}, 30s, std::move(options)),
                        [&](std::exception_ptr, AttemptResult r) { result = r; });
  qb::testing::advance(b.io, 2s);
  // Still pending after 2 s, so the result below comes from the cancel and not from an earlier
  // end.
  ASSERT_FALSE(result);
  b.session->cancel();
  qb::testing::advance(b.io, 1s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, Outcome::cancelled);
  // A cancelled attempt carries no error code, as nothing went wrong with the server.
  EXPECT_FALSE(result->code);
}

struct AttemptErrorRow {
  std::string name;
  std::function<void(AttemptBench&, AttemptOptions&)> setup;
  Outcome outcome;
  std::string code;
  std::string message;
};

// These errors are thrown out of a client or network call. The attempt must turn each into an
// ordinary result, choose the code by the kind of error and by whether a plan step is running, and
// still disconnect the account first.
TEST(Attempt, FailuresThatEscapeAStepBecomeResultsAfterTheCleanUp) {
  auto connectFails = [](std::string message, FakeHostScript::ErrorKind kind) {
    // Message and kind are copied into the lambda because it runs later, when the row is set up
    // and the arguments of connectFails are gone.
    return [message, kind](AttemptBench& b, AttemptOptions&) {
      FakeHostScript script;
      script.connectError = message;
      script.connectErrorKind = kind;
      b.backend->script(kAttemptHost, script);
    };
  };
  using K = FakeHostScript::ErrorKind;
  const std::vector<AttemptErrorRow> rows = {
      {"a vpncmd call ran out of time", connectFails("vpncmd timed out", K::timeout), Outcome::failed,
       "window_ended", "the attempt's time ran out in a vpncmd call"},
      {"the client refused the request", connectFails("the client cannot verify server names", K::refused),
       Outcome::rejected, "internal", "the client cannot verify server names"},
      {"the host cannot be set up",
       [](AttemptBench& b, AttemptOptions&) {
         b.network->failWith("checkSetup", "state directory not writable", FakeNetwork::Failure::setup);
       },
       Outcome::rejected, "internal", "state directory not writable"},
      {"a network step failed twice",
       [](AttemptBench& b, AttemptOptions&) {
         // failWith keeps failing, so the second try that a network step gets fails as well and
         // the error reaches the result.
         b.network->failWith("bringUp", "ip route failed", FakeNetwork::Failure::step);
       },
       Outcome::failed, "internal", "ip route failed"},
      {"the proxy setting was refused", connectFails("AccountProxy failed: bad host", K::tunnel),
       Outcome::failed, "proxy_failed", "AccountProxy failed: bad host"},
      {"another client failure", connectFails("AccountCreate failed", K::tunnel), Outcome::failed, "internal",
       "AccountCreate failed"},
      {"an account guard message outside a plan", connectFails("the VPN adapter is not running", K::tunnel),
       Outcome::failed, "internal", "the VPN adapter is not running"},
      {"an account guard message in a plan step",
       [connectFails](AttemptBench& b, AttemptOptions& o) {
         // The same error as in the row before. Only the plan step differs, and it turns internal
         // into window_ended.
         connectFails("the VPN adapter is not running", K::tunnel)(b, o);
         o.step = b.step(5000, 20000);
       },
       Outcome::failed, "window_ended", "the VPN adapter is not running"},
      {"any other error",
       [](AttemptBench& b, AttemptOptions&) { b.network->failWith("physicalRoute", "ip did not start"); },
       Outcome::failed, "internal", "ip did not start"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptBench b;
    AttemptOptions options;
    row.setup(b, options);
    const AttemptResult result = b.run(std::move(options));
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.message, row.message);
    // Holds for every row, also where the error came before the account could connect.
    EXPECT_TRUE(b.cleanedUp());
  }
}

// Three set-up steps are held open at once. If they ran one after another, the first would block
// the rest and the waiting counts below would not all be 1.
TEST(Attempt, TheSetUpStepsRunSideBySide) {
  AttemptBench b;
  b.parts->keeper.setActive();
  b.network->hang("bringUp");
  b.network->hang("applyDns");
  b.network->hang("setMtu");
  auto request = attemptRequest();
  request.tuning = TuningProfile{};
  b.session = b.makeSession(request);
  ReconnectEndpoint entry{"buc-1", kAttemptHost, "vpn.example.net", 443, false};
  AttemptOptions options;
  options.addresses[kAttemptHost] = {kAttemptHost};
  std::optional<AttemptResult> result;
  // Started as a separate coroutine so that the test can look at the held steps and release them
  // one by one.
  boost::asio::co_spawn(b.io,
                        attempt(b.parts->ctx, b.session, entry, {kAttemptHost}, 30s, std::move(options)),
                        [&](std::exception_ptr, AttemptResult r) { result = r; });
  qb::testing::advance(b.io, 2s);
  EXPECT_EQ(b.network->waiting("bringUp"), 1);
  EXPECT_EQ(b.network->waiting("applyDns"), 1);
  EXPECT_EQ(b.network->waiting("setMtu"), 1);
  b.network->release("bringUp");
  // Two of the three steps may finish now; the MTU step is still held, so there must be no result
  // yet.
  b.network->release("applyDns");
  qb::testing::advance(b.io, 1s);
  EXPECT_FALSE(result) << "the attempt waits for every step";
  b.network->release("setMtu");
  qb::testing::advance(b.io, 1s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, Outcome::connected);
  EXPECT_TRUE(b.network->upLease);
  EXPECT_EQ(b.network->dnsServers, std::vector<std::string>{"10.211.0.1"});
  EXPECT_EQ(b.network->mtu, 1400);
}

// retryLimit is the time limit the second bringUp call must get; without a value no second call
// may happen.
struct AttemptRetryRow {
  std::string name;
  // Stage time left at the set-up; none: no plan step.
  std::optional<std::int64_t> stageLeftMs;
  bool failTwice;
  Outcome outcome;
  std::string warning;
  std::optional<std::chrono::nanoseconds> retryLimit;
};

// Without a plan the second try gets 10 s. In a plan stage it gets what is left, 5 s in the third
// row, and below 2 s there is no second try, as with the 1.5 s of the last row.
TEST(Attempt, AFailedNetworkStepIsTriedOnceMoreWhenTimeAllows) {
  const std::vector<AttemptRetryRow> rows = {
      {"no plan: one more try with 10 s", std::nullopt, false, Outcome::connected,
       "routes and the IPv6 guard: ip route failed; one more try", 10s},
      {"no plan: a second failure ends the attempt", std::nullopt, true, Outcome::failed,
       "routes and the IPv6 guard: ip route failed; one more try", 10s},
      {"plan stage with 5 s left: retried with what is left", 5000, false, Outcome::connected,
       "routes and the IPv6 guard: ip route failed; one more try", 5s},
      {"plan stage with under 2 s left: not retried", 1500, false, Outcome::failed,
       "routes and the IPv6 guard: ip route failed; no time left in the attempt for another try",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptBench b;
    // failWith makes both tries fail; failOnce lets the second one succeed, which is how the
    // connected rows recover.
    if (row.failTwice)
      b.network->failWith("bringUp", "ip route failed", FakeNetwork::Failure::step);
    else
      b.network->failOnce("bringUp", "ip route failed", FakeNetwork::Failure::step);
    AttemptOptions options;
    // Window and stage get the same length so that neither ends before the other. Nothing takes
    // time on the manual clock before the set-up, so the whole budget is still there when bringUp
    // fails.
    if (row.stageLeftMs) options.step = b.step(*row.stageLeftMs, *row.stageLeftMs);
    const AttemptResult result = b.run(std::move(options));
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_TRUE(b.log.has(LogLevel::warn, row.warning));
    if (row.retryLimit) {
      ASSERT_EQ(b.network->bringUpLimits.size(), 2u);
      // The first try runs without a limit of its own; only the repeated one is bounded.
      EXPECT_FALSE(b.network->bringUpLimits[0]);
      EXPECT_EQ(b.network->bringUpLimits[1], row.retryLimit);
    } else {
      EXPECT_EQ(b.network->bringUpLimits.size(), 1u);
      EXPECT_EQ(result.code, "internal");
    }
  }
}

// Times are relative to the start of the poll, so a row reads as a small sum; the test adds them
// to a chosen moment.
struct AttemptWindowRow {
  std::string name;
  std::chrono::seconds window;
  std::optional<std::chrono::seconds> untilIn;  // from the poll start; negative: past
  bool floor;
  std::chrono::seconds floorWindow;
  int entriesLeft;
  bool directPort;
  std::chrono::seconds endIn;
};

// pollWindowEnd is called directly, without a bench. It takes the nearer of window and pass end,
// except that the floor gives an entry some time even when the pass has ended.
TEST(Attempt, WhereThePollWindowEnds) {
  // With the floor and two entries left, the reserve is 4 + 1 = 5 s: a pass end in 20 s gives 15
  // s. A pass end in 8 s would leave 3 s, less than the floor of 4 s, so the reserve is dropped
  // and 8 s stand. A past pass end gives the floor of 4 s, but no more than a window of 3 s.
  const std::vector<AttemptWindowRow> rows = {
      {"no pass end: the window", 10s, std::nullopt, false, 3s, 1, false, 10s},
      {"a nearer pass end", 10s, 4s, false, 3s, 1, false, 4s},
      {"a farther pass end", 10s, 40s, false, 3s, 1, false, 10s},
      {"pass end already past, with the floor", 10s, -5s, true, 4s, 1, false, 4s},
      {"pass end past, floor above the window", 3s, -5s, true, 4s, 1, false, 3s},
      {"floor, two entries left: reserve floor plus 1 s", 30s, 20s, true, 4s, 2, false, 15s},
      {"floor, two entries left, the reserve would cut into the floor: the pass end", 30s, 8s, true, 4s, 2,
       false, 8s},
      {"floor, two entries left after a direct port: no reserve", 30s, 20s, true, 4s, 2, true, 20s},
      {"floor, one entry left: the pass end", 30s, 20s, true, 4s, 1, false, 20s},
  };
  // A chosen moment instead of the clock: the function takes now as input, and one hour leaves
  // room for pass ends in the past.
  const auto now = rt::LoopClock::time_point(std::chrono::hours(1));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PollWindow w;
    w.now = now;
    w.window = row.window;
    if (row.untilIn) w.until = now + *row.untilIn;
    w.floor = row.floor;
    w.floorWindow = row.floorWindow;
    w.entriesLeft = row.entriesLeft;
    w.directPort = row.directPort;
    EXPECT_EQ(pollWindowEnd(w) - now, std::chrono::nanoseconds(row.endIn));
  }
}

TEST(Attempt, PollsEvery400MsUntilTheWindowEnds) {
  AttemptBench b;
  // Five polls at 0, 400, 800, 1200 and 1600 ms see the session connecting; the sixth, at 2000 ms,
  // sees it up. That makes 5 * 400 ms.
  b.backend->script(kAttemptHost, FakeHostScript::accepting(5));
  const auto start = rt::LoopClock::now();
  EXPECT_EQ(b.run().outcome, Outcome::connected);
  EXPECT_EQ(rt::LoopClock::now() - start, 5 * 400ms);
  EXPECT_TRUE(b.log.hasPrefix(LogLevel::info, "tunnel up on buc-1 (peer "));

  AttemptBench slow;
  slow.backend->script(kAttemptHost, connectingForever());
  const auto from = rt::LoopClock::now();
  // The poll at 2000 ms is at the window end but not past it, so one more follows at 2400 ms.
  const auto result = slow.run({}, 2s);
  EXPECT_EQ(result.message, "connection timed out");
  // The poll past the window end is the last one.
  EXPECT_EQ(rt::LoopClock::now() - from, 2400ms);
}

// An offline status ends the attempt only when the client is dead or reports a failure. A live
// client without one may still be starting, so its next status has to be awaited.
TEST(Attempt, AnOfflineLiveClientKeepsPollingADeadOneEndsIt) {
  struct Row {
    std::string name;
    TunnelStatus first;
    Outcome outcome;
  };
  const std::vector<Row> rows = {
      {"offline, alive, no failure", attemptStatus(TunnelPhase::offline, true), Outcome::connected},
      {"offline, dead, no failure", attemptStatus(TunnelPhase::offline, false), Outcome::failed},
      {"offline, alive, with a failure",
       attemptStatus(TunnelPhase::offline, true, false, TunnelFailure{1, "Connection to the server failed"}),
       Outcome::failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptBench b;
    auto script = FakeHostScript::accepting();
    // Only the first status is scripted; after it the host accepts. Reaching connected therefore
    // proves that the attempt polled again.
    script.statuses = {row.first};
    b.backend->script(kAttemptHost, script);
    EXPECT_EQ(b.run().outcome, row.outcome);
  }
}

TEST(Attempt, OnlyTheFullDhcpWaitSwitchesTheVirtualMac) {
  // The full 20 s without a lease: the next attempt of the connect uses a
  // one-off MAC.
  AttemptBench full;
  full.network->offer.reset();
  const auto start = rt::LoopClock::now();
  EXPECT_TRUE(full.run().noDhcp);
  EXPECT_GE(rt::LoopClock::now() - start, 20s);
  EXPECT_TRUE(full.log.hasPrefix(LogLevel::warn, "no DHCP lease 20.0 s after the session (session took "));
  EXPECT_TRUE(full.log.has(
      LogLevel::info, "no DHCP lease: the next attempts of this connect use a one-off random virtual MAC"));
  // Second attempt on the same bench and session, which remember the missing lease. It need not
  // succeed; only the MAC it uses matters.
  full.run();
  ASSERT_EQ(full.backend->macs.size(), 2u);
  EXPECT_NE(full.backend->macs[0], full.backend->macs[1]);
  EXPECT_TRUE(
      full.log.has(LogLevel::info, "virtual MAC: one-off random address (no lease before in this connect)"));

  // A plan stage with 5 s left shortens the wait: the MAC stays.
  AttemptBench shortened;
  shortened.network->offer.reset();
  AttemptOptions options;
  // The window is wide at 30 s, so the 5 s stage is what cuts the DHCP wait short. A wait that was
  // cut says little about the MAC, so it must not switch it.
  options.step = shortened.step(30000, 5000);
  const auto from = rt::LoopClock::now();
  EXPECT_TRUE(shortened.run(std::move(options)).noDhcp);
  EXPECT_LT(rt::LoopClock::now() - from, 6s);
  // No random address was drawn, and the two equal MACs below confirm it for the next attempt.
  EXPECT_EQ(shortened.randomMacs, 0);
  shortened.run();
  ASSERT_EQ(shortened.backend->macs.size(), 2u);
  EXPECT_EQ(shortened.backend->macs[0], shortened.backend->macs[1]);
}

TEST(Attempt, DnsStepOnlyForANonEmptyList) {
  AttemptBench none;
  none.network->offer->dnsServers.clear();
  EXPECT_EQ(none.run().outcome, Outcome::connected);
  // The step is left out altogether, not run with an empty list.
  EXPECT_EQ(none.network->calls("applyDns"), 0);

  AttemptBench overridden;
  overridden.network->offer->dnsServers.clear();
  auto request = attemptRequest();
  // The lease still offers no DNS server, so the step runs on the strength of the override alone.
  request.dnsOverride = std::vector<std::string>{"10.8.0.53"};
  overridden.session = overridden.makeSession(request);
  EXPECT_EQ(overridden.run().outcome, Outcome::connected);
  EXPECT_EQ(overridden.network->dnsServers, std::vector<std::string>{"10.8.0.53"});
}

TEST(Attempt, SessionFactsStartBeforeDhcpAndAreWaitedForAtMost1500MsAfterTheLease) {
  SessionInfo facts;
  facts.transport = "tcp";
  facts.maxTcpConnections = 8;

  // Read while DHCP still waits: there when the lease comes.
  AttemptBench early;
  early.backend->info = facts;
  // Facts take 2 s and the lease 3 s. Side by side both are there after 3 s; one after the other
  // would take 5 s and miss the limit of 4 s below.
  early.backend->infoDelay = 2s;
  early.network->leaseDelay = 3s;
  auto started = rt::LoopClock::now();
  auto result = early.run();
  ASSERT_TRUE(result.info);
  EXPECT_EQ(result.info->maxTcpConnections, 8);
  EXPECT_LT(rt::LoopClock::now() - started, 4s);
  EXPECT_TRUE(early.log.hasPrefix(LogLevel::info, "tunnel up on buc-1"));
  // The summary is the last info line, and its end carries the facts: transport and granted
  // connections.
  EXPECT_NE(early.log.texts(LogLevel::info).back().find("; tcp, 8 connections granted)"), std::string::npos);

  // A slow read is given up 1.5 s after the lease.
  AttemptBench late;
  late.backend->info = facts;
  // Lease and tunnel take no time here, so the 1500 ms measured below are just the wait for the
  // facts. Giving them up must not fail the attempt.
  late.backend->infoDelay = 10s;
  started = rt::LoopClock::now();
  result = late.run();
  EXPECT_EQ(result.outcome, Outcome::connected);
  EXPECT_FALSE(result.info);
  EXPECT_EQ(rt::LoopClock::now() - started, 1500ms);

  // A failed read leaves the facts out and says why at debug level.
  AttemptBench failing;
  failing.backend->infoError = "vpncmd SessionGet failed";
  result = failing.run();
  EXPECT_EQ(result.outcome, Outcome::connected);
  EXPECT_FALSE(result.info);
  const auto debug = failing.log.texts(LogLevel::debug);
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
    return line.rfind("session info unavailable: ", 0) == 0 &&
           line.find("vpncmd SessionGet failed") != std::string::npos;
  }));
}

// A server may count a lost session for a while and refuse the new one. ownSessionGrace therefore
// turns the refusal into failed, which can be tried again, when our own session was lost less than
// 60 s ago; code and message stay.
TEST(Attempt, ASessionsLimitJustAfterOurOwnLossIsRetried) {
  struct Row {
    std::chrono::seconds lostAgo;
    Outcome outcome;
  };
  // Both sides of the limit: 59 s still counts as our own session, exactly 60 s no longer does.
  for (const Row& row : {Row{59s, Outcome::failed}, Row{60s, Outcome::rejected}}) {
    SCOPED_TRACE(row.lostAgo.count());
    AttemptBench b;
    b.session->history.lostAt = rt::BootClock::now() - row.lostAgo;
    const auto result = ownSessionGrace(b.log.log(), *b.session,
                                        AttemptResult::rejected("sessions_limit", "Too many sessions"));
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(result.code, "sessions_limit");
    EXPECT_EQ(result.message, "Too many sessions");
    EXPECT_EQ(
        b.log.has(LogLevel::warn,
                  "session limit 59 s after our own session was lost: the server still counts it, retrying"),
        row.outcome == Outcome::failed);
  }
  // A session that never lost a connection has no such excuse, so the refusal stands.
  AttemptBench never;
  EXPECT_EQ(ownSessionGrace(never.log.log(), *never.session, AttemptResult::rejected("sessions_limit", "x"))
                .outcome,
            Outcome::rejected);
}

TEST(Attempt, APlanStepRecordsWhenItsAccountReturnedAndWhatTheSetUpCost) {
  AttemptBench b;
  auto script = FakeHostScript::accepting();
  script.connectDelay = 700ms;
  b.backend->script(kAttemptHost, script);
  AttemptOptions options;
  options.step = b.step(10000, 20000, AutoLane::restrictedDns);
  // The options are moved into the attempt, so the pointer to the step is copied first. The
  // attempt writes its times into that shared step.
  const auto step = options.step;
  const auto before = b.mono();
  EXPECT_EQ(b.run(std::move(options)).outcome, Outcome::connected);
  ASSERT_TRUE(step->accountUpAtMs);
  // The scripted 700 ms of the connect are the only time that passes before the account returns,
  // so both recorded values are exact.
  EXPECT_EQ(*step->accountUpAtMs - before, 700);
  EXPECT_EQ(b.parts->attempts.observedSetupMs, 700);
  ASSERT_EQ(b.backend->connects.size(), 1u);
  // The restricted DNS lane selects transport 4, and the account may not be TCP-only with it.
  EXPECT_EQ(b.backend->connects[0].transports, 4);
  EXPECT_FALSE(b.backend->connects[0].tcpOnly);
}

TEST(Attempt, APlanStepTakesOneLastLookAtTheWindowEnd) {
  // Polls at 0, 400, 800 and 1000 ms see the session connecting; the last
  // look right after the window end sees it up.
  AttemptBench b;
  b.backend->script(kAttemptHost, FakeHostScript::accepting(4));
  AttemptOptions options;
  options.step = b.step(1000, 20000);
  EXPECT_EQ(b.run(std::move(options)).outcome, Outcome::connected);
  EXPECT_TRUE(b.log.has(LogLevel::info, "plan attempt: the session came up at the window end"));
  // The tunnel found by the last look is kept, so the account must not have been disconnected.
  EXPECT_FALSE(b.cleanedUp());
}

TEST(Attempt, APlanStepBoundsItsPollsByTheWindowAndItsLastLookByTheCleanUpCost) {
  // A client whose status reads take 10 s: the poll is given up at the
  // window's end (1 s), the last look after the clean-up cost (400 ms).
  AttemptBench b;
  b.backend->pollDelay = 10s;
  AttemptOptions options;
  options.step = b.step(1000, 20000);
  const auto start = rt::LoopClock::now();
  const auto result = b.run(std::move(options));
  EXPECT_EQ(result.message, "connection timed out");
  // 1000 ms of window plus 400 ms for the last look. If either read were awaited in full, the
  // attempt would last 10 s or longer.
  EXPECT_EQ(rt::LoopClock::now() - start, 1400ms);
}

// A handoff that notes where the lane sockets are told to bind.
class LaneNotingHandoff : public AttemptHandoff {
 public:
  // Records every call, so the check on the whole list also proves that the source was given only
  // once.
  void laneSource(Session&, const std::string& source) override { sources.push_back(source); }
  std::vector<std::string> sources;
};

// With a CDN lane the dials go to the lane's addresses and not to the server, so the routes have
// to cover those addresses and no route may be pinned for the server.
TEST(Attempt, ACdnLaneRoutesTheLaneDialsInsteadOfPinningTheServer) {
  AttemptBench b;
  auto handoff = std::make_shared<LaneNotingHandoff>();
  b.parts->attempts.handoff = handoff;
  auto request = attemptRequest();
  request.cdnLane = CdnLane{};
  b.session = b.makeSession(request);
  // Set on the session by hand; the attempt takes the lane's addresses from there and must pass
  // the same list on to the network.
  b.session->cdn.laneIps = {"203.0.113.40", "203.0.113.41"};
  EXPECT_EQ(b.run().outcome, Outcome::connected);
  EXPECT_TRUE(b.network->laneRouted);
  EXPECT_EQ(b.network->laneDestinations, b.session->cdn.laneIps);
  EXPECT_TRUE(b.network->pinned.empty());
  EXPECT_EQ(handoff->sources, std::vector<std::string>{"192.0.2.10"});
}

}  // namespace
}  // namespace qb::helper
