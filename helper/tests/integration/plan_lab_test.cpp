// Automatic plans on the real helper service in the lab's client host, sent
// over its socket as the desktop app sends them: a one-stage plan on the
// primary TCP lane connects the lab's server; a plan whose first stage dials
// closed ports fails that stage with real connection failures and connects
// on the next stage. After each stop the client host is as it was.
//
// The parent test starts the helper with the lab's own verbs and re-runs
// this binary in the client host, where the inner test is the helper's client.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "helper/client/helper_client.hpp"
#include "helper/tests/integration/engine_lab_fixture.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;
using qb::testing::driveUntil;

std::string planLabTail(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

class PlanLab : public LabParentTest {
 protected:
  PlanLab() : LabParentTest("qb-plan-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_DIR"}) {}
};

TEST_F(PlanLab, PlansSentOverTheSocketConnectTheLabServer) {
  const std::uintmax_t from = labHelperLogSize(env["QB_RIG_DIR"]);
  auto started = lab->run({"helper-start"});
  ASSERT_EQ(started.exitCode, 0) << started.output << planLabTail(labHelperLog(env["QB_RIG_DIR"], from), 40);
  auto ran = inLabEngineRun(env, self, "PlanInLab.*", "QB_PLAN_LAB_LOG_FROM=" + std::to_string(from));
  auto stopped = lab->run({"helper-stop"});
  const std::string log = labHelperLog(env["QB_RIG_DIR"], from);
  EXPECT_EQ(ran.exitCode, 0) << ran.output << "\nthe helper's log, last lines:\n" << planLabTail(log, 80);
  EXPECT_TRUE(hasLine(ran.output, "[  PASSED  ] 1 test")) << ran.output;
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output << planLabTail(log, 40);
  EXPECT_FALSE(hasLine(log, "unhandled error")) << log;
}

// ---- inside the client host ----

constexpr const char* kPlanLabPlanOne = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kPlanLabPlanTwo = "7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
constexpr const char* kPlanLabServerId = "lab-1";
// Nothing listens on these ports of the lab's server: a connect is refused at once.
constexpr int kPlanLabClosedPorts[] = {444, 445};

class PlanInLab : public InLabTest {
 protected:
  void SetUp() override {
    InLabTest::SetUp();
    if (!inLab()) return;
    if (const char* from = std::getenv("QB_PLAN_LAB_LOG_FROM"); from && *from) logFrom = std::stoull(from);
    for (const char* key : {"QB_RIG_SERVER_ADDR", "QB_RIG_SERVER_NAME", "QB_RIG_USER", "QB_RIG_PASSWORD"})
      ASSERT_FALSE(facts[key].empty()) << key << " missing from the lab's facts";
    // The warm-up readies the VPN client and its adapter, which belong to
    // the helper, not to a session: the picture of the host comes after it.
    ASSERT_TRUE(waitForLog("vpnclient ready in ", 60s * labWaitScale())) << labHelperLog(rig, logFrom);
    waitForLog("virtual adapter MAC", 20s * labWaitScale());
    before = pictureOfHost();

    client = runFor(io, HelperClient::connect(std::string(kDefaultHelperSocketPath)), 10s);
    statusSub = client->status().listen([this](const VpnStatus& s) { statuses.push_back(s); });
  }

  void TearDown() override {
    if (!client) return;
    statusSub.cancel();
    runFor(io, client->close(), 10s);
  }

  bool waitForLog(const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (hasLine(labHelperLog(rig, logFrom), text)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  AutoTargetV1 labTarget(std::vector<int> ports) {
    AutoTargetV1 t;
    t.serverId = kPlanLabServerId;
    t.dial = facts["QB_RIG_SERVER_ADDR"];
    t.tlsName = facts["QB_RIG_SERVER_NAME"];
    t.ports = std::move(ports);
    return t;
  }

  // Budgets for the lab's Debian client, whose connect takes about 3 s.
  static AutoStageV1 labStage(std::string id, AutoLane lane, AutoTargetV1 target) {
    AutoStageV1 s;
    s.stageId = std::move(id);
    s.lane = lane;
    s.budgetMs = 25'000;
    s.profile = AutoStageProfile{2, false, false, false, 1400, false, 1};
    s.targets = {std::move(target)};
    return s;
  }

  static AutoPlanV1 labPlan(std::string planId, std::vector<AutoStageV1> stages) {
    AutoPlanV1 p;
    p.policyRevision = 1;
    p.planId = std::move(planId);
    const std::int64_t now = rt::Clock::wallMs();
    p.issuedAtMs = now - 1000;
    p.expiresAtMs = now + 600'000;
    p.directoryRev = "lab-rev-1";
    p.minEngineBuild = 102;
    p.stages = std::move(stages);
    p.deadlineMs = p.budgetTotalMs() + 10'000;
    return p.validate();
  }

  boost::json::object connectParams(const AutoPlanV1& plan) {
    boost::json::object m;
    m["primaryHost"] = facts["QB_RIG_SERVER_ADDR"];
    m["primaryPort"] = 443;
    m["primaryTlsName"] = facts["QB_RIG_SERVER_NAME"];
    m["fallbackHost"] = facts["QB_RIG_SERVER_ADDR"];
    m["fallbackPort"] = 443;
    m["fallbackTlsName"] = facts["QB_RIG_SERVER_NAME"];
    m["username"] = facts["QB_RIG_USER"];
    m["password"] = facts["QB_RIG_PASSWORD"];
    m["killSwitch"] = true;
    m["autoPlan"] = plan.toMap();
    return m;
  }

  // Sends the plan; the helper must accept it.
  void sendPlan(const AutoPlanV1& plan) {
    statuses.clear();
    auto reply = runFor(io, client->call("connect", connectParams(plan), 30s), 40s);
    auto read = AutoConnectReply::parse(reply, plan.planId);
    ASSERT_TRUE(std::holds_alternative<AutoAccepted>(read)) << boost::json::serialize(reply);
  }

  // The plan's events in the order sent, each once (a status may carry the
  // last event again).
  std::vector<AutoEvent> eventsOf(const std::string& planId) const {
    std::map<std::int64_t, AutoEvent> bySeq;
    for (const auto& s : statuses)
      if (s.autoEvent && s.autoEvent->envelope.planId == planId)
        bySeq.emplace(s.autoEvent->eventSeq, *s.autoEvent);
    std::vector<AutoEvent> out;
    for (auto& [seq, e] : bySeq) out.push_back(e);
    return out;
  }

  static std::string eventsText(const std::vector<AutoEvent>& events) {
    std::string out;
    for (const auto& e : events) out += "  " + boost::json::serialize(e.toMap()) + "\n";
    return out;
  }

  static bool planEndedConnected(const std::vector<AutoEvent>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const AutoEvent& e) { return e.kind == "planEnded" && e.outcome == "connected"; });
  }

  // Waits for the plan to end connected and the connected status to carry
  // the effective profile; gives that status.
  std::optional<VpnStatus> waitConnected(const std::string& planId, std::chrono::seconds limit) {
    std::optional<VpnStatus> connected;
    driveUntil(
        io,
        [&] {
          for (const auto& s : statuses)
            if (s.state == VpnState::connected && s.effective) connected = s;
          return (connected && planEndedConnected(eventsOf(planId))) ||
                 std::any_of(statuses.begin(), statuses.end(),
                             [](const VpnStatus& s) { return s.state == VpnState::error; });
        },
        limit);
    return connected;
  }

  // "disconnect" answers with the stop's intent; then the host must be as
  // before the plan.
  void stopAndCompare() {
    auto reply = runFor(io, client->call("disconnect", {}, 60s), 70s);
    ASSERT_TRUE(reply.is_object() && reply.as_object().contains("stopped")) << boost::json::serialize(reply);
    EXPECT_TRUE(AutoIntent::fromMap(reply.as_object().at("stopped").as_object().at("intent")).has_value())
        << boost::json::serialize(reply);
    auto intent = runFor(io, client->call("autoIntent"), 10s);
    EXPECT_FALSE(intent.as_object().at("active").as_bool()) << boost::json::serialize(intent);
    EXPECT_EQ(runFor(io, client->call("currentStatus"), 10s).as_object().at("state").as_string(),
              "disconnected");
    EXPECT_EQ(pictureOfHost(), before) << "before:\n" << before << "\nafter:\n" << pictureOfHost();
  }

  std::uintmax_t logFrom = 0;
  HostPicture before;
  boost::asio::io_context io;
  std::shared_ptr<HelperClient> client;
  rt::Subscription statusSub;
  std::vector<VpnStatus> statuses;
};

TEST_F(PlanInLab, PrimaryPlanConnectsAndClosedPortStageAdvances) {
  const std::string dial = facts["QB_RIG_SERVER_ADDR"];

  // 1. One stage on the primary TCP lane, port 443.
  {
    const AutoPlanV1 plan =
        labPlan(kPlanLabPlanOne, {labStage("s1", AutoLane::tcpPrimary, labTarget({443}))});
    ASSERT_NO_FATAL_FAILURE(sendPlan(plan));
    auto connected = waitConnected(plan.planId, 45s);
    const auto events = eventsOf(plan.planId);
    ASSERT_TRUE(connected && planEndedConnected(events))
        << "events:\n"
        << eventsText(events) << "last status: " << (statuses.empty() ? "none" : statuses.back().toString());
    EXPECT_EQ(connected->serverId, kPlanLabServerId);
    EXPECT_TRUE(connected->effective.has_value());

    ASSERT_GE(events.size(), 3u) << eventsText(events);
    for (std::size_t i = 0; i < events.size(); ++i)
      EXPECT_EQ(events[i].eventSeq, static_cast<std::int64_t>(i + 1)) << eventsText(events);
    const AutoEvent& start = events[0];
    EXPECT_EQ(start.kind, "attemptStart") << eventsText(events);
    EXPECT_EQ(start.envelope.stageId, "s1");
    EXPECT_EQ(start.lane, AutoLane::tcpPrimary);
    EXPECT_EQ(start.dial, dial);
    EXPECT_EQ(start.port, 443);
    EXPECT_EQ(start.envelope.protection, AutoProtection::held);
    const AutoEvent& end = events[1];
    EXPECT_EQ(end.kind, "attemptEnd") << eventsText(events);
    EXPECT_EQ(end.outcome, "connected") << eventsText(events);
    EXPECT_EQ(end.envelope.attemptId, start.envelope.attemptId);
    EXPECT_EQ(events.back().kind, "planEnded") << eventsText(events);

    auto intent = runFor(io, client->call("autoIntent"), 10s);
    EXPECT_TRUE(intent.as_object().at("active").as_bool()) << boost::json::serialize(intent);
    EXPECT_EQ(intent.as_object().at("planId").as_string(), plan.planId) << boost::json::serialize(intent);
    ASSERT_NO_FATAL_FAILURE(stopAndCompare());
  }

  // 2. The first stage dials two closed ports, the next one an open port.
  {
    const AutoPlanV1 plan =
        labPlan(kPlanLabPlanTwo, {labStage("closed", AutoLane::tcpPrimary,
                                           labTarget({kPlanLabClosedPorts[0], kPlanLabClosedPorts[1]})),
                                  labStage("open", AutoLane::tcpOtherPorts, labTarget({992}))});
    ASSERT_NO_FATAL_FAILURE(sendPlan(plan));
    auto connected = waitConnected(plan.planId, 55s);
    const auto events = eventsOf(plan.planId);
    ASSERT_TRUE(connected && planEndedConnected(events))
        << "events:\n"
        << eventsText(events) << "last status: " << (statuses.empty() ? "none" : statuses.back().toString());
    EXPECT_EQ(connected->serverId, kPlanLabServerId);

    std::vector<AutoEvent> closedEnds;
    std::optional<std::size_t> advancedAt;
    std::optional<std::size_t> openStartAt;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const AutoEvent& e = events[i];
      if (e.kind == "attemptEnd" && e.envelope.stageId == "closed") closedEnds.push_back(e);
      if (e.kind == "stageAdvanced" && !advancedAt) advancedAt = i;
      if (e.kind == "attemptStart" && e.envelope.stageId == "open" && !openStartAt) openStartAt = i;
    }
    // One refused attempt per port, in the stage's port order.
    ASSERT_EQ(closedEnds.size(), 2u) << eventsText(events);
    for (std::size_t i = 0; i < closedEnds.size(); ++i) {
      const AutoEvent& e = closedEnds[i];
      EXPECT_EQ(e.outcome, "failed") << eventsText(events);
      // A refused connect is the server's address being unreachable, not
      // the attempt's window running out.
      EXPECT_EQ(e.errorCode, "server_unreachable") << eventsText(events);
      EXPECT_EQ(e.port, kPlanLabClosedPorts[i]) << eventsText(events);
      EXPECT_EQ(e.dial, dial);
    }
    ASSERT_TRUE(advancedAt && openStartAt) << eventsText(events);
    EXPECT_EQ(events[*advancedAt].envelope.stageId, "closed");
    EXPECT_EQ(events[*advancedAt].nextStageId, "open");
    EXPECT_LT(*advancedAt, *openStartAt) << eventsText(events);
    EXPECT_EQ(events[*openStartAt].lane, AutoLane::tcpOtherPorts);
    EXPECT_EQ(events[*openStartAt].port, 992);
    const auto openEnd = std::find_if(events.begin(), events.end(), [](const AutoEvent& e) {
      return e.kind == "attemptEnd" && e.envelope.stageId == "open";
    });
    ASSERT_NE(openEnd, events.end()) << eventsText(events);
    EXPECT_EQ(openEnd->outcome, "connected") << eventsText(events);
    // The connecting status names the plan's target before any attempt.
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const VpnStatus& s) {
      return s.state == VpnState::connecting && s.serverId == kPlanLabServerId;
    }));
    ASSERT_NO_FATAL_FAILURE(stopAndCompare());
  }

  // The journal, as root reads it: both refused attempts of the second plan
  // with their code, and each plan's connected period.
  auto read = runFor(io, client->call("autoJournal"), 10s);
  auto page = AutoJournalPage::fromMap(read);
  ASSERT_TRUE(page) << boost::json::serialize(read);
  auto entriesOf = [&](const std::string& planId) {
    std::vector<AutoObservation> out;
    for (const auto& e : page->entries)
      if (e.planId == planId) out.push_back(e);
    return out;
  };
  const auto one = entriesOf(kPlanLabPlanOne);
  ASSERT_EQ(one.size(), 1u) << boost::json::serialize(read);
  EXPECT_EQ(one[0].errorCode, std::nullopt);
  EXPECT_EQ(one[0].lane, AutoLane::tcpPrimary);
  const auto two = entriesOf(kPlanLabPlanTwo);
  ASSERT_EQ(two.size(), 3u) << boost::json::serialize(read);
  EXPECT_EQ(two[0].errorCode, "server_unreachable");
  EXPECT_EQ(two[1].errorCode, "server_unreachable");
  EXPECT_EQ(two[2].errorCode, std::nullopt);
  EXPECT_EQ(two[2].lane, AutoLane::tcpOtherPorts);
  EXPECT_EQ(two[2].serverId, kPlanLabServerId);
}

}  // namespace
}  // namespace qb::helper
