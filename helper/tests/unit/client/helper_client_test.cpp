/*
 * Drives a HelperClient over a unix socket against scripted helper ends, and checks how answers
 * find their calls, how a link ends, how status events reach listeners, how diagnostics logs are
 * paged and which sockets are refused. Most tests bind a listener first, take a connected pair
 * from link(), and then run one coroutine that plays both sides, with start() launching calls so
 * that the body can go on as the helper. The diagnostics tests let an AutoHelper callback answer
 * instead. Elapsed time is read from a manual clock, so limits can be compared exactly.
 */
#include "helper/client/helper_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstring>

#include "helper/client/ipc_diag_logs.hpp"
#include "helper/tests/unit/client/scripted_helper.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/base64.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using scripted::acceptPeer;
using scripted::HelperPeer;
using Call = rt::SharedTask<bj::value>;

// The IpcError a call ended with, or none when it succeeded.
asio::awaitable<std::optional<IpcError>> ipcErrorOf(Call call) {
  // Only an IpcError becomes a value here; an exception of another type passes on to the awaiting
  // test.
  try {
    co_await call.wait();
  } catch (const IpcError& e) {
    co_return e;
  }
  co_return std::nullopt;
}

// Joins both parts so that one comparison covers code and message, as in "closed / closed by
// client". The case tables use "no error" to expect success.
std::string codeAndMessage(const std::optional<IpcError>& e) {
  return e ? e->code() + " / " + e->message() : std::string("no error");
}

class HelperClientTest : public scripted::SocketTest {
 protected:
  rt::ManualClock::Scope clock;

  // A linked pair: the client and the helper's end of the link.
  std::pair<std::shared_ptr<HelperClient>, HelperPeer> link(UnixSocketListener& listener) {
    // The connect completes before the accept is awaited, because the listening socket queues the
    // connection. The listener therefore has to be bound before link() is called.
    return run([&]() -> asio::awaitable<std::pair<std::shared_ptr<HelperClient>, HelperPeer>> {
      auto client = co_await HelperClient::connect(path);
      auto peer = co_await acceptPeer(listener);
      co_return std::pair(client, peer);
    }());
  }

  // Launches the call without awaiting it. A test that awaited client->call() directly could not
  // go on to play the helper and send the answer; the returned task keeps the outcome for a later
  // wait().
  Call start(const std::shared_ptr<HelperClient>& client, std::string method, bj::object params = {},
             rt::LoopClock::duration limit = HelperClient::kDefaultCallLimit) {
    return Call::start(io, client->call(std::move(method), std::move(params), limit));
  }
};

// Two links are made in turn on one listener. The second one begins at id 1 again, so the counter
// belongs to the client and not to the process.
TEST_F(HelperClientTest, IdsStartAtOneOnEveryLinkAndAnswersMatchById) {
  auto listener = bindListener();
  for (int linkNo = 0; linkNo < 2; ++linkNo) {
    auto [client, helper] = link(*listener);
    // The init-captures give the lambda its own copies of the structured bindings. A coroutine
    // reads captures through the lambda object, and that temporary lives only to the end of this
    // statement, so run() must finish the coroutine before it returns.
    run([&, client = client, helper = helper]() mutable -> asio::awaitable<void> {
      auto first = start(client, "isAvailable");
      bj::object mtu;
      mtu["mtu"] = 1400;
      auto second = start(client, "setMtu", mtu, 10s);

      // Both requests are read before either is answered, so two calls are pending at once and
      // only the id can tell their answers apart.
      auto r1 = co_await helper.nextRequest();
      auto r2 = co_await helper.nextRequest();
      // The ASSERT_ macros contain a plain return, which a coroutine may not have, so this variant
      // stops the body before an empty optional is read.
      CO_ASSERT_TRUE(r1 && r2);
      EXPECT_EQ(r1->id, 1);
      EXPECT_EQ(r1->method, "isAvailable");
      EXPECT_TRUE(r1->params.empty());
      EXPECT_EQ(r2->id, 2);
      EXPECT_EQ(json::write(r2->params), R"({"mtu":1400})");

      // Answers in the other order still reach their own calls.
      helper.answer(2, bj::parse(R"({"applied":1400})"));
      // A null result completes the call with null; it is not taken for a missing answer.
      helper.answer(1, nullptr);
      EXPECT_EQ(json::write(co_await second.wait()), R"({"applied":1400})");
      EXPECT_TRUE((co_await first.wait()).is_null());
      co_await client->close();
    }());
  }
}

// Compares the raw line, because a parsed request could hide a missing params key. This also pins
// the key order and the lack of spaces.
TEST_F(HelperClientTest, ACallWithoutParamsSendsAnEmptyObject) {
  auto listener = bindListener();
  auto [client, helper] = link(*listener);
  run([&, client = client, helper = helper]() mutable -> asio::awaitable<void> {
    auto call = start(client, "currentStatus");
    auto line = co_await helper.lines->next();
    CO_ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, R"({"id":1,"method":"currentStatus","params":{}})");
    helper.answer(1, "x");
    EXPECT_EQ((co_await call.wait()).as_string(), "x");
  }());
}

TEST_F(HelperClientTest, ACallTimesOutAtItsLimitAndItsLateAnswerIsDropped) {
  auto listener = bindListener();
  auto [client, helper] = link(*listener);
  run([&, client = client, helper = helper]() mutable -> asio::awaitable<void> {
    struct Case {
      std::string method;
      // Without a value the loop calls with no limit argument, which shows that the default is 60
      // seconds.
      std::optional<rt::LoopClock::duration> limit;
      rt::LoopClock::duration expected;
    };
    const Case cases[] = {{"capabilities", std::nullopt, 60s}, {"setMtu", 10s, 10s}, {"diagLogs", 30s, 30s}};
    std::int64_t id = 0;
    for (const auto& c : cases) {
      const auto began = rt::LoopClock::now();
      // Stays empty when no timeout is thrown, so the comparison below fails in that case too.
      std::string message;
      try {
        if (c.limit)
          co_await client->call(c.method, {}, *c.limit);
        else
          co_await client->call(c.method);
      } catch (const IpcTimeoutError& e) {
        message = e.what();
      }
      EXPECT_EQ(message, c.method + " timed out");
      EXPECT_EQ(rt::LoopClock::now() - began, c.expected);
      // The request went out before the limit ran down and still waits in the socket. Reading it
      // now yields the id that the late answer has to carry.
      auto request = co_await helper.nextRequest();
      CO_ASSERT_TRUE(request.has_value());
      id = request->id;
      // Too late: nobody waits for it any more.
      helper.answer(id, true);
    }
    auto next = start(client, "isAvailable");
    auto request = co_await helper.nextRequest();
    CO_ASSERT_TRUE(request.has_value());
    // The three timed-out calls used ids 1 to 3, so this one gets 4. If an id were handed out
    // again, a late answer could complete the wrong call.
    EXPECT_EQ(request->id, id + 1);
    // The late answers carried true and this one carries false, so a mix-up would show in the
    // result.
    helper.answer(request->id, false);
    EXPECT_FALSE((co_await next.wait()).as_bool());
    EXPECT_FALSE(client->isClosed());
  }());
}

TEST_F(HelperClientTest, HelperErrorsFailOnlyTheirCall) {
  auto listener = bindListener();
  auto [client, helper] = link(*listener);
  run([&, client = client, helper = helper]() mutable -> asio::awaitable<void> {
    auto refused = start(client, "connect");
    auto fine = start(client, "isAvailable");
    // Taking both requests first makes sure that ids 1 and 2 are pending when the refusal arrives.
    co_await helper.nextRequest();
    co_await helper.nextRequest();
    helper.refuse(1, "bad_request", "username must be a string");
    // An answer for nobody and one under id 0 without an error are dropped.
    helper.answer(77, true);
    helper.answer(0, true);
    // Frames end at the newline, so an unreadable line can be skipped and the answer sent right
    // after it is still understood.
    helper.sendRaw("{not json\n");
    helper.answer(2, true);
    EXPECT_EQ(codeAndMessage(co_await ipcErrorOf(refused)), "bad_request / username must be a string");
    EXPECT_TRUE((co_await fine.wait()).as_bool());
    EXPECT_FALSE(client->isClosed());
  }());
}

// Each case ends a fresh link in its own way and expects one and the same error from both pending
// calls, from a later call and from error(). Call ids start at 1, so an error under id 0 belongs
// to no call and ends the whole link, where an error under id 1 would fail just that call.
TEST_F(HelperClientTest, TheLinkEndsForEveryPendingAndLaterCall) {
  struct Case {
    const char* name;
    // Plays the helper's part in ending the link. It is a coroutine because closing has to be
    // awaited; the other cases only send something and return.
    std::function<asio::awaitable<void>(HelperPeer&)> end;
    std::string expected;
  };
  const Case cases[] = {
      {"refused with id 0",
       [](HelperPeer& h) -> asio::awaitable<void> {
         h.refuse(0, "forbidden", "another user owns the session");
         co_return;
       },
       "forbidden / another user owns the session"},
      {"undecodable request",
       [](HelperPeer& h) -> asio::awaitable<void> {
         h.refuse(0, "bad_request", "frame is not valid JSON");
         co_return;
       },
       "bad_request / frame is not valid JSON"},
      {"line over the limit",
       [](HelperPeer& h) -> asio::awaitable<void> {
         // These 70000 characters before the newline are more than the client takes in one line.
         // Unlike a line of bad JSON, this ends the link, and the code "closed" comes from the
         // client itself.
         h.sendRaw(std::string(70000, 'x') + "\n");
         co_return;
       },
       "closed / frame too long"},
      {"socket closed", [](HelperPeer& h) -> asio::awaitable<void> { co_await h.close(); },
       "closed / connection closed"},
  };
  auto listener = bindListener();
  for (const auto& c : cases) {
    auto [client, helper] = link(*listener);
    run([&, client = client, helper = helper]() mutable -> asio::awaitable<void> {
      auto a = start(client, "connect");
      auto b = start(client, "disconnect");
      co_await helper.nextRequest();
      co_await helper.nextRequest();
      co_await c.end(helper);
      EXPECT_EQ(codeAndMessage(co_await ipcErrorOf(a)), c.expected) << c.name;
      EXPECT_EQ(codeAndMessage(co_await ipcErrorOf(b)), c.expected) << c.name;
      // Waits for the link to finish, so that isClosed() is not asked too early.
      co_await client->done();
      EXPECT_TRUE(client->isClosed());
      // A later call fails at once, without touching the socket.
      EXPECT_EQ(codeAndMessage(co_await ipcErrorOf(start(client, "isAvailable"))), c.expected) << c.name;
      EXPECT_EQ(codeAndMessage(client->error()), c.expected);
    }());
  }
}

// A pending call gets the code "closed" here as well, but the message tells the client's own
// close() from a hang-up by the helper, which reads "connection closed".
TEST_F(HelperClientTest, CloseFailsWaitingCallsAndHangsUp) {
  auto listener = bindListener();
  auto [client, helper] = link(*listener);
  run([&, client = client, helper = helper]() mutable -> asio::awaitable<void> {
    auto waiting = start(client, "connect");
    co_await helper.nextRequest();
    co_await client->close();
    EXPECT_EQ(codeAndMessage(co_await ipcErrorOf(waiting)), "closed / closed by client");
    // The helper sees the end of the link.
    EXPECT_FALSE((co_await helper.nextRequest()).has_value());
  }());
}

TEST_F(HelperClientTest, StatusEventsBecomeStatusesAndABadOneIsLostAlone) {
  auto listener = bindListener();
  auto [client, helper] = link(*listener);
  // Created before the helper sends anything, so that the first event cannot slip by.
  rt::BroadcastReader<VpnStatus> statuses(client->status());
  run([&, client = client, helper = helper]() mutable -> asio::awaitable<void> {
    helper.sendStatus(bj::parse(R"({"state":"connecting","serverId":"buc-1"})").as_object());
    // The text in bytesIn makes this event undecodable. No status comes from it, and it is
    // reported as the one unhandled error checked after the run.
    helper.sendStatus(bj::parse(R"({"state":"connected","bytesIn":"lots"})").as_object());
    // Neither an event with another name nor a request coming from the helper's side yields a
    // status, and neither ends the link.
    helper.send(IpcEvent{"progress", bj::object()});
    helper.send(IpcRequest{5, "hello", {}});
    helper.sendRaw(R"({"event":"status"})"
                   "\n");
    // Receiving this well-formed event shows that reading went on after the bad ones.
    helper.sendStatus(bj::parse(R"({"state":"connected","serverId":"buc-1","bytesIn":10})").as_object());

    auto connecting = co_await statuses.next();
    CO_ASSERT_TRUE(connecting.has_value());
    EXPECT_EQ(connecting->state, VpnState::connecting);
    EXPECT_EQ(connecting->serverId, "buc-1");
    // A status event without data reads as an empty map: an internal error.
    auto empty = co_await statuses.next();
    CO_ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->state, VpnState::error);
    EXPECT_EQ(empty->errorCode, "internal");
    auto connected = co_await statuses.next();
    CO_ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->state, VpnState::connected);
    EXPECT_EQ(connected->bytesIn, 10);
    EXPECT_FALSE(client->isClosed());
  }());
  // Just the event with the text bytesIn is reported; the unknown event, the stray request and the
  // status without data add no entry.
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_NE(unhandled[0].find("unhandled error"), std::string::npos) << unhandled[0];
  unhandled.clear();
}

TEST_F(HelperClientTest, LastStatusIsSetBeforeTheBroadcastAndABadEventLeavesIt) {
  auto listener = bindListener();
  auto [client, helper] = link(*listener);
  EXPECT_FALSE(client->lastStatus().has_value());
  // What the last status says at the moment each status is heard.
  std::vector<std::string> seenAtDelivery;
  // Reads lastStatus() from inside the delivery, the moment at which the order of storing and
  // broadcasting shows. The vector is captured by reference and declared before the subscription,
  // so it outlives it.
  auto sub = client->status().listen([client = client, &seenAtDelivery](const VpnStatus& s) {
    const auto& last = client->lastStatus();
    seenAtDelivery.push_back(std::string(name(s.state)) + "/" +
                             (last ? std::string(name(last->state)) : std::string("none")));
  });
  rt::BroadcastReader<VpnStatus> statuses(client->status());
  run([&, helper = helper]() mutable -> asio::awaitable<void> {
    helper.sendStatus(bj::parse(R"({"state":"connecting"})").as_object());
    co_await statuses.next();
    helper.sendStatus(bj::parse(R"({"state":"connected","bytesIn":"lots"})").as_object());
    helper.sendStatus(bj::parse(R"({"state":"connected","serverId":"buc-2"})").as_object());
    co_await statuses.next();
  }());
  // Each listener already finds a last status (the one heard, or a newer one).
  ASSERT_EQ(seenAtDelivery.size(), 2u);
  EXPECT_NE(seenAtDelivery[0], "connecting/none");
  EXPECT_EQ(seenAtDelivery[1], "connected/connected");
  ASSERT_TRUE(client->lastStatus().has_value());
  // The server id tells the good event from the bad one before it, which had the same state but no
  // id.
  EXPECT_EQ(client->lastStatus()->serverId, "buc-2");
  unhandled.clear();  // the bad event is reported; the link stays
}

// --- diagnostics logs -------------------------------------------------------

std::string base64(const std::string& bytes) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// What one full read of the log left behind. When error is set, bytes still holds the chunks that
// came before it.
struct Download {
  std::string bytes;
  int infoCalls = 0;
  bool truncated = false;
  std::optional<IpcError> error;
};

// Takes the client and the source by value, so the coroutine frame owns both for as long as the
// download runs.
asio::awaitable<Download> download(std::shared_ptr<HelperClient> client, std::string source) {
  Download d;
  // The callback refers to d in this coroutine's frame. The stream is declared after d and so is
  // destroyed first, which keeps the reference valid.
  auto stream = diagLogs(client, std::move(source), [&d](const DiagLogsInfo& info) {
    ++d.infoCalls;
    d.truncated = info.truncated;
  });
  try {
    while (auto chunk = co_await stream.next()) {
      EXPECT_EQ(d.infoCalls, 1) << "the information comes before the first chunk";
      d.bytes += rt::toString(*chunk);
    }
  } catch (const IpcError& e) {
    d.error = e;
  }
  co_return d;
}

// The log has 100000 bytes and each request asks for at most 40000, so the pages start at 0, 40000
// and 80000, and the last one holds 20000 bytes.
TEST_F(HelperClientTest, DiagLogsPagesThroughTheWholeLog) {
  std::string log;
  // Numbered lines make the pages differ, so a repeated or swapped page would show in the
  // comparison. The resize then cuts the text to the exact length.
  for (int i = 0; log.size() < 100000; ++i) log += "line " + std::to_string(i) + " of the helper log\n";
  log.resize(100000);
  auto listener = bindListener();
  scripted::AutoHelper helper(io, listener, [&](const IpcRequest& r) -> scripted::AutoHelper::Reply {
    auto offset = r.params.at("offset").as_int64();
    auto max = r.params.at("max").as_int64();
    // At offset 80000 this gives min(40000, 20000) = 20000, so next becomes 100000, the size of
    // the log, and eof turns true.
    auto n = std::min<std::int64_t>(max, static_cast<std::int64_t>(log.size()) - offset);
    bj::object page;
    page["data"] = base64(log.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n)));
    page["next"] = offset + n;
    page["eof"] = offset + n >= static_cast<std::int64_t>(log.size());
    // Set on each page, yet the information callback is expected to run once.
    page["truncated"] = true;
    return bj::value(page);
  });
  auto d = run([&]() -> asio::awaitable<Download> {
    co_return co_await download(co_await HelperClient::connect(path), "vpnclient");
  }());
  EXPECT_FALSE(d.error) << codeAndMessage(d.error);
  EXPECT_EQ(d.bytes, log);
  EXPECT_EQ(d.infoCalls, 1);
  EXPECT_TRUE(d.truncated);
  ASSERT_EQ(helper.requests().size(), 3u);
  std::vector<std::string> params;
  for (const auto& r : helper.requests()) {
    EXPECT_EQ(r.method, "diagLogs");
    params.push_back(json::write(r.params));
  }
  EXPECT_EQ(params, (std::vector<std::string>{R"({"source":"vpnclient","offset":0,"max":40000})",
                                              R"({"source":"vpnclient","offset":40000,"max":40000})",
                                              R"({"source":"vpnclient","offset":80000,"max":40000})"}));
}

TEST_F(HelperClientTest, DiagLogsRefusesAnswersThatDoNotAdvance) {
  struct Case {
    const char* second;  // the answer to the page at offset 4
    std::string expected;
  };
  // The first page has moved the offset to 4 when these answers come. An unmoved next with eof
  // false could repeat without end, so it is an error, while the same next with eof true is a
  // normal end. A next of 3 goes backwards, and wrong types or undecodable data count as a bad
  // answer too.
  const Case cases[] = {
      {R"({"data":"","next":4,"eof":false})", "internal / diagLogs: no progress"},
      {R"({"data":"","next":4,"eof":true})", "no error"},
      {R"({"data":"QUJD","next":7,"eof":true})", "no error"},
      {R"({"data":"","next":3,"eof":false})", "internal / diagLogs: bad answer"},
      {R"({"data":"","next":"8","eof":false})", "internal / diagLogs: bad answer"},
      {R"({"data":"","next":8,"eof":0})", "internal / diagLogs: bad answer"},
      {R"({"data":5,"next":8,"eof":true})", "internal / diagLogs: bad answer"},
      {R"({"data":"***","next":8,"eof":true})", "internal / diagLogs: bad answer"},
      {R"(["data"])", "internal / diagLogs: not a map"},
  };
  auto listener = bindListener();
  // The callback reads this by reference when it answers, so the loop can swap in each case's page
  // while one helper serves them all.
  std::string second;
  scripted::AutoHelper helper(io, listener, [&](const IpcRequest& r) -> scripted::AutoHelper::Reply {
    if (r.params.at("offset").as_int64() == 0)
      return bj::parse(R"({"data":"d3h5eg==","next":4,"eof":false})");
    return bj::parse(second);
  });
  for (const auto& c : cases) {
    second = c.second;
    auto d = run([&]() -> asio::awaitable<Download> {
      co_return co_await download(co_await HelperClient::connect(path), "helper");
    }());
    EXPECT_EQ(codeAndMessage(d.error), c.expected) << c.second;
    if (!d.error) {
      // Of the two cases that end well, one carries a second chunk of three bytes, taking next
      // from 4 to 7; the other leaves the first page's bytes alone.
      EXPECT_EQ(d.bytes,
                std::string("wxyz") + (std::string(c.second).find("QUJD") != std::string::npos ? "ABC" : ""));
    }
    // None of these answers has a truncated key, and its absence reads as false.
    EXPECT_FALSE(d.truncated);
  }
}

// The refusal meets the very first page, so its code and message reach the reader unchanged and
// the information callback does not run.
TEST_F(HelperClientTest, DiagLogsPassesTheHelpersRefusal) {
  auto listener = bindListener();
  scripted::AutoHelper helper(io, listener, [](const IpcRequest&) -> scripted::AutoHelper::Reply {
    return IpcError("forbidden", "not allowed");
  });
  auto d = run([&]() -> asio::awaitable<Download> {
    co_return co_await download(co_await HelperClient::connect(path), "helper");
  }());
  EXPECT_EQ(codeAndMessage(d.error), "forbidden / not allowed");
  EXPECT_EQ(d.infoCalls, 0);
}

TEST_F(HelperClientTest, DiagLogsWaitsThirtySecondsForEachPage) {
  auto listener = bindListener();
  scripted::AutoHelper helper(io, listener, [](const IpcRequest& r) -> scripted::AutoHelper::Reply {
    // An empty page that moves next from 0 to 10 counts as progress, so a second page is asked
    // for. That request gets no reply.
    if (r.params.at("offset").as_int64() == 0) return bj::parse(R"({"data":"","next":10,"eof":false})");
    return std::nullopt;
  });
  run([&]() -> asio::awaitable<void> {
    auto stream = diagLogs(co_await HelperClient::connect(path), "helper");
    const auto began = rt::LoopClock::now();
    std::string message;
    try {
      while (co_await stream.next()) {
      }
    } catch (const IpcTimeoutError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "diagLogs timed out");
    // The first page is answered without any clock time passing, so the whole 30 seconds belong to
    // the second. This also shows that pages do not use the default limit of 60 seconds.
    EXPECT_EQ(rt::LoopClock::now() - began, 30s);
  }());
  EXPECT_EQ(helper.requests().size(), 2u);
}

// --- who may answer ---------------------------------------------------------

TEST_F(HelperClientTest, AMissingSocketFailsAtOnceWithTheSocketsError) {
  // No listener is bound in this test, so nothing exists at path.
  const auto began = rt::LoopClock::now();
  // Set only in the handler, so a connect that succeeds fails the test as well.
  bool failed = false;
  run([&]() -> asio::awaitable<void> {
    try {
      co_await HelperClient::connect(path);
    } catch (const boost::system::system_error& e) {
      failed = true;
      EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory) << e.what();
    }
  }());
  EXPECT_TRUE(failed);
  EXPECT_LT(rt::LoopClock::now() - began, 1s);
}

// Has to run as root: giving the file to another uid needs it, and the messages expect uid 0 at
// the serving end.
TEST_F(HelperClientTest, RefusesAHelperThatIsNotTheExpectedUser) {
  auto listener = bindListener();
  struct Case {
    uid_t expectedUid;
    uid_t fileOwner;
    std::string message;
  };
  // The first case stops at the owner of the socket file. In the second the file belongs to uid
  // 1000 as expected, so the check of the serving process is what refuses.
  const Case cases[] = {
      {1000, 0, "helper socket " + path + " is owned by uid 0, not by uid 1000"},
      {1000, 1000, "helper socket " + path + " is served by uid 0, not by uid 1000"},
  };
  for (const auto& c : cases) {
    // A group of -1 leaves the file's group as it is.
    ASSERT_EQ(::chown(path.c_str(), c.fileOwner, static_cast<gid_t>(-1)), 0);
    std::string message;
    run([&]() -> asio::awaitable<void> {
      try {
        co_await HelperClient::connect(path, c.expectedUid);
      } catch (const UntrustedHelperError& e) {
        message = e.what();
      }
    }());
    EXPECT_EQ(message, c.message);
  }
  // The helper's end saw links that carried nothing.
  run([&]() -> asio::awaitable<void> {
    // One queued connection per case: each ends without a line, so no request was written before
    // the refusal.
    for (int i = 0; i < 2; ++i) {
      auto peer = co_await acceptPeer(*listener);
      EXPECT_FALSE((co_await peer.lines->next()).has_value());
    }
  }());
}

TEST_F(HelperClientTest, RefusesASocketServedByAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The child gives up root before it binds, so other users must be able to create a file in this
  // directory.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  // Through this pipe the child says that it is listening; through the next one it reports how
  // many bytes it received.
  int ready[2];
  int report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  // Built before the fork, so the child needs nothing but direct system calls.
  const sockaddr_un addr = address();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the test program's exit handlers do not run a second time.
  // The group is changed before the user, since that right is lost along with root. Each failing
  // step has its own exit code.
  if (child == 0) {
    // An ordinary user's process that listens where the helper would.
    if (::setgid(1000) != 0 || ::setuid(1000) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(3);
    char one = 1;
    // Sent only after listen() has succeeded, so the parent cannot try to connect too early.
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) ::_exit(5);
    // Counts until read() returns 0, which happens when the client hangs up.
    long total = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
    if (::write(report[1], &total, sizeof total) != sizeof total) ::_exit(6);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char byte = 0;
  // The parent has closed its own write ends, so a child that dies early makes this read return 0
  // and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  std::string message;
  run([&]() -> asio::awaitable<void> {
    try {
      co_await HelperClient::connect(path);
    } catch (const UntrustedHelperError& e) {
      message = e.what();
    }
  }());
  // connect() was given no uid here, and the message shows that uid 0 is then expected.
  EXPECT_EQ(message, "helper socket " + path + " is owned by uid 1000, not by uid 0");

  // Starts at -1 so that a failed read is not mistaken for zero bytes.
  long received = -1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "nothing may reach a foreign socket";
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 means the child got past accept(), so the client did connect and the count of zero
  // has meaning.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace qb::helper
