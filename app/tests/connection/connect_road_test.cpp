// The connect road on its own, over a context of the test's and stand-ins
// for the flows beside it: every way out ends not busy with its error in the
// view, a winner reaches the engine once, and a road that a remote
// disconnect abandoned leaves the newer state alone. No controller stands
// behind it.

#include "app/connection/connect_road.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/tests/connection/context_stand.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/road_stand_ins.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// What the flows beside the road answer, and what they were asked.
struct RoadSide {
  bool remoteDisconnected = false;
  // The manual proxy in force, none without one.
  std::optional<ProxyConfig> proxy;
  // Set, it makes planGate return a task holding these capabilities and the road takes the plan
  // path; empty, planGate returns nullopt and the road goes on towards the account check and the
  // pick.
  std::optional<AutoCapsV1> planCaps;
  bool accountOk = true;
  PortPick pick = winnerPick();
  std::chrono::milliseconds pickDelay{0};
  // Runs inside the pick, before pickDelay is slept, so a test can change the state while the road
  // is still waiting for its answer.
  std::function<void()> duringPick;
  bool offerMade = false;

  // Compared as a whole, so an extra, missing or reordered call fails a case. The proxy,
  // fingerprint, connectRestricted and startTcpOff hooks don't write to it.
  std::vector<std::string> asked;
  std::shared_ptr<Session> handedOver;
  std::optional<bool> handedOverKillSwitch;
  // Stays 0 when the road ignores a connect, and is 1 after a road that got past that check, even
  // one that then failed.
  int settingsTaken = 0;
};

// The fixture builds the road's real parts by hand and fakes just the hooks. State such as view,
// session, current and generation is not declared here but comes from ContextStand, and tests read
// it directly to see what the road published.
class ConnectRoadTest : public ::testing::Test, public ContextStand {
 public:
  // Fills in deps but builds no road, so a test can still change deps before it calls make().
  ConnectRoadTest() {
    engine = std::make_shared<RoadEngine>(io.get_executor());
    deps = makeConnectionDeps(io.get_executor(), {settings, engine, false, DeviceInfo{}},
                              std::make_shared<MemorySecureStore>(), log,
                              [](std::string_view text) { return "<" + std::string(text) + ">"; });
    deps.fingerprints = offlineFingerprints();
    stillPaths(deps);
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  }

  // The road over the stand and `side`, made once the deps are final.
  ConnectRoad& make() {
    // The parts hold references to one another, so they go in the reverse of the order they are
    // made in below: road first, since it uses launch, retries, routes, display and accounts. The
    // context is replaced once nothing refers to it. A new part needs its place in both lists.
    road.reset();
    launch.reset();
    accounts.reset();
    display.reset();
    fingerprints.reset();
    routes.reset();
    retries.reset();
    directories.reset();
    ctx.emplace(context(deps));
    directories.emplace(deps, life);
    retries.emplace(*ctx);
    routes.emplace(*ctx);
    fingerprints.emplace(deps, life, [] { return NetworkFingerprints::Tunnel{}; });
    display.emplace(*ctx);
    accounts.emplace(*ctx, AccountChecks::Hooks{});
    launch.emplace(*ctx, SessionLaunch::Parts{*routes, *directories, *fingerprints}, launchHooks());
    road.emplace(*ctx, ConnectRoad::Parts{*launch, *retries, *routes, *display, *accounts}, hooks());
    return *road;
  }

  // The hooks capture `this` and read `side` when they are called, so a case may replace `side`
  // without building new hooks. The probe and seed hooks answer nullopt and the CDN hooks say no,
  // which leaves a plain launch.
  SessionLaunch::Hooks launchHooks() {
    SessionLaunch::Hooks h;
    // "plan" is written as soon as the launch asks for one, so it also appears when the engine
    // later refuses the request.
    h.plan = [this](PlanInput) -> boost::asio::awaitable<PlannedLaunch> {
      side.asked.emplace_back("plan");
      co_return PlannedLaunch{std::make_shared<Session>(DiagnosticsEntry{}, false), std::nullopt};
    };
    h.connectionProbe = [](const PortPick&, const std::optional<ProxyConfig>&,
                           const rt::SharedTask<NetworkFingerprint>&) { return std::nullopt; };
    h.mtuSeed = [](const PortPick&, const std::optional<ProxyConfig>&,
                   const rt::SharedTask<NetworkFingerprint>&) { return std::nullopt; };
    h.sizeSeeds = [](const CapabilitySet&, const NetworkFingerprint&, const std::string&) {
      return std::nullopt;
    };
    h.cdnChosen = [](const AppSettings&) { return false; };
    h.cdnUsable = [](const AppSettings&, const CapabilitySet&) { return false; };
    h.rememberedCdnRoute = [] { return std::optional<CdnRoute>{}; };
    h.endRestricted = [](bool) {};
    // Keeps the session twice: in `side` as proof of the hand-over, and in `session` as the
    // context's own. The test compares the two afterwards.
    h.handOver = [this](const std::shared_ptr<Session>& s, bool killSwitch) {
      side.handedOver = s;
      side.handedOverKillSwitch = killSwitch;
      session = s;
    };
    // Clears the context's session only if it is still the one being dropped, so a late drop of an
    // older session can't remove a newer one.
    h.dropSession = [this](const std::shared_ptr<Session>& s) {
      if (session == s) session.reset();
    };
    return h;
  }

  ConnectRoad::Hooks hooks() {
    ConnectRoad::Hooks h;
    h.remoteDisconnected = [this] { return side.remoteDisconnected; };
    h.settingsTaken = [this] { ++side.settingsTaken; };
    h.planGate = [this](const AppSettings&) -> std::optional<rt::SharedTask<std::optional<AutoCapsV1>>> {
      if (!side.planCaps) return std::nullopt;
      // The capabilities go in as a coroutine parameter, not as a capture: the parameter is copied
      // into the coroutine's frame, while a capture would die with the temporary lambda at the end
      // of this statement.
      return rt::SharedTask<std::optional<AutoCapsV1>>::start(
          io.get_executor(),
          [](std::optional<AutoCapsV1> caps) -> boost::asio::awaitable<std::optional<AutoCapsV1>> {
            co_return caps;
          }(side.planCaps));
    };
    // Answering true ends the road here with no error: the case that takes this path expects "plan
    // path" as its one entry and no connect on the engine.
    h.connectPlan = [this](const AppSettings&, const AutoCapsV1&, AttemptRef,
                           std::int64_t) -> boost::asio::awaitable<bool> {
      side.asked.emplace_back("plan path");
      co_return true;
    };
    h.startTcpOff = [](const AppSettings&) -> boost::asio::awaitable<bool> { co_return true; };
    h.loadRemembered = [this](const AppSettings&) -> boost::asio::awaitable<void> {
      side.asked.emplace_back("remembered");
      co_return;
    };
    h.connectRestricted = [](const AppSettings&, AttemptRef, RouteSet) -> boost::asio::awaitable<Restricted> {
      co_return Restricted::fallThrough;
    };
    // The source is part of the entry, so the table can tell an offer for a detected route from
    // one for a manual proxy. The answer decides the error: with no winner, false leaves
    // noServerReachable and true leaves none.
    h.offerRestricted = [this](std::int64_t, std::optional<ProxyConfig>, std::string source,
                               bool) -> boost::asio::awaitable<bool> {
      side.asked.push_back("offer " + source);
      co_return side.offerMade;
    };
    h.proxy = [this]() -> boost::asio::awaitable<std::optional<ProxyConfig>> { co_return side.proxy; };
    h.fingerprint = [this](const std::optional<ProxyConfig>&) {
      return rt::SharedTask<NetworkFingerprint>::start(
          io.get_executor(),
          []() -> boost::asio::awaitable<NetworkFingerprint> { co_return NetworkFingerprint{}; }());
    };
    // The order matters: the entry is written first, then duringPick runs, then the delay passes,
    // and `side.pick` is read last.
    h.pick = [this](const AppSettings&, std::optional<ProxyConfig>, rt::SharedTask<NetworkFingerprint>,
                    RouteSet) -> boost::asio::awaitable<PortPick> {
      side.asked.emplace_back("pick");
      if (side.duringPick) side.duringPick();
      if (side.pickDelay.count() > 0) co_await rt::sleepFor(side.pickDelay);
      co_return side.pick;
    };
    h.refreshAccount = [this](std::optional<ProxyConfig>) -> boost::asio::awaitable<bool> {
      side.asked.emplace_back("account");
      co_return side.accountOk;
    };
    // No expected list contains this entry or "port retry", so a road that started either one
    // would fail its case.
    h.checkAccountBeside = [this](std::int64_t) { side.asked.emplace_back("account beside"); };
    h.apiUnverified = []() -> boost::asio::awaitable<bool> { co_return false; };
    h.awaitStaleDirectory = []() -> boost::asio::awaitable<void> { co_return; };
    h.runPortRetry = [this]() -> boost::asio::awaitable<void> {
      side.asked.emplace_back("port retry");
      co_return;
    };
    return h;
  }

  // One road for the stand's current attempt, run to its end.
  void runRoad() {
    // The attempt carries the generation at the start. A test that raises `generation` during the
    // road thereby makes this attempt an old one.
    current = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, generation});
    qb::testing::runFor(io, road->connect(current), 2min);
  }

  // Declared first, so the manual clock is in place before io and the parts are made and stays
  // until they are destroyed.
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<RoadEngine> engine;
  // Made once for the fixture and not renewed between table cases, so a setting saved by one case
  // is still there in the next.
  std::shared_ptr<SettingsStore> settings =
      std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  ConnectionDeps deps;
  RoadSide side;
  // The optionals from here to `road` are declared in the order make() fills them. Members are
  // destroyed in reverse, so each part goes before the parts it refers to.
  std::optional<ControllerContext> ctx;
  std::optional<DirectoryKeeper> directories;
  std::optional<ErrorRetries> retries;
  std::optional<RouteChoice> routes;
  std::optional<NetworkFingerprints> fingerprints;
  std::optional<StatusDisplay> display;
  std::optional<AccountChecks> accounts;
  std::optional<SessionLaunch> launch;
  std::optional<ConnectRoad> road;
};

TEST_F(ConnectRoadTest, EveryWayOutEndsNotBusyWithItsErrorAndAtMostOneRequest) {
  struct Case {
    const char* what;
    std::function<void(ConnectRoadTest&)> before;
    std::optional<ConnectError> error;
    // Counts calls to the engine, including a refused one: "the helper refuses the request"
    // expects 1 together with an error.
    int connects;
    // What the flows beside the road were asked, in order.
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"a winner", {}, std::nullopt, 1, {"remembered", "account", "pick", "plan"}},
      {"no credentials stored",
       [](ConnectRoadTest& t) { t.deps.credentials->clear(); },
       ConnectError::invalidCredentials,
       0,
       {"remembered"}},
      {"the account refused",
       [](ConnectRoadTest& t) { t.side.accountOk = false; },
       ConnectError::invalidCredentials,
       0,
       {"remembered", "account"}},
      {"nothing answered and no offer",
       [](ConnectRoadTest& t) { t.side.pick = noWinner(); },
       ConnectError::noServerReachable,
       0,
       {"remembered", "account", "pick", "offer detected"}},
      {"nothing answered and an offer",
       [](ConnectRoadTest& t) {
         t.side.pick = noWinner();
         t.side.offerMade = true;
       },
       std::nullopt,
       0,
       {"remembered", "account", "pick", "offer detected"}},
      {"a captive portal",
       [](ConnectRoadTest& t) {
         t.side.pick = noWinner();
         // The flag alone changes the outcome of a pick without a winner: the error becomes
         // captivePortal and no offer is asked for.
         t.side.pick.captivePortal = true;
       },
       ConnectError::captivePortal,
       0,
       {"remembered", "account", "pick"}},
      {"the helper walks the plan",
       [](ConnectRoadTest& t) { t.side.planCaps = AutoCapsV1{}; },
       std::nullopt,
       0,
       {"plan path"}},
      {"the helper refuses the request",
       [](ConnectRoadTest& t) { t.engine->connectFails = true; },
       ConnectError::engine,
       1,
       {"remembered", "account", "pick", "plan"}},
      // A manual proxy without internet, no fall back to a direct route and
      // no offer made of it: the proxy's failure, with its check, and
      // nothing picked (last: the setting it saves stays).
      {"a proxy without internet, no offer made",
       [](ConnectRoadTest& t) {
         t.settings->save(t.settings->load().copyWith({.proxyFallbackDirect = false}));
         t.side.proxy = ProxyConfig("proxy.example", 3128);
         t.deps.proxyChecker = [](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> {
           co_return ProxyCheck::noInternet;
         };
       },
       ConnectError::proxyFailed,
       0,
       {"remembered", "offer manual"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One fixture serves all cases, so whatever a case can change is put back first: the answers,
    // the engine's counters, the credentials, the view and the session. `before` then changes it,
    // and make() builds the road last so that it starts from the changed deps.
    side = RoadSide{};
    engine->requests.clear();
    engine->connects = 0;
    engine->connectFails = false;
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
    view = ConnectionViewState{};
    session.reset();
    if (c.before) c.before(*this);
    make();
    runRoad();
    EXPECT_FALSE(view.busy);
    EXPECT_FALSE(road->running());
    EXPECT_EQ(view.error, c.error);
    EXPECT_EQ(engine->connects, c.connects);
    EXPECT_EQ(side.asked, c.asked);
    // Just the last case sets side.proxy, and its checker answers noInternet, so that is the value
    // expected there. In the other cases the view must hold no check result.
    EXPECT_EQ(view.proxyCheck, side.proxy ? std::optional(ProxyCheck::noInternet) : std::nullopt);
    EXPECT_EQ(side.settingsTaken, 1);
    ASSERT_TRUE(road->connectSettings()) << "the road keeps the settings it took";
    // Covers both the winner and the refused request. Even after the engine's refusal the session
    // was handed over, is still the context's, and points at the attempt it was launched for.
    if (c.connects == 1) {
      ASSERT_TRUE(side.handedOver);
      EXPECT_EQ(session, side.handedOver) << "the launched session became the context's";
      EXPECT_EQ(side.handedOverKillSwitch, settings->load().killSwitch);
      EXPECT_EQ(side.handedOver->attempt, current);
      ASSERT_EQ(engine->requests.size(), 1u);
      EXPECT_EQ(engine->requests[0].username, "alice");
      EXPECT_EQ(view.selectedServerId, engine->requests[0].primary.id);
    } else {
      EXPECT_FALSE(side.handedOver);
    }
  }
}

// A remote disconnect abandons the road while its pick runs: the road still
// ends, launches nothing, and leaves the newer state (still busy here) alone.
TEST_F(ConnectRoadTest, AnAbandonedRoadLeavesTheNewerStateAlone) {
  make();
  // The pick is still asleep for a second after the abandonment, so the road has to wake up and
  // find out by itself that it is no longer wanted.
  side.pickDelay = 1s;
  side.duringPick = [this] {
    road->abandon();
    // The remote disconnect's own move: a new generation.
    ++generation;
  };
  runRoad();
  EXPECT_EQ(engine->connects, 0);
  EXPECT_FALSE(road->running());
  EXPECT_TRUE(view.busy) << "an abandoned road publishes no end of its own";
  EXPECT_FALSE(view.error);
}

TEST_F(ConnectRoadTest, ARoadAfterARemoteDisconnectOrWhileBusyIsIgnored) {
  make();
  side.remoteDisconnected = true;
  runRoad();
  EXPECT_TRUE(logged(*log, "connect: ignored (remote disconnect)"));
  // Cleared so that the second run can be ignored only because of `busy`. The checks below then
  // cover both runs: neither took settings or asked anything.
  side.remoteDisconnected = false;
  view.busy = true;
  runRoad();
  EXPECT_TRUE(logged(*log, "connect: ignored (busy)"));
  EXPECT_TRUE(side.asked.empty());
  EXPECT_EQ(side.settingsTaken, 0);
  EXPECT_EQ(engine->connects, 0);
}

}  // namespace
}  // namespace qb::app::testing
