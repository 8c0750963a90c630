// The MTU re-probe of a live session on a scripted engine and a scripted
// MTU tester (a path of a given MTU): when it runs and when not, what of
// its measurement is kept for the network, the one reconnect for a learned
// MTU, and the renegotiation of negotiated sizes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "app/tests/connection/helper_stand_in.hpp"
#include "app/tests/connection/mtu_fixture.hpp"
#include "app/tests/connection/status_samples.hpp"
#include "app/tests/connection/tuning_fixture.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// The tester's path carries 1500, more than each session's MTU, so the bounds show what the
// session itself allows: an automatic 1200 is searched from 500 up to 1200, while a manual 1280
// leaves the single value 1280. A manual 1200 does not reach the tester at all.
TEST_F(MtuReprobeTest, ManualBelow1280SkipsWhileAutomaticMeasures) {
  struct Case {
    const char* name;
    bool automatic;
    int mtu;
    int runs;
    std::optional<std::pair<int, int>> bounds;
    const char* line;
  };
  const Case cases[] = {
      {"manual 1200", false, 1200, 0, std::nullopt, "mtu: re-probe skipped, manual 1200 is below 1280"},
      {"automatic 1200", true, 1200, 1, std::pair{500, 1200}, "mtu: re-probe (stalls)"},
      {"manual 1280", false, 1280, 1, std::pair{1280, 1280}, "mtu: re-probe (stalls)"},
  };
  for (const auto& c : cases) {
    // Builds new dependencies and drops the controller, so run counts start at zero and nothing
    // learned in one case reaches the next.
    fresh();
    auto s = connected({.automatic = c.automatic, .mtu = c.mtu});
    tester->path = 1500;
    reprobe(s, "stalls");
    EXPECT_EQ(tester->runs, c.runs) << c.name;
    // A skipped run leaves no bounds behind, and front() on an empty list would be undefined.
    if (c.bounds) {
      EXPECT_EQ(tester->bounds.front(), *c.bounds) << c.name;
    }
    EXPECT_TRUE(logged(c.line)) << c.name;
    // A skip must not set the mark, or it would use up the session's one automatic re-probe.
    EXPECT_EQ(s->reprobed, c.runs > 0) << c.name;
    EXPECT_FALSE(mtu->state().testing) << c.name;
  }
}

// The steps share one session, so `runs` is a running total: the first stall measures, two further
// triggers leave it at 1, and each forced request adds one.
TEST_F(MtuReprobeTest, OncePerSessionUnlessTheUserAsks) {
  auto s = connected();
  struct Step {
    const char* why;
    bool force;
    int runs;  // after the step
  };
  const Step steps[] = {{"stalls", false, 1},
                        {"stalls", false, 1},
                        {"reconnects", false, 1},
                        {"user", true, 2},
                        {"user", true, 3}};
  for (const auto& step : steps) {
    reprobe(s, step.why, step.force);
    EXPECT_EQ(tester->runs, step.runs) << step.why << " after " << tester->runs;
  }
  // The stall trigger of a session that re-probed stays unarmed.
  s->reprobeWanted = true;
  partsOf(*mtu).mtu.reprobeIfWanted(s);
  qb::testing::settle(io);
  EXPECT_EQ(tester->runs, 3);
  // A fresh session re-probes once on the trigger, which it disarms.
  auto next = connected();
  // `next` lives on the same controller as `s`, so the limit is shown to belong to the session and
  // not to the controller.
  next->reprobeWanted = true;
  partsOf(*mtu).mtu.reprobeIfWanted(next);
  qb::testing::advance(io, 1s);
  EXPECT_EQ(tester->runs, 4);
  EXPECT_FALSE(next->reprobeWanted);
  // A finished run also leaves its time for the network, outside the session.
  EXPECT_TRUE(partsOf(*mtu).mtuMemory.stampOf(fingerprint().id()));
}

// Sizes settled by negotiation are not measured by the tester. An automatic reason is logged as
// skipped, and a user's request goes to the engine as a renegotiation instead; in both cases
// reprobe returns no measurement.
TEST_F(MtuReprobeTest, NegotiatedSessionRenegotiatesOnlyForTheUser) {
  const char* whys[] = {"stalls", "reconnects", "user"};
  for (const char* why : whys) {
    fresh();
    auto s = connected({.seeded = true, .negotiated = true});
    const auto answer = reprobe(s, why, std::string(why) == "user");
    EXPECT_FALSE(answer.has_value()) << why;
    EXPECT_EQ(tester->runs, 0) << why;
    const bool user = std::string(why) == "user";
    EXPECT_EQ(*renegotiations, user ? 1 : 0) << why;
    EXPECT_EQ(logged("mtu: re-probe (" + std::string(why) + ") skipped, negotiated sizes"), !user) << why;
    EXPECT_EQ(logged("sizes: re-test ok"), user) << why;
    EXPECT_FALSE(mtu->state().testing) << why;
  }
  // Negotiated sizes without seeds of this session are not this session's.
  fresh();
  // Without seeds the same negotiated status does not hold the probe back, so the tester runs as
  // in a plain session.
  auto s = connected({.seeded = false, .negotiated = true});
  reprobe(s, "stalls");
  EXPECT_EQ(tester->runs, 1);
}

// The kind rests on the outcome and the reason text together: `ok` gives engineStarted, and
// `unsupported` with a reason starting with "busy" gives engineBusy. `tooBigPath` with "Busy" does
// not count as busy. recheckMtu reduces this to true for a started re-test and false for the
// others.
TEST_F(MtuReprobeTest, RenegotiationAnswersGiveTheirKind) {
  struct Case {
    ProbeAnswer answer;
    MtuRetestKind kind;
    std::optional<bool> recheck;
    const char* line;
  };
  const Case cases[] = {
      {{MtuProbeOutcome::ok, std::nullopt, false, std::nullopt},
       MtuRetestKind::engineStarted,
       true,
       "sizes: re-test ok"},
      {{MtuProbeOutcome::unsupported, std::nullopt, false, "busy: a re-test runs"},
       MtuRetestKind::engineBusy,
       false,
       "sizes: re-test unsupported (<busy: a re-test runs>)"},
      {{MtuProbeOutcome::unsupported, std::nullopt, false, "not negotiated"},
       MtuRetestKind::engineUnavailable,
       false,
       "sizes: re-test unsupported (<not negotiated>)"},
      {{MtuProbeOutcome::tooBigPath, std::nullopt, false, "Busy"},
       MtuRetestKind::engineUnavailable,
       false,
       "sizes: re-test too_big_path (<Busy>)"},
  };
  for (const auto& c : cases) {
    fresh();
    // The fixture's provider reads the front of this list without removing it, so the same answer
    // serves both renegotiate and the later recheckMtu. It has to be added after fresh(), which
    // makes a new list.
    answers->push_back(c.answer);
    auto s = connected({.seeded = true, .negotiated = true});
    EXPECT_EQ(run(partsOf(*mtu).mtu.renegotiate(s)), c.kind) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line;
    EXPECT_FALSE(mtu->state().testing) << c.line;
    EXPECT_EQ(run(mtu->recheckMtu()), c.recheck) << c.line;
  }
  // Beside another test, or without a live session: unavailable, not asked.
  fresh();
  auto s = connected({.seeded = true, .negotiated = true});
  // Stands for a user's test in progress: the flag and the published state are both set, as no
  // real test is running that would do it.
  ControllerTestView(*mtu).userTestRunning() = true;
  view().publish({.testing = true});
  EXPECT_EQ(run(partsOf(*mtu).mtu.renegotiate(s)), MtuRetestKind::engineUnavailable);
  EXPECT_EQ(run(mtu->recheckMtu()), std::optional<bool>(false));
  // With the session gone, recheckMtu answers nullopt, which is distinct from the false of a live
  // session that could not be re-tested.
  partsOf(*mtu).pipeline.onEngineStatus(statusOf(VpnState::disconnected));
  EXPECT_EQ(run(mtu->recheckMtu()), std::nullopt);
  // The provider counts each call, so zero proves that the refusals above came before the engine
  // was asked.
  EXPECT_EQ(*renegotiations, 0);
}

// In each case the measurement finishes, but something about the session makes its result unfit to
// keep for the network. The tester calls `during` in the middle of its run, which places the event
// between the start of the measurement and the decision to keep it.
TEST_F(MtuReprobeTest, RefusedRunsKeepNothing) {
  struct Case {
    const char* name;
    Live live;
    // What happens while the tester measures.
    std::function<void(MtuReprobeTest&, Session&)> during;
    // Null where no log line is checked.
    const char* line;
  };
  const Case cases[] = {
      {"not live",
       {},
       [](MtuReprobeTest& t, Session&) {
         partsOf(*t.mtu).pipeline.onEngineStatus(statusOf(VpnState::disconnected));
       },
       nullptr},
      {"engine reconnected",
       {},
       [](MtuReprobeTest& t, Session&) {
         // The second status equals the one before the measurement, so comparing the statuses at
         // the start and the end would miss the reconnect in between.
         partsOf(*t.mtu).pipeline.onEngineStatus(statusOf(VpnState::reconnecting, "buc-1"));
         partsOf(*t.mtu).pipeline.onEngineStatus(t.statusFor({}));
       },
       "mtu: the engine reconnected during the measurement; the result is not kept"},
      {"negotiated",
       {.seeded = true},
       [](MtuReprobeTest& t, Session&) {
         // The session has its seeds from the start but becomes negotiated only during the run, so
         // the check made at the beginning is not enough.
         partsOf(*t.mtu).pipeline.onEngineStatus(t.statusFor({.negotiated = true}));
       },
       "mtu: the session is negotiated; the result is not kept"},
      {"applied MTU moved",
       {.applied = 1500},
       [](MtuReprobeTest& t, Session&) {
         // 1460 is not the 1300 the tester finds, so the move cannot be the measurement's own live
         // change.
         partsOf(*t.mtu).pipeline.onEngineStatus(t.statusFor({.applied = 1460}));
       },
       "mtu: the engine applied 1460 during the test (was 1500); result ignored"},
      {"R-UDP",
       {.transport = "udp"},
       nullptr,
       "mtu: R-UDP lane: the measurement is not kept for the network"},
  };
  for (const auto& c : cases) {
    fresh();
    auto s = connected(c.live);
    // Copies the value, since the entry behind the pointer may change during the run. No entry
    // reads as default flags, which lets a network without one be compared too.
    const NetworkFlags before = stored() ? *stored() : NetworkFlags{};
    // Far enough below 1500 that a run which is kept would advise a reconnect, as the advice test
    // shows; its absence here is therefore due to the refusal.
    tester->path = 1300;
    tester->during = [this, &c, s] {
      if (c.during) c.during(*this, *s);
    };
    const auto answer = reprobe(s, "user", true);
    const NetworkFlags after = stored() ? *stored() : NetworkFlags{};
    EXPECT_EQ(after, before) << c.name;
    EXPECT_FALSE(s->entry.mtuTested) << c.name;
    EXPECT_FALSE(answer && answer->reconnect) << c.name;
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.name;
    }
    // A reconnect could follow with a delay, so time passes before the count of disconnects is
    // read.
    qb::testing::advance(io, 5s);
    EXPECT_EQ(mtuEngine->disconnects, 0) << c.name;
    EXPECT_FALSE(mtu->state().testing) << c.name;
  }
}

// The run writes back single fields instead of a whole copy of the flags. With a stored 1500 and a
// path of 1400, the measurement moves the MTU, its time and the suspicion mark; a whole copy taken
// at the start would have reset the mark set in the meantime.
TEST_F(MtuReprobeTest, KeptRunCopiesOnlyWhatTheMeasurementMoved) {
  auto s = connected({.automatic = false, .mtu = 1500});
  NetworkFlags& flags = deps.endpointMemory->memory().flags(fingerprint().id());
  flags.maxMtu = 1500;
  // Two days old, so the renewed time can be told from the one that was there.
  flags.maxMtuVerifiedAt = kNow - std::chrono::hours(48);
  flags.mtuHostile = false;
  tester->path = 1400;
  // Another writer marks the network while the measurement runs: the
  // measurement did not move that field, so the mark stays.
  tester->during = [this] { deps.endpointMemory->memory().flags(fingerprint().id()).mtuHostile = true; };
  const auto answer = reprobe(s, "user", true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->outcome.measured, 1400);
  const NetworkFlags& now = *stored();
  EXPECT_EQ(now.maxMtu, 1400);
  EXPECT_EQ(now.maxMtuVerifiedAt, kNow);
  EXPECT_TRUE(now.pmtuSuspicious);
  EXPECT_TRUE(now.mtuHostile);
  EXPECT_TRUE(s->entry.mtuTested);
  EXPECT_EQ(s->entry.mtu, 1400);
  EXPECT_FALSE(s->entry.mtuBound);
  // The history holds the measured record.
  ASSERT_FALSE(deps.diagnostics->state().empty());
  EXPECT_EQ(deps.diagnostics->state().back().mtu, 1400);

  // The engine's applied MTU moving to the value the measurement set live
  // is the measurement's own change: kept.
  fresh();
  auto t = connected({.applied = 1500});
  // Has to be taken before the status changes: it holds the applied 1500 that mtuRunKept compares
  // with later.
  const MtuRun run = partsOf(*mtu).mtu.mtuRunFor(*t);
  partsOf(*mtu).pipeline.onEngineStatus(statusFor({.applied = 1420}));
  EXPECT_TRUE(partsOf(*mtu).mtu.mtuRunKept(*t, run, 1420));
  // The same move to 1420 is foreign when the measurement set 1400, so the run is refused.
  EXPECT_FALSE(partsOf(*mtu).mtu.mtuRunKept(*t, run, 1400));
}

// `raw` replaces the answer the tester would derive from its path. 1501 is just one above the
// tunnel's top of 1500, and 100 lies below the 500 where an automatic search begins.
TEST_F(MtuReprobeTest, MeasurementOutOfRangeKeepsNothing) {
  for (int value : {9000, 1501, 100, -1}) {
    fresh();
    auto s = connected();
    tester->raw = MtuProbeResult{value, false, 3, std::nullopt, false};
    const NetworkFlags before = stored() ? *stored() : NetworkFlags{};
    const auto answer = reprobe(s, "user", true);
    EXPECT_EQ(stored() ? *stored() : NetworkFlags{}, before) << value;
    EXPECT_FALSE(s->entry.mtuTested) << value;
    EXPECT_EQ(s->tunnelMtu, std::nullopt) << value;
    EXPECT_FALSE(answer && answer->reconnect) << value;
    EXPECT_TRUE(logged("mtu: the re-probe answered an MTU out of range; the result is not kept")) << value;
  }
}

// The advice is the same in the three cases, as the path is the same; whether it is acted on
// depends on the session being automatic and on automatic tuning still being on in the saved
// settings.
TEST_F(MtuReprobeTest, AdviceReconnectsOncePerAppRun) {
  struct Case {
    const char* name;
    bool automatic;
    bool autoTuningSaved;
    bool reconnect;
  };
  const Case cases[] = {
      {"automatic", true, true, true},
      {"manual", false, true, false},
      {"automatic, tuning turned off since", true, false, false},
  };
  for (const auto& c : cases) {
    fresh();
    saveSettings({.autoTuning = c.autoTuningSaved});
    auto s = connected({.automatic = c.automatic});
    tester->path = 1300;  // 200 below the top: only a reconnect applies it
    const auto answer = reprobe(s, "user", true);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->outcome.advice, MtuAdvice::reconnect) << c.name;
    EXPECT_EQ(answer->reconnect, c.reconnect) << c.name;
    qb::testing::advance(io, 30s);
    EXPECT_EQ(mtuEngine->disconnects, c.reconnect ? 1 : 0) << c.name;
    // connected() does not pass through the engine's connect, so a count of 1 is the reconnect
    // alone.
    EXPECT_EQ(mtuEngine->connects, c.reconnect ? 1 : 0) << c.name;
  }
  // The same advice later in the same run: no second reconnect.
  fresh();
  // No fresh() comes between the two sessions: they share the controller whose memory holds that
  // the one reconnect was made.
  auto first = connected();
  tester->path = 1300;
  EXPECT_TRUE(reprobe(first, "user", true)->reconnect);
  qb::testing::advance(io, 30s);
  auto second = connected();
  EXPECT_FALSE(reprobe(second, "user", true)->reconnect);
  qb::testing::advance(io, 30s);
  EXPECT_EQ(mtuEngine->disconnects, 1);
}

// The reconnect is a disconnect followed by a connect, and the user may act between the two. It
// must then stop before connecting, or it would bring back a session the user has just ended.
TEST_F(MtuReprobeTest, ReconnectYieldsToAUserActionDuringItsDisconnect) {
  struct Case {
    const char* name;
    std::function<void(ConnectionController&)> user;
    int connects;
  };
  const Case cases[] = {
      {"no action", nullptr, 1},
      {"user disconnects", [](ConnectionController& c) { rt::spawn(c.deps().executor, c.disconnect()); }, 0},
      {"helper gave the session away",
       [](ConnectionController& c) { ControllerTestView(c).remoteDisconnected() = true; }, 0},
  };
  for (const auto& c : cases) {
    fresh();
    // Keeps the disconnect open for two seconds, so the action one second in falls in the middle
    // of it.
    mtuEngine->disconnectTakes = 2s;
    connected();
    // Spawned instead of run to its end, because the test has to act while the coroutine waits in
    // the disconnect.
    rt::spawn(io, view().reconnectForMtu());
    qb::testing::advance(io, 1s);
    if (c.user) c.user(*mtu);
    qb::testing::advance(io, 30s);
    EXPECT_EQ(mtuEngine->connects, c.connects) << c.name;
    // The one reconnect counts as used even when it yielded, so the controller does not try it
    // again later.
    EXPECT_TRUE(partsOf(*mtu).mtuMemory.reconnected()) << c.name;
  }
  // A failed trial does not use up the one reconnect.
  fresh();
  connected();
  run(view().reconnectForMtu(true));
  qb::testing::advance(io, 30s);
  EXPECT_FALSE(partsOf(*mtu).mtuMemory.reconnected());
  EXPECT_EQ(mtuEngine->connects, 1);
}

// The count, the mtu capability and the lane must all fit: each of the last three cases changes
// one of them against the first and gets no run.
TEST_F(MtuReprobeTest, EngineReconnectsReprobeAfterTheThird) {
  struct Case {
    const char* name;
    std::int64_t reconnects;
    bool mtuPlanned;
    bool cdn;
    int runs;
  };
  const Case cases[] = {
      {"three reconnects", 3, true, false, 1},
      {"two reconnects", 2, true, false, 0},
      {"no mtu capability", 3, false, false, 0},
      {"CDN lane", 3, true, true, 0},
  };
  for (const auto& c : cases) {
    fresh();
    auto s = connected({.mtuPlanned = c.mtuPlanned});
    s->viaCdn = c.cdn;
    s->entry.reconnects = c.reconnects;
    partsOf(*mtu).pipeline.afterEngineReconnect(s);
    // Half of the one-second measure delay the fixture sets; the next step brings the total to 1.5
    // s, past it.
    qb::testing::advance(io, 500ms);
    EXPECT_EQ(tester->runs, 0) << c.name << ": before the measure delay";
    qb::testing::advance(io, 1s);
    EXPECT_EQ(tester->runs, c.runs) << c.name;
    EXPECT_EQ(logged("mtu: re-probe (reconnects)"), c.runs > 0) << c.name;
  }
}

// A helper whose answers are out of range or of another type: its live MTU
// change, its renegotiation answers and its statuses go through the
// engine's and the status's readers; none becomes the session's MTU or a
// stored value, and none starts more than the one reconnect of the run.
TEST_F(MtuReprobeTest, HelperAnswersOutOfRangeOrOfAnotherTypeReachNothingStored) {
  struct Case {
    const char* setMtu;       // the "setMtu" answer
    const char* renegotiate;  // the "mtuProbe" renegotiation answer
    const char* applied;      // the status's "mtuApplied"
  };
  const Case cases[] = {
      {R"({"applied":9000})", R"("busy")", "9000"},
      {R"({"applied":-1})", "42", R"("1400")"},
      {R"({"applied":1501})", R"({"outcome":5})", "-5"},
      {R"({"applied":"1400"})", R"({"outcome":"ok","reason":7})", "1e9"},
      {"null", "[1,2]", R"({"mtu":1400})"},
  };
  const qb::testing::RunOptions real{.realIdleGrace = 20ms};
  qb::testing::TempDir dir("qb-mtu-bad-input-");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setMtu);
    fresh();
    const std::string path = dir.path() + "/h" + std::to_string(round++) + ".sock";
    std::vector<std::string> methods;
    HelperStandIn standIn(io, path, [&](const helper::IpcRequest& r) -> std::optional<helper::IpcResponse> {
      methods.push_back(r.method);
      if (r.method == "setMtu") return HelperStandIn::result(r, boost::json::parse(c.setMtu));
      if (r.method == "mtuProbe" && json::readString(json::get(r.params, "mode")) == "renegotiate")
        return HelperStandIn::result(r, boost::json::parse(c.renegotiate));
      if (r.method == "currentStatus") return HelperStandIn::result(r, "not a status");
      return HelperStandIn::result(r, nullptr);
    });
    auto helperEngine = std::make_shared<helper::HelperVpnEngine>(
        io.get_executor(), [path] { return helper::HelperClient::connect(path, ::geteuid()); });
    // Replaces the scripted engine that fresh() put in. This and the renegotiation provider below
    // must be set before connected(), which builds the controller from `deps`.
    deps.engine = helperEngine;
    deps.tuning.sizeRenegotiate =
        linuxTuningProviders(io.get_executor(), helperEngine, nullptr, settings).sizeRenegotiate;
    const auto statusOfHelper = [&](bool negotiated) {
      auto map =
          boost::json::parse(R"({"state":"connected","serverId":"buc-1","bytesIn":5000,"bytesOut":3000})")
              .as_object();
      // Goes through VpnStatus::fromMap like a status from the helper. "1400" is in range but a
      // text, and 1e9 is parsed as a floating-point number, so neither the type nor the range
      // alone covers all the cases.
      map["mtuApplied"] = boost::json::parse(c.applied);
      if (negotiated) map["sizes"] = negotiatedSizes().toMap();
      return VpnStatus::fromMap(map);
    };
    tester->path = 1300;
    // Two sessions on one controller: both measure and ask for a live change, but only the first
    // may reconnect.
    for (int session = 0; session < 2; ++session) {
      auto s = connected();
      partsOf(*mtu).pipeline.onEngineStatus(statusOfHelper(false));
      // The top stays at 1500 whatever the status claims to have applied.
      EXPECT_EQ(partsOf(*mtu).mtu.tunnelTop(*s), 1500);
      EXPECT_EQ(qb::testing::runFor(io, mtu->recheckMtu(), 1min, real), std::nullopt);
      EXPECT_EQ(s->tunnelMtu, std::nullopt);
      // 1300 is what the tester measured on its path; the helper's answer to setMtu leaves no
      // trace in the session.
      EXPECT_EQ(s->entry.mtu, 1300);
      qb::testing::runFor(io, rt::sleepFor(30s), 2min, real);
      // The first re-check reconnected: its display waits for the drop.
      partsOf(*mtu).pipeline.onEngineStatus(statusOf(VpnState::disconnected));
    }
    // One live change asked for in each session, against a single disconnect for the run's one
    // reconnect.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "setMtu"), 2);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "disconnect"), 1);
    ASSERT_NE(stored(), nullptr);
    EXPECT_EQ(stored()->maxMtu, 1300);
    // A negotiated session's re-check asks for the renegotiation, which an
    // answer of another type leaves unavailable ("busy" as a bare text is
    // no reason).
    auto n = connected({.seeded = true, .negotiated = true});
    partsOf(*mtu).pipeline.onEngineStatus(statusOfHelper(true));
    // Makes sure the status with sizes was accepted; otherwise the re-check would take the
    // measuring way and the test would not reach the renegotiation answer.
    ASSERT_TRUE(partsOf(*mtu).mtu.sessionNegotiated(*n));
    EXPECT_EQ(qb::testing::runFor(io, mtu->recheckMtu(), 1min, real), std::optional<bool>(false));
    EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& line) {
      return line.starts_with("sizes: re-test unsupported (<renegotiate");
    }));
    EXPECT_FALSE(mtu->state().testing);
    mtu.reset();
    qb::testing::runFor(io, helperEngine->dispose(), 10s, real);
  }
}

}  // namespace
}  // namespace qb::app::testing
