// The IPC server with the real tunnel engine, over a real socket: the
// engine's host and VPN client are fakes, the clients are plain local
// sockets on the same loop.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "helper/ipc/server/ipc_server.hpp"
#include "helper/ipc/server/unix_socket_listener.hpp"
#include "helper/testing/engine_harness.hpp"
#include "helper/testing/scripted_plan_walk.hpp"
#include "helper/tests/unit/engine/plan/plan_test_plans.hpp"
#include "helper/tests/unit/ipc/server/ipc_server_fakes.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace qb::helper::testing;
using Socket = asio::local::stream_protocol::socket;

// One client: its socket and everything the server sent it.
struct Client {
  // Held by shared pointer because the reading coroutine uses the socket and the buffer too;
  // copies of a Client therefore see the same received bytes.
  std::shared_ptr<Socket> socket;
  std::shared_ptr<std::string> received = std::make_shared<std::string>();

  // Cuts the received bytes at newlines and parses the whole list afresh on each call. A tail
  // without its newline is left out until the rest has arrived, so a half-read frame never reaches
  // the parser.
  std::vector<bj::object> frames() const {
    std::vector<bj::object> list;
    std::size_t start = 0;
    for (std::size_t nl; (nl = received->find('\n', start)) != std::string::npos; start = nl + 1)
      list.push_back(bj::parse(received->substr(start, nl - start)).as_object());
    return list;
  }
  // Keeps the data of status events in order of arrival and passes over answers, which carry an id
  // instead.
  std::vector<bj::object> statuses() const {
    std::vector<bj::object> list;
    for (auto& f : frames())
      if (f.contains("event") && f.at("event") == "status") list.push_back(f.at("data").as_object());
    return list;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> list;
    for (auto& s : statuses()) list.emplace_back(s.at("state").as_string());
    return list;
  }
  // Gives the first frame with this id, or nothing while the answer is still on its way. Ids must
  // not be reused on one client, or an old answer would be taken for the new one.
  std::optional<bj::object> answer(std::int64_t id) const {
    for (auto& f : frames())
      if (f.contains("id") && f.at("id").as_int64() == id) return f;
    return std::nullopt;
  }
};

// Puts a real IpcServer on a real Unix socket in front of the harness's engine. Server, engine and
// clients share the harness's loop, so nothing moves unless a test drives it through waitFor or
// call.
class IpcServerWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener =
        qb::testing::runFor(h.io(), UnixSocketListener::bind(dir.path() + "/helper.sock"), 5s, opts);
    auto diag = std::make_shared<DiagLogsService>(std::vector<DiagLogSource>{}, std::vector<std::string>{},
                                                  std::make_shared<Redactor>());
    // The clients connect from this very process, so the policy lists the uid it runs as.
    PeerPolicy peers;
    peers.allowedUids = {static_cast<std::int64_t>(::getuid())};
    // The harness owns the engine; the server only borrows it.
    std::shared_ptr<HelperEngine> engine(std::shared_ptr<void>{}, h.engine.get());
    server = IpcServer::create(
        h.io().get_executor(),
        IpcServer::Deps{connectionsOf(listener), engine, log.log(), peers, HostPolicy(),
                        std::make_shared<MemoryOwnerStore>(), std::make_shared<MemoryOwnerStore>(), diag});
    server->start();
  }
  // The stop is driven to its end here, while the loop still exists. The members then go in
  // reverse order of declaration, the server before the harness whose engine it borrows.
  void TearDown() override { qb::testing::runFor(h.io(), server->stop(), 10s, opts); }

  // The connect itself is synchronous and is met by the listener's backlog; the server takes the
  // connection once the loop is driven.
  Client client() {
    Client c{std::make_shared<Socket>(h.io())};
    c.socket->connect(asio::local::stream_protocol::endpoint(dir.path() + "/helper.sock"));
    // The coroutine captures the shared pointers by value, so a pending read stays valid when the
    // test's Client goes out of scope.
    rt::spawn(h.io(), [socket = c.socket, received = c.received]() -> asio::awaitable<void> {
      char buf[4096];
      for (;;) {
        auto [ec, n] =
            co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Bytes are added before the error is looked at, so nothing that came with the last read
        // is lost. The error arrives as a value, and the end of the connection just ends the loop.
        received->append(buf, n);
        if (ec) break;
      }
    });
    return c;
  }
  // Writes without running the loop, so the server reads the request only at the next wait.
  void send(const Client& c, const std::string& text) { asio::write(*c.socket, asio::buffer(text)); }
  // Sends one request and waits for its answer frame.
  bj::object call(const Client& c, const std::string& method, bj::object params = {}) {
    // Ids given out here start at 101 and so stay clear of the 1 and 2 that one test picks by
    // hand.
    const std::int64_t id = ++_lastId;
    send(c, requestLine(id, method, std::move(params)));
    EXPECT_TRUE(waitFor([&] { return c.answer(id).has_value(); })) << method;
    // A timeout is recorded as a failure and gives an empty object; a later at() on it then throws
    // in the calling test instead of reading a stale answer.
    return c.answer(id).value_or(bj::object{});
  }
  static bj::object params(std::string_view json) { return bj::parse(json).as_object(); }
  // Connects with these extra request keys and waits for "connected".
  void connectWith(const Client& c, std::string_view extra = "{}") {
    h.resolver->answers["buc-1.quillbarrow.net"] = {"198.51.100.7"};
    bj::object p = validConnectParams();
    // The extra keys are laid over the valid request, so they can add a key or replace one.
    for (const auto& [k, v] : params(extra)) p[k] = v;
    // Counted before the request, so that a "connected" left from an earlier connect on the same
    // client is not taken for this one.
    const std::size_t before = c.statuses().size();
    call(c, "connect", std::move(p));
    // A failed assertion returns from this helper alone; the test that called it goes on.
    ASSERT_TRUE(waitFor([&] {
      auto list = c.statuses();
      for (std::size_t i = before; i < list.size(); ++i)
        if (list[i].at("state") == "connected") return true;
      return false;
    }));
  }
  // Reads the status from the engine directly, without the socket, as the value to compare the
  // server's answers with.
  bj::object mapNow() const { return h.engine->statusMap(h.engine->currentStatus()); }
  std::int64_t _lastId = 100;
  bool waitFor(const std::function<bool()>& done) { return qb::testing::driveUntil(h.io(), done, 30s, opts); }

  qb::testing::RunOptions opts{std::chrono::milliseconds(20), std::chrono::seconds(30)};
  qb::testing::TempDir dir{"qb-ipc-engine"};
  // Plan connects walk as this script says.
  std::shared_ptr<PlanWalkScript> walkScript = std::make_shared<PlanWalkScript>();
  // The callback reads walkScript, so that member has to stay declared before the harness.
  EngineHarness h{[this](EngineDeps& deps) { deps.planWalk = walkScript->factory(); }};
  LogCapture log;
  std::shared_ptr<IpcServer> server;
};

TEST_F(IpcServerWithEngine, EveryClientGetsEveryStatusInOrder) {
  Client a = client();
  ASSERT_TRUE(waitFor([&] { return !a.statuses().empty(); }));
  // The idle status comes first, unasked.
  EXPECT_EQ(a.states(), std::vector<std::string>{"disconnected"});
  Client b = client();
  // Client b must have its first status before the connect is sent; otherwise it could miss the
  // beginning and the two lists would not match.
  ASSERT_TRUE(waitFor([&] { return !b.statuses().empty(); }));

  h.resolver->answers["buc-1.quillbarrow.net"] = {"198.51.100.7"};
  // The account dials the address the name resolved to.
  h.backend->script("198.51.100.7", FakeHostScript::refusing(9, "User authentication failed"));
  send(a, requestLine(1, "connect", validConnectParams()));
  // Three statuses are the idle one, "connecting" and "error", which is why the failure is read
  // from index 2.
  ASSERT_TRUE(waitFor([&] { return a.statuses().size() >= 3 && b.statuses().size() >= 3; }));
  ASSERT_TRUE(a.answer(1));
  // The connect is answered with null although the login is refused; the failure is told through
  // the status event alone.
  EXPECT_EQ(a.answer(1)->at("result"), nullptr);

  const auto failed = a.statuses()[2];
  EXPECT_EQ(failed.at("state"), "error");
  EXPECT_EQ(failed.at("errorCode"), "auth_failed");
  EXPECT_EQ(failed.at("errorMessage"), "User authentication failed");

  send(a, requestLine(2, "disconnect"));
  ASSERT_TRUE(waitFor([&] { return a.statuses().size() >= 4 && b.statuses().size() >= 4; }));
  const std::vector<std::string> want{"disconnected", "connecting", "error", "disconnected"};
  EXPECT_EQ(a.states(), want);
  EXPECT_EQ(b.states(), want);
  // Compares the complete status maps, so a difference in any key counts, not just one in the
  // state.
  EXPECT_EQ(a.statuses(), b.statuses());
  // A refused login is dialled once and not tried again.
  EXPECT_EQ(h.backend->connects.size(), 1u);
}

// "currentStatus" answers from text the engine keeps between changes: asked
// again and again on one link, the answer is the status of that moment,
// never one kept from before a change.
TEST_F(IpcServerWithEngine, CurrentStatusAskedOnOneLinkFollowsEveryChange) {
  Client a = client();
  ASSERT_TRUE(waitFor([&] { return !a.statuses().empty(); }));
  // Asks twice in a row: the first answer must equal a status built at that moment, the second
  // must repeat the first. Returns the state so that the caller can check which moment it was.
  auto asked = [&](const std::string& where) {
    const bj::object first = call(a, "currentStatus");
    const bj::object again = call(a, "currentStatus");
    // Both as read from text, so that numbers compare as their kinds do.
    EXPECT_EQ(first.at("result"), bj::parse(json::write(mapNow()))) << where;
    EXPECT_EQ(again.at("result"), first.at("result")) << where << ", asked again";
    return first.at("result").at("state").as_string();
  };
  EXPECT_EQ(asked("idle"), "disconnected");
  connectWith(a);
  EXPECT_EQ(asked("connected"), "connected");
  call(a, "disconnect");
  // The answer to "disconnect" and the change of state are separate things, so the state is waited
  // for before asking again.
  ASSERT_TRUE(waitFor([&] { return h.engine->currentStatus().state == VpnState::disconnected; }));
  EXPECT_EQ(asked("after the disconnect"), "disconnected");
}

TEST_F(IpcServerWithEngine, APlanIsAcceptedItsStatusesCarryAutoAndADisconnectAnswersTheStopIntent) {
  Client a = client();
  ASSERT_TRUE(waitFor([&] { return !a.statuses().empty(); }));
  h.resolver->answers["buc-1.quillbarrow.net"] = {"198.51.100.7"};

  // A stale plan without a TCP stage is answered, not failed.
  bj::object stale = validConnectParams();
  // The only stage is on restrictedRudp, so the plan offers no TCP lane. The refusal comes as a
  // normal result with a reason, not as an error frame.
  stale["autoPlan"] = testPlanOf({testPlanStageOn(AutoLane::restrictedRudp)}, 700'000, -61'000).toMap();
  EXPECT_EQ(call(a, "connect", stale).at("result"), params(R"({"rejected":{"reason":"plan_stale"}})"));

  // Supplies one walk that ends connected, for the one plan that will be accepted below.
  walkScript->walks = {PlanWalkScript::connect()};
  bj::object p = validConnectParams();
  p["autoPlan"] = testPlanOf({testPlanStageOn(AutoLane::tcpPrimary)}).toMap();
  const bj::object answer = call(a, "connect", p);
  ASSERT_TRUE(answer.contains("result")) << bj::serialize(answer);
  const AutoConnectReply reply = AutoConnectReply::parse(answer.at("result"), kTestPlanId);
  ASSERT_TRUE(std::holds_alternative<AutoAccepted>(reply)) << bj::serialize(answer);
  const AutoIntent intent = std::get<AutoAccepted>(reply).intent;
  // The sequence number is 1, which shows that the rejected plan before it used none up.
  EXPECT_EQ(intent, (AutoIntent{h.engine->hostIntent().hostEpoch, 1}));

  ASSERT_TRUE(waitFor([&] {
    const auto list = a.statuses();
    return !list.empty() && list.back().at("state") == "connected";
  }));
  const bj::object up = a.statuses().back();
  ASSERT_TRUE(up.contains("auto")) << bj::serialize(up);
  const auto event = AutoEvent::fromMap(up.at("auto"));
  ASSERT_TRUE(event);
  // The walk is over once the tunnel is up, so the connected status carries the plan's closing
  // event, under the same intent that the connect was answered with.
  EXPECT_EQ(event->kind, "planEnded");
  EXPECT_EQ(event->envelope.intent, intent);
  EXPECT_EQ(call(a, "autoIntent").at("result").at("active"), true);

  const bj::object stopped = call(a, "disconnect");
  bj::object want;
  // The stop takes the next number after the accepted plan's 1, in the same epoch, so the caller
  // can tell the stop from the plan it ended.
  want["stopped"] = bj::object{{"intent", AutoIntent{h.engine->hostIntent().hostEpoch, 2}.toMap()}};
  EXPECT_EQ(stopped.at("result"), want);
  ASSERT_TRUE(waitFor([&] { return a.states().back() == "disconnected"; }));
  // After the stop the status no longer mentions the plan, and the intent is no longer active.
  EXPECT_FALSE(a.statuses().back().contains("auto"));
  EXPECT_EQ(call(a, "autoIntent").at("result").at("active"), false);
}

TEST_F(IpcServerWithEngine, SetMtuClampsTheRequestAndNeedsAConnectedTunnel) {
  Client a = client();
  auto refused = call(a, "setMtu", params(R"({"mtu":1400})"));
  EXPECT_EQ(refused.at("error").at("code"), "not_connected");
  EXPECT_EQ(refused.at("error").at("message"), "no connected tunnel");
  // Still without a tunnel, yet the complaint is about the type: the parameter is checked before
  // the connection.
  EXPECT_EQ(call(a, "setMtu", params(R"({"mtu":"1400"})")).at("error").at("message"),
            "mtu must be an integer");

  connectWith(a);
  // Requests are held between 500 and 1500: 1600 is applied as 1500, and 300 below as 500. The
  // answer names the value applied, not the one asked for.
  EXPECT_EQ(call(a, "setMtu", params(R"({"mtu":1600})")).at("result"), params(R"({"applied":1500})"));
  EXPECT_EQ(h.network->mtu, 1500);
  EXPECT_EQ(call(a, "setMtu", params(R"({"mtu":300})")).at("result"), params(R"({"applied":500})"));
  EXPECT_EQ(h.network->mtu, 500);
  EXPECT_TRUE(h.log.has(LogLevel::info, "tunnel MTU set live to 500"));
  EXPECT_FALSE(mapNow().contains("mtuApplied"));

  // The adapter refuses: the client is told why.
  h.network->failOnce("setMtu", "RTNETLINK answers: Invalid argument");
  // The adapter's own text goes into both the answer and the warning, under the code "internal".
  auto failed = call(a, "setMtu", params(R"({"mtu":1400})"));
  EXPECT_EQ(failed.at("error").at("code"), "internal");
  EXPECT_EQ(failed.at("error").at("message"), "could not set the MTU: RTNETLINK answers: Invalid argument");
  EXPECT_TRUE(
      h.log.has(LogLevel::warn, "could not set the tunnel MTU to 1400: RTNETLINK answers: Invalid argument"));
}

TEST_F(IpcServerWithEngine, SetMtuOnAnAutomaticUdpLaneKeepsToItsCeiling) {
  SessionInfo info;
  // The ceiling is tested with a UDP session and tuningAuto in the request. In the previous test,
  // with neither set, 1500 went through.
  info.transport = "udp";
  h.backend->info = info;
  Client a = client();
  connectWith(a, R"({"tuningAuto":true})");
  EXPECT_EQ(h.network->mtu, 1383) << "the connect itself kept to the ceiling";

  // 1500 is above the ceiling and becomes 1383, while 1200 further down is below it and is applied
  // unchanged.
  EXPECT_EQ(call(a, "setMtu", params(R"({"mtu":1500})")).at("result"), params(R"({"applied":1383})"));
  EXPECT_TRUE(h.log.has(LogLevel::info, "setMtu 1500 lowered to the R-UDP lane ceiling 1383"));
  // The status shows mtuApplied while the ceiling has lowered a request. After 1200 is applied as
  // asked, the key is gone again.
  EXPECT_EQ(mapNow().at("mtuApplied"), 1383);
  EXPECT_EQ(call(a, "setMtu", params(R"({"mtu":1200})")).at("result"), params(R"({"applied":1200})"));
  EXPECT_EQ(h.network->mtu, 1200);
  EXPECT_FALSE(mapNow().contains("mtuApplied"));
}

TEST_F(IpcServerWithEngine, ANegotiatedSessionAnswersItsTunAndReTestsOnRequest) {
  // The client build has to offer size negotiation; the test after this one leaves it off and gets
  // "notAsked".
  h.backend->build.sizeNegotiation = true;
  SessionInfo info;
  info.transport = "tcp";
  QbSizeRows rows;
  rows.state = "negotiated";
  rows.mode = "auto";
  // TUN and E_up differ on purpose in their numbers, so the MTU of 1379 checked below can only
  // have come from the TUN.
  rows.tun = 1379;
  rows.eUp = 1400;
  info.sizeRows = rows;
  h.backend->info = info;
  Client a = client();
  // With no connection a re-test is answered as unsupported, as a result and not an error, and the
  // VPN client is not called.
  auto before = call(a, "mtuProbe", params(R"({"mode":"renegotiate"})"));
  EXPECT_EQ(before.at("result"),
            params(R"({"outcome":"unsupported","outerDf":false,"reason":"not connected"})"));
  EXPECT_EQ(h.backend->sizeProbes, 0);

  connectWith(a, R"({"sizeSeeds":{"udp":{"up":1400,"down":0}}})");
  EXPECT_EQ(h.network->mtu, 1379);
  EXPECT_TRUE(h.log.has(LogLevel::info,
                        "negotiated sizes: tunnel MTU set to the negotiated TUN 1379 (auto, E_up 1400)"));
  EXPECT_EQ(mapNow().at("sizes").at("state"), "negotiated");
  EXPECT_EQ(mapNow().at("sizes").at("tun"), 1379);
  // The fragment memory's identities of this attempt.
  EXPECT_EQ(h.view().session()->mtu.fragServer, "198.51.100.7");
  EXPECT_EQ(h.view().session()->mtu.fragNetwork, "eth0|192.0.2.1");

  // In a negotiated session the TUN stands even against a smaller wish: 1300 is answered with
  // 1379. The count of adapter calls before and after shows that the value was not simply set
  // again.
  const std::size_t sets = h.network->mtuSets.size();
  EXPECT_EQ(call(a, "setMtu", params(R"({"mtu":1300})")).at("result"), params(R"({"applied":1379})"));
  EXPECT_EQ(h.network->mtuSets.size(), sets) << "the adapter is left alone";
  EXPECT_TRUE(h.log.has(LogLevel::info, "setMtu 1300 ignored: negotiated session, TUN 1379"));

  EXPECT_EQ(call(a, "mtuProbe", params(R"({"mode":"renegotiate"})")).at("result"),
            params(R"({"outcome":"ok","outerDf":false})"));
  EXPECT_TRUE(h.log.has(LogLevel::info, "negotiated sizes: re-test started (AccountQbSizeProbe)"));
  // An ordinary failure code is quoted in the reason, while 33 below is told in words as a client
  // that cannot re-test.
  h.backend->sizeProbeAnswer = 5;
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"mode":"renegotiate"})")).at("result").at("reason"),
            "AccountQbSizeProbe failed (5)");
  EXPECT_TRUE(h.log.has(LogLevel::warn, "negotiated sizes: AccountQbSizeProbe failed (5)"));
  h.backend->sizeProbeAnswer = 33;
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"mode":"renegotiate"})")).at("result").at("reason"),
            "this vpnclient cannot re-test");
  // The three requests made while connected each reached the VPN client; the one before the
  // connect did not.
  EXPECT_EQ(h.backend->sizeProbes, 3);
}

TEST_F(IpcServerWithEngine, SizesNotAskedAreReportedAsSuchWhenTheRequestCarriedSeeds) {
  // A client build without size negotiation.
  Client a = client();
  connectWith(a, R"({"sizeSeeds":{},"tuningAuto":true})");
  // An empty sizeSeeds object is enough to have sizes reported. Comparing the text also fixes the
  // order of the keys.
  EXPECT_EQ(bj::serialize(mapNow().at("sizes")), R"({"v":1,"state":"notAsked","mode":"auto"})");
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"mode":"renegotiate"})")).at("result").at("reason"),
            "not negotiated");
}

TEST_F(IpcServerWithEngine, MtuProbeChecksTheLocalMtuFirstAndLogsOneFailurePerConnect) {
  Client a = client();
  // Without a host the probe answers true or false; with a host it answers with a word such as
  // "too_big_local". Both forms are checked throughout this test.
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":1400})")).at("result"), false) << "not connected";
  connectWith(a);
  // Gives the local check a known limit of 1400 for the sizes below.
  call(a, "setMtu", params(R"({"mtu":1400})"));

  // Larger than the tunnel MTU: too big locally, nothing sent.
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":1500})")).at("result"), false);
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":1500,"host":"192.0.2.9"})")).at("result"), "too_big_local");
  EXPECT_TRUE(h.network->probes.empty());

  // The payload decides the size; without a host the build's resolver is the target.
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":28,"payload":1372})")).at("result"), true);
  ASSERT_EQ(h.network->probes.size(), 1u);
  EXPECT_EQ(h.network->probes[0],
            (std::pair<int, std::string>{1372, buildSettings().publicResolvers.front()}));
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":28,"payload":1373})")).at("result"), false);
  h.network->probeAnswer = PathProbeResult::tooBigPath;
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":1400,"host":"192.0.2.9"})")).at("result"), "too_big_path");
  // Without a payload it is worked out from the size: 1400 - 28 = 1372.
  EXPECT_EQ(h.network->probes.back(), (std::pair<int, std::string>{1372, "192.0.2.9"}));

  // Bad sizes and hosts are the server's to refuse.
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":27})")).at("error").at("message"),
            "size must be an integer between 28 and 65507");
  // A host name is refused, so the probe never has to resolve one.
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":100,"host":"vpn.example.net"})")).at("error").at("message"),
            "host must be an IPv4 address");

  // Two failures: one warning.
  h.network->failWith("probePath", "socket: EPERM");
  // From here on the probe keeps failing, and the two forms report it as false and as
  // "unsupported".
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":1000})")).at("result"), false);
  EXPECT_EQ(call(a, "mtuProbe", params(R"({"size":1000,"host":"192.0.2.9"})")).at("result"), "unsupported");
  // Counts lines with exactly this level and text, so other warnings do not disturb the number.
  auto warnings = [&] {
    int n = 0;
    for (const auto& line : h.log.lines())
      if (line.level == LogLevel::warn && line.text == "mtu probe failed: socket: EPERM") ++n;
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  // A new connect logs the next failure again.
  connectWith(a);
  call(a, "mtuProbe", params(R"({"size":1000})"));
  // The log still holds the first warning, so one more after the reconnect makes two.
  EXPECT_EQ(warnings(), 2);
}

TEST_F(IpcServerWithEngine, MtuProbeTunnelChecksItsParametersAndIsNotSupported) {
  Client a = client();
  // 2001 is one above the largest size allowed.
  auto bad = call(a, "mtuProbeTunnel", params(R"({"size":2001})"));
  EXPECT_EQ(bad.at("error").at("code"), "bad_request");
  EXPECT_EQ(
      bad.at("error").at("message"),
      "size must be 28..2000, target gateway or an IPv4 address, carrier auto, stream or udp, timeoutMs an "
      "integer");
  EXPECT_EQ(call(a, "mtuProbeTunnel", params(R"({"size":1400,"carrier":"tcp"})")).at("error").at("code"),
            "bad_request");
  // These parameters are all valid, so the request gets past the checks and is then told that the
  // method is not supported. No tunnel is needed for either answer.
  auto unknown = call(a, "mtuProbeTunnel", params(R"({"size":1400,"target":"192.0.2.9","timeoutMs":5000})"));
  EXPECT_EQ(unknown.at("error").at("code"), "unknown_method");
  EXPECT_EQ(unknown.at("error").at("message"),
            "mtuProbeTunnel is not supported by the helper (use mtuProbe)");
}

}  // namespace
}  // namespace qb::helper
