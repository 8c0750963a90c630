/*
 * Runs the connect command from its arguments to its exit code against a scripted helper and
 * account service, then checks the requests sent, the console text and the time spent. A
 * ConnectCli fixture holds the script: current answers the status queries, beforeReply plays
 * before the helper answers a connect, and afterConnect has one list of statuses per connect
 * request, used in order. Exit codes seen here are 0 for success, 1 for an engine error, 2 for bad
 * options, 3 for a refused sign-in, 5 for a busy helper, 7 for an unreachable server, 9 for the
 * deadline and 130 for a signal. The last test drives the path MTU probe directly over a scripted
 * channel.
 */
#include <gtest/gtest.h>

#include "cli/connect/connect_run.hpp"
#include "cli/shell/session_mark.hpp"
#include "cli/tests/connect/connect_fakes.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::cli {
namespace {

using testing::ConnectCli;
using testing::kUpBuc1;
using testing::progressThen;
using testing::statusOf;
using Answer = qb::testing::ScriptedConnect::Answer;
using namespace std::chrono_literals;
namespace bj = boost::json;

TEST(CliConnect, ReachesConnectedWithThePlanTheReportAndTheSessionMark) {
  ConnectCli cli;
  // The first status comes before the helper's answer, and a stale
  // "disconnected" before any progress: neither may end the wait early.
  cli.beforeReply = {statusOf(R"({"state":"disconnected"})"),
                     statusOf(R"({"state":"connecting","serverId":"buc-1"})")};
  // The outer list is per connect request and the inner one holds the statuses that follow it, so
  // a test that expects three connects scripts three entries.
  cli.afterConnect = {{statusOf(kUpBuc1)}};
  EXPECT_EQ(cli.run({"connect", "--no-mtu-test"}), 0) << cli.console->errText;
  // The order matters: the helper is asked whether it is free, then what it can do, and the
  // connect goes out last, because the busy check and the tuning depend on those answers.
  EXPECT_EQ(cli.methods(), (std::vector<std::string>{"currentStatus", "capabilities", "connect"}));
  ASSERT_EQ(cli.connects.size(), 1u);
  const auto& req = cli.connects[0];
  EXPECT_EQ(req.at("primaryHost"), "198.51.100.11");
  EXPECT_EQ(req.at("primaryPort"), 443);
  EXPECT_EQ(req.at("primaryTlsName"), "buc-1.quillbarrow.net");
  EXPECT_EQ(req.at("tuning").at("maxConnections"), 8);
  EXPECT_EQ(req.at("tuning").at("mtu"), 1400);
  EXPECT_EQ(req.at("tcpPorts").as_array().size(), 25u);
  EXPECT_EQ(req.at("tcpPorts").as_array().front(), 443);
  EXPECT_EQ(req.at("dnsOverride"), nullptr);
  // No size seeds are sent in this run, and the null dnsOverride above is the explicit way to keep
  // the protected DNS named in the report below.
  EXPECT_FALSE(req.contains("sizeSeeds"));
  EXPECT_EQ(cli.console->errText,
            "Plan: buc-1 198.51.100.11 port 443, 8×, half, UDP, 1 s, MTU 1400 (Automatic reference profile)\n"
            "Connecting to Romania 1…\n");
  EXPECT_EQ(cli.console->outText,
            "Connected to Romania 1 (buc-1.quillbarrow.net:443).\n"
            "Kill switch off; DNS: Quillbarrow protected DNS.\n");
  // The mark is decoded for the user "ann" and must hold the connect time cut to milliseconds, the
  // unit in which it is stored. A later run reads it to decide whether a session limit is worth a
  // retry.
  EXPECT_EQ(CliSessionMark::decode(cli.state[kSessionMarkFile], "ann"),
            CliSessionMark::Time(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kConnectT0)));
  // The command closes its helper link exactly once, although the tunnel it started stays up after
  // it exits.
  EXPECT_EQ(cli.links->front()->closes, 1);
}

TEST(CliConnect, JsonReportAndPublicDnsWithoutWaiting) {
  ConnectCli cli;
  EXPECT_EQ(cli.run({"--json", "connect", "--no-security", "--kill-switch", "--no-wait"}), 0);
  ASSERT_EQ(cli.connects.size(), 1u);
  // Here --no-security swaps the protected DNS for a list of public resolvers; without the option
  // the same field is null, as in the test above.
  EXPECT_EQ(cli.connects[0].at("dnsOverride"), (bj::array{"1.1.1.1", "1.0.0.1"}));
  EXPECT_EQ(cli.connects[0].at("killSwitch"), true);
  auto out = bj::parse(cli.console->outText).as_object();
  // With --no-wait the report describes a tunnel still coming up, so the state is "connecting" and
  // the exit code is 0 without any status having been scripted.
  EXPECT_EQ(out.at("state"), "connecting");
  EXPECT_EQ(out.at("server"), "buc-1");
  EXPECT_EQ(out.at("host"), "198.51.100.11");
  EXPECT_EQ(out.at("port"), 443);
  EXPECT_EQ(out.at("proxy"), nullptr);
  EXPECT_EQ(out.at("publicDns"), true);
  EXPECT_EQ(out.at("killSwitch"), true);
  // No path MTU was measured because the command did not wait for the tunnel, so the key is
  // present with null instead of being left out. A script reading the JSON can rely on the key.
  EXPECT_EQ(out.at("mtu"), nullptr);
  EXPECT_EQ(out.at("latencyMs"), (bj::object{{"buc-1", 0}, {"buc-2", nullptr}}));

  ConnectCli text;
  EXPECT_EQ(text.run({"connect", "--no-wait"}), 0);
  EXPECT_EQ(text.console->outText,
            "Connecting to Romania 1 (198.51.100.11:443); see `quillbarrow status`.\n"
            "Kill switch off; DNS: Quillbarrow protected DNS.\n");
}

TEST(CliConnect, TheDeadlineCountsThePromptAndATimeOutDisconnects) {
  ConnectCli cli;
  // The typist takes 50 s of the 60 s limit at the prompt, which leaves 10 s for the tunnel. If
  // the deadline started after the prompt, the run would last 110 s and the elapsed check below
  // would fail.
  auto typist = testing::slowTypist(cli, 50s);
  cli.deps.env = {{"QB_USER", "ann"}};
  cli.afterConnect = {{statusOf(R"({"state":"connecting","serverId":"buc-1"})")}};  // never more
  EXPECT_EQ(cli.run({"connect", "--timeout", "60"}), 9);
  // The prompt text comes earlier in the same stream, so the search from the end isolates the
  // final message.
  EXPECT_EQ(typist->errText.substr(typist->errText.rfind("quillbarrow")),
            "quillbarrow: not connected after 60 s (waiting for the tunnel); stopped\n");
  EXPECT_EQ(cli.elapsed(), 60s) << "the prompt's 50 s count against the deadline";
  // A timeout after the connect was sent must stop the tunnel, otherwise it could still come up
  // after the command has reported failure. The disconnect is therefore the last request.
  EXPECT_EQ(cli.disconnects, 1);
  EXPECT_EQ(cli.methods().back(), "disconnect");

  ConnectCli restricted;
  // No status follows this connect, so the wait can end just by the deadline.
  restricted.afterConnect = {{}};
  EXPECT_EQ(restricted.run({"connect", "--restricted", "--timeout", "30", "--json"}), 9);
  EXPECT_EQ(restricted.elapsed(), 30s) << "an explicit timeout stays with --restricted";
  // With --json the failure is written to the standard output stream, which is why the hint is
  // looked for in outText and not in errText.
  EXPECT_NE(
      restricted.console->outText.find("(fully blocked networks can need up to 240 s: raise --timeout)"),
      std::string::npos)
      << restricted.console->outText;
}

TEST(CliConnect, BusyHelperIsExit5BeforeAnythingIsSent) {
  ConnectCli cli;
  cli.current = {statusOf(R"({"state":"connecting","serverId":"buc-2"})")};
  EXPECT_EQ(cli.run({"connect"}), 5);
  EXPECT_EQ(cli.console->errText,
            "quillbarrow: a tunnel is already connecting (Romania 2), started by the app or the CLI; run "
            "`quillbarrow disconnect` first\n");
  // The status query is the sole request: a busy helper ends the run before capabilities are read
  // or a connect is sent, so the other session is not disturbed.
  EXPECT_EQ(cli.methods(), std::vector<std::string>{"currentStatus"});

  ConnectCli stale;  // a tunnel that needs a reconnect counts as free
  // The state still says connected, but needsReconnect overrides it and the command goes ahead
  // instead of exiting with 5.
  stale.current = {statusOf(R"({"state":"connected","serverId":"buc-1","needsReconnect":true})")};
  stale.afterConnect = {progressThen(kUpBuc1)};
  EXPECT_EQ(stale.run({"connect", "--no-mtu-test"}), 0) << stale.console->errText;
}

// Ctrl+C, and a supervisor's stop or a closed terminal (SIGTERM, SIGHUP),
// which must not leave a tunnel coming up either.
TEST(CliConnect, CtrlCWhileWaitingDisconnectsAndIs130) {
  // Both members are called through one pointer type, so SIGINT and the stop signals go through
  // identical checks, including the same exit code of 130.
  for (auto signal : {&ConnectCli::interrupt, &ConnectCli::stop}) {
    ConnectCli cli;
    cli.afterConnect = {{statusOf(R"({"state":"connecting","serverId":"buc-1"})")}};
    // The signal is raised from inside the connect request, when the command has already sent it.
    // That is the moment at which leaving without a disconnect would let the tunnel come up
    // unattended.
    cli.onConnect = [&cli, signal] {
      ASSERT_TRUE(cli.*signal) << "the signal is taken over while waiting";
      (cli.*signal)();
    };
    EXPECT_EQ(cli.run({"connect"}), 130);
    EXPECT_EQ(cli.console->errText.substr(cli.console->errText.rfind("quillbarrow")),
              "quillbarrow: interrupted; disconnected\n");
    EXPECT_EQ(cli.disconnects, 1);
    // An empty member means the handler was removed when the run ended, so a later signal gets its
    // normal treatment again.
    EXPECT_FALSE(cli.*signal) << "and given back afterwards";
  }
}

// Two connects at once: the helper takes the newer one and stops ours; the
// loser says a session is already coming up and leaves the winner's alone.
TEST(CliConnect, AConnectStoppedForAnotherClientsSessionIsBusy) {
  ConnectCli cli;
  // The two answers serve two queries: the first shows a free helper before the connect, the
  // second is read after our session was stopped and reveals the other client's. Without the
  // second query this would look like a plain stopped tunnel, exit 1.
  cli.current = {statusOf(R"({"state":"disconnected"})"),
                 statusOf(R"({"state":"connecting","serverId":"buc-1"})")};
  cli.afterConnect = {progressThen(R"({"state":"disconnected"})")};
  EXPECT_EQ(cli.run({"connect"}), 5);
  EXPECT_TRUE(cli.console->errText.ends_with(
      "\nquillbarrow: a tunnel is already connecting (Romania 1), started by the app or the CLI; run "
      "`quillbarrow disconnect` first\n"))
      << cli.console->errText;
  // A disconnect here would take down the winner's session, since the helper holds a single
  // tunnel.
  EXPECT_EQ(cli.disconnects, 0);
}

// Two connects at once, ours the newer: before the helper answers, it stops
// the other client's session. That session's statuses and its stop are not
// ours and end nothing; ours comes up after the answer.
TEST(CliConnect, TheSessionOursReplacesEndsNothingBeforeTheAnswer) {
  // The three cases are states that would end or change the wait if they came after the answer:
  // connecting counts as progress, connected as success, and the unreachable error as a reason to
  // try another port.
  const char* before[] = {R"({"state":"connecting","serverId":"buc-1"})", kUpBuc1,
                          R"({"state":"error","serverId":"buc-1","errorCode":"server_unreachable"})"};
  for (const char* replaced : before) {
    ConnectCli cli;
    cli.beforeReply = {statusOf(replaced), statusOf(R"({"state":"disconnecting","serverId":"buc-1"})"),
                       statusOf(R"({"state":"disconnected"})")};
    cli.afterConnect = {progressThen(kUpBuc1)};
    EXPECT_EQ(cli.run({"connect", "--no-mtu-test"}), 0) << replaced << "\n" << cli.console->errText;
    // One connect shows that the replaced session's error did not trigger a port skip.
    EXPECT_EQ(cli.connects.size(), 1u) << replaced;
    EXPECT_EQ(cli.disconnects, 0) << replaced;
  }
}

TEST(CliConnect, DisconnectedAfterProgressEndsTheWaitAsAStoppedTunnel) {
  ConnectCli cli;
  // Unlike a bare "disconnected" before any progress, which is ignored as stale, one that follows
  // progress means that this session was stopped.
  cli.afterConnect = {progressThen(R"({"state":"disconnected"})")};
  EXPECT_EQ(cli.run({"connect"}), 1);
  EXPECT_NE(cli.console->errText.find("quillbarrow: the tunnel was stopped before it connected\n"),
            std::string::npos);
  EXPECT_EQ(cli.disconnects, 0) << "after an engine error nothing more is sent";
}

TEST(CliConnect, UnreachablePortsAreSkippedUpToTheCap) {
  const char* unreachable = R"({"state":"error","serverId":"buc-1","errorCode":"server_unreachable"})";
  ConnectCli cli;
  // The default cap is two skips, so three failures give three connects and the third ends the run
  // with exit 7.
  cli.afterConnect = {progressThen(unreachable), progressThen(unreachable), progressThen(unreachable)};
  EXPECT_EQ(cli.run({"connect"}), 7);
  ASSERT_EQ(cli.connects.size(), 3u);
  EXPECT_EQ(cli.connects[0].at("primaryPort"), 443);
  EXPECT_EQ(cli.connects[1].at("primaryPort"), 80);
  EXPECT_EQ(cli.connects[2].at("primaryPort"), 8080);
  // A port that failed leaves the list as well as the primary place: 25 ports become 24 on the
  // second attempt.
  EXPECT_EQ(cli.connects[1].at("tcpPorts").as_array().size(), 24u);
  EXPECT_NE(cli.console->errText.find("Port 443 did not work; trying another port…\n"), std::string::npos);
  EXPECT_NE(cli.console->errText.find("Port 80 did not work; trying another port…\n"), std::string::npos);
  EXPECT_NE(cli.console->errText.find("quillbarrow: the server could not be reached\n"), std::string::npos);

  ConnectCli restricted;
  // Eight failures are scripted so that the cap ends the run and not the end of the script: one
  // first attempt plus six skips makes seven connects.
  for (int i = 0; i < 8; ++i) restricted.afterConnect.push_back(progressThen(unreachable));
  restricted.api->answers = {LoginOk{}};
  EXPECT_EQ(restricted.run({"connect", "--restricted"}), 7);
  EXPECT_EQ(restricted.connects.size(), 7u) << "six skips in restricted mode";

  ConnectCli broken;
  // The error code is the same as above, and the message text alone marks the fault as local.
  // Another port could not help, so the run ends after one connect with exit 1 instead of 7.
  broken.afterConnect = {progressThen(
      R"({"state":"error","serverId":"buc-1","errorCode":"server_unreachable","errorMessage":"tls: install: no CA"})")};
  EXPECT_EQ(broken.run({"connect"}), 1);
  EXPECT_EQ(broken.connects.size(), 1u) << "a broken install never skips a port";
}

TEST(CliConnect, AServerThatStaysFullIsRetriedAfter3_6_12And30sTheOtherServerFirst) {
  const char* busy = R"({"state":"error","serverId":"buc-1","errorCode":"server_busy"})";
  ConnectCli cli;
  for (int i = 0; i < 5; ++i) cli.afterConnect.push_back(progressThen(busy));
  // The four pauses add up to 3 + 6 + 12 + 30 = 51 s, well inside the 120 s limit, so the run ends
  // because the retries are used up and not because of the deadline.
  EXPECT_EQ(cli.run({"connect", "--timeout", "120"}), 1);
  ASSERT_EQ(cli.connects.size(), 5u);
  EXPECT_EQ(cli.gaps(), (std::vector<long>{3, 6, 12, 30}));
  EXPECT_EQ(cli.primaryOf(0), "198.51.100.11");
  EXPECT_EQ(cli.primaryOf(1), "198.51.100.12") << "the full server goes to the back of the race";
  EXPECT_NE(cli.console->errText.find("The server is full; trying again in 3 s, the other server first…\n"),
            std::string::npos);
  EXPECT_NE(cli.console->errText.find(
                "quillbarrow: the server is full and stayed full after the retries; try again later\n"),
            std::string::npos);

  ConnectCli forced;
  for (int i = 0; i < 2; ++i) forced.afterConnect.push_back(progressThen(busy));
  forced.afterConnect.push_back(progressThen(kUpBuc1));
  // With --server there is no other server to put first: the same host is tried again, and the
  // message drops its second half.
  EXPECT_EQ(forced.run({"connect", "--server", "buc-1", "--no-mtu-test"}), 0);
  EXPECT_NE(forced.console->errText.find("The server is full; trying again in 3 s…\n"), std::string::npos);
  EXPECT_EQ(forced.primaryOf(1), "198.51.100.11");

  ConnectCli tight;  // a wait that does not fit the time left ends the run
  tight.afterConnect = {progressThen(busy), progressThen(busy)};
  // The 3 s pause fits into 8 s, but the next one of 6 s would end at 9 s. The command then gives
  // up at once with the engine's exit code 1, without sleeping until the deadline and returning 9.
  EXPECT_EQ(tight.run({"connect", "--timeout", "8"}), 1);
  EXPECT_EQ(tight.connects.size(), 2u);
}

TEST(CliConnect, SessionLimitIsRetriedOnlyWithinFiveMinutesOfTheLastSessionSeen) {
  const char* limit = R"({"state":"error","serverId":"buc-1","errorCode":"sessions_limit"})";
  const auto t0 = std::chrono::duration_cast<std::chrono::milliseconds>(testing::kConnectT0);
  struct Case {
    std::optional<std::chrono::seconds> seenAgo;
    std::size_t connects;
  };
  // The limit is inclusive: a mark 300 s old still earns a retry, one of 301 s does not, and with
  // no mark there is no sign that a session of this user is just ending, so the refusal is final.
  for (const Case& c : {Case{std::nullopt, 1}, Case{300s, 2}, Case{301s, 1}}) {
    ConnectCli cli;
    if (c.seenAgo)
      cli.state[kSessionMarkFile] =
          CliSessionMark::encode(CliSessionMark::Time(t0 - *c.seenAgo), "ann", std::nullopt);
    cli.afterConnect = {progressThen(limit), progressThen(limit)};
    EXPECT_EQ(cli.run({"connect", "--timeout", "40"}), 1);
    EXPECT_EQ(cli.connects.size(), c.connects) << (c.seenAgo ? c.seenAgo->count() : -1);
    EXPECT_NE(
        cli.console->errText.find("quillbarrow: the subscription allows no more simultaneous connections"),
        std::string::npos);
  }
}

TEST(CliConnect, APauseFindsTheHelpersOwnTunnelOrAnotherClients) {
  const char* busy = R"({"state":"error","serverId":"buc-1","errorCode":"server_busy"})";
  ConnectCli ours;
  ours.afterConnect = {progressThen(busy)};
  // The second answer is read after the pause. It shows the planned server connected, so the
  // command treats the tunnel as its own and reports success.
  ours.current = {statusOf(R"({"state":"disconnected"})"), statusOf(kUpBuc1)};
  EXPECT_EQ(ours.run({"connect", "--no-mtu-test"}), 0) << ours.console->errText;
  EXPECT_EQ(ours.connects.size(), 1u) << "nothing new is sent when the helper got there by itself";

  ConnectCli theirs;
  theirs.afterConnect = {progressThen(busy)};
  // Again the second answer comes after the pause, but its server is not the one this run asked
  // for, so the tunnel belongs to someone else and the result is exit 5.
  theirs.current = {statusOf(R"({"state":"disconnected"})"),
                    statusOf(R"({"state":"connected","serverId":"elsewhere"})")};
  EXPECT_EQ(theirs.run({"connect"}), 5);
  EXPECT_NE(
      theirs.console->errText.find(
          "another client (the app?) started a tunnel during the pause: left as it is; run `quillbarrow "
          "disconnect` first to connect from here"),
      std::string::npos);
  EXPECT_EQ(theirs.disconnects, 0) << "that tunnel stays up";
}

TEST(CliConnect, AMuchLowerPathMtuReconnectsOnceWithIt) {
  struct Case {
    int measured;
    bool mtuCapability;
    std::size_t connects;
  };
  // The tunnel starts at 1400, so a measured 1360 is 40 lower and is left alone, while 1359 is 41
  // lower and causes a reconnect. The third case measures far less, yet stays connected because
  // the helper does not offer the MTU capability.
  for (const Case& c : {Case{1359, true, 2}, Case{1360, true, 1}, Case{1200, false, 1}}) {
    ConnectCli cli;
    if (!c.mtuCapability) cli.caps = bj::array{"maxConnections"};
    int tests = 0;
    cli.deps.mtuTest = [&,
                        c](std::shared_ptr<helper::HelperClient>) -> boost::asio::awaitable<MtuProbeResult> {
      ++tests;
      co_return MtuProbeResult{c.measured, false, 3, std::nullopt, false};
    };
    cli.afterConnect = {progressThen(kUpBuc1), progressThen(kUpBuc1)};
    EXPECT_EQ(cli.run({"connect"}), 0) << cli.console->errText;
    // The probe runs once even when a reconnect follows, so a second low result cannot start a
    // loop of reconnects.
    EXPECT_EQ(tests, 1);
    ASSERT_EQ(cli.connects.size(), c.connects) << c.measured;
    EXPECT_NE(cli.console->outText.find("Path MTU: " + std::to_string(c.measured) + ".\n"),
              std::string::npos);
    if (c.connects == 2) {
      EXPECT_EQ(cli.connects[1].at("tuning").at("mtu"), 1359);
      // The running tunnel is stopped before the second connect goes out, hence one disconnect
      // here and none in the cases that keep the tunnel.
      EXPECT_EQ(cli.disconnects, 1);
      EXPECT_NE(cli.console->errText.find("Path MTU is 1359 (tunnel 1400); reconnecting with it…\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(cli.disconnects, 0);
    }
  }
}

// An account service that answers the first sign-in at once and every later
// one only after minutes.
class SlowAfterTheFirstSignIn : public testing::ConnectAccountApi {
 public:
  boost::asio::awaitable<LoginResult> login(std::string, std::string, std::optional<ProxyConfig>,
                                            std::optional<rt::LoopClock::duration>) override {
    // The count rises before the test, so the first call returns at once and the second one
    // sleeps. Three minutes is far beyond the 20 s limit used below, so planning that ignored its
    // budget would show up clearly.
    if (++logins > 1) co_await rt::sleepFor(std::chrono::minutes(3));
    co_return LoginOk{};
  }
};

TEST(CliConnect, TheMtuReconnectsPlanningEndsWithItsBudget) {
  ConnectCli cli;
  cli.deps.accountApi = std::make_shared<SlowAfterTheFirstSignIn>();
  cli.deps.mtuTest = [](std::shared_ptr<helper::HelperClient>) -> boost::asio::awaitable<MtuProbeResult> {
    co_return MtuProbeResult{1359, false, 3, std::nullopt, false};
  };
  // The reconnect finds the server full: after the pause the command plans
  // again, and that planning's sign-in takes minutes.
  cli.afterConnect = {progressThen(kUpBuc1),
                      progressThen(R"({"state":"error","serverId":"buc-1","errorCode":"server_busy"})")};
  EXPECT_EQ(cli.run({"connect", "--timeout", "20"}), 9) << cli.console->errText;
  // The two connects are the original one and the MTU reconnect. A third would need a finished
  // plan, and the slow sign-in is cut off before that.
  ASSERT_EQ(cli.connects.size(), 2u);
  // The time is counted from the reconnect, not from the start of the command, and covers the
  // pause as well as the planning that follows it.
  EXPECT_LE(rt::LoopClock::now() - cli.connectTimes[1], 20s);
  EXPECT_NE(cli.console->errText.find("not connected after 20 s (the MTU reconnect); stopped"),
            std::string::npos)
      << cli.console->errText;
}

TEST(CliConnect, RestrictedWarnsAboutTheAccountOnlyWhenItsCheckFailed) {
  ConnectCli checked;
  checked.api->answers = {LoginOk{}};
  checked.afterConnect = {progressThen(kUpBuc1)};
  EXPECT_EQ(checked.run({"connect", "--restricted", "--no-mtu-test"}), 0) << checked.console->errText;
  // In restricted mode the account service may be out of reach until the tunnel is up, so the
  // sign-in moves behind the connect.
  EXPECT_EQ(checked.api->logins, 1) << "no account check before, one after connecting";
  EXPECT_EQ(checked.connects.at(0).at("restricted"), true);
  EXPECT_EQ(checked.console->errText.find("Warning"), std::string::npos) << checked.console->errText;

  ConnectCli unchecked;
  unchecked.api->answers = {AccountUnreachable{}};
  unchecked.afterConnect = {progressThen(kUpBuc1)};
  EXPECT_EQ(unchecked.run({"connect", "--restricted", "--no-mtu-test"}), 0);
  // An unreachable account service is asked repeatedly, four sign-ins in total, and then the run
  // still succeeds with a warning. Being unable to check is not treated as a refusal.
  EXPECT_EQ(unchecked.api->logins, 4);
  EXPECT_NE(unchecked.console->errText.find("Warning: the account could not be checked yet.\n"
                                            "Warning: the account could not be checked (quillbarrow.net "
                                            "unreachable).\n"),
            std::string::npos)
      << unchecked.console->errText;

  ConnectCli refused;
  refused.api->answers = {InvalidCredentials{"no"}};
  refused.afterConnect = {progressThen(kUpBuc1)};
  // A definite refusal is different from an unreachable service: the tunnel that already came up
  // is taken down again and the run ends with exit 3.
  EXPECT_EQ(refused.run({"connect", "--restricted"}), 3);
  EXPECT_EQ(refused.disconnects, 1);
}

TEST(CliConnect, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"connect", "--timeout", "0"}, 2, "quillbarrow: --timeout must be a positive number"},
      {{"connect", "--timeout=-5"}, 2, "quillbarrow: --timeout must be a positive number"},
      {{"connect", "--timeout", "ten"}, 2, "quillbarrow: --timeout must be a positive number"},
      {{"connect", "--transports", ","},
       2,
       "quillbarrow: --transports: unknown transport (none given); use tcp, udp, dns, icmp"},
      {{"connect", "--transports", "udp,smoke"},
       2,
       "quillbarrow: --transports: unknown transport smoke; use tcp, udp, dns, icmp"},
      {{"connect", "--server", "buc-3"},
       2,
       "quillbarrow: \"buc-3\" is not an allowed value for option \"server\"."},
  };
  for (const auto& c : cases) {
    ConnectCli cli;
    EXPECT_EQ(cli.run(c.args), c.code) << c.args.back();
    // Just the start of the output is compared, so text may follow the expected message without
    // breaking a case.
    EXPECT_EQ(cli.console->errText.substr(0, c.text.size()), c.text) << cli.console->errText;
    EXPECT_TRUE(cli.connects.empty());
  }
  ConnectCli noSelect;
  // The option itself is valid here; it is refused because the helper's capabilities do not
  // include transport selection, and the exit code is the same 2 as for a malformed option.
  noSelect.caps = bj::array{"maxConnections"};
  EXPECT_EQ(noSelect.run({"connect", "--transports", "udp"}), 2);
  EXPECT_NE(noSelect.console->errText.find("this engine cannot select transports"), std::string::npos);
}

}  // namespace
}  // namespace qb::cli

namespace qb::cli {
namespace {

TEST(CliMtuTest, ProbesThroughTheHelperOverTheCommandsOwnLink) {
  // The context is declared first so that it outlives the links and channels that use its
  // executor.
  boost::asio::io_context io;
  std::vector<std::string> hosts;
  auto channel = std::make_shared<testing::ScriptedHelperChannel>([&](const helper::IpcRequest& r) {
    // Any method other than the probe gets an error, so the measurement has to come from mtuProbe
    // requests.
    if (r.method != "mtuProbe") return testing::ScriptedHelperChannel::Reply(helper::IpcError("bad", "x"));
    hosts.emplace_back(r.params.at("host").as_string());
    const auto size = r.params.at("size").as_int64();
    EXPECT_EQ(r.params.at("payload").as_int64(), size - 28);
    // The scripted path passes sizes up to 1420 and rejects larger ones, so the search must settle
    // on exactly 1420; its payload would be 1392.
    return testing::ScriptedHelperChannel::Reply(boost::json::value(size <= 1420));
  });
  auto link = helper::HelperClient::over(io.get_executor(), channel);
  auto result = qb::testing::runFor(io, mtuTestFor(link), std::chrono::seconds(30));
  EXPECT_EQ(result.mtu, 1420);
  EXPECT_TRUE(std::find(hosts.begin(), hosts.end(), "1.1.1.1") != hosts.end());
  EXPECT_TRUE(std::find(hosts.begin(), hosts.end(), "1.0.0.1") != hosts.end());
  // Work still queued gets a chance to run first, so that a close posted at the end of the probe
  // would be noticed by the two checks below.
  qb::testing::settle(io);
  EXPECT_FALSE(link->isClosed()) << "the link stays the command's";
  EXPECT_EQ(channel->closes, 0);

  // A refusal is neither a size that failed nor an exception for the caller: the result just
  // carries no MTU.
  auto refusing = std::make_shared<testing::ScriptedHelperChannel>([](const helper::IpcRequest&) {
    return testing::ScriptedHelperChannel::Reply(helper::IpcError("denied", "no"));
  });
  auto other = helper::HelperClient::over(io.get_executor(), refusing);
  EXPECT_EQ(qb::testing::runFor(io, mtuTestFor(other), std::chrono::seconds(30)).mtu, std::nullopt)
      << "a helper that will not probe gives no MTU";
}

}  // namespace
}  // namespace qb::cli
