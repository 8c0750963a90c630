/*
 * Tests connecting by an automatic plan against a scripted helper that walks the plan itself. A
 * run asks for the account scope, reads the helper's journal from the stored cursor, sends one
 * plan and then follows the statuses whose events carry that plan's id. The tests check the
 * requests, exit codes, printed lines and saved state, and cover replaced and refused plans, time
 * limits, the step from proxy to direct, and the reconnect with a smaller MTU. Two tests call the
 * connected line and the state encoding directly.
 */
#include "cli/connect/connect_auto.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/shell/session_mark.hpp"
#include "cli/tests/connect/connect_fakes.hpp"
#include "qb_core/auto/auto_events.hpp"

namespace qb::cli {
namespace {

using testing::ConnectCli;
using testing::statusOf;
using namespace std::chrono_literals;
namespace bj = boost::json;

// The accepted form is 32 lowercase hex digits; a later test shows that uppercase and shorter
// texts are turned down.
constexpr const char* kScope = "0123456789abcdef0123456789abcdef";

// A helper that walks plans itself and verifies server names.
bj::value planHostCaps() {
  // The list mixes plain capability names with one object that describes the lanes. Both lanes are
  // TCP, so the plans in these tests begin with tcp.primary.
  return bj::parse(
      R"(["maxConnections","mtu","endpoints","serverNameVerify","autoPlanV1",{"autoCapsV1":{"planExecutor":"host","engineBuild":102,"lanes":{"tcp.primary":{"supported":true,"maxConnections":32,"candidates":[{"count":8,"half":true}],"qos":true,"udpAccel":true,"interval":true},"tcp.other_ports":{"supported":true,"maxConnections":32,"candidates":[{"count":8,"half":true}],"qos":true,"udpAccel":true,"interval":true}}}}])");
}

// The command makes a new id for each plan, so the fakes have to read it from the request and
// cannot hold a fixed one.
std::string planIdOf(const bj::object& params) {
  return std::string(params.at("autoPlan").at("planId").as_string());
}

// Echoes the id of the plan just sent. The command takes the reply as its own by that id, as the
// "another plan" case below shows.
bj::value accepted(const bj::object& params) {
  return bj::parse(R"({"accepted":{"planId":")" + planIdOf(params) +
                   R"(","intent":{"hostEpoch":"e1","seq":1}}})");
}

// A status carrying an event of the sent plan.
bj::object withEvent(const char* status, const bj::object& params, const std::string& kind,
                     std::optional<std::string> outcome, std::optional<std::string> errorCode = std::nullopt,
                     std::optional<AutoLane> lane = std::nullopt) {
  AutoEvent e;
  e.envelope.planId = planIdOf(params);
  // The same epoch and sequence number as in the accepted reply, so the event fits the intent the
  // command was given.
  e.envelope.intent = AutoIntent{"e1", 1};
  e.kind = kind;
  e.outcome = std::move(outcome);
  e.errorCode = std::move(errorCode);
  e.lane = lane;
  auto s = statusOf(status);
  s["auto"] = e.toMap();
  return s;
}

// A connect fixture whose helper accepts each plan and answers the scope and journal requests. A
// test replaces single members to change one reply and leaves the rest of the conversation as it
// is. Requests of other kinds get null.
struct AutoCli : ConnectCli {
  std::vector<bj::object> journalCalls;
  bj::value scopeAnswer = bj::object{{"accountScope", kScope}};
  // Null by default, meaning there is no page to read; the argument is the number of the call,
  // starting at 1.
  std::function<bj::value(int page)> journalPage = [](int) { return bj::value(nullptr); };

  AutoCli() {
    caps = planHostCaps();
    connectAnswer = accepted;
    otherMethod = [this](const helper::IpcRequest& r) { return reply(r); };
  }
  testing::ScriptedHelperChannel::Reply reply(const helper::IpcRequest& r) {
    if (r.method == "accountScope") return scopeAnswer;
    if (r.method == "autoJournal") {
      // Stored before the page is made, so the first call already counts as page 1.
      journalCalls.push_back(r.params);
      return journalPage(static_cast<int>(journalCalls.size()));
    }
    return bj::value(nullptr);
  }
};

// Builds a page of consecutive sequence numbers: a first number of 10 and a count of 3 give 10, 11
// and 12. The flag tells the reader whether to ask for another page.
bj::value journalOf(std::int64_t firstSeq, int count, bool more) {
  AutoJournalPage page;
  page.hostEpoch = "e1";
  for (int i = 0; i < count; ++i) {
    AutoObservation o;
    o.hostEpoch = "e1";
    o.seq = firstSeq + i;
    page.entries.push_back(o);
  }
  page.more = more;
  return page.toMap();
}

// A connected status without a plan event, for tests where the lane does not matter.
const char* kUp = R"({"state":"connected","serverId":"buc-1","connectedSince":1772359200000})";

TEST(CliAutoConnect, SendsOnePlanFollowsItAndKeepsTheJournalCursor) {
  AutoCli cli;
  // Page 1 holds 10 to 12 and says there is more, page 2 holds 20 and 21 and ends the reading. The
  // second request must therefore carry 12 as its cursor, and 21 is what gets saved.
  cli.journalPage = [](int page) { return journalOf(page * 10, page == 1 ? 3 : 2, page == 1); };
  cli.statusesFor = [](const bj::object& p) {
    auto up = withEvent(kUp, p, "attemptEnd", "connected", std::nullopt, AutoLane::tcpPrimary);
    // The address and port of the event are the ones printed, because the plan may have reached
    // the server on another port than its usual one.
    up["auto"].as_object()["dial"] = "198.51.100.11";
    up["auto"].as_object()["port"] = 8080;
    return std::vector<bj::object>{statusOf(R"({"state":"connecting","serverId":"buc-1"})"), up};
  };
  EXPECT_EQ(cli.run({"connect", "--no-mtu-test"}), 0) << cli.console->errText;
  // The order matters here: scope and journal are read before the connect, so the saved cursor
  // already covers the older entries when the plan goes out.
  EXPECT_EQ(cli.methods(), (std::vector<std::string>{"currentStatus", "capabilities", "accountScope",
                                                     "autoJournal", "autoJournal", "connect"}));
  ASSERT_EQ(cli.connects.size(), 1u);
  const auto& plan = cli.connects[0].at("autoPlan").as_object();
  EXPECT_EQ(plan.at("stages").as_array().front().at("lane"), "tcp.primary");
  // Nothing was stored before this run, so the first request has no cursor at all.
  EXPECT_FALSE(cli.journalCalls[0].contains("cursor"));
  EXPECT_EQ(cli.journalCalls[0].at("limit"), 100);
  EXPECT_EQ(cli.journalCalls[1].at("cursor"), (bj::object{{"hostEpoch", "e1"}, {"seq", 12}}));
  EXPECT_NE(cli.console->errText.find("(Auto plan: tcp.primary"), std::string::npos) << cli.console->errText;
  EXPECT_EQ(cli.console->outText.substr(0, cli.console->outText.find('\n')),
            "Connected to Romania 1 (198.51.100.11:8080).");
  auto state = CliAutoState::decode(cli.state[kAutoStateFile]);
  EXPECT_EQ(state.user, kScope);
  EXPECT_EQ(state.cursor, (AutoJournalCursor{"e1", 21}));
  EXPECT_TRUE(cli.state.contains(kSessionMarkFile));
}

// Two connects at once, ours the older: the helper answered ours, then a
// newer plan replaced it before our session began. That plan's events are
// not ours: the wait ends as a session another client started.
TEST(CliAutoConnect, AnotherPlansEventsAfterTheAnswerMeanOursWasReplaced) {
  AutoCli cli;
  cli.current = {statusOf(R"({"state":"disconnected"})"),
                 statusOf(R"({"state":"connecting","serverId":"buc-1"})")};
  cli.statusesFor = [](const bj::object& p) {
    // Copies our request and changes just the id, so the events below differ from ours in nothing
    // else.
    bj::object other = p;
    other["autoPlan"].as_object()["planId"] = "9b2f6c1e-3a4d-4e5f-8a6b-7c8d9e0f1a2b";
    return std::vector<bj::object>{
        statusOf(R"({"state":"connecting","serverId":"buc-1"})"),
        withEvent(R"({"state":"connecting","serverId":"buc-1"})", other, "attemptStart", std::nullopt),
        withEvent(kUp, other, "attemptEnd", "connected", std::nullopt, AutoLane::tcpPrimary)};
  };
  // The last status says connected, yet the run must not report success, since the session belongs
  // to the other plan.
  EXPECT_EQ(cli.run({"connect", "--no-mtu-test"}), 5) << cli.console->errText;
  EXPECT_TRUE(cli.console->errText.ends_with(
      "\nquillbarrow: a tunnel is already connecting (Romania 1), started by the app or the CLI; run "
      "`quillbarrow disconnect` first\n"))
      << cli.console->errText;
  EXPECT_EQ(cli.disconnects, 0) << "the newer session is left alone";
}

TEST(CliAutoConnect, JournalReadingStopsAfterFivePagesAndGoesOnFromThereNextTime) {
  AutoCli cli;
  // Each page claims that more follows, so the limit of five pages is what ends the loop. Page 5
  // holds 500 to 599, and 599 becomes the cursor.
  cli.journalPage = [](int page) { return journalOf(page * 100, 100, true); };
  cli.afterConnect = {{statusOf(kUp)}};
  EXPECT_EQ(cli.run({"connect", "--no-mtu-test"}), 0) << cli.console->errText;
  EXPECT_EQ(cli.journalCalls.size(), 5u);
  EXPECT_EQ(CliAutoState::decode(cli.state[kAutoStateFile]).cursor, (AutoJournalCursor{"e1", 599}));

  AutoCli next;
  // The second run starts with the first one's files and must ask from 599. Its journal answers
  // null, which ends the reading after one call.
  next.state = cli.state;
  next.afterConnect = {{statusOf(kUp)}};
  EXPECT_EQ(next.run({"connect", "--no-mtu-test"}), 0);
  ASSERT_EQ(next.journalCalls.size(), 1u);
  EXPECT_EQ(next.journalCalls[0].at("cursor"), (bj::object{{"hostEpoch", "e1"}, {"seq", 599}}));
}

// The three replies are an uppercase scope, a short one and null. Without a usable scope the
// command cannot tell whose state it holds, so it neither reads the journal nor overwrites the
// file, and it still connects.
TEST(CliAutoConnect, AnUnreadableScopeLeavesTheStateFileAlone) {
  for (const char* answer :
       {R"({"accountScope":"0123456789ABCDEF0123456789ABCDEF"})", R"({"accountScope":"abc"})", "null"}) {
    AutoCli cli;
    cli.scopeAnswer = bj::parse(answer);
    cli.state[kAutoStateFile] = "kept";
    cli.afterConnect = {{statusOf(kUp)}};
    EXPECT_EQ(cli.run({"connect", "--no-mtu-test"}), 0) << answer;
    EXPECT_EQ(cli.state[kAutoStateFile], "kept") << answer;
    EXPECT_TRUE(cli.journalCalls.empty()) << answer;
  }
}

// A plan the helper did not take ends with code 8 whatever the reply looked like. A named refusal
// keeps its reason in the message, while null or the id of another plan means the helper did not
// understand the request. The waiting form sends one disconnect before it gives up, and the form
// without waiting sends none.
TEST(CliAutoConnect, PlanRepliesMapToExitCodesAndARefusalInTheWaitDisconnects) {
  struct Case {
    const char* name;
    std::function<bj::value(const bj::object&)> answer;
    const char* reason;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"too old", [](const bj::object&) { return bj::parse(R"({"rejected":{"reason":"engine_too_old"}})"); },
       "engine_incompatible", "the VPN service refused the connection plan (engine_too_old)"},
      {"rejected", [](const bj::object&) { return bj::parse(R"({"rejected":{"reason":"plan_expired"}})"); },
       "plan_rejected", "the VPN service refused the connection plan (plan_expired)"},
      {"null", [](const bj::object&) { return bj::value(nullptr); }, "engine_incompatible",
       "the VPN service did not take the connection plan; update Quillbarrow"},
      {"another plan",
       [](const bj::object&) {
         return bj::parse(
             R"({"accepted":{"planId":"00000000-0000-4000-8000-000000000000","intent":{"hostEpoch":"e1","seq":1}}})");
       },
       "engine_incompatible", "the VPN service did not take the connection plan; update Quillbarrow"},
  };
  for (const auto& c : cases) {
    for (bool wait : {true, false}) {
      AutoCli cli;
      cli.connectAnswer = c.answer;
      EXPECT_EQ(cli.run({"--json", "connect", wait ? "--wait" : "--no-wait"}), 8) << c.name;
      auto out = bj::parse(cli.console->outText).at("error").as_object();
      EXPECT_EQ(out.at("reason"), c.reason) << c.name;
      EXPECT_EQ(out.at("message"), c.message) << c.name;
      EXPECT_EQ(cli.disconnects, wait ? 1 : 0) << c.name << " wait=" << wait;
    }
  }
}

TEST(CliAutoConnect, TheWaitIsThePlansDeadlineAndSlackOrTheTimeoutGiven) {
  AutoCli cli;
  std::int64_t deadlineMs = 0;
  cli.statusesFor = [&deadlineMs](const bj::object& p) {
    // Taken from the plan that was really sent, so the test does not repeat the planner's own
    // numbers.
    deadlineMs = p.at("autoPlan").at("deadlineMs").as_int64();
    return std::vector<bj::object>{statusOf(R"({"state":"connecting","serverId":"buc-1"})")};
  };
  EXPECT_EQ(cli.run({"connect"}), 9);
  ASSERT_GT(deadlineMs, 0);
  // The wait lasts 15 s longer than the plan, which leaves the helper time to report the plan's
  // end: a deadline of 60000 ms would give 75 s.
  const auto budget = std::chrono::milliseconds(deadlineMs) + 15s;
  EXPECT_EQ(rt::LoopClock::now() - cli.start, budget);
  EXPECT_NE(cli.console->errText.find(
                "not connected after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) +
                " s (waiting for the tunnel); stopped\n"),
            std::string::npos)
      << cli.console->errText;
  EXPECT_EQ(cli.disconnects, 1);

  // A given timeout takes the place of the plan's deadline: the wait ends after exactly 20 s.
  AutoCli given;
  given.afterConnect = {{statusOf(R"({"state":"connecting","serverId":"buc-1"})")}};
  EXPECT_EQ(given.run({"connect", "--timeout", "20"}), 9);
  EXPECT_EQ(given.elapsed(), 20s);
}

// The --timeout given runs from the start, the password prompt included:
// a prompt answered after the deadline ends the run before a plan is sent.
TEST(CliAutoConnect, APromptPastTheTimeoutGivenEndsBeforeThePlanIsSent) {
  AutoCli cli;
  // The answer takes 5 s and the limit is 3 s, so the time runs out while the prompt is still
  // open.
  auto typist = testing::slowTypist(cli, 5s);
  cli.deps.env = {{"QB_USER", "ann"}};
  EXPECT_EQ(cli.run({"connect", "--timeout", "3"}), 9);
  // Cuts the text at its last message, since the prompt and earlier notes come before it.
  EXPECT_EQ(typist->errText.substr(typist->errText.rfind("quillbarrow")),
            "quillbarrow: not connected after 3 s (before the next attempt); stopped\n");
  const auto methods = cli.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "connect"), 0) << "no plan is sent";
}

// When the plan through the proxy runs out of options, one direct plan follows. The first round
// lets the direct plan fail as well and the second lets it connect; both must stop at two
// connects, which shows that the step happens once per run.
TEST(CliAutoConnect, AProxyPlanThatEndsExhaustedGoesDirectOnce) {
  for (bool secondExhausted : {false, true}) {
    AutoCli cli;
    cli.statusesFor = [](const bj::object& p) {
      auto ended = withEvent(R"({"state":"error","errorCode":"server_unreachable"})", p, "planEnded",
                             "exhausted", "server_unreachable");
      return std::vector<bj::object>{statusOf(R"({"state":"connecting","serverId":"buc-1"})"), ended};
    };
    if (!secondExhausted) {
      // A copy of the script is kept because the member is replaced on the next line; calling the
      // member from inside itself would not end.
      auto exhaust = cli.statusesFor;
      cli.statusesFor = [&cli, exhaust](const bj::object& p) {
        if (cli.connects.size() == 1) return exhaust(p);
        return std::vector<bj::object>{statusOf(kUp)};
      };
    }
    const int code = cli.run({"connect", "--proxy", "proxy.lan:3128", "--no-mtu-test"});
    if (secondExhausted)
      EXPECT_NE(code, 0) << "a second exhaustion is left to the retry policy";
    else
      EXPECT_EQ(code, 0) << cli.console->errText;
    ASSERT_EQ(cli.connects.size(), 2u) << cli.console->errText;
    EXPECT_EQ(cli.connects[0].at("proxyHost"), "proxy.lan");
    // The key is still sent, with null for "no proxy".
    EXPECT_EQ(cli.connects[1].at("proxyHost"), nullptr);
    // The direct attempt is a plan of its own with a new id, so late events of the first one
    // cannot be taken for it.
    EXPECT_NE(planIdOf(cli.connects[0]), planIdOf(cli.connects[1]));
    EXPECT_NE(cli.console->errText.find("Nothing answered through the proxy; trying directly…\n"),
              std::string::npos);
  }

  AutoCli strict;  // without the fallback the plan may not go direct
  strict.statusesFor = [](const bj::object& p) {
    return std::vector<bj::object>{withEvent(R"({"state":"error","errorCode":"server_unreachable"})", p,
                                             "planEnded", "exhausted", "server_unreachable")};
  };
  EXPECT_NE(strict.run({"connect", "--proxy", "proxy.lan:3128", "--no-proxy-fallback", "--no-mtu-test"}), 0);
  EXPECT_EQ(strict.connects.size(), 1u) << strict.console->errText;
}

TEST(CliAutoConnect, TheMtuTestReconnectsOnlyWellBelowTheStageMtu) {
  // Two values on either side of the limit: with a tunnel of 1400, a path of 1360 is 40 below and
  // is left alone, while 1359 is 41 below and causes one disconnect and a second connect.
  for (int measured : {1360, 1359}) {
    AutoCli cli;
    // Scripts two sessions; the second is left unused when no reconnect follows.
    cli.afterConnect = {{statusOf(kUp)}, {statusOf(kUp)}};
    cli.deps.mtuTest =
        [measured](std::shared_ptr<helper::HelperClient>) -> boost::asio::awaitable<MtuProbeResult> {
      co_return MtuProbeResult{measured, false, 3, std::nullopt, false};
    };
    EXPECT_EQ(cli.run({"connect", "--timeout", "30"}), 0) << cli.console->errText;
    const bool again = measured == 1359;
    ASSERT_EQ(cli.connects.size(), again ? 2u : 1u) << measured;
    EXPECT_EQ(cli.disconnects, again ? 1 : 0);
    EXPECT_NE(cli.console->outText.find("Path MTU: " + std::to_string(measured) + "."), std::string::npos);
    if (again) {
      // The measured value goes into the first stage of the new plan, so the tunnel starts with
      // it.
      EXPECT_EQ(cli.connects[1].at("autoPlan").at("stages").at(0).at("profile").at("mtu"), 1359);
      EXPECT_NE(cli.console->errText.find("Path MTU is 1359 (tunnel 1400); reconnecting with it…"),
                std::string::npos);
    }
  }
}

TEST(CliAutoConnect, TheMtuReconnectStartsTheBudgetAgain) {
  // Full-server pauses of 3, 6 and 12 s before each session: 21 s twice do
  // not fit into one 30 s budget, but do into one per connect.
  AutoCli cli;
  const auto busy = statusOf(R"({"state":"error","serverId":"buc-1","errorCode":"server_busy"})");
  // Each round is three busy replies and one session, four connects in all, which makes eight for
  // the two rounds.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) cli.afterConnect.push_back({busy});
    cli.afterConnect.push_back({statusOf(kUp)});
  }
  cli.deps.mtuTest = [](std::shared_ptr<helper::HelperClient>) -> boost::asio::awaitable<MtuProbeResult> {
    // The probe gives 1300 after the second session too. The tunnel then already uses that value,
    // so no third round follows.
    co_return MtuProbeResult{1300, false, 3, std::nullopt, false};
  };
  EXPECT_EQ(cli.run({"connect", "--timeout", "30"}), 0) << cli.console->errText;
  EXPECT_EQ(cli.connects.size(), 8u);
  // The 1 in the middle is the pause between the first session and the reconnect; the busy pauses
  // then start again at 3 instead of going on from 12.
  EXPECT_EQ(cli.gaps(), (std::vector<long>{3, 6, 12, 1, 3, 6, 12}));
  EXPECT_EQ(cli.connects[7].at("autoPlan").at("stages").at(0).at("profile").at("mtu"), 1300);
}

// The line names the server of the status, or the primary one when the status has no id. The lane
// of the event decides the wording, and without an event the transport of the status does. An
// event's port goes before the status's port, so 5005 is printed although the status says 5004.
// Where no CDN port is known the line leaves it out.
TEST(CliAutoConnect, ConnectedLinesFollowTheLane) {
  VpnServer primary;
  primary.id = "buc-1";
  primary.host = "198.51.100.11";
  primary.port = 443;
  primary.label = "Romania 1";
  struct Case {
    std::optional<AutoLane> lane;
    const char* status;
    std::optional<std::int64_t> eventPort;
    std::string line;
  };
  const std::vector<Case> cases = {
      {AutoLane::restrictedRudp, R"({"state":"connected","serverId":"buc-2","rudpPort":5004})", std::nullopt,
       "Connected to Romania 2 over UDP (port 5004)."},
      {AutoLane::restrictedRudp, R"({"state":"connected","rudpPort":5004})", 5005,
       "Connected to Romania 1 over UDP (port 5005)."},
      {AutoLane::restrictedDns, R"({"state":"connected"})", std::nullopt, "Connected to Romania 1 over DNS."},
      {AutoLane::restrictedIcmp, R"({"state":"connected"})", std::nullopt,
       "Connected to Romania 1 over ICMP."},
      {AutoLane::cdnWss, R"({"state":"connected","cdnPort":8443})", std::nullopt,
       "Connected to Romania 1 over WSS CDN (port 8443)."},
      {AutoLane::cdnWss, R"({"state":"connected"})", std::nullopt, "Connected to Romania 1 over WSS CDN."},
      {AutoLane::tcpOtherPorts, R"({"state":"connected"})", 993,
       "Connected to Romania 1 (198.51.100.11:993)."},
      {std::nullopt, R"({"state":"connected","transport":"dns"})", std::nullopt,
       "Connected to Romania 1 over DNS."},
      {std::nullopt, R"({"state":"connected","transport":"udp","rudpPort":5004})", std::nullopt,
       "Connected to Romania 1 over UDP (port 5004)."},
      {std::nullopt, R"({"state":"connected","serverId":"buc-2","transport":"tcp"})", std::nullopt,
       "Connected to Romania 2 (buc-2.quillbarrow.net:443)."},
  };
  for (const auto& c : cases) {
    auto status = VpnStatus::fromMap(bj::parse(c.status).as_object());
    std::optional<AutoEvent> event;
    // A case without a lane passes no event at all, which is different from an event whose lane is
    // empty.
    if (c.lane) {
      event.emplace();
      event->lane = c.lane;
      event->port = c.eventPort;
    }
    EXPECT_EQ(planConnectedLine(status, event, primary), c.line) << c.status;
  }
}

TEST(CliAutoConnect, TheStateKeepsItsScopeOrStartsOver) {
  SpeedPolicySnapshot stored = SpeedPolicySnapshot::fromApi(bj::parse(
      R"({"schema":1,"source":"radreply","observed_at":1772359200,"revision":"0123456789abcdef"})"));
  SpeedPolicySnapshot unusable = SpeedPolicySnapshot::fromApi(
      bj::parse(R"({"schema":1,"source":"unavailable","observed_at":1772359300})"));
  // Has each of the three fields set, so a field lost in encoding or decoding would show up in the
  // comparison below.
  CliAutoState state{kScope, stored, AutoJournalCursor{"e1", 7}};
  EXPECT_EQ(CliAutoState::decode(state.encode()), state);

  // The same scope keeps the journal cursor, so the next reading goes on where the last one ended.
  auto same = state.afterLogin(kScope, unusable);
  EXPECT_EQ(same.speedPolicy, stored) << "a usable stored policy outlives an unusable new one";
  EXPECT_EQ(same.cursor, state.cursor);
  // Another scope takes nothing over: the cursor is dropped, and the new policy is stored even
  // though it is unusable.
  auto other = state.afterLogin("ffffffffffffffffffffffffffffffff", unusable);
  EXPECT_EQ(other, (CliAutoState{"ffffffffffffffffffffffffffffffff", unusable, std::nullopt}));

  EXPECT_EQ(CliAutoState{}.encode(), R"({"schema":1})");
  // Empty text, a JSON array, another schema number, a missing schema and broken JSON all give the
  // empty state and no exception, as does a file that is not there.
  for (const char* bad : {"", "[]", R"({"schema":2,"user":"x"})", R"({"user":"x"})", "{"})
    EXPECT_EQ(CliAutoState::decode(std::string(bad)), CliAutoState{}) << bad;
  EXPECT_EQ(CliAutoState::decode(std::nullopt), CliAutoState{});
}

}  // namespace
}  // namespace qb::cli
