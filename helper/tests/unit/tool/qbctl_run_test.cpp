/*
 * Runs the qbctl command entry point inside the test process against a scripted helper on a socket
 * file, and checks the exit code, both output streams and the time taken. A test binds a listener,
 * sets up either a helper that answers by itself or a peer played step by step, then starts the
 * tool with command-line words and an account. The server directory comes from a stub whose answer
 * the test sets beforehand. Time is loop time on a manual clock, so waits of many seconds are
 * compared exactly. Requests the helper recorded show what went over the link, or that nothing
 * did.
 */
#include "helper/tool/qbctl_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <sstream>

#include "helper/tests/unit/client/scripted_helper.hpp"
#include "helper/tests/unit/tool/qbctl_test_settings.hpp"
#include "helper/tool/tool_failure.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper::qbctl {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using scripted::AutoHelper;
using scripted::HelperPeer;
using Reply = AutoHelper::Reply;

// What one tool run left behind. The code starts at -1, so an outcome that was never filled in
// does not look like success.
struct QbctlRunOutcome {
  int code = -1;
  std::string out;
  std::string err;
  // Measured in loop time, which is why tests compare it with == rather than with a tolerance.
  rt::LoopClock::duration elapsed{};
};

// Server buc-1 and buc-2 each publish one CDN endpoint.
constexpr const char* kQbctlCdnDirectory = R"({"type":"success","rev":"7","servers":[
  {"id":"buc-1","tlsName":"one.vpn.test","ports":[443],
   "cdnEndpoints":[{"hosts":["one.cdn.test"],"path":"/one"}],
   "endpoints":[{"dial":"one.vpn.test","tlsName":"one.vpn.test","kind":"directName"}]},
  {"id":"buc-2","tlsName":"two.vpn.test","ports":[443],
   "cdnEndpoints":[{"hosts":["two.cdn.test"],"path":"/two"}],
   "endpoints":[{"dial":"two.vpn.test","tlsName":"two.vpn.test","kind":"directName"}]}],
  "cdnEdgeRanges":{"rev":"2027-01-01","v4":["10.1.0.0/16"],"v6":[]}})";

// Distinctive enough that finding it in the output means a leak and not a chance match. The
// connect test repeats it literally in its expected JSON, so both must change together.
constexpr const char* kQbctlPassword = "pw-9f3kq";

// Shared set-up for the runs: the manual clock and the build settings stay in force for the whole
// test, and the directory stub below answers the tool's fetches.
class QbctlRunTest : public scripted::SocketTest {
 protected:
  rt::ManualClock::Scope clock;
  // Puts the one.vpn.test and two.vpn.test hosts in place that the expected connect requests name
  // as primary and fallback.
  BuildSettingsOverride settings{qbctlTestSettings()};
  // Failure is the default, so a test that wants a CDN lane has to store a ServersOk here before
  // it runs the tool.
  ServersResult directoryAnswer = ServersFailed{AccountFailure{FailureKind::http, "HTTP 503"}};
  // Counts calls of the directory stub over the whole test, not per run.
  int fetches = 0;

  // A complete account. Tests of missing credentials take this and blank one field.
  Environment account() const {
    Environment e;
    e.socketPath = path;
    e.user = "u";
    e.password = kQbctlPassword;
    return e;
  }

  // Takes its arguments by value because a coroutine keeps its own copies in its frame, while a
  // caller's temporaries may be gone before the body runs. The streams live in the same frame, so
  // the pointers in deps stay good until the tool has ended.
  asio::awaitable<QbctlRunOutcome> runTool(Args args, Environment env) {
    std::ostringstream out;
    std::ostringstream err;
    ToolDeps deps;
    deps.out = &out;
    deps.err = &err;
    // The test process creates the socket file, so its own uid is the owner the tool must expect.
    // With another uid the tool would stop with its "not reachable" message.
    deps.helperUid = ::getuid();
    // Stands in for the real directory fetch and also checks that the account arrives unchanged
    // from the environment. The answer is read at call time, so a test can change it between runs.
    deps.fetchServers = [this](std::string user, std::string password) -> asio::awaitable<ServersResult> {
      ++fetches;
      EXPECT_EQ(user, "u");
      EXPECT_EQ(password, kQbctlPassword);
      co_return directoryAnswer;
    };
    const auto started = rt::LoopClock::now();
    QbctlRunOutcome outcome;
    // The qualifier is needed: inside the class the plain name means this member, which hides the
    // namespace function.
    outcome.code = co_await qbctl::runTool(std::move(args), std::move(env), deps);
    outcome.elapsed = rt::LoopClock::now() - started;
    outcome.out = out.str();
    outcome.err = err.str();
    // Whatever happened, the password shows nowhere.
    EXPECT_EQ(outcome.out.find(kQbctlPassword), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err.find(kQbctlPassword), std::string::npos) << outcome.err;
    co_return outcome;
  }

  // For tests whose helper answers by itself: it drives the loop until the tool ends. The helper
  // must be listening before the call.
  QbctlRunOutcome runHere(Args args) { return run(runTool(std::move(args), account())); }

  // Runs the tool while `act` plays the helper on the one link it opens.
  QbctlRunOutcome runAgainstPeer(Args args, std::function<asio::awaitable<void>(HelperPeer&)> act) {
    // Bound before the tool starts, so that the tool finds a socket to connect to.
    auto listener = bindListener();
    return run([&]() -> asio::awaitable<QbctlRunOutcome> {
      // The tool has to run as a task of its own. Awaiting it here would block before the peer is
      // accepted, and the tool would wait for a helper that never plays its part.
      auto tool = rt::SharedTask<QbctlRunOutcome>::start(io, runTool(args, account()));
      auto peer = co_await scripted::acceptPeer(*listener);
      co_await act(peer);
      // The peer stays alive in this frame until the tool ends. A script that returns without
      // answering therefore leaves the link open, and the tool sees silence instead of a close.
      co_return co_await tool.wait();
    }());
  }
};

// The text must hold a JSON object at its top level.
bj::object qbctlMap(std::string_view json) { return bj::parse(json).as_object(); }

// The answer carries only the state. Missing details print as null, but the two byte counters
// print as 0.
TEST_F(QbctlRunTest, StatusOfAnIdleHelperPrintsNullsAndZeros) {
  AutoHelper helper(io, bindListener(), [](const IpcRequest& r) -> Reply {
    EXPECT_EQ(r.method, "currentStatus");
    return bj::value(qbctlMap(R"({"state":"disconnected"})"));
  });
  auto r = runHere({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "disconnected server=null since=null in=0 out=0 at=null conns=null udp=null err=null\n");
  EXPECT_EQ(r.err, "");
}

// One row per command form, with the request it must cause and the text it must print. For
// capabilities, the words are joined on the first line, the object follows as JSON on its own
// line, and the number 5 is dropped; an empty list still prints a line end. The sizes command has
// no method of its own and takes one key from currentStatus. A probe that did not pass still exits
// with 0, since the command itself worked.
TEST_F(QbctlRunTest, CommandsAskTheirMethodAndPrintTheAnswer) {
  struct Case {
    Args args;
    std::string method;
    std::string params;
    std::string answer;
    std::string out;
  } cases[] = {
      {{"capabilities"},
       "capabilities",
       "{}",
       R"(["endpoints","setMtu",{"autoCapsV1":{"v":1}},5,"tls.noSni"])",
       "endpoints setMtu tls.noSni\n{\"autoCapsV1\":{\"v\":1}}\n"},
      {{"capabilities"}, "capabilities", "{}", "[]", "\n"},
      {{"sizes"},
       "currentStatus",
       "{}",
       R"({"state":"connected","sizes":{"state":"negotiated","mtu":1400}})",
       "{\"state\":\"negotiated\",\"mtu\":1400}\n"},
      {{"sizes"}, "currentStatus", "{}", R"({"state":"connected"})", "null\n"},
      {{"renegotiate"},
       "mtuProbe",
       R"({"mode":"renegotiate"})",
       R"({"ok":true,"mtu":1400})",
       "{\"ok\":true,\"mtu\":1400}\n"},
      {{"mtuprobe", "1400"}, "mtuProbe", R"({"size":1400})", "true", "true\n"},
      {{"mtuprobe", "1472"},
       "mtuProbe",
       R"({"size":1472})",
       R"({"passed":false,"host":"1.1.1.1"})",
       "{passed: false, host: 1.1.1.1}\n"},
      {{"disconnect"}, "disconnect", "{}", "null", "disconnect done\n"},
  };
  auto listener = bindListener();
  std::string answer;
  // Captures the answer by reference, so one helper serves the whole table and the loop only swaps
  // the text before each run.
  AutoHelper helper(io, listener, [&answer](const IpcRequest&) -> Reply { return bj::parse(answer); });
  for (const auto& c : cases) {
    answer = c.answer;
    // The helper keeps its requests across rows, so the count before the run is what proves that
    // one command sends exactly one request.
    const auto before = helper.requests().size();
    auto r = runHere(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    ASSERT_EQ(helper.requests().size(), before + 1) << c.args[0];
    EXPECT_EQ(helper.requests().back().method, c.method);
    EXPECT_EQ(json::write(helper.requests().back().params), c.params);
  }
}

// Covers the full connect request. The comparison is on written JSON, so the order of keys counts
// as well as their values.
TEST_F(QbctlRunTest, ConnectSendsTheRequestMapAndPrintsAccepted) {
  AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply { return bj::value(nullptr); });
  // The tuning text becomes typed values: maxConnections=4 arrives as the number 4 and
  // udpAcceleration=false as a boolean. The last part, x, has no equals sign and is left out.
  auto r = runHere({"connect", "--kill-switch", "--tuning", "maxConnections=4,udpAcceleration=false,x",
                    "--sizes", "manual"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "connect accepted\n");
  ASSERT_EQ(helper.requests().size(), 1u);
  EXPECT_EQ(helper.requests()[0].method, "connect");
  // The bytes the helper received, key by key in order.
  EXPECT_EQ(
      json::write(helper.requests()[0].params),
      R"({"primaryHost":"one.vpn.test","primaryPort":443,"fallbackHost":"two.vpn.test","fallbackPort":443,)"
      R"("username":"u","password":"pw-9f3kq","hub":"Quillbarrow","proxyHost":null,"proxyPort":null,)"
      R"("proxyUser":null,"proxyPass":null,"killSwitch":true,"dnsOverride":null,)"
      R"("tuning":{"maxConnections":4,"udpAcceleration":false},"sizeSeeds":{},"tuningAuto":false})");
}

// Errors the tool finds by itself: it exits with the usage code, prints one line and sends no
// request. An empty user or an empty password is each enough to refuse a connect. Numbers must be
// plain integers, so 1e3 is refused, and a wait of -1 seconds falls outside the range.
TEST_F(QbctlRunTest, ConnectWithoutAccountOrWithABadOptionSendsNothing) {
  auto listener = bindListener();
  AutoHelper helper(io, listener, [](const IpcRequest&) -> Reply { return bj::value(nullptr); });
  struct Case {
    std::string user;
    std::string password;
    Args args;
    std::string err;
  } cases[] = {
      {"u", "", {"connect"}, "set QB_USER and QB_PASS\n"},
      {"", kQbctlPassword, {"connect", "--server", "buc-2"}, "set QB_USER and QB_PASS\n"},
      {"u",
       kQbctlPassword,
       {"connect", "--server", "buc-3"},
       "--server: unknown server id buc-3 (known: buc-1, buc-2)\n"},
      {"u", kQbctlPassword, {"connect", "--pass-budget", "1e3"}, "--pass-budget: not an integer: 1e3\n"},
      {"u", kQbctlPassword, {"wait"}, "wait: missing state name\n"},
      {"u",
       kQbctlPassword,
       {"wait", "connected", "soon"},
       "wait: seconds must be an integer from 0 to 1000000: soon\n"},
      {"u",
       kQbctlPassword,
       {"first-connected", "-1"},
       "first-connected: seconds must be an integer from 0 to 1000000: -1\n"},
      {"u", kQbctlPassword, {"mtuprobe"}, "mtuprobe: missing packet size\n"},
      {"u", kQbctlPassword, {"mtuprobe", "big"}, "mtuprobe: not an integer: big\n"},
      {"u", kQbctlPassword, {"frobnicate"}, "unknown command frobnicate\n"},
  };
  // Goes up by one per row, because even a command that fails on its arguments opens a link first.
  int links = 0;
  for (const auto& c : cases) {
    auto env = account();
    env.user = c.user;
    env.password = c.password;
    auto r = run(runTool(c.args, env));
    EXPECT_EQ(r.code, kExitUsage) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The link was opened first, and nothing went over it.
    EXPECT_EQ(helper.accepted(), ++links) << c.err;
  }
  // Lets work still pending on the loop finish, so a request sent late would be recorded before
  // the check for none.
  qb::testing::settle(io);
  EXPECT_TRUE(helper.requests().empty());
}

// Checks which servers end up in the CDN lane. With --cdn alone the lane holds buc-1 and buc-2 and
// the primary is the first server; adding --server buc-2 moves the primary and narrows the lane to
// that server.
TEST_F(QbctlRunTest, CdnConnectsPlanTheLaneFromTheServerDirectory) {
  AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply { return bj::value(nullptr); });
  // Goes through the same parser as an API answer, so the planner gets a real directory object and
  // not a hand-built one.
  auto directory = ServerDirectory::fromApi(bj::parse(kQbctlCdnDirectory), ServerDirectory::Time{});
  ASSERT_TRUE(directory);
  struct Case {
    Args args;
    std::string primary;
    // Server ids in the order the request lists its CDN endpoints.
    std::vector<std::string> laneServers;
  } cases[] = {
      {{"connect", "--cdn"}, "one.vpn.test", {"buc-1", "buc-2"}},
      {{"connect", "--server", "buc-2", "--cdn"}, "two.vpn.test", {"buc-2"}},
      // "--server" last: the default server, but the lane is still kept to it.
      {{"connect", "--cdn", "--server"}, "one.vpn.test", {"buc-1"}},
  };
  directoryAnswer = ServersOk{*directory};
  for (const auto& c : cases) {
    auto r = runHere(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto& params = helper.requests().back().params;
    EXPECT_EQ(json::write(params.at("primaryHost")), '"' + c.primary + '"');
    // The primary is its own fallback.
    EXPECT_EQ(json::write(params.at("fallbackHost")), '"' + c.primary + '"');
    EXPECT_EQ(json::write(params.at("transport")), R"("cdnws")");
    std::vector<std::string> servers;
    for (const auto& e : params.at("cdnEndpoints").as_array())
      servers.emplace_back(e.at("serverId").as_string());
    EXPECT_EQ(servers, c.laneServers) << c.args.back();
    EXPECT_EQ(params.at("cdnEdgeIps").as_array().size(), 1u);
  }
  // Three runs and three fetches: the tool asks for the directory once per CDN connect.
  EXPECT_EQ(fetches, 3);
}

// Two different reasons for having no lane, each with its own message. The first run uses the
// fixture's default answer, a failed fetch.
TEST_F(QbctlRunTest, CdnWithoutADirectoryOrALaneEndsWithOneAndSendsNothing) {
  AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply { return bj::value(nullptr); });
  auto r = runHere({"connect", "--cdn"});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_EQ(r.err, "server directory not available: ServersFailed(http: HTTP 503)\n");

  // A valid directory whose only server has no cdnEndpoints key. It parses, so the failure comes
  // from planning and not from fetching.
  auto noCdn = ServerDirectory::fromApi(bj::parse(R"({"type":"success","rev":"8","servers":[
      {"id":"buc-1","tlsName":"one.vpn.test","ports":[443],
       "endpoints":[{"dial":"one.vpn.test","tlsName":"one.vpn.test","kind":"directName"}]}]})"),
                                        ServerDirectory::Time{});
  ASSERT_TRUE(noCdn);
  directoryAnswer = ServersOk{*noCdn};
  r = runHere({"connect", "--cdn"});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_EQ(r.err, "the directory publishes no WSS CDN endpoint\n");
  qb::testing::settle(io);
  EXPECT_TRUE(helper.requests().empty());
}

// An error answer is printed as "error: code: message" on the error stream. The proxy host with a
// space in it reaches the helper; the tool leaves that check to the other side.
TEST_F(QbctlRunTest, HelperRefusalsPrintTheErrorLine) {
  AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply {
    return IpcError("bad_request", "proxyHost is not a valid host name");
  });
  auto r = runHere({"connect", "--proxy", "bad host:3128"});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: bad_request: proxyHost is not a valid host name\n");
}

// A wait for a state that already holds must not wait for an event, so no loop time may pass.
TEST_F(QbctlRunTest, WaitEndsAtOnceOnAStateAlreadyReached) {
  AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply {
    return bj::value(qbctlMap(R"({"state":"connected","serverId":"buc-1","bytesIn":5})"));
  });
  // The greeting and the answer above hold the same status, so the result does not depend on which
  // of them the tool reads first.
  helper.greetWith(qbctlMap(R"({"state":"connected","serverId":"buc-1","bytesIn":5})"));
  auto r = runHere({"wait", "connected"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "connected server=buc-1 since=null in=5 out=0 at=null conns=null udp=null err=null\n");
  EXPECT_EQ(r.elapsed, rt::LoopClock::duration::zero());
}

// The first part plays a reconnect: 5 s and then 1 s pass before the wanted state arrives, so the
// tool ends after exactly 6 s.
TEST_F(QbctlRunTest, WaitFollowsStatusEventsAndTimesOutWithTheCurrentLine) {
  auto r = runAgainstPeer({"wait", "connected"}, [](HelperPeer& helper) -> asio::awaitable<void> {
    auto request = co_await helper.nextRequest();
    CO_ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "currentStatus");
    helper.answer(request->id, qbctlMap(R"({"state":"connecting"})"));
    co_await rt::sleepFor(5s);
    // Another state that is not the wanted one; the wait must go on past it.
    helper.sendStatus(qbctlMap(R"({"state":"reconnecting"})"));
    co_await rt::sleepFor(1s);
    helper.sendStatus(qbctlMap(R"({"state":"connected","serverId":"buc-2"})"));
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "connected server=buc-2 since=null in=0 out=0 at=null conns=null udp=null err=null\n");
  EXPECT_EQ(r.elapsed, 6s);

  // A state name no state has only ends by the time-out.
  AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply {
    return bj::value(qbctlMap(R"({"state":"connecting","serverId":"buc-1"})"));
  });
  // The capitalised name is not refused as a usage error. Both waits use up their 5 s and put the
  // last known status on the error stream, leaving the normal output empty.
  for (const auto& wanted : {"connected", "Connected"}) {
    r = runHere({"wait", wanted, "5"});
    EXPECT_EQ(r.code, kExitFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("timeout waiting for ") + wanted +
                         ", now: connecting server=buc-1 since=null in=0 out=0 at=null conns=null udp=null "
                         "err=null\n");
    EXPECT_EQ(r.elapsed, 5s);
  }
}

// The command reports the end of a connect attempt that it saw begin. It relies on events alone
// and sends no request.
TEST_F(QbctlRunTest, FirstConnectedCountsOnlyAConnectThatStartsWhileItListens) {
  // Already connected and nothing reconnects: the time-out.
  {
    AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply { return std::nullopt; });
    helper.greetWith(qbctlMap(R"({"state":"connected","serverId":"buc-1"})"));
    auto r = runHere({"first-connected", "3"});
    EXPECT_EQ(r.code, kExitFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "timeout waiting for connected or error\n");
    EXPECT_EQ(r.elapsed, 3s);
    qb::testing::settle(io);
    EXPECT_TRUE(helper.requests().empty());
  }
  // Removes the socket file of the helper above, so that the next listener starts on a free path.
  std::filesystem::remove(path);

  // Both endings print their line on the normal output, the error too; only the exit code tells
  // them apart.
  struct Case {
    std::string end;
    int code;
    std::string out;
  } cases[] = {
      {R"({"state":"connected","serverId":"buc-1","transport":"tcp","connectionsLimit":8,"connections":2})",
       0, "connected after 4.2 s: server=buc-1 transport=tcp connectionsLimit=8 conns=2 err=null\n"},
      {R"({"state":"error","errorCode":"server_unreachable"})", kExitFailed,
       "error after 4.2 s: server=null transport=null connectionsLimit=null conns=null "
       "err=server_unreachable\n"},
  };
  for (const auto& c : cases) {
    auto r = runAgainstPeer({"first-connected"}, [&](HelperPeer& helper) -> asio::awaitable<void> {
      // No attempt has been seen yet, so this connected state must not end the command.
      helper.sendStatus(qbctlMap(R"({"state":"connected"})"));
      co_await rt::sleepFor(1s);
      helper.sendStatus(qbctlMap(R"({"state":"connecting"})"));
      // The two sleeps add up to the 4.2 s in the expected lines. The time runs from when the tool
      // began to listen; counted from the connecting event it would be 3.2 s.
      co_await rt::sleepFor(3200ms);
      helper.sendStatus(qbctlMap(c.end));
      // Follows directly after the ending and must not change the result: the first ending wins.
      helper.sendStatus(qbctlMap(R"({"state":"disconnected"})"));
    });
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    std::filesystem::remove(path);
  }
}

// Feeds the tool answers of the wrong shape, broken lines, silence and early closes. Each must end
// in one line on the error stream and the failure code, at the loop time given in the row.
TEST_F(QbctlRunTest, AHostileOrBrokenHelperGetsAMessageAndANonZeroExit) {
  struct Case {
    const char* what;
    Args args;
    std::function<asio::awaitable<void>(HelperPeer&)> act;
    std::string errStart;
    rt::LoopClock::duration elapsed;
  };
  // Builds a script that answers the first request with the given JSON. The text is captured by
  // value because the script runs long after this call has returned.
  auto answering = [](std::string json) {
    return [json](HelperPeer& helper) -> asio::awaitable<void> {
      auto request = co_await helper.nextRequest();
      CO_ASSERT_TRUE(request.has_value());
      helper.answer(request->id, bj::parse(json));
    };
  };
  const Case cases[] = {
      {"status answer of the wrong shape",
       {"status"},
       answering("[1]"),
       "currentStatus: the answer is not an object\n",
       0s},
      {"status with a bad core value",
       {"status"},
       answering(R"({"state":"connected","bytesIn":"lots"})"),
       "currentStatus: the answer is not a status: ",
       0s},
      {"capabilities not a list",
       {"capabilities"},
       answering(R"({"words":[]})"),
       "capabilities: the answer is not a list\n",
       0s},
      {"a line over the limit",
       {"status"},
       [](HelperPeer& helper) -> asio::awaitable<void> {
         co_await helper.nextRequest();
         // Ten bytes over the line limit and no line end. The tool must give up on the link
         // instead of collecting more.
         helper.sendRaw(std::string(LineFramer::kDefaultMaxLineBytes + 10, 'x'));
       },
       "error: closed: ",
       0s},
      {"closed mid-answer",
       {"status"},
       [](HelperPeer& helper) -> asio::awaitable<void> {
         co_await helper.nextRequest();
         // Half an object without a line end. It must never be taken for an answer, so the close
         // decides the message.
         helper.sendRaw(R"({"id":1,"result":{"state":"conn)");
         co_await helper.close();
       },
       "error: closed: connection closed\n",
       0s},
      {"no answer",
       {"status"},
       [](HelperPeer&) -> asio::awaitable<void> { co_return; },
       "currentStatus timed out\n",
       60s},
      {"closed during a wait",
       {"wait", "connected"},
       [](HelperPeer& helper) -> asio::awaitable<void> {
         auto request = co_await helper.nextRequest();
         CO_ASSERT_TRUE(request.has_value());
         helper.answer(request->id, qbctlMap(R"({"state":"connecting"})"));
         // The close comes in the middle of the wait and must end it at 2 s, not at the wait's own
         // limit.
         co_await rt::sleepFor(2s);
         co_await helper.close();
       },
       "error: closed: connection closed\n",
       2s},
  };
  for (const auto& c : cases) {
    auto r = runAgainstPeer(c.args, c.act);
    EXPECT_EQ(r.code, kExitFailed) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rows give just the stable beginning of the message.
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << c.what << ": " << r.err;
    // The first line end is also the last character, so there is exactly one line. The prefix
    // check above is the one that catches empty output.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": one line";
    EXPECT_EQ(r.elapsed, c.elapsed) << c.what;
    std::filesystem::remove(path);
  }
}

// The tool compares the owner of the socket file with the expected uid and must stop before it
// sends the account.
TEST_F(QbctlRunTest, ASocketThatIsNotTheHelperUsersGetsNoPassword) {
  // Only root may give a file to another user, and the expected message names uid 0 as well.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  auto listener = bindListener();
  // Must come before the tool runs. The expected uid stays that of the test process, so the two
  // now differ.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  AutoHelper helper(io, listener, [](const IpcRequest&) -> Reply { return bj::value(nullptr); });
  auto r = runHere({"connect"});
  EXPECT_EQ(r.code, kExitUnreachable);
  EXPECT_EQ(r.err, "helper not reachable: helper socket " + path + " is owned by uid 65534, not by uid 0\n");
  qb::testing::settle(io);
  EXPECT_TRUE(helper.requests().empty());
}

}  // namespace
}  // namespace qb::helper::qbctl
