// What a finished experiment tells the session's record, the requests by
// lane, and the experiment id.

#include <gtest/gtest.h>

#include <cctype>

#include "app/connection/experiment_glue.hpp"
#include "app/tests/connection/experiment_runs.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// ---- the session speed of a run ---------------------------------------------

TEST(ExperimentSessionSpeedTest, RefusalsInOrder) {
  // Each row spoils a run that gives a speed when left alone, as the end of the next test shows
  // with the same request and profile.
  struct Case {
    const char* name;
    std::function<void(ExperimentRun&, AutoExperimentRequest&, TuningProfile&)> change;
    const char* why;
  } cases[] = {
      {"a challenger without its pending record",
       [](ExperimentRun& r, AutoExperimentRequest&, TuningProfile&) { r.pending.reset(); },
       "the result was not kept"},
      {"no upload witness",
       [](ExperimentRun& r, AutoExperimentRequest&, TuningProfile&) { r.result->upload.reset(); },
       "a direction moved nothing"},
      {"an unverified download",
       [](ExperimentRun& r, AutoExperimentRequest&, TuningProfile&) {
         // The row changes the witness in place, so the result and its download must already be
         // there; glueKeptRun fills both.
         r.result->download->tunnelVerified = false;
       },
       "a direction is not a clean, verified transfer"},
      {"an upload during setup",
       [](ExperimentRun& r, AutoExperimentRequest&, TuningProfile&) { r.result->upload->duringSetup = true; },
       "a direction is not a clean, verified transfer"},
      {"no bytes",
       [](ExperimentRun& r, AutoExperimentRequest&, TuningProfile&) { r.result->upload->bytes = 0; },
       "a direction moved nothing"},
      {"a discovery sample cut before a steady rate",
       [](ExperimentRun& r, AutoExperimentRequest& q, TuningProfile&) {
         // This row also drops the pending record. The first row refuses a challenger for that, so
         // getting a different reason here shows that a discovery run gets past that check.
         q.purpose = AutoExperimentPurpose::discovery;
         q.pair.reset();
         r.pending.reset();
         r.result->download->cutByCap = true;
         r.result->download->steadyMs = 0;
       },
       "a discovery sample cut before a steady rate"},
      {"another connection count",
       [](ExperimentRun&, AutoExperimentRequest&, TuningProfile& p) { p.maxConnections = 4; },
       "its profile is not the session's"},
      {"UDP acceleration not as the session's",
       [](ExperimentRun&, AutoExperimentRequest& q, TuningProfile&) { q.udpAccel = true; },
       "its profile is not the session's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row because the changes edit in place: the pending record dropped by the
    // first row would otherwise decide the later ones too.
    ExperimentRun run = glueKeptRun();
    AutoExperimentRequest request = glueChallenger();
    TuningProfile profile;
    // Has to agree with the request's udpAccel of false, or rows that expect another reason could
    // be refused for the profile.
    profile.udpAcceleration = false;
    c.change(run, request, profile);
    std::vector<std::string> whys;
    EXPECT_FALSE(
        experimentSessionSpeed(run, request, profile, [&](const std::string& w) { whys.push_back(w); }));
    // Comparing the whole list requires exactly one reason: a silent refusal fails, and so does
    // one that goes on to report a second problem.
    EXPECT_EQ(whys, std::vector<std::string>{c.why});
  }
}

TEST(ExperimentSessionSpeedTest, FlowsLatencyAndUdpOfTheWitnesses) {
  // Equal counts alone are not enough: 4/4 gives no flow count, while 8/8 gives 8 and 1/1 gives 1.
  // Unequal counts such as 1/8 give none either, yet the speed itself still stands.
  struct Case {
    std::int64_t downFlows;
    std::int64_t upFlows;
    std::optional<int> flows;
  } cases[] = {{4, 4, std::nullopt}, {8, 8, 8}, {1, 8, std::nullopt}, {1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.downFlows << "/" << c.upFlows);
    ExperimentRun run = glueKeptRun();
    run.result->download->flows = c.downFlows;
    run.result->upload->flows = c.upFlows;
    TuningProfile profile;
    profile.udpAcceleration = false;
    const auto speed = experimentSessionSpeed(run, glueChallenger(), profile, {});
    ASSERT_TRUE(speed);
    EXPECT_EQ(speed->flows, c.flows);
  }

  ExperimentRun run = glueKeptRun();
  run.result->download->rttP95Ms.reset();
  // 12.3456 ms is 12,345.6 microseconds, so the expected 12,346 shows rounding; cutting off the
  // fraction would give 12,345.
  run.result->upload->rttP95Ms = 12.3456;
  run.result->upload->udpActive = true;
  TuningProfile profile;
  profile.udpAcceleration = false;
  const auto speed = experimentSessionSpeed(run, glueChallenger(), profile, {});
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->latency, std::chrono::microseconds(12'346)) << "the upload's when the download has none";
  EXPECT_TRUE(speed->measuredOverUdp);

  // An absent latency and flow count keep the record's.
  DiagnosticsEntry record;
  // Set to values the bare speed lacks, so that keeping them can be told from clearing them.
  record.latency = 30ms;
  record.flows = 1;
  ExperimentSessionSpeed bare{5.0, 1.0, std::nullopt, std::nullopt, false};
  const DiagnosticsEntry applied = bare.apply(record);
  EXPECT_EQ(applied.latency, 30ms);
  EXPECT_EQ(applied.flows, 1);
  EXPECT_EQ(applied.downMbps, 5.0);
  EXPECT_EQ(applied.measuredOverUdp, false);
  // The record holds whole milliseconds, so the speed's 12,346 microseconds arrive as 12 ms.
  EXPECT_EQ(speed->apply(record).latency, 12ms);
}

// ---- requests by lane and the id --------------------------------------------

TEST(ConnectExperimentRequestsTest, TheUserTestFirstAndEachLaneItsOwn) {
  // The three requests differ in one field each, the lane or userOnly, so the equality checks
  // below can tell which one was picked.
  AutoExperimentRequest tcpAsk = glueChallenger();
  AutoExperimentRequest rudpAsk = glueChallenger();
  rudpAsk.lane = AutoLane::restrictedRudp;
  AutoExperimentRequest user = glueChallenger();
  user.userOnly = true;
  AutoDecision tcp;
  tcp.experiment = tcpAsk;
  AutoDecision rudp;
  rudp.experiment = rudpAsk;
  // A decision that carries a request for another lane is not that lane's.
  AutoDecision misfiled;
  misfiled.experiment = rudpAsk;
  // One lane with its own request, one with another lane's and one with none: just the first may
  // reach perLane, hence the size of 1 below.
  const std::vector<std::pair<AutoLane, AutoDecision>> lanes{{AutoLane::restrictedRudp, rudp},
                                                             {AutoLane::restrictedDns, misfiled},
                                                             {AutoLane::restrictedIcmp, AutoDecision{}}};

  // The user's request takes the place of the TCP decision's but leaves the per-lane requests
  // standing.
  const auto withUser = connectExperimentRequests(lanes, tcp, user);
  EXPECT_EQ(withUser.request, user);
  ASSERT_EQ(withUser.perLane.size(), 1u);
  EXPECT_EQ(withUser.perLane.at(AutoLane::restrictedRudp), rudpAsk);
  EXPECT_EQ(connectExperimentRequests(lanes, tcp, std::nullopt).request, tcpAsk);
  EXPECT_EQ(connectExperimentRequests({}, AutoDecision{}, std::nullopt).request, std::nullopt);
}

TEST(NewExperimentIdTest, AnXAndFifteenHexDigits) {
  const std::string a = newExperimentId(secureRandom());
  // Stops the test on a wrong length, since substr(1) below would throw on an empty id.
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a[0], 'x');
  // isxdigit also accepts A to F, so upper case is ruled out separately. The cast matters because
  // a negative char is not a valid argument to it.
  for (const char ch : a.substr(1))
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::isupper(ch));
  // Fifteen hex digits carry 60 bits, so two random ids matching by chance is no practical cause
  // of failure.
  EXPECT_NE(a, newExperimentId(secureRandom()));
}

}  // namespace
}  // namespace qb::app::testing
