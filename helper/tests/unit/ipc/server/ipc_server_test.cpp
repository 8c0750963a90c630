/*
 * Drives an IpcServer from end to end over fake channels, with a fake engine, in-memory owner
 * stores and a captured log behind it, and checks the JSON frames, the log lines and the stored
 * owners. A test first sets the fakes, then starts the server, links peers by uid and sends
 * requests; the answer travels back through the channel's recorded frames. Server work runs on one
 * io_context under a manual clock, so nothing happens until the test settles the loop or advances
 * time. Expectations about order and deadlines rest on that.
 */
#include "helper/ipc/server/ipc_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "helper/client/line_framer.hpp"
#include "helper/testing/program_run.hpp"
#include "helper/tests/unit/ipc/server/ipc_server_fakes.hpp"
#include "helper/util/file_install_secret_store.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::advance;
using qb::testing::runFor;
using qb::testing::settle;

// Holds what a test and the server share. Calling startServer a second time plays a restart:
// source, log service and server are made anew, while engine, owner stores, log and request
// counter carry over with whatever the test left in them.
class IpcServerTest : public ::testing::Test {
 protected:
  // The stop is a coroutine that needs io to run, so it is driven to its end here, while the
  // members it uses still exist. A test that has reset the server itself skips this.
  void TearDown() override {
    if (server) runFor(io, server->stop(), 10s);
  }

  // Stops a running server before replacing it, so two never share the engine. The policies hold
  // for this one start. The settle at the end lets the start-up work finish, so owner and log can
  // be checked as soon as this returns.
  void startServer(PeerPolicy peers = {}, HostPolicy hosts = HostPolicy()) {
    if (server) runFor(io, server->stop(), 10s);
    source = std::make_shared<FakeSource>();
    // Two log sources with opposite outcomes: helper yields a fixed text and vpnclient fails, so
    // the diagLogs test can see both an answer and the error that stands in for an unreadable log.
    diag = std::make_shared<DiagLogsService>(
        std::vector<DiagLogSource>{
            {"helper", []() -> asio::awaitable<rt::Bytes> { co_return rt::toBytes("log\n"); }, kHelperLogCap},
            {"vpnclient",
             []() -> asio::awaitable<rt::Bytes> {
               // The co_return after this throw is not reached, but it makes the lambda a
               // coroutine. Without it the exception would leave the plain call instead of the
               // await.
               throw DiagLogsUnavailable("log directory not readable");
               co_return rt::Bytes{};
             },
             kClientLogCap}},
        std::vector<std::string>{}, std::make_shared<Redactor>());
    // The dependencies are given by position, so the two stores, which have the same type, must
    // keep this order: current owner first, last owner second.
    server = IpcServer::create(io.get_executor(), IpcServer::Deps{source, engine, log.log(), peers, hosts,
                                                                  ownerStore, lastOwnerStore, diag});
    server->start();
    settle(io);
  }

  // Puts a channel in the accept queue as if a peer had connected. After the settle the server has
  // admitted or refused it, so its first frame can be read at once. An empty peer stands for one
  // whose identity could not be found.
  std::shared_ptr<FakeChannel> link(std::optional<PeerCredentials> peer) {
    auto ch = std::make_shared<FakeChannel>(peer);
    source->queue.tryPush(ch);
    settle(io);
    return ch;
  }
  // The pid and gid follow from the uid, and the expected log lines depend on that: uid 999
  // appears with pid 4999 and gid 999.
  std::shared_ptr<FakeChannel> link(std::uint32_t uid) { return link(uidPeer(uid)); }

  // Sends a request and lets everything that can run now run.
  void send(const std::shared_ptr<FakeChannel>& ch, std::int64_t id, const std::string& method,
            bj::object params = {}) {
    ch->send(requestLine(id, method, std::move(params)));
    settle(io);
    settle(io);
  }
  // Sends one request and returns the answer with the same id, whatever events or other answers
  // arrive meanwhile. If none comes, the test is marked failed and an empty object is returned,
  // which error() reads as "<result>"; the first failure reported is then the one to look at.
  bj::object call(const std::shared_ptr<FakeChannel>& ch, const std::string& method, bj::object params = {}) {
    const std::int64_t id = ++ids;
    send(ch, id, method, std::move(params));
    // Some answers come from a worker thread (the log scrub): wait for them.
    qb::testing::RunOptions opts;
    opts.realIdleGrace = std::chrono::milliseconds(500);
    qb::testing::driveUntil(
        io, [&] { return ch->answer(id).has_value(); }, std::chrono::seconds(5), opts);
    auto a = ch->answer(id);
    EXPECT_TRUE(a) << method << " got no answer";
    return a.value_or(bj::object{});
  }
  // Folds an answer into one string, "code: message" for an error and "<result>" for anything
  // without one, so a single comparison covers refusal and success alike.
  static std::string error(const bj::object& answer) {
    if (!answer.contains("error")) return "<result>";
    const auto& e = answer.at("error").as_object();
    return std::string(e.at("code").as_string()) + ": " + std::string(e.at("message").as_string());
  }

  // Declared first so that manual time is in force before io and everything scheduled on it exist,
  // and outlasts them when the members are destroyed in reverse order.
  rt::ManualClock::Scope clock;
  asio::io_context io;
  // Built from io's executor, so io has to stay declared above it.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(io.get_executor());
  // Keeps the owner of the current session across startServer calls, as a file would across a
  // restart. Tests also write to it beforehand to play an earlier run.
  std::shared_ptr<MemoryOwnerStore> ownerStore = std::make_shared<MemoryOwnerStore>();
  // Keeps who last had a session up. It decides who may read the logs and outlives the current
  // owner's entry.
  std::shared_ptr<MemoryOwnerStore> lastOwnerStore = std::make_shared<MemoryOwnerStore>();
  std::shared_ptr<FakeSource> source;
  std::shared_ptr<DiagLogsService> diag;
  // Null until startServer has run, and again once a test resets it; TearDown relies on this.
  std::shared_ptr<IpcServer> server;
  // Not renewed by startServer, so a check can also match a line written before a restart.
  LogCapture log;
  // Raised before use, so the first call() has id 101. Requests numbered by hand use small ids and
  // cannot be mistaken for these.
  std::int64_t ids = 100;
};

// The whole text as error() builds it, code included, so it can be compared directly.
const std::string kForeign = "forbidden: the VPN session belongs to another user";

// The error a link was turned away with (its only frame); "<admitted>" when
// it got a place.
std::string turnedAwayWith(const std::shared_ptr<FakeChannel>& ch) {
  // Reads the frames without sending anything, so the check itself does not change what the server
  // does with the link.
  auto frames = ch->frames();
  if (frames.empty()) return "<nothing>";
  // An admitted link starts with a status event, which has no "error" field, and one that went on
  // to talk has more than one frame. Either way it was not turned away.
  if (frames.size() != 1 || !frames[0].contains("error")) return "<admitted>";
  // Id 0 marks an error that answers no request: the server speaks before it has read anything.
  EXPECT_EQ(frames[0].at("id").as_int64(), 0);
  const auto& e = frames[0].at("error").as_object();
  return std::string(e.at("code").as_string()) + ": " + std::string(e.at("message").as_string());
}

TEST_F(IpcServerTest, ANewLinkGetsTheStatusFirstAndMalformedLinesDoNotEndIt) {
  startServer();
  // Set after the start but before the link, so the first frame must come from the engine's state
  // at admission and not from one remembered at start.
  engine->current.state = VpnState::connecting;
  auto a = link(1000);
  auto frames = a->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("event").as_string(), "status");
  EXPECT_EQ(frames[0].at("data").at("state").as_string(), "connecting");

  // Compared as text, which pins the field order and the version string as well as the values.
  EXPECT_EQ(bj::serialize(call(a, "hello")), R"({"id":101,"result":{"protocol":1,"version":"6.2.2"}})");
  EXPECT_EQ(call(a, "isAvailable").at("result"), bj::value(true));
  EXPECT_EQ(error(call(a, "frobnicate")), "unknown_method: unknown method frobnicate");
  // Two different unknown_method texts: a name the server has never heard of is repeated in the
  // message, while a plan method on a helper without plans gets the bare text.
  EXPECT_EQ(error(call(a, "autoIntent")), "unknown_method: unknown method");  // no plan host

  // Five lines in one write, which the server has to split. Only three earn an error: the broken
  // JSON, the object with nothing but an id, and the array. The well-formed event and response get
  // no reply, or the last three frames below would be others.
  a->send("not json\n{\"id\":5}\n{\"event\":\"status\",\"data\":{}}\n{\"id\":6,\"result\":1}\n[1]\n");
  settle(io);
  frames = a->frames();
  const std::size_t n = frames.size();
  EXPECT_EQ(bj::serialize(frames[n - 3]),
            R"({"id":0,"error":{"code":"bad_request","message":"frame is not valid JSON"}})");
  EXPECT_EQ(error(frames[n - 2]), "bad_request: frame is neither request, response nor event");
  EXPECT_EQ(error(frames[n - 1]), "bad_request: frame is not a JSON object");
  EXPECT_FALSE(a->closed);
  // The same link is used again after the errors, which shows it still works and is not merely
  // open.
  EXPECT_EQ(call(a, "isAvailable").at("result"), bj::value(true));
}

// The default policy turns uid 999 away. The peer's own request stays unanswered: the refusal is
// still its single frame after the link has closed.
TEST_F(IpcServerTest, RefusedPeersAreToldAndClosedLaterUnread) {
  startServer();
  auto stranger = link(999);
  stranger->send(requestLine(1, "hello"));
  settle(io);
  EXPECT_EQ(bj::serialize(stranger->frames().at(0)),
            R"({"id":0,"error":{"code":"forbidden","message":"not allowed"}})");
  EXPECT_TRUE(
      log.has(LogLevel::warn, "refused connection from PeerCredentials(pid: 4999, uid: 999, gid: 999)"));
  ::qb::testing::advance(io, 299ms);
  // The close is pinned to the millisecond: still open after 299 ms, closed at 300. The delay
  // leaves the refused peer time to read why.
  EXPECT_FALSE(stranger->closed);
  ::qb::testing::advance(io, 1ms);
  EXPECT_TRUE(stranger->closed);
  EXPECT_EQ(stranger->frames().size(), 1u);
  EXPECT_EQ(server->clientCount(), 0u);

  // A peer without credentials is refused by default too, and is logged as null.
  auto unknown = link(std::nullopt);
  EXPECT_TRUE(log.has(LogLevel::warn, "refused connection from null"));
  EXPECT_EQ(error(unknown->frames().at(0)), "forbidden: not allowed");

  // The same two peers under a wider policy: uid 999 gets in by being listed, the unidentified one
  // by the flag, which the server announces with a warning.
  PeerPolicy open;
  open.allowedUids = {999};
  open.allowUnknownPeer = true;
  startServer(open);
  EXPECT_TRUE(
      log.has(LogLevel::warn,
              "QUILLBARROW_ALLOW_UNKNOWN_PEER is on: peers of unknown identity may use the helper socket"));
  EXPECT_EQ(link(999)->frames().at(0).at("event").as_string(), "status");
  auto anon = link(std::nullopt);
  EXPECT_EQ(anon->frames().at(0).at("event").as_string(), "status");
  // An unknown peer is its own identity: it owns what it connects.
  call(anon, "connect", validConnectParams());
  EXPECT_EQ(server->owner(), std::optional<std::string>("unknown"));
  EXPECT_EQ(ownerStore->value, std::nullopt);  // never stored as a name
}

TEST_F(IpcServerTest, ALinkThatFailsAdmissionIsClosedAndTheNextIsAdmitted) {
  startServer();
  // Makes one status map fail. The server needs that map for the first frame, so admission breaks
  // midway: the link is closed with nothing written and takes no place.
  engine->statusMapFailures = 1;
  auto broken = link(1000);
  EXPECT_TRUE(broken->closed);
  EXPECT_TRUE(broken->out.empty());
  EXPECT_EQ(server->clientCount(), 0u);
  EXPECT_TRUE(log.has(LogLevel::error, "ipc link not admitted: status map failed"));

  // The accept loop must survive the failure; a server that let the exception escape would admit
  // nobody after it.
  auto next = link(1001);
  ASSERT_EQ(next->frames().size(), 1u);
  EXPECT_EQ(next->frames()[0].at("event").as_string(), "status");
  EXPECT_EQ(call(next, "isAvailable").at("result"), bj::value(true));
  EXPECT_EQ(server->clientCount(), 1u);
}

TEST_F(IpcServerTest, AtMostSixteenLinks) {
  startServer();
  std::vector<std::shared_ptr<FakeChannel>> links;
  // Sixteen different uids, 1000 to 1015, so the limit per user plays no part and the total alone
  // decides.
  for (int i = 0; i < 16; ++i) links.push_back(link(1000 + i));
  EXPECT_EQ(server->clientCount(), 16u);
  auto extra = link(2000);
  EXPECT_EQ(turnedAwayWith(extra), "busy: too many links");
  // A hang-up frees the place at once: the count goes from 16 to 15, and the next link brings it
  // back to 16.
  links[3]->hangUp();
  settle(io);
  EXPECT_EQ(server->clientCount(), 15u);
  auto again = link(2001);
  EXPECT_FALSE(again->closed);
  EXPECT_EQ(server->clientCount(), 16u);
}

// Follows the takeover clock through a full cycle: A owns the session, leaves, returns, and leaves
// again for good. B tries to disconnect at each stage and succeeds at the last.
TEST_F(IpcServerTest, TheOwnerKeepsTheSessionUntilGoneForTenMinutes) {
  startServer();
  auto a = link(1000);
  auto b = link(1001);
  EXPECT_EQ(call(a, "connect", validConnectParams()).at("result"), bj::value(nullptr));
  EXPECT_EQ(server->owner(), std::optional<std::string>("uid:1000"));
  EXPECT_EQ(ownerStore->value, std::optional<std::string>("uid:1000"));
  // The session has to be live for ownership to matter, so the engine reports itself connected
  // before B tries anything.
  engine->emit(engine->connectedStatus(1000));
  settle(io);

  // Deciding who may control builds no status map.
  const int maps = engine->statusMaps;
  EXPECT_EQ(error(call(b, "disconnect")), kForeign);
  // Building the map is work a refused caller should not be able to cause, so the count must stand
  // where it was before the refusal.
  EXPECT_EQ(engine->statusMaps, maps);
  EXPECT_TRUE(log.has(LogLevel::warn, "ipc disconnect refused: the session belongs to another user"));
  EXPECT_EQ(error(call(b, "setMtu", bj::parse(R"({"mtu":1300})").as_object())), kForeign);

  // The ten minutes start when the owner's only link goes.
  a->hangUp();
  settle(io);
  ::qb::testing::advance(io, 9min + 59s);
  // One second short of ten minutes, so B is still refused.
  EXPECT_EQ(error(call(b, "disconnect")), kForeign);
  // The owner is back on a new link: the clock stops.
  auto a2 = link(1000);
  ::qb::testing::advance(io, 1h);
  // An hour has passed with the owner linked. Had the clock gone on from the first hang-up, B
  // would be let through here.
  EXPECT_EQ(error(call(b, "disconnect")), kForeign);
  // The count starts afresh: the 9 minutes 59 seconds from before are not carried over, and a full
  // ten minutes have to pass.
  a2->hangUp();
  settle(io);
  ::qb::testing::advance(io, 10min);
  EXPECT_EQ(call(b, "disconnect").at("result"), bj::value(nullptr));
  EXPECT_EQ(engine->disconnects, 1);
  // The disconnect ends the session, so the owner goes from memory and from the store together.
  EXPECT_EQ(server->owner(), std::nullopt);
  EXPECT_EQ(ownerStore->value, std::nullopt);
}

// A session started by root has no owner, which leaves it open to the other admitted users. Once a
// user owns it, root may still end it while a third user may not.
TEST_F(IpcServerTest, RootLeavesNoOwnerAndMayAlwaysControl) {
  startServer();
  auto root = link(0);
  auto a = link(1000);
  auto b = link(1001);
  call(root, "connect", validConnectParams());
  EXPECT_EQ(server->owner(), std::nullopt);
  engine->emit(engine->connectedStatus(1));
  settle(io);
  EXPECT_EQ(call(b, "disconnect").at("result"), bj::value(nullptr));

  call(a, "connect", validConnectParams());
  // Assigned directly, so the state changes without a status being sent to the links.
  engine->current = engine->connectedStatus(2);
  EXPECT_EQ(error(call(b, "disconnect")), kForeign);
  EXPECT_EQ(call(root, "disconnect").at("result"), bj::value(nullptr));
  EXPECT_EQ(server->owner(), std::nullopt);
}

// A connect has to name its owner before the engine starts work, so a failed one must be undone.
// The test runs two failures with opposite results: a plain one restores A, and one that leaves a
// kill switch held keeps B.
TEST_F(IpcServerTest, TheOwnerIsSetBeforeTheEngineAndPutBackOnFailure) {
  startServer();
  auto a = link(1000);
  auto b = link(1001);
  call(a, "connect", validConnectParams());
  engine->current = engine->connectedStatus(1);
  a->hangUp();
  settle(io);
  ::qb::testing::advance(io, 11min);

  // B takes over, but the engine fails: A is the owner again, still gone.
  engine->connectFailure = std::make_exception_ptr(std::runtime_error("backend down"));
  // The exception's own text goes to the log and not to the client, which gets a fixed message.
  EXPECT_EQ(error(call(b, "connect", validConnectParams())), "internal: internal error");
  EXPECT_TRUE(log.has(LogLevel::error, "ipc connect failed: backend down"));
  EXPECT_EQ(server->owner(), std::optional<std::string>("uid:1000"));
  EXPECT_EQ(ownerStore->value, std::optional<std::string>("uid:1000"));
  auto c = link(1002);
  // C gets through because A's absence, 11 minutes by now, was restored along with A. If the
  // rollback had made A owner with a fresh clock, C would be refused for another ten minutes.
  EXPECT_EQ(error(call(c, "setMtu", bj::parse(R"({"mtu":1300})").as_object())),
            "<result>");  // takeover still open

  // A refusal of the engine reaches the client as it is; a held kill switch
  // keeps the block reserved for the one who asked.
  engine->connectFailure = std::make_exception_ptr(EngineRefusal("internal", "could not start"));
  // With the block still in place, someone must remain in charge of it. B therefore stays owner in
  // memory and in the store although its connect failed, and C is refused below.
  engine->held = true;
  EXPECT_EQ(error(call(b, "connect", validConnectParams())), "internal: could not start");
  EXPECT_EQ(server->owner(), std::optional<std::string>("uid:1001"));
  EXPECT_EQ(ownerStore->value, std::optional<std::string>("uid:1001"));
  EXPECT_EQ(error(call(c, "disconnect")), kForeign);
}

// The gate keeps the engine's connect waiting, so the state between request and answer can be
// looked at.
TEST_F(IpcServerTest, AnswersLeaveInCompletionOrderAndAConnectInFlightIsLive) {
  startServer();
  auto a = link(1000);
  auto b = link(1001);
  engine->connectGate = rt::Completer<void>();
  send(a, 1, "connect", validConnectParams());
  // Ownership is taken before the engine has finished, which is what makes B's attempt below fail
  // as foreign rather than start a second connect.
  EXPECT_EQ(server->owner(), std::optional<std::string>("uid:1000"));
  send(a, 2, "currentStatus");
  send(a, 3, "currentStatus");
  EXPECT_EQ(error(call(b, "connect", validConnectParams())), kForeign);
  engine->connectGate->complete();
  settle(io);
  settle(io);
  std::vector<std::int64_t> order;
  for (const auto& f : a->frames())
    if (f.contains("id")) order.push_back(f.at("id").as_int64());
  // Requests are answered as they finish and not as they came: the two status reads overtake the
  // connect that was sent first. Clients have to match answers by id.
  EXPECT_EQ(order, (std::vector<std::int64_t>{2, 3, 1}));
  // B's refused connect did not reach the engine.
  EXPECT_EQ(engine->connects, 1);
}

TEST_F(IpcServerTest, EachStatusIsEncodedOnceAndGoesToEveryLink) {
  startServer();
  auto a = link(1000);
  auto b = link(1001);
  auto r = link(0);
  // Gone before the status is emitted, so two links remain to receive it.
  b->hangUp();
  settle(io);
  const int before = engine->statusMaps;
  engine->emit(engine->connectedStatus(5000));
  settle(io);
  // One map for two receivers: the frame is built once and shared, so the cost of a status does
  // not grow with the number of links.
  EXPECT_EQ(engine->statusMaps, before + 1);
  const std::string expected = bj::serialize(a->frames().back());
  EXPECT_EQ(a->frames().back().at("data").at("state").as_string(), "connected");
  EXPECT_EQ(bj::serialize(r->frames().back()), expected);
  EXPECT_EQ(b->frames().size(), 1u);  // gone before the status
}

// An unexpected exception is hidden behind a fixed message and logged in full, while an error
// meant for the client, such as not_connected, arrives with its own code and text.
TEST_F(IpcServerTest, AnythingButAnIpcErrorIsAnInternalError) {
  startServer();
  auto a = link(1000);
  engine->throwFromCapabilities = true;
  EXPECT_EQ(error(call(a, "capabilities")), "internal: internal error");
  EXPECT_TRUE(log.has(LogLevel::error, "ipc capabilities failed: capabilities exploded"));
  EXPECT_EQ(error(call(a, "setMtu", bj::parse(R"({"mtu":1300})").as_object())),
            "not_connected: no connected tunnel");
}

TEST_F(IpcServerTest, ARestartKeepsTheOwnerOnlyWhileAKillSwitchIsHeld) {
  // Written to the store before the first start, as a previous run of the helper would have left
  // it.
  ownerStore->value = "uid:1000";
  engine->held = true;
  startServer();
  EXPECT_EQ(server->owner(), std::optional<std::string>("uid:1000"));
  // The last owner's store was empty, so it is filled from the session owner at start.
  EXPECT_EQ(lastOwnerStore->value, std::optional<std::string>("uid:1000"));
  EXPECT_EQ(server->lastOwner(), std::optional<std::string>("uid:1000"));
  EXPECT_TRUE(log.has(LogLevel::info, "the held kill switch stays reserved for its session owner"));
  auto b = link(1001);
  EXPECT_EQ(error(call(b, "disconnect")), kForeign);
  ::qb::testing::advance(io, 10min);
  // Nobody has linked as uid 1000 since the start, so the owner counts as absent from then on, and
  // the usual ten minutes open the session to B.
  EXPECT_EQ(call(b, "disconnect").at("result"), bj::value(nullptr));

  // Without a held kill switch there is nothing left to protect: the stored owner is dropped at
  // start. The last owner already has a value of its own, 1002, which is kept and not overwritten
  // by 1000.
  engine->held = false;
  ownerStore->value = "uid:1000";
  lastOwnerStore->value = "uid:1002";
  startServer();
  EXPECT_EQ(server->owner(), std::nullopt);
  EXPECT_EQ(ownerStore->value, std::nullopt);
  EXPECT_EQ(server->lastOwner(), std::optional<std::string>("uid:1002"));

  // With the last owner empty again, the start has to copy it from the session owner. The write
  // fails, and this shows up as a warning.
  lastOwnerStore->failWrites = true;
  lastOwnerStore->value.reset();
  ownerStore->value = "uid:1000";
  startServer();
  EXPECT_TRUE(log.hasPrefix(LogLevel::warn, "last session owner not read: "));
}

TEST_F(IpcServerTest, OnlyTheLastSessionsUserReadsItsLogs) {
  startServer();
  auto a = link(1000);
  auto b = link(1001);
  auto root = link(0);
  const bj::object helperLogs = bj::parse(R"({"source":"helper"})").as_object();
  // Nobody has had a session yet, so there is no one the logs could belong to, and an ordinary
  // user is refused.
  EXPECT_EQ(error(call(a, "diagLogs", helperLogs)),
            "forbidden: the logs belong to the user of the VPN session");

  // The session comes up while A's connect is still running: recorded at its end.
  engine->connectGate = rt::Completer<void>();
  // Left running so that the connected status arrives before the connect is answered. The last
  // owner must not be recorded on that status alone, since the connect could still fail and hand
  // the ownership back.
  send(a, 1, "connect", validConnectParams());
  engine->emit(engine->connectedStatus(7));
  settle(io);
  EXPECT_EQ(server->lastOwner(), std::nullopt);
  engine->connectGate->complete();
  settle(io);
  settle(io);
  EXPECT_EQ(server->lastOwner(), std::optional<std::string>("uid:1000"));
  EXPECT_EQ(lastOwnerStore->value, std::optional<std::string>("uid:1000"));

  EXPECT_EQ(error(call(a, "diagLogs", helperLogs)), "<result>");
  EXPECT_EQ(error(call(b, "diagLogs", helperLogs)),
            "forbidden: the logs belong to the user of the VPN session");
  EXPECT_TRUE(log.has(LogLevel::warn, "ipc diagLogs refused: not the session owner"));
  EXPECT_EQ(error(call(root, "diagLogs", helperLogs)), "<result>");
  // Malformed requests are refused as malformed first.
  EXPECT_EQ(error(call(b, "diagLogs", bj::parse(R"({"source":"x"})").as_object())),
            "bad_request: source must be helper or vpnclient");
  // A passes the ownership check, so what it sees is the failure of the source itself. The reason
  // is kept for the log.
  EXPECT_EQ(error(call(a, "diagLogs", bj::parse(R"({"source":"vpnclient"})").as_object())),
            "internal: logs unavailable");
  EXPECT_TRUE(log.has(LogLevel::warn, "diagLogs: log directory not readable"));

  // B takes the session over: while it runs, A may no longer read.
  a->hangUp();
  settle(io);
  ::qb::testing::advance(io, 10min);
  // The session is live and its owner has been away for ten minutes, so B's connect is a takeover
  // of a running session.
  engine->current = engine->connectedStatus(7);
  call(b, "connect", validConnectParams());
  auto a2 = link(1000);
  EXPECT_EQ(error(call(a2, "diagLogs", helperLogs)),
            "forbidden: the logs belong to the user of the VPN session");
  // A was already shut out by the takeover above; the next connected status is what makes B the
  // last owner.
  engine->emit(engine->connectedStatus(99));
  settle(io);
  EXPECT_EQ(server->lastOwner(), std::optional<std::string>("uid:1001"));
}

// Giving the engine a plans value turns the plan methods on. The test walks through their
// arguments, their errors and what a user who does not own the session still gets to see.
TEST_F(IpcServerTest, PlanHostMethodsAndDigests) {
  engine->plans = 1;
  startServer();
  auto a = link(1000);
  auto b = link(1001);
  bj::object params;
  params["serverId"] = "buc-1";
  const bj::object route = call(a, "evidenceDigests", params);
  // The digest is 32 hex digits, half of a full SHA-256 in hex.
  EXPECT_EQ(route.at("result").at("routeDigest").as_string().size(), 32u);
  EXPECT_EQ(error(call(a, "evidenceDigests", {})),
            "bad_request: serverId must be 1..64 characters of A-Z a-z 0-9 _ . -");
  EXPECT_EQ(error(call(a, "networkDigest", bj::parse(R"({"fingerprint":"wifi|?|direct"})").as_object())),
            "<result>");
  // Blanks around the name are cut and A to Z lowered before the digest, so "  Alice " and "alice"
  // give the same scope.
  EXPECT_EQ(call(a, "accountScope", bj::parse(R"({"username":"  Alice "})").as_object()).at("result"),
            call(a, "accountScope", bj::parse(R"({"username":"alice"})").as_object()).at("result"));
  // A missing name, blanks only, a control character and a number all get the same message.
  for (const char* bad : {R"({})", R"({"username":"   "})", R"({"username":"a\u0001"})", R"({"username":5})"})
    EXPECT_EQ(error(call(a, "accountScope", bj::parse(bad).as_object())),
              "bad_request: username must be a non-empty string")
        << bad;
  // A name only of blanks the server does not count (a form feed) is still empty to the digest.
  EXPECT_EQ(error(call(a, "accountScope", bj::parse(R"({"username":"\u000b"})").as_object())),
            "bad_request: username must be a non-empty string");

  // The cause reaches the log, while the client is told just that digests are unavailable.
  engine->secretFails = true;
  EXPECT_EQ(error(call(a, "evidenceDigests", params)), "internal: digests unavailable");
  EXPECT_TRUE(log.has(LogLevel::error, "install secret unavailable: disk on fire"));
  engine->secretFails = false;

  // A plan connect: accepted with the intent, or refused as the engine says.
  bj::object planReq = validConnectParams();
  EXPECT_EQ(error(call(b, "autoIntent")), "<result>");
  call(a, "connect", planReq);
  engine->current = engine->connectedStatus(3);
  // Asked by B, who does not own the session: the intent is answered, but without planId and with
  // active shown as false. A, the owner, gets planId.
  const bj::object intent = call(b, "autoIntent").at("result").as_object();
  EXPECT_FALSE(intent.contains("planId"));
  EXPECT_EQ(intent.at("active"), bj::value(false));
  EXPECT_TRUE(call(a, "autoIntent").at("result").as_object().contains("planId"));
  EXPECT_EQ(error(call(b, "evidenceDigests", params)), kForeign);
  // The value equals B's identity string, which ties the journal read to the caller.
  EXPECT_EQ(call(b, "autoJournal").at("result").at("hostEpoch"), bj::value("uid:1001"));
  const bj::object stopped = call(a, "disconnect").at("result").as_object();
  // With a plan host a disconnect takes another path: the answer is an object with "stopped"
  // instead of null, and the engine counts a stop rather than a disconnect.
  EXPECT_TRUE(stopped.contains("stopped"));
  EXPECT_EQ(engine->stops, 1);
}

// What a caller who does not own the live session is told, method by method:
// which check speaks first is part of the protocol.
TEST_F(IpcServerTest, EachMethodChecksInItsOwnOrder) {
  engine->plans = 1;
  startServer();
  auto a = link(1000);
  auto b = link(1001);
  // A owns a live session from here on, so B is a foreign caller in each row of the table.
  call(a, "connect", validConnectParams());
  engine->emit(engine->connectedStatus(1));
  settle(io);

  // One request by B. The two flags are put into the engine before the call, null params stand for
  // valid connect parameters, and expected is in the form error() returns.
  struct Case {
    const char* method;
    const char* params;
    bool plans;
    bool secretFails;
    std::string expected;
  };
  // Each row breaks at least one rule or none, and the message tells which check came first.
  // diagLogs with a bad source says bad_request although B could also be refused as foreign;
  // mtuProbe with size 27, one below the minimum, says forbidden. evidenceDigests with plans off
  // and a failing secret says unknown_method, so the plan check comes before the secret is read.
  const std::vector<Case> cases = {
      // Malformed before forbidden.
      {"connect", R"({"primaryHost":"evil.example.com"})", true, false,
       "bad_request: primaryHost is not a Quillbarrow server"},
      {"diagLogs", R"({"source":"x"})", true, false, "bad_request: source must be helper or vpnclient"},
      // The install secret is read before the control check.
      {"evidenceDigests", R"({"serverId":"buc-1"})", true, true, "internal: digests unavailable"},
      {"networkDigest", R"({"fingerprint":"wifi|?|direct"})", true, true, "internal: digests unavailable"},
      // A helper without plans does not know the plan methods, whoever asks.
      {"accountScope", R"({"username":"alice"})", false, false, "unknown_method: unknown method"},
      {"evidenceDigests", R"({"serverId":"buc-1"})", false, true, "unknown_method: unknown method"},
      // Forbidden before malformed.
      {"accountScope", R"({})", true, false, kForeign},
      {"evidenceDigests", R"({})", true, false, kForeign},
      {"mtuProbe", R"({"size":27})", true, false, kForeign},
      {"mtuProbeTunnel", R"({"size":2001})", true, false, kForeign},
      {"setMtu", R"({"mtu":"x"})", true, false, kForeign},
      {"disconnect", R"({})", true, false, kForeign},
      {"connect", nullptr, true, false, kForeign},
      // Open to anyone.
      {"autoIntent", R"({})", true, false, "<result>"},
      {"autoJournal", R"({})", true, false, "<result>"},
      {"currentStatus", R"({})", true, false, "<result>"},
      {"frobnicate", R"({})", true, false, "unknown_method: unknown method frobnicate"},
  };
  for (const Case& c : cases) {
    // Both flags are set afresh for each row, so the rows do not depend on their order.
    engine->plans = c.plans ? std::optional<int>(1) : std::nullopt;
    engine->secretFails = c.secretFails;
    const bj::object params = c.params ? bj::parse(c.params).as_object() : validConnectParams();
    EXPECT_EQ(error(call(b, c.method, params)), c.expected) << c.method << " " << (c.params ? c.params : "");
  }
  // The single connect is A's own. No row may have reached the engine with a connect or a stop.
  EXPECT_EQ(engine->connects, 1);
  EXPECT_EQ(engine->stops + engine->disconnects, 0);
}

// The digests are keyed with a secret kept in a file. Reading the same file again must give the
// same digests; losing it must change them.
TEST_F(IpcServerTest, DigestsAreStableAcrossARestartWithTheSameInstallSecret) {
  const qb::testing::TempDir tmp("qb-secret");
  const std::string file = tmp.path() + "/install-secret";
  engine->plans = 1;
  bj::object params;
  params["serverId"] = "buc-1";
  params["route"] = "tcp.primary";

  // The file does not exist yet, so this first read also creates it.
  engine->secret = FileInstallSecretStore(file).secret();
  startServer();
  // Taken on a new link each time, because a restart closes the earlier ones.
  const bj::value first = call(link(1000), "evidenceDigests", params).at("result");

  engine->secret = FileInstallSecretStore(file).secret();  // a new service reads the same file
  startServer();
  EXPECT_EQ(call(link(1000), "evidenceDigests", params).at("result"), first);

  // With the file gone the store has to make another secret, so the same parameters must now give
  // a different digest.
  std::filesystem::remove(file);
  engine->secret = FileInstallSecretStore(file).secret();  // a new installation
  startServer();
  EXPECT_NE(call(link(1000), "evidenceDigests", params).at("result"), first);
}

// HMAC-SHA-256 of label, one zero byte and text under a hex key, as the
// openssl program computes it, cut to 32 hex digits.
std::string opensslKeyedDigest(const std::string& dir, const std::string& hexKey, std::string_view label,
                               std::string_view text) {
  // The message goes through a file because it contains a zero byte, which would end a
  // command-line argument.
  const std::string message = dir + "/message";
  {
    // The inner scope closes the stream, so everything is on disk before openssl opens the file.
    std::ofstream out(message, std::ios::binary);
    out << label;
    // The zero byte marks where the label ends. Without it, label "ab" with text "c" and label "a"
    // with text "bc" would give the same digest.
    out.put('\0');
    out << text;
  }
  const auto ran = qb::testing::runProgramUntil(
      {"/usr/bin/openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + hexKey, message}, {},
      dir + "/out", dir + "/err");
  EXPECT_EQ(ran.code, 0) << ran.err;
  // "HMAC-SHA2-256(<file>)= <hex>"
  const auto at = ran.out.rfind("= ");
  // Searching from the end finds the separator in front of the digest even if the printed path
  // contains the same characters.
  if (at == std::string::npos) {
    ADD_FAILURE() << "openssl said: " << ran.out;
    return {};
  }
  // Skips the two characters of the separator and takes 32 of the 64 hex digits.
  return ran.out.substr(at + 2, 32);
}

// Checks the digests against a second implementation, so a change in key handling, label,
// separator or cut is caught even when the helper agrees with itself. It is skipped where the
// program is not installed.
TEST_F(IpcServerTest, TheDigestsAClientGetsAreTheKeyedDigestOpensslComputes) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl program";
  const qb::testing::TempDir tmp("qb-digest");
  // 64 hex digits, that is 32 bytes. The store reads them from the file and openssl gets them as
  // an argument, so both sides use one key.
  const std::string hexKey = "8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
  const std::string file = tmp.path() + "/install-secret";
  {
    // The stream is a temporary and closes at the end of this statement, so the text is written
    // out before the permissions change and the store reads it.
    std::ofstream(file) << hexKey << "\n";
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  engine->secret = FileInstallSecretStore(file).secret();
  engine->plans = 1;
  startServer();
  auto a = link(1000);

  // text is written out by hand as the server should have normalised the input, so the table also
  // fixes that step and not just the hashing.
  struct Case {
    const char* method;
    const char* params;
    const char* answerKey;
    std::string_view label;
    std::string text;  // what the digest covers
  };
  // The route digest covers a JSON array of server, route and proxy in that order, with empty
  // strings for what was left out: a request with serverId alone hashes ["buc-1","",""]. Account
  // names are trimmed and lowered first, so "  Alice.Smith " goes in as "alice.smith".
  const std::vector<Case> cases = {
      {"evidenceDigests", R"({"serverId":"buc-1","route":"tcp.primary","proxy":"proxy.example.net:3128"})",
       "routeDigest", kEvidenceRouteLabel, R"(["buc-1","tcp.primary","proxy.example.net:3128"])"},
      {"evidenceDigests", R"({"serverId":"buc-1"})", "routeDigest", kEvidenceRouteLabel,
       R"(["buc-1","",""])"},
      {"networkDigest", R"({"fingerprint":"wifi|203.0.113.0/24|direct"})", "networkDigest",
       kEvidenceNetworkLabel, "wifi|203.0.113.0/24|direct"},
      {"accountScope", R"({"username":"  Alice.Smith "})", "accountScope", kAccountScopeLabel, "alice.smith"},
      // Only A..Z are lowered; the name's other bytes go in as UTF-8.
      {"accountScope", "{\"username\":\"\xc3\x84rger\"}", "accountScope", kAccountScopeLabel, "\xc3\x84rger"},
  };
  for (const Case& c : cases) {
    const bj::object answer = call(a, c.method, bj::parse(c.params).as_object());
    // Must stop the test here, because reading "result" from an error answer would throw and hide
    // the message.
    ASSERT_TRUE(answer.contains("result")) << c.method << " " << c.params << ": " << error(answer);
    EXPECT_EQ(answer.at("result").at(c.answerKey),
              bj::value(opensslKeyedDigest(tmp.path(), hexKey, c.label, c.text)))
        << c.method << " " << c.params;
  }
}

TEST_F(IpcServerTest, JournalReadsShowRootEverythingAndAClientOnlyItsOwn) {
  engine->plans = 1;
  engine->planJournal.emplace();
  // The entries get seq 1 to 4 in this order: 1 and 4 belong to uid 1000, 2 to uid 1001, and 3 to
  // nobody.
  const std::vector<std::optional<std::string>> owners = {"uid:1000", "uid:1001", std::nullopt, "uid:1000"};
  for (const auto& owner : owners) {
    AutoObservation o;
    o.hostEpoch = "epoch1";
    o.seq = engine->planJournal->nextSeq();
    engine->planJournal->add(o, owner);
  }
  PeerPolicy peers;
  // Needed for the last row: without it the unidentified peer would not get a link at all.
  peers.allowUnknownPeer = true;
  startServer(peers);

  // Reads one journal page and returns its seq numbers with the "more" flag. An error answer fails
  // the test and gives an empty list, so the row's name still shows up in the comparison.
  auto seqs = [&](const std::shared_ptr<FakeChannel>& ch, const char* params) {
    const bj::object answer = call(ch, "autoJournal", bj::parse(params).as_object());
    std::vector<std::int64_t> out;
    if (!answer.contains("result")) {
      ADD_FAILURE() << error(answer);
      return std::make_pair(out, false);
    }
    const auto page = AutoJournalPage::fromMap(answer.at("result"));
    EXPECT_TRUE(page) << bj::serialize(answer);
    for (const auto& e : page.value_or(AutoJournalPage{}).entries) out.push_back(e.seq);
    return std::make_pair(out, page && page->more);
  };
  auto root = link(0);
  auto alice = link(1000);
  auto bob = link(1001);
  auto unknown = link(std::optional<PeerCredentials>());

  struct Case {
    std::string name;
    std::shared_ptr<FakeChannel> ch;
    const char* params;
    std::vector<std::int64_t> seqs;
    bool more;
  };
  // Entry 3 has no owner and is shown to root alone; an unidentified peer does not count as its
  // owner and sees nothing. A limit of 2.5 is ignored rather than refused, and a limit of 3 leaves
  // one of four entries over, so more is true. After a cursor at seq 1 the first client goes
  // straight to 4, past the entries it may not see.
  const std::vector<Case> cases = {
      {"root", root, "{}", {1, 2, 3, 4}, false},
      {"root with a limit out of range", root, R"({"limit":2.5})", {1, 2, 3, 4}, false},
      {"root with a limit", root, R"({"limit":3})", {1, 2, 3}, true},
      {"the first client", alice, "{}", {1, 4}, false},
      {"the first client after its cursor",
       alice,
       R"({"cursor":{"hostEpoch":"epoch1","seq":1}})",
       {4},
       false},
      {"the second client", bob, "{}", {2}, false},
      {"an unidentified peer", unknown, "{}", {}, false},
  };
  for (const Case& c : cases) {
    const auto [got, more] = seqs(c.ch, c.params);
    EXPECT_EQ(got, c.seqs) << c.name;
    EXPECT_EQ(more, c.more) << c.name;
  }
}

TEST_F(IpcServerTest, PlansNeedAPlanHost) {
  startServer();
  auto a = link(1000);
  // A plan is read strictly before the engine is asked anything.
  bj::object withPlan = validConnectParams();
  // An empty object is not a valid plan. It is refused while the parameters are read, so the
  // engine's connect count stays at 0.
  withPlan["autoPlan"] = bj::object{};
  const std::string fault = error(call(a, "connect", withPlan));
  // Checks just the start of the message; the rest describes the particular fault and is not fixed
  // here.
  EXPECT_EQ(fault.rfind("bad_request: autoPlan is invalid: ", 0), 0u) << fault;
  EXPECT_EQ(engine->connects, 0);
  EXPECT_EQ(error(call(a, "connect", bj::parse(R"({"primaryHost":"evil.example.com"})").as_object())),
            "bad_request: primaryHost is not a Quillbarrow server");
}

// Walks the limits of each argument from just outside, then shows what valid requests get without
// a connected tunnel.
TEST_F(IpcServerTest, MtuMethods) {
  startServer();
  auto a = link(1000);
  auto obj = [](const char* json) { return bj::parse(json).as_object(); };
  const std::string sizeFault = "bad_request: size must be an integer between 28 and 65507";
  EXPECT_EQ(error(call(a, "mtuProbe", obj(R"({"size":27})"))), sizeFault);
  EXPECT_EQ(error(call(a, "mtuProbe", obj(R"({"size":65508})"))), sizeFault);
  // The size of 1400 is fine, so the payload is at fault. 65480 would itself fit the range, but
  // with 28 bytes of headers it makes 65508, one more than allowed.
  EXPECT_EQ(error(call(a, "mtuProbe", obj(R"({"size":1400,"payload":65480})"))), sizeFault);
  EXPECT_EQ(error(call(a, "mtuProbe", obj(R"({"size":1400,"host":"gateway"})"))),
            "bad_request: host must be an IPv4 address");
  // The result has no fixed type: false without a host, a word for the verdict with one.
  EXPECT_EQ(call(a, "mtuProbe", obj(R"({"size":1400})")).at("result"), bj::value(false));
  EXPECT_EQ(call(a, "mtuProbe", obj(R"({"size":1400,"host":"9.9.9.9"})")).at("result"),
            bj::value("too_big_path"));
  // This mode needs no size, and a missing connection is reported as an outcome inside the result
  // instead of as an error.
  EXPECT_EQ(bj::serialize(call(a, "mtuProbe", obj(R"({"mode":"renegotiate"})")).at("result")),
            R"({"outcome":"unsupported","outerDf":false,"reason":"not connected"})");
  const std::string tunnelFault =
      "bad_request: size must be 28..2000, target gateway or an IPv4 address, carrier auto, stream or udp, "
      "timeoutMs an integer";
  EXPECT_EQ(error(call(a, "mtuProbeTunnel", obj(R"({"size":2001})"))), tunnelFault);
  EXPECT_EQ(error(call(a, "mtuProbeTunnel", obj(R"({"size":1400,"carrier":"tcp"})"))), tunnelFault);
  EXPECT_EQ(error(call(a, "mtuProbeTunnel", obj(R"({"size":1400,"timeoutMs":"fast"})"))), tunnelFault);
  // Every argument is valid here, so the answer is about support. The rows above show that the
  // arguments are checked before that.
  EXPECT_EQ(error(call(a, "mtuProbeTunnel", obj(R"({"size":1400,"target":"10.0.0.1","timeoutMs":5})"))),
            "unknown_method: mtuProbeTunnel is not supported by the helper (use mtuProbe)");
  // A number in quotes is not converted.
  EXPECT_EQ(error(call(a, "setMtu", obj(R"({"mtu":"1400"})"))), "bad_request: mtu must be an integer");
}

TEST_F(IpcServerTest, AnOverlongLineEndsOnlyItsOwnLink) {
  startServer();
  auto a = link(1000);
  auto b = link(1001);
  // 1,048,576 characters without a newline. The server has to give up on the line while it is
  // still incomplete, or a peer could make it buffer without end.
  a->send(std::string(1 << 20, 'x'));
  settle(io);
  settle(io);
  EXPECT_TRUE(log.has(LogLevel::warn, "client protocol error: frame too long"));
  EXPECT_TRUE(a->closed);
  // No error frame is sent: unlike a malformed line, an overlong one leaves no point from which
  // reading could go on.
  EXPECT_EQ(a->frames().size(), 1u);  // the first status, nothing else
  EXPECT_EQ(server->clientCount(), 1u);
  EXPECT_EQ(call(b, "isAvailable").at("result"), bj::value(true));
}

TEST_F(IpcServerTest, AnEndedLinkStillGetsItsAnswersThenCloses) {
  startServer();
  auto a = link(1000);
  engine->connectGate = rt::Completer<void>();
  // The hang-up follows with no settle in between, so the request and the end of input are both
  // waiting when the server next runs.
  a->send(requestLine(1, "connect", validConnectParams()));
  a->hangUp();
  settle(io);
  // The link stops counting as a client at once, but its channel stays open because the connect
  // still owes it an answer.
  EXPECT_EQ(server->clientCount(), 0u);
  EXPECT_FALSE(a->closed);
  engine->connectGate->complete();
  settle(io);
  settle(io);
  EXPECT_TRUE(a->answer(1));
  EXPECT_TRUE(a->closed);
}

// After the stop the engine lives on and may still report a status; this must no longer reach a
// link, so the frame count stays at the one from admission.
TEST_F(IpcServerTest, StopClosesEveryLinkAndTheSocket) {
  startServer();
  auto a = link(1000);
  auto b = link(0);
  runFor(io, server->stop(), 5s);
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
  EXPECT_TRUE(source->closed);
  EXPECT_EQ(server->clientCount(), 0u);
  engine->emit(engine->connectedStatus(1));
  settle(io);
  EXPECT_EQ(a->frames().size(), 1u);
  // Leaves TearDown nothing to stop a second time.
  server.reset();
}

// ---- hostile peers ----

std::size_t openCount(const std::vector<std::shared_ptr<FakeChannel>>& links) {
  // Counts channels the server has not closed yet. One whose peer has hung up still counts as open
  // until then.
  return static_cast<std::size_t>(
      std::count_if(links.begin(), links.end(), [](auto& l) { return !l->closed; }));
}

TEST_F(IpcServerTest, RefusedPeersAreNeverReadAndFewWaitTheirDelay) {
  startServer();
  std::vector<std::shared_ptr<FakeChannel>> refused;
  for (int i = 0; i < 40; ++i) {
    refused.push_back(std::make_shared<FakeChannel>(uidPeer(999)));
    refused.back()->send(requestLine(1, "hello"));
    // Queued without a settle, so all 40 are waiting when the server begins to accept.
    source->queue.tryPush(refused.back());
  }
  settle(io);
  // Those beyond the limit are closed without waiting out the delay, so a flood of refused peers
  // holds a bounded number of channels. Each still gets its error, as the loop below checks.
  EXPECT_LE(openCount(refused), IpcServer::kMaxRefusedWaiting);
  for (auto& r : refused) {
    // The request each one sent before being refused must still lie unread.
    EXPECT_EQ(r->inputTaken, 0);
    ASSERT_EQ(r->frames().size(), 1u);
    EXPECT_EQ(error(r->frames()[0]), "forbidden: not allowed");
  }
  ::qb::testing::advance(io, IpcServer::kRefusedCloseDelay);
  EXPECT_EQ(openCount(refused), 0u);
  EXPECT_EQ(server->linkCount(), 0u);

  // One line per uid and interval; the next says how many went unlogged.
  link(998);
  // Collects the refusal warnings in order, read anew from the log on each call.
  auto refusals = [&] {
    std::vector<std::string> lines;
    for (auto& t : log.texts(LogLevel::warn))
      if (t.starts_with("refused connection from ")) lines.push_back(t);
    return lines;
  };
  // Forty refusals of uid 999 left one line, and uid 998 got its own, since the interval runs
  // separately for each uid.
  EXPECT_EQ(refusals(), (std::vector<std::string>{
                            "refused connection from PeerCredentials(pid: 4999, uid: 999, gid: 999)",
                            "refused connection from PeerCredentials(pid: 4998, uid: 998, gid: 998)"}));
  ::qb::testing::advance(io, IpcServer::kRefusalLogInterval);
  link(999);
  link(std::nullopt);
  link(std::nullopt);
  // Two more lines, not three: the two unidentified peers share one entry, so the second goes
  // unlogged.
  EXPECT_EQ(refusals().size(), 4u);
  // 39 is the 40 refusals before, less the one that was logged.
  EXPECT_EQ(refusals().at(2),
            "refused connection from PeerCredentials(pid: 4999, uid: 999, gid: 999) "
            "(39 more from uid 999 not logged)");
  EXPECT_EQ(refusals().at(3), "refused connection from null");
}

TEST_F(IpcServerTest, StopEndsInBoundedTimeWhateverThePeersDo) {
  startServer();
  std::vector<std::shared_ptr<FakeChannel>> links;
  for (int i = 0; i < 16; ++i) {
    links.push_back(link(1000 + i));
    links.back()->closeTakes = 1h;  // a peer that never takes what is queued
  }
  const auto started = rt::LoopClock::now();
  // The outer bound of two hours is longer than the one hour each close would take, so a stop that
  // waited for the peers would finish and then fail the next check. On the manual clock this costs
  // no real time.
  runFor(io, server->stop(), 2h);
  EXPECT_LE(rt::LoopClock::now() - started, IpcServer::kStopLimit);
  EXPECT_EQ(openCount(links), 0u);
  EXPECT_TRUE(source->closed);
}

// Fills the ordinary places with other users, then shows that the owner and root still get in on
// top of them, while the share per uid and the overall maximum keep holding.
TEST_F(IpcServerTest, RootAndTheOwnerAlwaysGetALinkAndNoUidHoldsMoreThanItsShare) {
  startServer();
  auto a = link(1000);
  call(a, "connect", validConnectParams());
  engine->emit(engine->connectedStatus(1));
  a->hangUp();
  settle(io);

  // Four other users take every link; a fifth link of one of them is refused.
  std::vector<std::shared_ptr<FakeChannel>> others;
  for (std::uint32_t uid = 2000; uid < 2004; ++uid)
    for (std::size_t k = 0; k < IpcServer::kMaxLinksPerUid; ++k) {
      others.push_back(link(uid));
      // Each link asks something, so none counts as silent and could be made to give up its place
      // to a newcomer.
      call(others.back(), "isAvailable");
    }
  EXPECT_EQ(server->clientCount(), IpcServer::kMaxClients);
  // Uid 2001 already has its full share and hears so, although the server is full as well; uid
  // 2004 has no link and hears about the total. The check per user therefore comes first.
  EXPECT_EQ(turnedAwayWith(link(2001)), "busy: too many links from this user");
  EXPECT_EQ(turnedAwayWith(link(2004)), "busy: too many links");

  // The owner comes back: it gets a link beyond the others' places, none of
  // theirs is closed, and the takeover clock stops.
  auto a2 = link(1000);
  ASSERT_FALSE(a2->closed);
  EXPECT_EQ(a2->frames().at(0).at("event").as_string(), "status");
  EXPECT_EQ(openCount(others), others.size());
  EXPECT_EQ(call(a2, "currentStatus").at("result").at("state").as_string(), "connected");
  ::qb::testing::advance(io, 11min);
  auto b = others.back();
  ASSERT_FALSE(b->closed);
  // Eleven minutes on, B is still refused, because the owner's new link stopped the clock.
  EXPECT_EQ(error(call(b, "disconnect")), kForeign);

  // Root too, up to its share; then root is turned away as well.
  auto root = link(0);
  ASSERT_FALSE(root->closed);
  EXPECT_EQ(openCount(others), others.size());
  // The two extra are the owner's link and root's, both beyond the ordinary places.
  EXPECT_EQ(server->clientCount(), IpcServer::kMaxClients + 2);
  EXPECT_EQ(call(root, "isAvailable").at("result"), bj::value(true));
  std::vector<std::shared_ptr<FakeChannel>> roots{root};
  // Starts at 1 because root already holds one link.
  for (std::size_t k = 1; k < IpcServer::kMaxLinksPerUid; ++k) roots.push_back(link(0));
  EXPECT_EQ(openCount(roots), roots.size());
  EXPECT_EQ(turnedAwayWith(link(0)), "busy: too many links from this user");
  EXPECT_LE(server->linkCount(), IpcServer::kMaxLinks);
}

// The desktop app's watcher beside a burst of the same user's commands, each
// on a link of its own that hangs up once answered: no command goes without
// an answer or a "busy" error, and the watcher sees every status in order.
TEST_F(IpcServerTest, TheOwnersWatcherOutlastsABurstOfItsOwnCommands) {
  startServer();
  auto watcher = link(1000);
  // One request is enough for the watcher to count as a link that has asked, so it cannot lose its
  // place for being silent.
  call(watcher, "currentStatus");
  // Connects stay unanswered while this is closed, so their links pile up and the burst runs into
  // the limit per user.
  engine->connectGate = rt::Completer<void>();
  std::vector<std::shared_ptr<FakeChannel>> commands;
  std::vector<std::string> published;
  // Plays a command that leaves as soon as it has its answer. The command at index i used request
  // id i + 1.
  auto hangUpAnswered = [&] {
    for (std::size_t i = 0; i < commands.size(); ++i)
      if (commands[i]->answer(static_cast<std::int64_t>(i + 1))) commands[i]->hangUp();
    settle(io);
  };
  for (int i = 0; i < 8; ++i) {
    const bool connect = i % 2 == 0;
    commands.push_back(link(1000));
    send(commands.back(), i + 1, connect ? "connect" : "disconnect",
         connect ? validConnectParams() : bj::object{});
    VpnStatus status;
    status.state = connect ? VpnState::connecting : VpnState::disconnected;
    // Gives each status a different content, so no two in the sequence are equal.
    status.bytesIn = i;
    engine->emit(status);
    published.emplace_back(name(status.state));
    settle(io);
    hangUpAnswered();
    ::qb::testing::advance(io, 50ms);
  }
  engine->connectGate->complete();
  for (int i = 0; i < 4; ++i) settle(io);
  hangUpAnswered();
  ::qb::testing::advance(io, IpcServer::kRefusedCloseDelay);

  // Each command must have ended in one of two ways: with its answer, or with the busy error as
  // its single frame.
  int busy = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& c = commands[i];
    EXPECT_TRUE(c->closed) << i;
    if (c->answer(static_cast<std::int64_t>(i + 1))) continue;
    EXPECT_EQ(turnedAwayWith(c), "busy: too many links from this user") << i;
    ++busy;
  }
  EXPECT_GT(busy, 0);  // the burst did reach the cap

  ASSERT_FALSE(watcher->closed);
  std::vector<std::string> seen;
  for (const auto& f : watcher->frames())
    if (f.contains("event")) seen.emplace_back(f.at("data").at("state").as_string());
  seen.erase(seen.begin());  // the status on admission
  EXPECT_EQ(seen, published);
  EXPECT_EQ(call(watcher, "isAvailable").at("result"), bj::value(true));

  std::vector<std::string> lines;
  for (auto& t : log.texts(LogLevel::info))
    if (t.starts_with("turned away a link from ")) lines.push_back(t);
  // However many links were turned away, the repeats for this uid are held back and one line is
  // left.
  EXPECT_EQ(lines, (std::vector<std::string>{"turned away a link from PeerCredentials(pid: 5000, uid: 1000, "
                                             "gid: 1000): too many links from this user"}));
}

TEST_F(IpcServerTest, ALinkThatNeverAsksGivesUpItsPlaceAfterTheSilenceLimit) {
  startServer();
  std::vector<std::shared_ptr<FakeChannel>> links;
  for (std::uint32_t i = 0; i < IpcServer::kMaxClients; ++i) {
    links.push_back(link(1000 + i));
    // Link 3 is the one that stays silent; the others ask once and are thereby exempt.
    if (i != 3) call(links.back(), "isAvailable");
  }
  ::qb::testing::advance(io, IpcServer::kSilentLinkLimit - 1s);
  // One second before the limit the silent link still keeps its place, and the newcomer is turned
  // away.
  EXPECT_EQ(turnedAwayWith(link(2000)), "busy: too many links");
  EXPECT_FALSE(links[3]->closed);
  ::qb::testing::advance(io, 1s);
  // At the limit the newcomer is admitted and link 3 is closed for it, so the number of clients
  // stays at the maximum.
  auto late = link(2001);
  EXPECT_FALSE(late->closed);
  call(late, "isAvailable");
  EXPECT_TRUE(links[3]->closed);
  EXPECT_EQ(openCount(links), links.size() - 1);
  // A link that has asked is never taken for its silence.
  ::qb::testing::advance(io, 1h);
  EXPECT_EQ(turnedAwayWith(link(2002)), "busy: too many links");
  EXPECT_EQ(openCount(links), links.size() - 1);
  EXPECT_FALSE(late->closed);

  // Nor is a silent link closed while its place is not wanted.
  late->hangUp();
  settle(io);
  // This link fills the last place and asks nothing. An hour later it is still open, since silence
  // matters only when another peer wants the place.
  auto listener = link(2003);
  ::qb::testing::advance(io, 1h);
  EXPECT_FALSE(listener->closed);
}

TEST_F(IpcServerTest, ALinkRunsAFewRequestsAtOnceAndAHalfClosedLinkStillCounts) {
  startServer();
  auto root = link(0);
  engine->connectGate = rt::Completer<void>();
  // Ten connects at once on one link. While the gate is closed, only the first few reach the
  // engine and the rest wait their turn.
  for (int id = 1; id <= 10; ++id) root->send(requestLine(id, "connect", validConnectParams()));
  settle(io);
  settle(io);
  EXPECT_EQ(engine->connects, IpcServer::kMaxRequestsPerLink);

  // The peer ends its side: its link keeps its place among root's links
  // until it is closed.
  root->hangUp();
  std::vector<std::shared_ptr<FakeChannel>> others;
  for (std::size_t i = 1; i < IpcServer::kMaxLinksPerUid; ++i) others.push_back(link(0));
  // The half-closed link is counted here although its peer has gone. Otherwise a peer could send
  // requests, hang up and reconnect to get past its share.
  EXPECT_EQ(server->linkCount(), IpcServer::kMaxLinksPerUid);
  EXPECT_EQ(turnedAwayWith(link(0)), "busy: too many links from this user");

  engine->connectGate->complete();
  for (int i = 0; i < 10; ++i) settle(io);
  // The waiting requests follow as the running ones finish, and all ten are answered even though
  // the peer ended its side long before.
  EXPECT_EQ(engine->connects, 10);
  for (int id = 1; id <= 10; ++id) EXPECT_TRUE(root->answer(id)) << id;
  EXPECT_TRUE(root->closed);
  EXPECT_EQ(server->linkCount(), IpcServer::kMaxLinksPerUid - 1);
  // With the half-closed link finally closed, root has one place free again.
  EXPECT_EQ(turnedAwayWith(link(0)), "<admitted>");
}

TEST_F(IpcServerTest, EveryFrameFitsTheLineLimit) {
  engine->plans = 1;
  startServer();
  auto a = link(1000);
  for (int i = 0; i < 100; ++i) {
    AutoObservation o;
    o.hostEpoch = "epoch1";
    o.seq = i + 1;
    // 100 entries of over 1000 characters each cannot fit one line together, so the server has to
    // cut the page.
    o.serverId = std::string(1000, 's');
    engine->journal.push_back(o);
  }
  const std::string line = requestLine(1, "autoJournal");
  a->send(line);
  settle(io);
  settle(io);
  ASSERT_TRUE(a->answer(1));
  const auto page = a->answer(1)->at("result").as_object();
  const auto& entries = page.at("entries").as_array();
  EXPECT_GT(entries.size(), 10u);
  EXPECT_LT(entries.size(), 100u);
  // The seq numbers run from 1 without gaps, so the last one equals the count only if the page is
  // the unbroken start of the journal. Together with "more" this lets a client continue from its
  // last entry.
  EXPECT_EQ(entries.back().at("seq").as_int64(), static_cast<std::int64_t>(entries.size()));
  EXPECT_EQ(page.at("more"), bj::value(true));
  for (auto& f : a->frames()) EXPECT_LE(bj::serialize(f).size(), LineFramer::kDefaultMaxLineBytes);

  // Any other answer too large for a line is an error.
  engine->padding = std::string(LineFramer::kDefaultMaxLineBytes, 'p');
  // The padding alone is as long as a whole line may be, so this answer cannot fit. It is replaced
  // by an error with the same id, and the client is not left waiting.
  EXPECT_EQ(error(call(a, "currentStatus")), "internal: answer too large");
  EXPECT_TRUE(log.hasPrefix(LogLevel::error, "ipc currentStatus answer too large"));
  // A status too large for a line is not sent.
  const std::size_t frames = a->frames().size();
  engine->emit(engine->connectedStatus(5));
  settle(io);
  EXPECT_EQ(a->frames().size(), frames);
  // The link has outlived the skipped status and receives the next one that fits.
  engine->padding.clear();
  engine->emit(engine->connectedStatus(6));
  settle(io);
  EXPECT_EQ(a->frames().size(), frames + 1);
  for (auto& f : a->frames()) EXPECT_LE(bj::serialize(f).size(), LineFramer::kDefaultMaxLineBytes);
}

TEST_F(IpcServerTest, PeerTextInLogLinesCannotStartANewLine) {
  startServer();
  auto a = link(1000);
  // The client gets its own text back unchanged, since JSON escapes control characters on the
  // wire. Only the log needs them rewritten.
  EXPECT_EQ(error(call(a, "hello\nINFO  forged\r\x1b[2J\x7f\u0085")),
            "unknown_method: unknown method hello\nINFO  forged\r\x1b[2J\x7f\u0085");
  // Control characters appear as visible escapes, including U+0085, which some viewers treat as a
  // line break.
  EXPECT_TRUE(log.has(LogLevel::debug, "ipc hello\\nINFO  forged\\r\\x1b[2J\\x7f\\u0085"));
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.text.find_first_of("\n\r\x1b\x7f"), std::string::npos) << l.text;
    // Searched as a string because it is two bytes in UTF-8. Adding it to the character set above
    // would match either byte alone, also inside other characters.
    EXPECT_EQ(l.text.find("\u0085"), std::string::npos) << l.text;
  }
}

}  // namespace
}  // namespace qb::helper
