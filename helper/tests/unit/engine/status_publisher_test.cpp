/*
 * Tests the publisher that keeps the last status, gathers facts about the session beside it and
 * builds the map shown to clients from both. Notes store facts and move a revision; emitting a
 * status replaces the last one, clears facts that no longer hold and checks the transition.
 * Observers run inside the emit, while stream listeners are served later by the loop, so those
 * tests must settle it first. The map is built for whatever status is passed in, which lets a test
 * ask about a state without emitting it. The last test checks the transition table by itself.
 */
#include "helper/engine/status_publisher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using qb::testing::settle;
using testing::LogCapture;
namespace asio = boost::asio;
namespace bj = boost::json;

// Tests that loop over the states cover just what is listed here, so a new state has to be added
// by hand.
constexpr VpnState kAllStates[] = {VpnState::disconnected, VpnState::connecting,    VpnState::connected,
                                   VpnState::reconnecting, VpnState::disconnecting, VpnState::error};

VpnStatus statusOf(VpnState state) {
  VpnStatus s;
  s.state = state;
  if (state != VpnState::disconnected) s.serverId = "buc-1";
  return s;
}

// A JSON object of this library keeps its keys in the order of insertion, so comparing this list
// checks the order of the keys as well as their presence.
std::vector<std::string> keysOf(const bj::object& map) {
  std::vector<std::string> keys;
  for (const auto& kv : map) keys.emplace_back(kv.key());
  return keys;
}

// The time given is on the same clock as the publisher's own, and the difference between the two
// is the sample's age.
CpuSampleV1 sampleAt(std::int64_t monoMs) {
  CpuSampleV1 s;
  s.sampledAtMonoMs = monoMs;
  s.windowMs = 1000;
  s.vpnCpuSeconds = 0.25;
  s.scope = CpuScope::helperAndClient;
  return s;
}

// Two events made with the same number compare equal, which is how the tests recognise the event
// they noted in a published status.
AutoEvent planEvent(std::int64_t seq) {
  AutoEvent e;
  e.envelope.planId = "0b6e3f9c-1d2a-4c5b-8e7f-9a0b1c2d3e4f";
  e.envelope.intent = AutoIntent{"e1", 1};
  e.eventSeq = seq;
  e.kind = "attemptStart";
  return e;
}

// Each test gets a new publisher and a loop that delivers nothing until the test runs it. Time
// stands still at 100000 ms unless a test moves it.
class StatusPublisherTest : public ::testing::Test {
 protected:
  // Emits the connecting status first, so that a connected one is a
  // transition the engine makes.
  void connectWithFacts() {
    publisher.emit(statusOf(VpnState::connecting));
    // The facts go in between the two statuses on purpose: emitting connecting clears the
    // session's facts, so notes made before it would be lost, while emitting connected keeps them.
    publisher.noteCpu(12.5);
    // One second old, well inside the age limit of five, so the sample shows in the map.
    publisher.noteCpuSample(sampleAt(monoNow - 1000));
    SessionInfo info;
    info.transport = "tcp";
    info.sniOmitted = true;
    // The size of 0 is there to be left out: the expected keys hold the other two, and not in the
    // order given here.
    info.bufferSizes = {{"accelTxBufBytes", 4096}, {"rudpRxBufBytes", 65536}, {"accelRxBufBytes", 0}};
    publisher.noteSessionInfo(info, false);
    publisher.noteConnectionsLimit(4);
    publisher.noteMtu(1380);
    publisher.noteLastInfo(SessionInfo{});
    publisher.noteLane(LaneTarget{"buc-1", "cdn.example.net", "192.0.2.10", 8443, "/ws", {}, "edge", {}});
    publisher.emit(statusOf(VpnState::connected));
  }

  asio::io_context io;
  LogCapture capture;
  std::int64_t monoNow = 100'000;
  // Reads the time through the fixture at each call, so a test ages a sample just by changing the
  // number.
  StatusPublisher publisher{io.get_executor(), capture.log(), [this] { return monoNow; }};
};

TEST_F(StatusPublisherTest, TheConnectedMapCarriesTheSessionFactsInTheirOrder) {
  connectWithFacts();
  StatusMapExtras extras;
  // Keys from the caller are not appended at the end: these two land between tlsSni and
  // mtuApplied, and the sizes object follows the buffer sizes.
  extras.halfKeys["connectionsRaisedTo"] = 4;
  extras.halfKeys["halfActive"] = false;
  extras.sizes = bj::object{{"state", "negotiated"}};
  const bj::object map = publisher.statusMap(publisher.last(), extras);

  EXPECT_EQ(keysOf(map),
            (std::vector<std::string>{
                "state",      "serverId",     "connectedSince",   "bytesIn",         "bytesOut",
                "errorCode",  "errorMessage", "connections",      "udpActive",       "cpuPercent",
                "cpu",        "transport",    "connectionsLimit", "tlsSni",          "connectionsRaisedTo",
                "halfActive", "mtuApplied",   "rudpRxBufBytes",   "accelTxBufBytes", "sizes",
                "cdnHost",    "cdnEdge",      "cdnPort"}));
  EXPECT_EQ(map.at("cpuPercent"), bj::value(12.5));
  EXPECT_EQ(map.at("cpu"), bj::value(sampleAt(monoNow - 1000).toMap()));
  EXPECT_EQ(map.at("transport"), bj::value("tcp"));
  EXPECT_EQ(map.at("tlsSni"), bj::value("omitted"));
  EXPECT_EQ(map.at("mtuApplied"), bj::value(1380));
  // The edge shown is the address of the lane, not its label or host name.
  EXPECT_EQ(map.at("cdnEdge"), bj::value("192.0.2.10"));
  EXPECT_EQ(map.at("cdnPort"), bj::value(8443));
}

// A map kept from one revision is good while the revision stands: every
// change of the status or of a fact moves it.
TEST_F(StatusPublisherTest, EveryStatusAndEveryNoteMovesTheRevision) {
  // All changes run on one publisher in this order. Noting no lane and no effective profile when
  // none was set must move the revision too, so a caller need not know whether a note changed
  // anything.
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"emit", [&] { publisher.emit(statusOf(VpnState::connected)); }},
      {"noteServer", [&] { publisher.noteServer("buc-2"); }},
      {"noteConnected", [&] { publisher.noteConnected({}, false); }},
      {"noteTunnelDown", [&] { publisher.noteTunnelDown(); }},
      {"clearSession", [&] { publisher.clearSession(); }},
      {"noteAccountConnect", [&] { publisher.noteAccountConnect(); }},
      {"noteSessionInfo", [&] { publisher.noteSessionInfo(SessionInfo{}, false); }},
      {"noteLastInfo", [&] { publisher.noteLastInfo(SessionInfo{}); }},
      {"noteConnectionsLimit", [&] { publisher.noteConnectionsLimit(2); }},
      {"noteCpu", [&] { publisher.noteCpu(1.5); }},
      {"noteCpuSample", [&] { publisher.noteCpuSample(sampleAt(monoNow)); }},
      {"noteManagementPortHeld", [&] { publisher.noteManagementPortHeld("uid 1000"); }},
      {"noteMtu", [&] { publisher.noteMtu(1400); }},
      {"noteLane", [&] { publisher.noteLane(std::nullopt); }},
      {"noteAutoEvent", [&] { publisher.noteAutoEvent(planEvent(1)); }},
      {"noteEffective", [&] { publisher.noteEffective(std::nullopt); }},
      {"clearPlan", [&] { publisher.clearPlan(); }},
  };
  for (const auto& [name, change] : changes) {
    // Read anew before each change, so one that leaves the revision alone cannot hide behind the
    // one before it.
    const auto before = publisher.revision();
    change();
    EXPECT_NE(publisher.revision(), before) << name;
  }
  // The CPU sample ages out of the map without a change: told apart.
  publisher.noteCpuSample(sampleAt(monoNow));
  EXPECT_TRUE(publisher.cpuSampleShown());
  // One millisecond past the limit. The clock moves but no note is made, so whoever keeps a map
  // must compare this answer along with the revision.
  monoNow += StatusPublisher::kCpuSampleMaxAgeMs + 1;
  EXPECT_FALSE(publisher.cpuSampleShown());
}

TEST_F(StatusPublisherTest, WithoutFactsTheNullCpuAndTransportKeysAreLeftOut) {
  const bj::object map = publisher.statusMap(publisher.last(), {});
  // These nine keys also open the connected map, in the same order; facts only add keys behind
  // them.
  EXPECT_EQ(keysOf(map),
            (std::vector<std::string>{"state", "serverId", "connectedSince", "bytesIn", "bytesOut",
                                      "errorCode", "errorMessage", "connections", "udpActive"}));
}

TEST_F(StatusPublisherTest, FactsAppearOnlyOnConnectedStatuses) {
  connectWithFacts();
  // The map of a status other than connected, built while the facts stand.
  for (VpnState state : kAllStates) {
    if (state == VpnState::connected) continue;
    SCOPED_TRACE(std::string(name(state)));
    // The last status stays connected throughout, so it is the state of the passed status that
    // hides the facts, not their having been cleared.
    const bj::object map = publisher.statusMap(statusOf(state), {});
    for (const char* key : {"cpuPercent", "cpu", "transport", "connectionsLimit", "tlsSni", "mtuApplied",
                            "rudpRxBufBytes", "cdnHost", "cdnEdge", "cdnPort"})
      EXPECT_FALSE(map.contains(key)) << key;
  }
}

TEST_F(StatusPublisherTest, EmittingAnyOtherStateClearsTheConnectedOnlyFacts) {
  struct Case {
    VpnState state;
    bool mtuKept;
  };
  for (const Case& c : {Case{VpnState::reconnecting, true}, Case{VpnState::disconnecting, true},
                        Case{VpnState::disconnected, false}, Case{VpnState::error, false}}) {
    SCOPED_TRACE(std::string(name(c.state)));
    // Brings the publisher back to a common start; without it the next round would begin in the
    // state the last case left.
    publisher.emit(statusOf(VpnState::disconnected));
    connectWithFacts();
    publisher.emit(statusOf(c.state));
    EXPECT_EQ(publisher.facts().cpuPercent, std::nullopt);
    EXPECT_EQ(publisher.facts().cpuSample, std::nullopt);
    EXPECT_EQ(publisher.facts().transport, std::nullopt);
    EXPECT_EQ(publisher.facts().connectionsLimit, std::nullopt);
    EXPECT_FALSE(publisher.facts().lastInfo.has_value());
    EXPECT_TRUE(publisher.facts().bufferRows.empty());
    // The applied MTU outlives the other facts: it stays through reconnecting and disconnecting,
    // and goes once the state is disconnected or error.
    EXPECT_EQ(publisher.facts().mtuApplied.has_value(), c.mtuKept);
    // Not facts of the VPN client's session: their owners clear them.
    EXPECT_TRUE(publisher.facts().laneTarget.has_value());
  }
  // The rounds also step from connected straight to disconnected and to error, and from
  // disconnected to itself, so those moves have to be allowed as well.
  EXPECT_EQ(publisher.badTransitions(), 0);
}

TEST_F(StatusPublisherTest, TheCpuSampleIsReportedUpToFiveSecondsOldAndNeverFromTheFuture) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now;
    std::int64_t sampledAt;
    bool reported;
  };
  // The limit itself still counts: 100000 - 95000 is 5000 ms and is reported, 94999 makes it 5001
  // and is not. A sample one millisecond ahead of the clock has an age of -1 and is left out.
  const Case cases[] = {
      {100'000, 100'000, true},
      {100'000, 95'000, true},
      {100'000, 94'999, false},
      {100'000, 100'001, false},
      // An age that does not fit in the counter.
      {kMin, kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " - " + std::to_string(c.sampledAt));
    // Emitting connecting drops the sample of the case before. From the second case on this is a
    // move the table forbids, but it is published all the same and does its clearing.
    publisher.emit(statusOf(VpnState::connecting));
    publisher.emit(statusOf(VpnState::connected));
    monoNow = c.now;
    publisher.noteCpuSample(sampleAt(c.sampledAt));
    EXPECT_EQ(publisher.statusMap(publisher.last(), {}).contains("cpu"), c.reported);
  }
}

TEST_F(StatusPublisherTest, TlsSniIsOmittedOnlyOverTcp) {
  struct Case {
    std::optional<std::string> transport;
    bool sniOmitted;
    bool shown;
  };
  // Both conditions are needed: the transport must be exactly tcp and the name omitted. An unknown
  // transport does not count as tcp.
  const Case cases[] = {
      {"tcp", true, true},    {"tcp", false, false},       {"udp", true, false},
      {"cdnws", true, false}, {std::nullopt, true, false}, {"rudp.dns", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport.value_or("none"));
    publisher.emit(statusOf(VpnState::connecting));
    publisher.emit(statusOf(VpnState::connected));
    // The connecting status cleared the last case's transport.
    SessionInfo info;
    info.transport = c.transport;
    info.sniOmitted = c.sniOmitted;
    publisher.noteSessionInfo(info, false);
    const bj::object map = publisher.statusMap(publisher.last(), {});
    EXPECT_EQ(map.contains("tlsSni"), c.shown);
    if (c.shown) {
      EXPECT_EQ(map.at("tlsSni"), bj::value("omitted"));
    }
  }
}

TEST_F(StatusPublisherTest, KillSwitchHeldShowsOnlyWhereNoTunnelIsUpOrComing) {
  for (VpnState state : kAllStates) {
    SCOPED_TRACE(std::string(name(state)));
    const bool shown =
        state == VpnState::error || state == VpnState::reconnecting || state == VpnState::disconnected;
    // Nothing is emitted in this loop, so the key depends on the passed status and the extras
    // alone.
    StatusMapExtras held;
    held.killSwitchHeld = true;
    EXPECT_EQ(publisher.statusMap(statusOf(state), held).contains("killSwitchHeld"), shown);
    if (shown) {
      EXPECT_EQ(publisher.statusMap(statusOf(state), held).at("killSwitchHeld"), bj::value(true));
    }
    // Not held: never, whatever the status itself says.
    VpnStatus claims = statusOf(state);
    claims.killSwitchHeld = true;
    EXPECT_FALSE(publisher.statusMap(claims, {}).contains("killSwitchHeld"));
  }
}

TEST_F(StatusPublisherTest, ErrorMessagesAreMaskedAndScrubbedExceptOurFixedTexts) {
  // This text looks like nothing in particular, so it can only be hidden because it was
  // registered. Addresses and the password argument in the rows below are found by their shape.
  capture.redactor()->add("Xq7-secret-9");
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"tls: the VPN client cannot verify the server name; reinstall or update the app",
       "tls: the VPN client cannot verify the server name; reinstall or update the app"},
      {"connect to 203.0.113.7 failed: /PASSWORD:hunter2 rejected",
       "connect to <address> failed: /PASSWORD:******** rejected"},
      {"login Xq7-secret-9 refused by 2001:db8::5", "login ******** refused by <address>"},
      {"adapter 02:1a:2b:3c:4d:5e down", "adapter <mac> down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    VpnStatus s = statusOf(VpnState::error);
    s.errorCode = "internal";
    s.errorMessage = c.message;
    const bj::object map = publisher.statusMap(s, {});
    EXPECT_EQ(map.at("errorMessage"), bj::value(c.shown));
    // In place: the key keeps its position.
    EXPECT_EQ(keysOf(map)[6], "errorMessage");
  }

  // Without a redactor of its own log the publisher still masks.
  StatusPublisher quiet(io.get_executor(), Log(), [] { return 0; });
  VpnStatus s = statusOf(VpnState::error);
  s.errorMessage = "connect to 203.0.113.7 failed: /PASSWORD:hunter2 rejected";
  // Only text known by its shape is expected to be masked here, as no secret was registered with
  // this log.
  EXPECT_EQ(quiet.statusMap(s, {}).at("errorMessage"),
            bj::value("connect to <address> failed: /PASSWORD:******** rejected"));
}

TEST_F(StatusPublisherTest, LastChangesAtOnceAndListenersGetEveryStatusInOrderOnALaterStep) {
  // Declared before the subscription, so it is destroyed after it and the listener has no chance
  // to write into a dead list.
  std::vector<std::string> seen;
  auto sub = publisher.stream().listen([&](const VpnStatus& s) {
    seen.push_back(std::string(name(s.state)) + " " + s.serverId.value_or("-"));
  });

  VpnStatus a = statusOf(VpnState::connecting);
  VpnStatus b = statusOf(VpnState::connecting);
  // Same state, other server: the listener must get both, so statuses may not be merged by state
  // or reduced to the latest.
  b.serverId = "buc-2";
  publisher.emit(a);
  publisher.emit(b);
  publisher.emit(statusOf(VpnState::connected));
  EXPECT_EQ(publisher.last().state, VpnState::connected);
  // Three statuses are out and the loop has not run: a caller may emit in the middle of its work
  // without a listener running inside the call.
  EXPECT_TRUE(seen.empty());

  settle(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting buc-1", "connecting buc-2", "connected buc-1"}));

  // Closed at shutdown: the last status still changes, nobody hears it.
  publisher.close();
  publisher.emit(statusOf(VpnState::disconnecting));
  settle(io);
  EXPECT_EQ(publisher.last().state, VpnState::disconnecting);
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(StatusPublisherTest, APlanEventRidesOnEveryStatusAndTheEffectiveProfileOnlyOnConnected) {
  EffectiveTunnelProfile effective;
  // The grants of 4 and 2 differ so that the checks can tell the noted profile from the one the
  // status brought along.
  effective.grantedConnections = 4;
  EffectiveTunnelProfile own;
  own.grantedConnections = 2;

  publisher.noteAutoEvent(planEvent(3));
  publisher.noteEffective(effective);
  VpnStatus connecting = statusOf(VpnState::connecting);
  connecting.effective = own;
  publisher.emit(connecting);
  EXPECT_EQ(publisher.last().autoEvent, planEvent(3));
  // While connecting, the status keeps its own profile of 2; the noted one of 4 is laid over only
  // once connected.
  EXPECT_EQ(publisher.last().effective, own);

  publisher.emit(statusOf(VpnState::connected));
  EXPECT_EQ(publisher.last().autoEvent, planEvent(3));
  EXPECT_EQ(publisher.last().effective, effective);

  // Without a plan event nothing is laid over, not even the profile.
  publisher.clearPlan();
  // Noted again after the plan was cleared, so that the profile is missing below for want of an
  // event and not for want of a profile.
  publisher.noteEffective(effective);
  publisher.emit(statusOf(VpnState::connected));
  EXPECT_EQ(publisher.last().autoEvent, std::nullopt);
  EXPECT_EQ(publisher.last().effective, std::nullopt);
}

TEST_F(StatusPublisherTest, ABadTransitionIsLoggedAndCountedAndStillPublished) {
  std::vector<VpnState> seen;
  auto sub = publisher.stream().listen([&](const VpnStatus& s) { seen.push_back(s.state); });
  publisher.emit(statusOf(VpnState::connecting));
  publisher.emit(statusOf(VpnState::connected));
  publisher.emit(statusOf(VpnState::connecting));
  publisher.emit(statusOf(VpnState::disconnecting));
  publisher.emit(statusOf(VpnState::error));
  settle(io);

  // Two of five. A refused move still becomes the last status, and the next one is judged from
  // there: disconnecting follows the second connecting and is allowed, then error after
  // disconnecting is the second bad one.
  EXPECT_EQ(publisher.badTransitions(), 2);
  EXPECT_EQ(capture.texts(LogLevel::error),
            (std::vector<std::string>{"status transition connected -> connecting not allowed",
                                      "status transition disconnecting -> error not allowed"}));
  EXPECT_EQ(seen, (std::vector<VpnState>{VpnState::connecting, VpnState::connected, VpnState::connecting,
                                         VpnState::disconnecting, VpnState::error}));
  EXPECT_EQ(publisher.last().state, VpnState::error);
}

// An observer sees each status at once, and nothing after its subscription
// ended: a test's observer writing into its locals stops before they go.
TEST_F(StatusPublisherTest, AnObserverSeesStatusesOnlyWhileSubscribed) {
  std::vector<VpnState> early;
  std::vector<VpnState> late;
  auto lateSub = publisher.observe([&](const VpnStatus& s) { late.push_back(s.state); });
  {
    // Ends with the block, so this observer gets the first status and misses the next, while the
    // outer one gets both.
    const auto earlySub = publisher.observe([&](const VpnStatus& s) { early.push_back(s.state); });
    publisher.emit(statusOf(VpnState::connecting));
  }
  publisher.emit(statusOf(VpnState::connected));
  // Ends the subscription by hand, while its object still exists; the status emitted next reaches
  // neither observer.
  lateSub.cancel();
  publisher.emit(statusOf(VpnState::disconnecting));

  EXPECT_EQ(early, (std::vector<VpnState>{VpnState::connecting}));
  EXPECT_EQ(late, (std::vector<VpnState>{VpnState::connecting, VpnState::connected}));
  // Seen before any delivery: nothing ran on the loop yet.
  EXPECT_EQ(publisher.last().state, VpnState::disconnecting);
}

TEST(StatusTransitions, TheEngineMovesOnlyAlongItsRuns) {
  using S = VpnState;
  struct Case {
    S from;
    S to;
    bool allowed;
  };
  // Not all pairs are listed, and one that is absent, such as connected to error, is not decided
  // by this test. Going from a state to itself is allowed where a run announces the same state
  // twice, as with connecting to connecting.
  const Case cases[] = {
      // A run: connecting, connected, lost, reconnecting, back up.
      {S::disconnected, S::connecting, true},
      {S::connecting, S::connecting, true},
      {S::connecting, S::connected, true},
      {S::connected, S::connected, true},
      {S::connected, S::reconnecting, true},
      {S::reconnecting, S::connected, true},
      {S::connecting, S::error, true},
      {S::reconnecting, S::error, true},
      {S::error, S::connecting, true},
      // A run that fails before its first announcement.
      {S::error, S::error, true},
      {S::disconnected, S::error, true},
      // The held block found at start-up, then a connect or a disconnect.
      {S::disconnected, S::reconnecting, true},
      {S::reconnecting, S::connecting, true},
      {S::reconnecting, S::disconnected, true},
      // A stop from anywhere ends in disconnected, never in error.
      {S::connected, S::disconnecting, true},
      {S::disconnecting, S::disconnecting, true},
      {S::disconnecting, S::disconnected, true},
      {S::disconnecting, S::error, false},
      {S::disconnecting, S::connecting, false},
      {S::disconnecting, S::connected, false},
      {S::disconnecting, S::reconnecting, false},
      // Up only through an attempt; once up, reconnecting, not connecting.
      {S::disconnected, S::connected, false},
      {S::error, S::connected, false},
      {S::connected, S::connecting, false},
      {S::connecting, S::reconnecting, false},
      {S::error, S::reconnecting, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transitionAllowed(c.from, c.to), c.allowed) << name(c.from) << " -> " << name(c.to);
}

}  // namespace
}  // namespace qb::helper
