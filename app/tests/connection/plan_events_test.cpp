// What an accepted plan's events teach, on scripted event streams: the
// endpoint memory (route failures, connect times, busy servers) and the plan
// session's record, each event once; the notes of every status that belongs
// to the run; and events that cannot be read.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/tests/connection/plan_status_fixture.hpp"

namespace qb::app::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// ---- what the events teach ---------------------------------------------------------

TEST_F(PlanStatusTest, EventsTeachTheMemoryAndTheSessionOnce) {
  // Two routes to buc-1 and one to buc-2. The same failure is charged to the name of buc-2 but not
  // to the name of buc-1, whose address is also in the plan, so the table needs both.
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  const ServerEndpoint name1 = statusEndpoint("buc-1", EndpointKind::directName);
  const ServerEndpoint name2 = statusEndpoint("buc-2", EndpointKind::directName);
  struct Case {
    const char* what;
    std::vector<StatusStep> steps;
    // The fields from here on have defaults, so a row stops at the last one it needs. The rows are
    // filled by position: one that expects a busy server must also write out the fields before it.
    ServerChoice server = ServerChoice::automatic;
    // Expected: route failures and successes per endpoint, the session's
    // handshake, the busy server, capacity bands counted.
    std::vector<std::pair<ServerEndpoint, std::int64_t>> fails = {};
    // The times are whole lists, so a time stored twice for one connect would fail the row as well
    // as a wrong one.
    std::vector<std::pair<ServerEndpoint, std::vector<std::int64_t>>> handshakes = {};
    std::optional<std::int64_t> handshakeMs = std::nullopt;
    std::optional<std::string> busyServer = std::nullopt;
    // Kept apart from busyServer because a fixed server's busy answer counts a band without
    // demoting the server.
    std::size_t capacityBands = 0;
  };
  // An event is taken only if its number is above the last one taken: 2 sent three times teaches
  // once, and 4 after 5 teaches nothing. The last field of a step is the time that passes before
  // its status. With the start at 1 and the plan's connected end at 3, one event is missing and
  // the 250 ms stand as the connect time. With the end at 4, two are missing and no time is kept.
  // A stale intent differs in its epoch or in its number; either one is enough to drop the event.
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
  // Every row begins a run of its own, so its numbers are totals for that row and not sums over
  // the table.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto& c = begin({.server = k.server});
    play(k.steps);
    // Only the endpoints a row names are checked. A row that expects no failure has to list the
    // endpoint with 0.
    for (const auto& [endpoint, fails] : k.fails) {
      const EndpointStat* s = stat(endpoint);
      // An endpoint the memory has never seen has no entry, which counts as no failures here.
      EXPECT_EQ(s ? s->fail : 0, fails) << endpoint.toString();
    }
    // An endpoint listed with no times is a real expectation: the connect must not have been timed
    // for it. The CDN row uses this, since there the session gets its 250 ms and the endpoint gets
    // none.
    for (const auto& [endpoint, times] : k.handshakes) {
      const EndpointStat* s = stat(endpoint);
      EXPECT_EQ(s ? s->handshakeMs : std::vector<std::int64_t>{}, times) << endpoint.toString();
    }
    EXPECT_EQ(session->entry.handshakeMs, k.handshakeMs);
    EXPECT_EQ(partsOf(c).retries.capacityServerId(), k.busyServer);
    // The session remembers the full server whenever a band was counted, also for a fixed server,
    // where the retries above name none.
    EXPECT_EQ(session->planFullServer.has_value(), k.capacityBands > 0);
    EXPECT_EQ(capacityBands(), static_cast<double>(k.capacityBands));
  }
}

// The session's record takes the attempt that connected: its lane, transport,
// port and endpoint, and the lane's MTU ceiling.
TEST_F(PlanStatusTest, TheConnectedAttemptFillsTheSessionRecord) {
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  struct Case {
    AutoLane lane;
    // The same kind of TCP lane is recorded as "direct" or "proxy" depending on this flag, so one
    // row sets it.
    bool viaProxy;
    std::string entryLane;
    std::string transport;
    std::optional<std::int64_t> port;
    bool endpoint;
  };
  // The rows differ in what the record may keep. The TCP lanes keep both port and endpoint,
  // restrictedRudp keeps the port only, and the DNS and CDN lanes keep neither.
  for (const Case& k : {Case{AutoLane::tcpPrimary, false, "direct", "tcp", 443, true},
                        Case{AutoLane::tcpOtherPorts, true, "proxy", "tcp", 443, true},
                        Case{AutoLane::restrictedRudp, false, "direct", "udp", 443, false},
                        Case{AutoLane::restrictedDns, false, "direct", "dns", std::nullopt, false},
                        Case{AutoLane::cdnWss, false, "cdn", "cdnws", std::nullopt, false}}) {
    SCOPED_TRACE(wireName(k.lane));
    begin({.viaProxy = k.viaProxy});
    AutoEvent start = statusStarted(1, ip1, k.lane);
    // The start event names port 443 on every lane, so the rows that expect no port show that it
    // is dropped for the lane and was not simply absent.
    start.port = 443;
    play({{VpnState::connecting, start}, {VpnState::connected, statusEnded(2, "connected")}});
    EXPECT_EQ(session->entry.lane, k.entryLane);
    EXPECT_EQ(session->entry.transport, k.transport);
    EXPECT_EQ(session->entry.port, k.port);
    EXPECT_EQ(session->entry.serverId, "buc-1");
    EXPECT_EQ(session->entry.endpoint.has_value(), k.endpoint);
    // The kind must come and go together with the endpoint; a record with only one of them fails
    // here.
    EXPECT_EQ(session->entry.endpointKind, k.endpoint ? std::optional(EndpointKind::directIp) : std::nullopt);
    EXPECT_EQ(session->viaCdn, k.lane == AutoLane::cdnWss);
    EXPECT_EQ(run->connectedLane, k.lane);
    EXPECT_TRUE(run->attemptConnected);
    // This is the number of the attempt's end event, not of its start, which was 1.
    EXPECT_EQ(run->connectedSeq, 2);
    // The expected value comes from the same plan and lane, so this checks that the session took
    // the ceiling of the lane that connected, whatever that ceiling is.
    EXPECT_EQ(session->mtu, planSessionMtuCeiling(*run->plan, k.lane, 1500));
  }
}

// A walk whose only event that arrived is the plan's connected end still
// records the lane and the server it connected on.
TEST_F(PlanStatusTest, APlanConnectedWithOnlyItsEndStillRecordsTheConnection) {
  // The event is the first to arrive in each round, so neither number 1 nor a gap up to 9 may keep
  // it from being used.
  for (const std::int64_t seq : {1, 2, 9}) {
    SCOPED_TRACE(seq);
    begin();
    // The event carries no dial, so the lane and the server id are all the record can be filled
    // from.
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
  // The reference stays valid for the whole test because begin is called only once here.
  auto& c = begin();
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  EffectiveTunnelProfile effective;
  effective.grantedConnections = 4;
  VpnStatus connected = statusOf(VpnState::connected);
  // Number 3 follows the attempt's end at 2, so this event is new when it is fed below.
  connected.autoEvent = statusPlanEnded(3, "connected", std::nullopt, AutoLane::tcpPrimary);
  connected.effective = effective;
  play({{VpnState::connecting, statusStarted(1, ip1)}, {VpnState::connected, statusEnded(2, "connected")}});
  // The first connected status already asked for it: only the plan's end
  // asks again here.
  ControllerTestView(c).connectedIntent().reset();
  // The origin is cleared together with the intent; otherwise the check for manual below would
  // pass on the value left by the first connected status.
  ControllerTestView(c).intentOrigin().reset();
  feed(connected);
  EXPECT_TRUE(ControllerTestView(c).connectedIntent());
  EXPECT_EQ(ControllerTestView(c).intentOrigin(), ConnectOrigin::manual);
  // The effective profile arrives with the status and not with the event, and the session has to
  // keep it as it came.
  EXPECT_EQ(session->entry.effective, effective);
  // The same end, number 3, comes again with a disconnected status. It must not be handled as the
  // end of a failed plan: no plan line is logged and nothing is sent.
  play({{VpnState::disconnected, statusPlanEnded(3, "connected", std::nullopt, AutoLane::tcpPrimary)}});
  EXPECT_FALSE(run->endHandled);
  EXPECT_TRUE(planLines().empty());
  EXPECT_TRUE(sends().empty());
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
  // A status without an event belongs to the run unless it says disconnected. A status with an
  // event belongs only if both the plan id and the intent are the run's, so number 3 of the right
  // epoch is refused.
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
    // The run needs a note input before the status arrives, since the note in the view is made
    // from it. With it set in every row, a missing note can only come from the status.
    run->udpNote = AutoUdpNoteInput{};
    play({{k.state, k.event}});
    EXPECT_EQ(c.state().autoUdp.has_value(), k.note);
  }
}

// Statuses whose "auto" entry is no event map reach the run as statuses
// without an event: nothing is learned, nothing crashes.
TEST_F(PlanStatusTest, UnreadableEventsAreStatusesWithoutAnEvent) {
  // The rows are a list, a null, a plan id inside a list, a null intent and an event number given
  // as text. The last two claim an exhausted plan, so reading them in spite of the bad field would
  // end the run.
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
    // The map starts as that of a good status and only its "auto" entry is replaced, so nothing
    // else can be the reason for the missing event.
    bj::object map = statusOf(VpnState::connecting).toMap();
    map["auto"] = bj::parse(text);
    const VpnStatus status = VpnStatus::fromMap(map);
    EXPECT_FALSE(status.autoEvent);
    feed(status);
    // Work that the status may have queued has to run first, or the checks below could pass too
    // early.
    qb::testing::settle(io);
    // Still 0, so the number in a broken event was not taken either; taking it would make later
    // good events look old.
    EXPECT_EQ(run->lastEventSeq, 0);
    EXPECT_FALSE(run->endEvent);
    // The path must still hold this very run, not just any run.
    EXPECT_TRUE(partsOf(c).planPath.run().holds(run));
  }
}

}  // namespace
}  // namespace qb::app::testing
