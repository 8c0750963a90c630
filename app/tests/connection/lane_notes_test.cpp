/*
 * Tests the notes kept about a connection's lane and the log lines that record how a connected
 * period ended. Two plain tests check pure lookups: a note to its text in two languages, and a
 * plan event to its stage note. The fixture tests build a notes object, launch an entry, feed it
 * statuses one by one and compare its state or the logged lines. Order matters there: makeNotes
 * comes before launch, and launch before the first status. The session end tests also put a link
 * monitor into the shared deps first and check when it watches.
 */
#include "app/connection/lane_note_texts.hpp"
#include "app/connection/session_notes.hpp"
#include "app/tests/connection/notes_fixture.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(LaneNoteTexts, EveryNoteHasItsTextInBothLanguages) {
  const AppLocalizationsEn en;
  const AppLocalizationsRo ro;
  struct Case {
    SessionLaneNote note;
    std::string_view en;
    std::string_view ro;
  };
  const Case cases[] = {
      {SessionLaneNote::udpAccelNotStarted,
       "UDP acceleration was asked for and did not start. The connection runs without it.",
       "Accelerarea UDP a fost cerută și nu a pornit. Conexiunea merge fără ea."},
      {SessionLaneNote::udpAccelUnsupported,
       "UDP acceleration is not supported on this connection type in this version.",
       "Accelerarea UDP nu este suportată pe acest tip de conexiune în această versiune."},
      {SessionLaneNote::compressionCostsSpeed, "Compression costs speed on this connection.",
       "Compresia încetinește această conexiune."},
      {SessionLaneNote::halfBelowFour,
       "Half duplex with fewer than 4 connections, as set. Automatic would use 4.",
       "Half duplex cu mai puțin de 4 conexiuni, cum ai setat. Automaticul ar folosi 4."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(laneNoteText(c.note, en), c.en);
    EXPECT_EQ(laneNoteText(c.note, ro), c.ro);
  }
}

TEST(StageNote, ByTheEventsLane) {
  // Builds the optional event that stageNoteOf takes, so each expectation below varies just the
  // kind and the lane.
  const auto event = [](std::string kind, std::optional<AutoLane> lane) {
    AutoEvent e;
    e.kind = std::move(kind);
    e.lane = lane;
    return std::optional<AutoEvent>(e);
  };
  EXPECT_EQ(stageNoteOf(std::nullopt), std::nullopt);
  // A lane alone is not enough: an ended plan gives no note, even on a lane that gives the usual
  // note once a node starts on it.
  EXPECT_EQ(stageNoteOf(event("planEnded", AutoLane::tcpPrimary)), std::nullopt);
  EXPECT_EQ(stageNoteOf(event("nodeStarted", std::nullopt)), std::nullopt);
  EXPECT_EQ(stageNoteOf(event("nodeStarted", AutoLane::tcpPrimary)), AutoStageNote::usual);
  EXPECT_EQ(stageNoteOf(event("nodeStarted", AutoLane::tcpOtherPorts)), AutoStageNote::usual);
  EXPECT_EQ(stageNoteOf(event("nodeStarted", AutoLane::restrictedRudp)), AutoStageNote::restricted);
  EXPECT_EQ(stageNoteOf(event("nodeStarted", AutoLane::restrictedDns)), AutoStageNote::restricted);
  EXPECT_EQ(stageNoteOf(event("nodeStarted", AutoLane::restrictedIcmp)), AutoStageNote::restricted);
  // A started node is not the only event that gives a note; a connected one is judged by its lane
  // too.
  EXPECT_EQ(stageNoteOf(event("connected", AutoLane::cdnWss)), AutoStageNote::cdn);
}

class LaneNotes : public NotesTest {};

TEST_F(LaneNotes, CompressionNoteFromTheFirstStatusLoggedOnlyOnChange) {
  auto& n = makeNotes();
  TuningProfile p;
  p.compression = true;
  // With UDP acceleration off no UDP note is due, so the logged line names compression alone.
  p.udpAcceleration = false;
  launch(manualEntry(p));
  feedNotes(connectedNow(8));
  EXPECT_TRUE(n.state().laneNotes.compressionCostsSpeed);
  feedNotes(connectedNow(8));
  feedNotes(connectedNow(8));
  // Three connected statuses carry the same note and one line is logged: the first status changed
  // the empty set, the other two changed nothing.
  EXPECT_EQ(linesStarting("session lane notes: "),
            std::vector<std::string>{"session lane notes: SessionLaneNotes(compressionCostsSpeed)"});
  // Gone with the first status that is not connected.
  feedNotes(statusOf(VpnState::reconnecting));
  EXPECT_TRUE(n.state().laneNotes.isEmpty());
}

TEST_F(LaneNotes, RulesByModeAndTransport) {
  struct Case {
    const char* name;
    bool automatic;
    TuningProfile profile;
    std::string transport;
    std::chrono::seconds after;
    std::string want;
  };
  TuningProfile udp;
  udp.udpAcceleration = true;
  TuningProfile half;
  half.udpAcceleration = false;
  half.halfConnection = true;
  half.maxConnections = 3;
  // Keeps the 3 half duplex connections as well, so its automatic case shows that neither the
  // compression note nor the half duplex note appears there.
  TuningProfile compressed = half;
  compressed.compression = true;
  const Case cases[] = {
      {"automatic on dns: no UDP note", true, udp, "dns", 31s, "SessionLaneNotes()"},
      {"manual on tcp: UDP not started after 30 s", false, udp, "tcp", 31s,
       "SessionLaneNotes(udpAccelNotStarted)"},
      {"manual on tcp before 30 s", false, udp, "tcp", 10s, "SessionLaneNotes()"},
      {"automatic on tcp", true, udp, "tcp", 31s, "SessionLaneNotes(udpAccelNotStarted)"},
      {"manual half duplex with 3", false, half, "tcp", 0s, "SessionLaneNotes(halfBelowFour)"},
      {"automatic never compresses", true, compressed, "tcp", 0s, "SessionLaneNotes()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& n = makeNotes();
    DiagnosticsEntry e = manualEntry(c.profile, c.transport);
    e.automatic = c.automatic;
    launch(e);
    VpnStatus s = connectedNow(1, false);
    s.transport = c.transport;
    feedNotes(s);
    // The first status opens the connected period and the second is judged by the time since then:
    // 31 s is past the 30 s given to UDP to start, 10 s is not.
    wait(c.after);
    // Without a new sample time the second status would still carry the moment of the first.
    s.sampledAt = storeWallNow();
    feedNotes(s);
    EXPECT_EQ(n.state().laneNotes.toString(), c.want);
    controller.reset();
  }
}

class SessionEnd : public NotesTest {
 protected:
  void SetUp() override {
    // The monitor gets a clock that stands still, which is enough here: the tests ask only whether
    // it is watching.
    deps.linkMonitor = LinkMonitor::create(
        io.get_executor(), nullptr, [] { return LinkSample::Time{}; }, nullptr, nullptr);
  }
  void TearDown() override { deps.linkMonitor->dispose(); }
};

TEST_F(SessionEnd, OneLinePerConnectedPeriodWithItsCause) {
  makeNotes();
  launch();
  feedNotes(statusOf(VpnState::connecting));
  EXPECT_FALSE(deps.linkMonitor->watching());
  feedNotes(connectedNow(1));
  EXPECT_TRUE(deps.linkMonitor->watching());
  EXPECT_TRUE(view().sessionUpAt());
  feedNotes(connectedNow(1));
  // A reconnect inside the session ends the first period and starts another.
  VpnStatus lost = statusOf(VpnState::reconnecting, "buc-1");
  lost.endCause = SessionEndCause::networkLost;
  feedNotes(lost);
  EXPECT_FALSE(deps.linkMonitor->watching());
  feedNotes(connectedNow(1));
  EXPECT_TRUE(deps.linkMonitor->watching());
  // The user's disconnect.
  wait(65s);
  // Set before the status that ends the period, because the line takes its cause from here. It
  // serves once and is empty after that line.
  view().endedBy() = SessionStop::user();
  feedNotes(statusOf(VpnState::disconnected));
  const auto ends = linesStarting("session end ");
  ASSERT_EQ(ends.size(), 2u);
  // No time passes in the first period, hence 0 s. The second one starts at the reconnect and
  // lasts the 65 s wait.
  EXPECT_TRUE(ends[0].starts_with("session end cause=network_lost after=0s")) << ends[0];
  EXPECT_TRUE(ends[1].starts_with("session end cause=user after=65s")) << ends[1];
  EXPECT_NE(ends[1].find("detail=user"), std::string::npos) << ends[1];
  EXPECT_FALSE(deps.linkMonitor->watching());
  EXPECT_FALSE(view().endedBy());
  EXPECT_FALSE(view().sessionUpAt());
}

TEST_F(SessionEnd, ADropTakesTheEnginesCauseAndAFailedConnectWritesNothing) {
  makeNotes();
  launch();
  feedNotes(statusOf(VpnState::connecting));
  // No connected status came before this error, so there is no period to end and no line is
  // written.
  feedNotes(statusOf(VpnState::error, "buc-1", "server_unreachable"));
  EXPECT_EQ(countLines("session end "), 0u);
  launch();
  feedNotes(connectedNow(1));
  feedNotes(statusOf(VpnState::error, "buc-1", "server_unreachable"));
  const auto ends = linesStarting("session end ");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].starts_with("session end cause=network_lost")) << ends[0];
}

TEST_F(SessionEnd, RemoteDisconnectWritesTheEndOnce) {
  makeNotes();
  launch();
  feedNotes(connectedNow(1));
  feedNotes(statusOf(VpnState::error, "buc-1", "remote_disconnect"));
  // The error before it has already closed the period, so this second end finds nothing open.
  feedNotes(statusOf(VpnState::disconnected));
  const auto ends = linesStarting("session end ");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].starts_with("session end cause=server_closed")) << ends[0];
}

}  // namespace
}  // namespace qb::app::testing
