// The connect road end to end on a real controller over a scripted network
// and account service: each case ends in the view state with `busy` false,
// and with what the road asked of the proxy check, the picks, the account
// service and the engine, in the order it asked.

#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/road_stand_ins.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using Strings = std::vector<std::string>;

// An engine whose connects and disconnects are written to the road's events.
class SequenceEngine : public RoadEngine {
 public:
  // The script is held by reference and must outlive the engine. Connects are recorded through
  // RoadEngine's onConnect callback, disconnects through the override below.
  SequenceEngine(boost::asio::any_io_executor ex, RoadScript& script)
      : RoadEngine(std::move(ex)), _script(script) {
    onConnect = [this] { _script.events.push_back("connect"); };
  }
  // Not a coroutine itself: the event is written when disconnect is called, not when the returned
  // awaitable is awaited or finishes.
  boost::asio::awaitable<void> disconnect() override {
    _script.events.push_back("disconnect");
    return RoadEngine::disconnect();
  }

 private:
  RoadScript& _script;
};

class ConnectSequenceTest : public ControllerHarness {
 public:
  ConnectSequenceTest() { reset(); }
  using ControllerHarness::controller;
  using ControllerHarness::view;

  // Every fake anew; the picks and the account service answer from the
  // script, and an account is stored.
  void reset() {
    // The old controller goes first, before the fakes it was built on are replaced. References a
    // test took from an earlier make() are dead after this.
    controller.reset();
    // Assigned in place, so the script object keeps its address and references to it stay valid
    // while its events and queued answers start empty.
    script = RoadScript{};
    roadEngine = std::make_shared<SequenceEngine>(io.get_executor(), script);
    fresh(roadEngine);
    deps.route.scriptedPick = [this](bool viaProxy) { return script.pick(viaProxy); };
    deps.accountApi = std::make_shared<RoadAccountApi>(script);
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  }
  // The controller, built; what its start asked is not the road's.
  ConnectionController& make() {
    // Only the events are cleared. Answers already queued in `picks` and `refreshes` stay, and the
    // tests queue theirs after this call, so that they are meant for the connect.
    auto& c = ControllerHarness::make();
    script.events.clear();
    return c;
  }

  void saveSettings(const AppSettings::Changes& changes) { saveSettingChanges(*settings, changes); }
  // A cached account checked `age` ago.
  void cacheAccount(std::chrono::microseconds age) { cacheAccountAged(*settings, age); }
  // Runs a connect to its end, then what it left running for up to `after`.
  void connect(std::chrono::seconds after = std::chrono::seconds(30)) {
    connectThrough(io, *controller, after);
  }
  // A manual proxy whose check answers `answer`.
  void proxyChecked(ProxyCheck answer, bool fallbackDirect) {
    // The password saved here, "proxy-pw", is one of the two that the big table later searches for
    // in every log line.
    saveSettings({.proxyHostPort = std::string("proxy.example:3128"),
                  .proxyUser = std::string("pat"),
                  .proxyFallbackDirect = fallbackDirect});
    deps.credentials->saveProxyPassword("proxy-pw");
    // The coroutine reads `answer` and `this` from the closure, so the function stored in deps has
    // to live until the check has ended.
    deps.proxyChecker = [this, answer](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> {
      script.events.push_back("check");
      co_return answer;
    };
  }

  RoadScript script;
  // The same engine that fresh() received, kept under its own type so that tests can reach its
  // requests, capabilities and failure switch.
  std::shared_ptr<SequenceEngine> roadEngine;
};

// Records the keys read from it.
class ReadRecordingSecureStore : public MemorySecureStore {
 public:
  std::optional<std::string> read(std::string_view key) override {
    // Recorded before the lookup, so reading a key that isn't stored counts too.
    reads.emplace_back(key);
    return MemorySecureStore::read(key);
  }
  Strings reads;
};

// The keyring is asked for the proxy password only when a proxy is set: a
// connect without one has no call to wait for.
TEST_F(ConnectSequenceTest, TheProxyPasswordIsReadOnlyWhenAProxyIsSet) {
  for (const bool proxySet : {false, true}) {
    SCOPED_TRACE(proxySet ? "a proxy" : "no proxy");
    reset();
    auto secrets = std::make_shared<ReadRecordingSecureStore>();
    // Both the store and the CredentialsStore built on it are replaced, before make(). The account
    // saved by reset() went into the old store, so it is saved again, and the proxy password
    // follows after the swap so that it lands in the recording store.
    deps.secrets = secrets;
    deps.credentials = std::make_shared<CredentialsStore>(*secrets);
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
    if (proxySet) proxyChecked(ProxyCheck::ok, false);
    make();
    script.refreshes.push_back({InvalidCredentials{"no"}, 1s});
    // Drops the reads made while the controller was built and started, leaving those of the
    // connect alone.
    secrets->reads.clear();
    connect();
    const auto proxyReads = std::count(secrets->reads.begin(), secrets->reads.end(), "proxyPassword");
    // Compares presence, not a number: how often the password is read with a proxy is left open.
    EXPECT_EQ(proxyReads > 0, proxySet) << ::testing::PrintToString(secrets->reads);
    // Guards against an empty success: it shows that the connect really reads from this store, so
    // finding no "proxyPassword" means something.
    EXPECT_NE(std::find(secrets->reads.begin(), secrets->reads.end(), "username"), secrets->reads.end());
  }
}

TEST_F(ConnectSequenceTest, EveryWayOutOfTheRoadEndsNotBusy) {
  struct Case {
    const char* what;
    std::function<void(ConnectSequenceTest&)> before;               // settings, stores, deps
    // Runs after make(), unlike `before`, because it queues answers for the connect and may reach
    // into the built controller.
    std::function<void(RoadScript&, ConnectSequenceTest&)> script;  // the network's answers
    std::optional<ConnectError> error;
    int connects;
    // A sign-in leaves two events, one when it starts and one when it answers. Where "refresh
    // done" stands shows whether the road waited for it.
    Events events;
    // True when a proxy is set but the connect went direct, after a failed check or because no
    // server answered through the proxy.
    bool proxyBypassed = false;
    std::optional<ProxyCheck> proxyCheck = std::nullopt;
    // The road left a restricted offer in the view.
    bool offered = false;
    // Lines the road logged (an offer's among them).
    Strings lines = {};
    // The session ended for refused credentials.
    bool endedForCredentials = false;
  };
  // The one-second answer makes the order visible. With a fresh cached account, pick and connect
  // happen at 0 s and the refusal at 1 s ends a session already handed over; without one, the road
  // waits and ends before the pick.
  const auto invalid = [](RoadScript& c, ConnectSequenceTest&) {
    c.refreshes.push_back({InvalidCredentials{"no"}, 1s});
  };
  const Case cases[] = {
      {"no credentials stored",
       [](auto& t) { t.deps.credentials->clear(); },
       {},
       ConnectError::invalidCredentials,
       0,
       {}},
      {"proxy authRequired without fallback",
       [](auto& t) { t.proxyChecked(ProxyCheck::authRequired, false); },
       {},
       ConnectError::proxyFailed,
       0,
       {"check"},
       false,
       ProxyCheck::authRequired},
      {"proxy noInternet gives the offer",
       [](auto& t) { t.proxyChecked(ProxyCheck::noInternet, false); },
       {},
       ConnectError::noInternet,
       0,
       {"check"},
       false,
       std::nullopt,
       true,
       {"restricted mode offered: restrictedViaProxy via manual proxy"}},
      {"failed proxy check, a server answers directly",
       [](auto& t) {
         // After a failed check the direct pick comes first and the account is refreshed once a
         // server has answered. With a working proxy the refresh comes before the pick.
         t.proxyChecked(ProxyCheck::unreachable, true);
         t.cacheAccount(1h);  // fresh, but a configured proxy rules the fast connect out
       },
       {},
       std::nullopt,
       1,
       {"check", "pick direct", "refresh direct", "refresh done", "connect"},
       true,
       ProxyCheck::unreachable},
      {"no server through a working proxy, one directly",
       [](auto& t) { t.proxyChecked(ProxyCheck::ok, true); },
       [](RoadScript& c, ConnectSequenceTest&) { c.picks.push_back({noWinner()}); },
       std::nullopt,
       1,
       {"check", "refresh proxy", "refresh done", "pick proxy", "pick direct", "connect"},
       true},
      {"account checked exactly 24 h ago: fast",
       [](auto& t) { t.cacheAccount(24h); },
       [](RoadScript& c, ConnectSequenceTest&) {
         // The 24 h limit is inclusive. The check starts beside the road and answers after 1 s, so
         // "refresh done" comes after "connect".
         c.refreshes.push_back({LoginOk{}, 1s});
       },
       std::nullopt,
       1,
       {"refresh direct", "pick direct", "connect", "refresh done"}},
      {"account checked 24 h and 1 us ago: waits",
       [](auto& t) { t.cacheAccount(24h + 1us); },
       [](RoadScript& c, ConnectSequenceTest&) {
         // One microsecond over the limit is enough to wait: the same answer now comes before
         // "pick direct".
         c.refreshes.push_back({LoginOk{}, 1s});
       },
       std::nullopt,
       1,
       {"refresh direct", "refresh done", "pick direct", "connect"}},
      {"account checked in the future: waits",
       [](auto& t) { t.cacheAccount(-1min); },
       [](RoadScript& c, ConnectSequenceTest&) {
         // An age of minus one minute is below 24 h but doesn't count as fresh, so a clock that
         // was set back can't give a fast connect.
         c.refreshes.push_back({LoginOk{}, 1s});
       },
       std::nullopt,
       1,
       {"refresh direct", "refresh done", "pick direct", "connect"}},
      {"credentials refused before the pick",
       {},
       invalid,
       ConnectError::invalidCredentials,
       0,
       {"refresh direct", "refresh done"}},
      {"fast check refuses the credentials after the hand-over",
       [](auto& t) { t.cacheAccount(1h); },
       invalid,
       ConnectError::invalidCredentials,
       1,
       {"refresh direct", "pick direct", "connect", "refresh done", "disconnect"},
       false,
       std::nullopt,
       false,
       {},
       true},
      {"fast check refuses the credentials while the pick races",
       [](auto& t) { t.cacheAccount(1h); },
       [](RoadScript& c, ConnectSequenceTest&) {
         c.refreshes.push_back({InvalidCredentials{"no"}, 1s});
         // The refusal arrives at 1 s and the pick would win at 5 s, so the engine gets no
         // connect. It is still told to disconnect, and the session end is recorded as refused
         // credentials.
         c.picks.push_back({winnerPick(), 5s});
       },
       ConnectError::invalidCredentials,
       0,
       {"refresh direct", "pick direct", "refresh done", "disconnect"},
       false,
       std::nullopt,
       false,
       {},
       true},
      {"an unreadable proxy setting: no proxy",
       [](auto& t) { t.saveSettings({.proxyHostPort = std::string("no-port-here")}); },
       {},
       std::nullopt,
       1,
       {"refresh direct", "refresh done", "pick direct", "connect"}},
      {"TCP turned off, no other carrier yet",
       [](auto& t) {
         t.roadEngine->caps = CapabilitySet{"transportSelect"};
         // Manual transports with "dns" as the sole entry leave TCP out. The road ends before the
         // account or the network is asked, hence the empty event list.
         t.saveSettings({.autoTuning = false, .manualTransports = Strings{"dns"}});
       },
       {},
       ConnectError::noTransport,
       0,
       {}},
      {"an exception from the engine",
       [](auto& t) { t.roadEngine->connectFails = true; },
       {},
       ConnectError::engine,
       1,
       {"refresh direct", "refresh done", "pick direct", "connect"}},
      {"a disconnect while the pick races",
       {},
       [](RoadScript& c, ConnectSequenceTest& t) {
         // Raising the generation inside the pick makes the attempt an old one. The winner is then
         // dropped without a connect and without an error, since the user asked for the stop.
         c.picks.push_back({winnerPick(), 5s, [&t] { ++t.view().generation(); }});
       },
       std::nullopt,
       0,
       {"refresh direct", "refresh done", "pick direct"}},
      {"captive portal",
       {},
       [](RoadScript& c, ConnectSequenceTest&) {
         PortPick captive;
         // Unlike the road's own test, the offer here is real: the view gets both the
         // captivePortal error and a restricted offer, logged with a line of its own.
         captive.captivePortal = true;
         c.picks.push_back({captive});
       },
       ConnectError::captivePortal,
       0,
       {"refresh direct", "refresh done", "pick direct"},
       false,
       std::nullopt,
       true,
       {"captive portal: restricted mode offered"}},
      {"no winner: the offer",
       {},
       [](RoadScript& c, ConnectSequenceTest&) { c.picks.push_back({noWinner()}); },
       ConnectError::noServerReachable,
       0,
       {"refresh direct", "refresh done", "pick direct"},
       false,
       std::nullopt,
       true,
       {"restricted mode offered: restricted (servers blocked)"}},
      {"a port retry scheduled during the road starts after busy cleared",
       {},
       [](RoadScript& c, ConnectSequenceTest& t) {
         // The retry has to wait for the road's end, because a connect that enters while `busy` is
         // set is ignored. It then runs the whole sequence again, which gives the second set of
         // events. Only one pick is queued, so the retry's pick gets the script's default answer,
         // a winner.
         c.picks.push_back({winnerPick(), 0s, [&t] {
                              partsOf(*t.controller)
                                  .retries.schedulePortRetry(t.view().attempt(), RouteSet{FailedRoute{443}});
                            }});
       },
       std::nullopt,
       2,
       {"refresh direct", "refresh done", "pick direct", "connect", "refresh direct", "refresh done",
        "pick direct", "connect"},
       false,
       std::nullopt,
       false,
       {"retrying on another port (skipping {443})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // The order is fixed: settings and deps before the controller is built, scripted answers after
    // it.
    if (c.before) c.before(*this);
    auto& road = make();
    if (c.script) c.script(script, *this);
    connect();
    const auto& s = road.state();
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(engine->connects, c.connects);
    EXPECT_EQ(script.events, c.events);
    EXPECT_EQ(s.offer.has_value(), c.offered);
    // Counts the lines instead of just finding one, so an offer logged twice fails. The captive
    // portal's line contains the same words and counts as well.
    const auto offers = std::count_if(log->lines.begin(), log->lines.end(), [](const std::string& line) {
      return line.find("restricted mode offered") != std::string::npos;
    });
    EXPECT_EQ(offers, c.offered ? 1 : 0);
    for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    // Compared as two booleans, so a session wrongly marked as ended for credentials fails in the
    // other cases too.
    EXPECT_EQ(view().endedBy() == SessionStop::invalidCredentials(), c.endedForCredentials);
    EXPECT_EQ(s.proxyBypassed, c.proxyBypassed);
    EXPECT_EQ(s.proxyCheck, c.proxyCheck);
    // Without a hand-over the optimistic state ends with the road; after a
    // failed one the engine's own state shows.
    if (c.connects == 0 || c.error) {
      EXPECT_EQ(s.vpn.state, VpnState::disconnected);
    }
    EXPECT_FALSE(partsOf(road).road.running());
    // No log line carries a password.
    for (const auto& line : log->lines)
      for (const char* secret : {"s3cret-pw", "proxy-pw"})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(ConnectSequenceTest, AFallbackCarriesItsReasonIntoTheLaunch) {
  struct Case {
    ProxyCheck check;
    bool proxyWins;
    std::string fallback;
  } cases[] = {{ProxyCheck::unreachable, true, "unreachable"},
               {ProxyCheck::authRequired, true, "authRequired"},
               {ProxyCheck::noInternet, true, "noInternet"},
               {ProxyCheck::ok, false, "servers"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fallback);
    reset();
    proxyChecked(c.check, true);
    auto& road = make();
    // A failed check already sends the road direct, so those cases need no scripted loser. With
    // ProxyCheck::ok the first pick goes through the proxy and must find nothing before the
    // fallback happens, and the reason is then "servers".
    if (!c.proxyWins) script.picks.push_back({noWinner()});
    connect();
    // Stops the test here if the launch count is wrong, since the next lines index the first
    // request.
    ASSERT_EQ(roadEngine->requests.size(), 1u);
    EXPECT_FALSE(roadEngine->requests[0].proxy);
    ASSERT_TRUE(view().session());
    EXPECT_EQ(view().session()->entry.proxyFallback, c.fallback);
    EXPECT_TRUE(road.state().proxyBypassed);
  }
}

TEST_F(ConnectSequenceTest, TheFastCheckRefusalIsLoggedAndEndsTheSessionForBadCredentials) {
  cacheAccount(1h);
  auto& road = make();
  script.refreshes.push_back({InvalidCredentials{"no"}, 1s});
  connect();
  EXPECT_TRUE(logged("fast connect: account check said invalidCredentials; stopping"));
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(view().endedBy(), SessionStop::invalidCredentials());
  // The finished check must not stay pending after it has ended the session.
  EXPECT_FALSE(partsOf(road).signIn.pendingCheck());
  // A check that fails outright changes nothing.
  reset();
  cacheAccount(1h);
  auto& calm = make();
  // An account service that can't be reached says nothing about the credentials, so the running
  // session stays up: no disconnect and no error. The engine is new after reset(), so its count
  // starts at 0.
  script.refreshes.push_back({AccountUnreachable{}, 1s});
  connect();
  EXPECT_EQ(engine->disconnects, 0);
  EXPECT_FALSE(calm.state().error);
}

TEST_F(ConnectSequenceTest, ConnectsThatAreDroppedOrIgnored) {
  auto& road = make();
  // Automatic start with `autoConnect` off, and wake recovery: nothing.
  qb::testing::runFor(io, road.connect(ConnectOrigin::startupAutoConnect), 10s);
  qb::testing::runFor(io, road.connect(ConnectOrigin::wakeRecovery), 10s);
  EXPECT_TRUE(script.events.empty());
  // Dropped before an attempt is even created, not started and then ended.
  EXPECT_FALSE(view().attempt());

  // A second connect while a road runs does nothing and logs nothing; a
  // retry that enters the road then is logged as ignored.
  script.picks.push_back({winnerPick(), 5s});
  // Spawned instead of run to its end: the pick takes 5 s, so after advancing 1 s the road is
  // still in it and `busy` is set.
  rt::spawn(io, road.connect());
  qb::testing::advance(io, 1s);
  ASSERT_TRUE(road.state().busy);
  const auto attempt = view().attempt();
  const auto lines = log->lines.size();
  qb::testing::runFor(io, road.connect(), 10s);
  EXPECT_EQ(view().attempt(), attempt);
  EXPECT_EQ(log->lines.size(), lines);
  // Enters the inner road directly, as a retry does, and so passes the controller's silent drop
  // and reaches the check that logs.
  qb::testing::runFor(io, partsOf(road).road.connect(attempt), 10s);
  EXPECT_TRUE(logged("connect: ignored (busy)"));
  qb::testing::advance(io, 10s);
  EXPECT_EQ(engine->connects, 1);

  // After a remote disconnect a retry is ignored; a user's connect runs.
  feed(statusOf(VpnState::error, "buc-1", "remote_disconnect"));
  // Given the current generation and stored as the view's attempt, so the remote disconnect is the
  // one reason left to ignore it.
  auto stale = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view().generation()});
  view().attempt() = stale;
  qb::testing::runFor(io, partsOf(road).road.connect(stale), 10s);
  EXPECT_TRUE(logged("connect: ignored (remote disconnect)"));
  EXPECT_EQ(engine->connects, 1);
  connect();
  EXPECT_EQ(engine->connects, 2);
  // The user's connect cleared the mark; otherwise later retries would still be ignored.
  EXPECT_FALSE(partsOf(road).pipeline.remoteDisconnected());

  // With `autoConnect` on the automatic start connects.
  saveSettings({.autoConnect = true});
  qb::testing::runFor(io, road.connect(ConnectOrigin::startupAutoConnect), 1min);
  EXPECT_EQ(engine->connects, 3);
}

TEST_F(ConnectSequenceTest, AStaleDirectoryWaitsForTheSignInAndTheFetchAtMostSixSecondsEach) {
  struct Case {
    const char* what;
    bool cdn;
    std::chrono::seconds login;  // the parallel sign-in's answer time
    std::chrono::seconds fetch;  // the directory fetch's
    // Time from the connect to the pick. The limits run one after the other: a sign-in at 5 s and
    // a hanging fetch give 5 + 6 = 11 s, while a hanging sign-in gives 6 s, although the fetch
    // would answer at 10 s. With 2 s and 3 s the pick comes at 3 s, as the fetch runs meanwhile.
    std::chrono::seconds pickAt;
  } cases[] = {
      {"both answer", false, 2s, 3s, 3s},
      {"the sign-in answers, the fetch hangs: 6 s after the sign-in", false, 5s, 30s, 11s},
      {"the sign-in hangs: 6 s, and no wait for the fetch", false, 30s, 10s, 6s},
      {"a directory with CDN endpoints does not wait", true, 30s, 30s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Makes the account fresh, so the sign-in runs beside the road and any delay before the pick
    // comes from the directory wait.
    cacheAccount(1h);
    DirectoryServer server;
    server.id = "buc-1";
    server.tlsName = "buc-1.example";
    if (c.cdn)
      server.cdnEndpoints.push_back(
          CdnEndpoint{"buc-1", "buc-1.example", {"cdn.example"}, {443}, "/lane", {}});
    auto& road = make();
    partsOf(road).directories.adopt(ServerDirectory::of("rev", {}, {server}));
    script.refreshes.push_back({LoginOk{}, std::chrono::milliseconds(c.login)});
    // The fetch starts before `start` is read, but no time is advanced in between, so its duration
    // counts from the connect. The duration is a parameter because the temporary lambda is gone
    // before the coroutine resumes.
    partsOf(road).directories.follow(
        rt::SharedTask<bool>::start(io, [](std::chrono::seconds d) -> boost::asio::awaitable<bool> {
          co_await rt::sleepFor(d);
          co_return true;
        }(c.fetch)));
    std::optional<rt::LoopClock::time_point> pickedAt;
    script.picks.push_back({winnerPick(), 0s, [&] { pickedAt = rt::LoopClock::now(); }});
    const auto start = rt::LoopClock::now();
    connect();
    ASSERT_TRUE(pickedAt);
    EXPECT_EQ(*pickedAt - start, c.pickAt);
    EXPECT_FALSE(road.state().busy);
  }
}

TEST_F(ConnectSequenceTest, AnAbandonedRoadLeavesTheNewerRoadBusy) {
  auto& road = make();
  // Timeline: the first pick answers at 10 s. The remote disconnect comes at 1 s and the second
  // road starts then, with a pick that answers at 21 s. At 12 s the old road has woken and `busy`
  // must still be set; at 27 s the second road has ended with the single connect.
  script.picks.push_back({winnerPick(), 10s});
  rt::spawn(io, road.connect());
  qb::testing::advance(io, 1s);
  // The helper gave the session to another client: the old road's token goes.
  feed(statusOf(VpnState::error, "buc-1", "remote_disconnect"));
  EXPECT_FALSE(road.state().busy);
  script.picks.push_back({winnerPick(), 20s});
  rt::spawn(io, road.connect());
  qb::testing::advance(io, 1s);
  ASSERT_TRUE(road.state().busy);
  // The old road wakes at 10 s, is cancelled, and ends without touching busy.
  qb::testing::advance(io, 10s);
  EXPECT_TRUE(road.state().busy);
  EXPECT_EQ(engine->connects, 0);
  qb::testing::advance(io, 15s);
  EXPECT_FALSE(road.state().busy);
  EXPECT_EQ(engine->connects, 1);
}

}  // namespace
}  // namespace qb::app::testing
