/*
 * Runs the quick actions and the latency measurement on a real controller whose engine, dials and
 * stores are fakes. The table tests build the fakes anew for a row with reset(), put a state on
 * show with showing(), run one action to its end on the io_context, and then read the engine's
 * counters, the log and the settings store. The actions get their controller through a callback,
 * so a test can replace it or hand out none. The latency tests script what each dial does and read
 * the times back from the controller's state and the endpoint memory. Durations are taken on
 * rt::LoopClock, which is why they can be compared exactly.
 */
#include "app/connection/quick_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/road_stand_ins.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;

// An engine whose disconnect never answers: a helper that stopped.
class SilentStopEngine : public RoadEngine {
 public:
  using RoadEngine::RoadEngine;
  // Counts before it waits, so a call that is given up halfway still shows in `disconnects`. The
  // 24 h is far beyond the one minute the tests allow, so a caller that returns in time must have
  // stopped waiting by itself.
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_await rt::sleepFor(24h);
  }
};

// A real controller over an engine that records its connects (and may fail
// them) and a stored account.
class QuickActionsTest : public ControllerHarness {
 protected:
  QuickActionsTest() { reset(); }

  // Every fake anew, over `with` as the engine (a recording one without).
  void reset(std::shared_ptr<RoadEngine> with = nullptr) {
    // The same engine object is kept here and passed to fresh(), so hooks set through `roadEngine`
    // and counters read through `engine` belong together.
    roadEngine = with ? std::move(with) : std::make_shared<RoadEngine>(io.get_executor());
    fresh(roadEngine);
    // Saved after fresh(), because that call replaces the stores and an earlier save would be lost
    // with the old ones.
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  }
  // The callback reads `controller` when it is called and hands out a bare pointer, so the actions
  // own nothing and follow a controller that was replaced in between.
  QuickActions actions() {
    return QuickActions([this]() -> ConnectionController* { return controller.get(); });
  }
  // The controller showing `state` (and `busy`), with the engine in it too.
  ConnectionController& showing(VpnState state, bool busy = false) {
    // The state goes to two places: the display, and the published view that also carries `busy`.
    // The status names buc-1 in both, whatever server the settings hold.
    auto& c = make();
    partsOf(c).display.take(statusOf(state, "buc-1"));
    view().publish({.vpn = statusOf(state, "buc-1"), .busy = busy});
    return c;
  }

  // The engine under its own type, needed for the onConnect hook.
  std::shared_ptr<RoadEngine> roadEngine;
};

// Being busy holds back a connect but not a disconnect: disconnected and busy does nothing but
// log, while reconnecting and busy still disconnects once.
TEST_F(QuickActionsTest, ToggleDisconnectsUnlessAtRestAndConnectsUnlessBusy) {
  struct Case {
    VpnState state;
    bool busy;
    int connects;
    int disconnects;
    std::string line;  // empty: none
  } cases[] = {
      {VpnState::disconnected, false, 1, 0, ""},
      {VpnState::error, false, 1, 0, ""},
      {VpnState::disconnected, true, 0, 0, "toggle: ignored, busy (shown disconnected)"},
      {VpnState::connecting, false, 0, 1, "toggle: disconnect (shown connecting)"},
      {VpnState::connected, false, 0, 1, "toggle: disconnect (shown connected)"},
      {VpnState::reconnecting, true, 0, 1, "toggle: disconnect (shown reconnecting)"},
      {VpnState::disconnecting, false, 0, 1, "toggle: disconnect (shown disconnecting)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(name(k.state)) + (k.busy ? " busy" : ""));
    reset();
    showing(k.state, k.busy);
    runFor(io, actions().toggle(), 1min);
    EXPECT_EQ(engine->connects, k.connects);
    EXPECT_EQ(engine->disconnects, k.disconnects);
    // Looks for the prefix first, so an unexpected toggle line fails the rows that want none; the
    // exact wording is compared only where a line is due.
    const bool toggleLogged = std::any_of(log->lines.begin(), log->lines.end(),
                                          [](const std::string& l) { return l.starts_with("toggle: "); });
    EXPECT_EQ(toggleLogged, !k.line.empty());
    if (!k.line.empty()) {
      EXPECT_NE(std::find(log->lines.begin(), log->lines.end(), k.line), log->lines.end());
    }
  }
}

// The choice is saved in each row, but the session moves only if the choice differs from the
// stored one, the state is connected and no road is busy. The first row picks automatic, which is
// already stored, so it neither notifies nor moves.
TEST_F(QuickActionsTest, UseServerSavesAndMovesOnlyALiveSession) {
  struct Case {
    std::string name;
    ServerChoice choice;
    VpnState state;
    bool busy;
    bool moves;
  } cases[] = {
      {"the same server, connected", ServerChoice::automatic, VpnState::connected, false, false},
      {"another server, connected", ServerChoice::buc2, VpnState::connected, false, true},
      {"another server, disconnected", ServerChoice::buc2, VpnState::disconnected, false, false},
      {"another server, in error", ServerChoice::buc1, VpnState::error, false, false},
      {"another server, a road busy", ServerChoice::buc1, VpnState::connecting, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    reset();
    showing(k.state, k.busy);
    // The wish to be connected is compared as a pointer, so a new token set during the move would
    // not pass for this one.
    const auto intent = std::make_shared<const char>('x');
    view().connectedIntent() = intent;
    // Stays -1 if no connect happens, which cannot be mistaken for a connect that came before any
    // disconnect (0).
    int disconnectsAtConnect = -1;
    std::optional<ServerChoice> savedAtConnect;
    bool intentAtConnect = false;
    // Takes its readings at the moment of the connect, because the totals after the run cannot
    // tell which step came first.
    roadEngine->onConnect = [&] {
      disconnectsAtConnect = engine->disconnects;
      savedAtConnect = settings->load().server;
      intentAtConnect = view().connectedIntent() == intent;
    };
    int changes = 0;
    auto sub = deps.settingsController->observable().listen([&](const auto&, const auto&) { ++changes; });
    runFor(io, actions().useServer(k.choice), 1min);
    EXPECT_EQ(settings->load().server, k.choice);
    EXPECT_EQ(changes, k.choice != ServerChoice::automatic ? 1 : 0);
    EXPECT_EQ(engine->disconnects, k.moves ? 1 : 0);
    EXPECT_EQ(engine->connects, k.moves ? 1 : 0);
    if (k.moves) {
      // Disconnected first, keeping the wish to be connected, then connected
      // with the new choice.
      EXPECT_EQ(disconnectsAtConnect, 1);
      EXPECT_EQ(savedAtConnect, k.choice);
      EXPECT_TRUE(intentAtConnect);
    }
  }
}

// A server chosen while the preferences file cannot be written (its folder
// refuses new files) is in force all the same: the session moves to it, and
// the connect reads it from the store.
TEST_F(QuickActionsTest, AServerChosenWithoutAWritableFileStillMovesTheSession) {
  qb::testing::TempDir dir("qb-quick-prefs");
  const std::string path = dir.path() + "/preferences.json";
  settings = std::make_shared<SettingsStore>(FilePreferences::open(path), path, nullptr);
  // Written while the file can still be saved, so that there is a stored automatic choice to find
  // at the end. It has to come before the next line blocks the saves.
  settings->save(AppSettings{});
  // A folder with something in it takes the name of the temporary file, so a save that goes
  // through that name cannot create its file.
  std::filesystem::create_directories(path + ".tmp/blocked");
  // Both the store and its controller are swapped before showing() builds the connection
  // controller from `deps`; later it would still hold the old ones.
  deps.settings = settings;
  deps.settingsController = std::make_shared<SettingsController>(*settings);
  showing(VpnState::connected);
  view().connectedIntent() = std::make_shared<const char>('x');
  std::optional<ServerChoice> readAtConnect;
  roadEngine->onConnect = [&] { readAtConnect = settings->load().server; };
  int failures = 0;
  auto told = deps.settingsController->listenSaveFailures([&] { ++failures; });
  runFor(io, actions().useServer(ServerChoice::buc2), 1min);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(engine->connects, 1);
  EXPECT_EQ(readAtConnect, ServerChoice::buc2);
  // A second store opened on the same path still reads automatic: buc2 lived only in the memory of
  // the first store, and that was enough for the connect.
  EXPECT_EQ(SettingsStore(FilePreferences::open(path), path).load().server, ServerChoice::automatic);
}

TEST_F(QuickActionsTest, DisconnectForQuitWaitsTenSecondsAtMostAndNeverFails) {
  struct Case {
    std::string name;
    VpnState state;
    bool silent;
    bool fails;
    int disconnects;
    std::chrono::seconds took;
  } cases[] = {
      {"the helper stopped", VpnState::connected, true, false, 1, 10s},
      {"the helper answers", VpnState::connected, false, false, 1, 0s},
      {"the helper fails", VpnState::reconnecting, false, true, 1, 0s},
      {"nothing to end", VpnState::disconnected, false, false, 0, 0s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A null engine makes reset() fall back to the recording one. The failure flag is set
    // afterwards, since reset() replaces the engine that carries it.
    reset(k.silent ? std::make_shared<SilentStopEngine>(io.get_executor()) : nullptr);
    engine->disconnectFails = k.fails;
    showing(k.state);
    view().connectedIntent() = std::make_shared<const char>('x');
    const auto start = rt::LoopClock::now();
    // The minute allowed here is longer than the ten seconds expected, so it is the action's own
    // limit that ends the wait on a silent helper.
    EXPECT_NO_THROW(runFor(io, actions().disconnectForQuit(), 1min));
    EXPECT_EQ(rt::LoopClock::now() - start, k.took);
    EXPECT_EQ(engine->disconnects, k.disconnects);
    // The wish to be connected is dropped in each row, also where there was no session to end or
    // the engine failed.
    EXPECT_FALSE(view().connectedIntent());
    // Ends the controller and lets the loop run what is ready before the next row builds new
    // fakes, so a disconnect left unanswered does not reach into that row.
    controller.reset();
    settle(io);
  }
}

TEST_F(QuickActionsTest, ActionsWithoutAControllerDoNothing) {
  QuickActions none([]() -> ConnectionController* { return nullptr; });
  runFor(io, none.toggle(), 1min);
  runFor(io, none.useServer(ServerChoice::buc1), 1min);
  runFor(io, none.disconnectForQuit(), 1min);
  // Without a controller the chosen server is not even saved, so the store keeps automatic.
  EXPECT_EQ(settings->load().server, ServerChoice::automatic);
  EXPECT_EQ(engine->connects + engine->disconnects, 0);
}

// The latency run on a real controller over the fakes.
class LatencyTest : public ControllerHarness {
 protected:
  // No traffic warm-up holds a session's counters back.
  LatencyTest() { deps.notes.trafficWarmup = std::chrono::milliseconds(0); }
};

TEST_F(LatencyTest, ASilentServerIsShownWithoutATimeAndLeavesItsMemoryAlone) {
  using Answer = qb::testing::ScriptedConnect::Answer;
  // Each endpoint of a server gets the same answer, so the result does not depend on which of them
  // is dialled.
  for (const auto& e : endpointsOf("buc-1")) net.script(e.dial, Answer::connect, 40ms);
  for (const auto& e : endpointsOf("buc-2")) net.script(e.dial, Answer::never);
  auto& c = make();
  const auto start = rt::LoopClock::now();
  runFor(io, c.measureLatencies(), 1min);
  EXPECT_LE(rt::LoopClock::now() - start, 1500ms);
  EXPECT_EQ(c.state().latencies,
            (ServerLatencies{{"buc-1", std::chrono::milliseconds(40)}, {"buc-2", std::nullopt}}));
  // One dial per server, all at once.
  EXPECT_EQ(net.calls().size(), 2u);
  EXPECT_EQ(net.maxInFlight(), 2);
  // The answering server's first candidate has the time; nothing else does.
  const auto& memory = deps.endpointMemory->memory();
  // The id of a default fingerprint is the key the run recorded under. The loop below collects the
  // stored times over both servers, so the single {40} also proves that the silent server got no
  // entry.
  const std::string id = NetworkFingerprint{}.id();
  std::vector<std::vector<std::int64_t>> recorded;
  for (const auto& server : {"buc-1", "buc-2"})
    for (const auto& e : endpointsOf(server))
      if (const EndpointStat* s = memory.peek(id, e); s && !s->tcpMs.empty()) recorded.push_back(s->tcpMs);
  EXPECT_EQ(recorded, (std::vector<std::vector<std::int64_t>>{{40}}));
}

TEST_F(LatencyTest, AtMostEightDialsAtATimeAndOneRunForCallersMeanwhile) {
  using Answer = qb::testing::ScriptedConnect::Answer;
  std::vector<DirectoryServer> servers;
  // Thirty servers with one endpoint each, at different addresses so that each has its own script.
  // At eight dials of 100 ms at a time they need four rounds, about 400 ms.
  for (int i = 0; i < 30; ++i) {
    DirectoryServer s;
    s.id = "far-" + std::to_string(i);
    s.label = s.id;
    s.tlsName = s.id + ".vpn.test";
    s.ports = {443};
    s.endpoints = {
        ServerEndpoint{s.id, "10.77.0." + std::to_string(i + 1), s.tlsName, EndpointKind::directIp}};
    net.script(s.endpoints[0].dial, Answer::connect, 100ms);
    servers.push_back(std::move(s));
  }
  auto& c = make();
  partsOf(c).directories.adopt(ServerDirectory::of("r1", {}, std::move(servers)));
  // The settings page opened three times while the first run goes on.
  int done = 0;
  // The controller and the counter go in as parameters because a coroutine keeps copies of its
  // parameters, while captures would die with the temporary lambda.
  for (int i = 0; i < 3; ++i)
    rt::spawn(io, [](ConnectionController* ctl, int* count) -> boost::asio::awaitable<void> {
      co_await ctl->measureLatencies();
      ++*count;
    }(&c, &done));
  EXPECT_TRUE(qb::testing::driveUntil(
      io, [&] { return done == 3; }, 1min));
  // Thirty dials and not ninety: the second and third caller waited for the run already under way.
  EXPECT_EQ(net.calls().size(), 30u);
  EXPECT_EQ(net.maxInFlight(), static_cast<int>(ConnectionController::kLatencyDialsAtOnce));
  ASSERT_EQ(c.state().latencies.size(), 30u);
  for (const auto& [id, time] : c.state().latencies) EXPECT_EQ(time, std::chrono::milliseconds(100)) << id;
  // A call after the run ends measures again.
  runFor(io, c.measureLatencies(), 1min);
  EXPECT_EQ(net.calls().size(), 60u);
}

TEST_F(LatencyTest, ServerLabelsAndTheForegroundBeforeTheBuild) {
  // Made directly and not through make(), which would also build it. Labels must already work in
  // this state.
  ConnectionController c(deps);
  c.setForeground(true);  // nothing to tell yet
  EXPECT_EQ(c.serverLabel("buc-1"), "Romania 1");
  EXPECT_EQ(c.serverLabel("buc-2"), "Romania 2");
  EXPECT_EQ(c.serverLabel("nowhere"), std::nullopt);
  c.build();
  settle(io);
  // The early setForeground(true) is not kept for later: after build() the sweep still has the
  // foreground off.
  EXPECT_FALSE(ControllerTestView(c).sweep()->foreground());
}

}  // namespace
}  // namespace qb::app::testing
