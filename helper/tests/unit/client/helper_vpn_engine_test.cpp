/*
 * Runs HelperVpnEngine against a scripted helper on a Unix socket and checks what its calls give
 * when the helper answers, refuses, stays silent, hangs up or is absent. A test binds the
 * listener, hands it to an AutoHelper whose function turns a request into a Reply, and then drives
 * the engine inside run(). In a Reply a JSON value is the result, an IpcError is a refusal and
 * nullopt leaves the request unanswered. The engine links on demand, so accepted() on the helper's
 * side tells how many links were made. Time comes from a manual clock, which lets limits and retry
 * times be compared exactly.
 */
#include "helper/client/helper_vpn_engine.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "helper/tests/unit/client/scripted_helper.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using scripted::AutoHelper;
using Reply = AutoHelper::Reply;

// Built afresh with the same values on each call, so a test can compare what the helper received
// with request().toMap() without keeping the object it sent.
ConnectRequest request() {
  ConnectRequest r;
  r.primary = VpnServer{"buc-1", "one.vpn.test", 443, "Romania 1", std::nullopt};
  r.fallback = VpnServer{"buc-2", "two.vpn.test", 992, "Romania 2", std::nullopt};
  r.username = "alice@example.test";
  r.password = "pa55word!";
  return r;
}

// The text must hold a JSON object, as as_object() throws for other kinds of value. The result is
// returned by value because the parsed value is a temporary of this statement.
bj::object statusMap(const char* json) { return bj::parse(json).as_object(); }

class HelperVpnEngineTest : public scripted::SocketTest {
 protected:
  // Lives as long as the fixture, so the sleeps and time limits of a whole test fall inside it and
  // differences of rt::LoopClock::now() can be tested for equality.
  rt::ManualClock::Scope clock;

  // The engine gets a function that connects, not a connected client, so it can link late and link
  // again after a loss. The function reads path through the fixture, which must therefore outlive
  // the engine.
  std::unique_ptr<HelperVpnEngine> makeEngine() {
    return std::make_unique<HelperVpnEngine>(io.get_executor(),
                                             [this] { return HelperClient::connect(path); });
  }
};

TEST_F(HelperVpnEngineTest, ConcurrentCallersShareOneLink) {
  auto listener = bindListener();
  // The capabilities answer holds three names, of which the engine is expected to keep the two it
  // knows and drop "nonsense".
  AutoHelper helper(io, listener, [](const IpcRequest& r) -> Reply {
    if (r.method == "capabilities") return bj::parse(R"(["mtu", "setMtu", "nonsense"])");
    return bj::value(true);
  });
  auto engine = makeEngine();
  // The coroutine reaches its captures through the lambda, a temporary that dies at the end of
  // this statement, so run() has to finish the coroutine before it returns. The checks after it
  // rely on that too.
  run([&]() -> asio::awaitable<void> {
    // All three calls are started before the first is awaited, so they ask for a link while none
    // exists yet. An engine that connected per caller would show up below as accepted() == 3.
    auto caps = rt::SharedTask<CapabilitySet>::start(io, engine->capabilities());
    auto available = rt::SharedTask<bool>::start(io, engine->isAvailable());
    auto status = rt::SharedTask<VpnStatus>::start(io, engine->currentStatus());
    const std::vector<std::string> known{"mtu", "setMtu"};
    EXPECT_EQ((co_await caps.wait()).items(), known);
    EXPECT_TRUE(co_await available.wait());
    // `true` is no status map: it reads as disconnected.
    EXPECT_EQ((co_await status.wait()).state, VpnState::disconnected);
    // An idle stretch between requests must not cost the link: the call after it still goes out
    // over the first one.
    co_await rt::sleepFor(10s);
    EXPECT_TRUE(co_await engine->isAvailable());
  }());
  // Three concurrent calls and one later call make four requests. The consecutive ids 1 to 4 show
  // that they were numbered by one client and that no request was sent twice.
  EXPECT_EQ(helper.accepted(), 1);
  std::vector<std::int64_t> ids;
  for (const auto& r : helper.requests()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// The timeline from the loss at 0 s: tries at 2 s and 4 s find no helper, the helper returns at 5
// s, and the try at 6 s links.
TEST_F(HelperVpnEngineTest, ALostHelperIsReportedOnceAndRelinkedEveryTwoSecondsWhileListened) {
  auto listener = bindListener();
  // Held by pointer because a second helper takes its place on the same path halfway through the
  // test.
  auto helper =
      std::make_unique<AutoHelper>(io, listener, [](const IpcRequest&) -> Reply { return bj::value(true); });
  // The greeting must be set before the reader is made, since the first listener triggers the link
  // on which this status is sent.
  helper->greetWith(statusMap(R"({"state":"connected","serverId":"buc-1"})"));
  auto engine = makeEngine();
  // While this reader exists the engine counts as listened to, which is what keeps its retries
  // going after the loss.
  VpnStatusReader reader(*engine);
  run([&]() -> asio::awaitable<void> {
    // The first listener links at once and hears the helper's present status.
    auto greeting = co_await reader.next();
    CO_ASSERT_TRUE(greeting.has_value());
    EXPECT_EQ(greeting->state, VpnState::connected);
    EXPECT_EQ(helper->accepted(), 1);

    // The helper goes away.
    co_await helper->peers()[0].close();
    // Closing the listener as well removes the socket file. If only the peer were closed, the next
    // try would be accepted and there would be no failed attempts to observe.
    co_await listener->close();
    const auto lostAt = rt::LoopClock::now();
    auto missing = co_await reader.next();
    CO_ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->state, VpnState::error);
    EXPECT_EQ(missing->errorCode, "engine_missing");
    EXPECT_EQ(missing->errorMessage, "Lost the connection to the Quillbarrow helper");
    EXPECT_EQ(missing->bytesIn, 0);
    EXPECT_FALSE(missing->killSwitchHeld);

    // Failed attempts say nothing; the helper returns after 5 s.
    co_await rt::sleepFor(5s);
    // The tries at 2 s and 4 s have failed by now, and neither added a second error status to the
    // one already read.
    EXPECT_EQ(reader.buffered(), 0u);
    listener = co_await UnixSocketListener::bind(path);
    helper = std::make_unique<AutoHelper>(io, listener,
                                          [](const IpcRequest&) -> Reply { return bj::value(true); });
    helper->greetWith(statusMap(R"({"state":"disconnected"})"));
    auto back = co_await reader.next();
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->state, VpnState::disconnected);
    // The helper was back at 5 s, but the engine only looks every two seconds, so the link is made
    // at the third try, 3 x 2 s after the loss.
    EXPECT_EQ(rt::LoopClock::now() - lostAt, 6s);
    // This counter belongs to the new AutoHelper and starts from zero, so one means a single
    // successful relink.
    EXPECT_EQ(helper->accepted(), 1);
  }());
}

TEST_F(HelperVpnEngineTest, ALinkLostWithoutListenersIsNotRetried) {
  auto listener = bindListener();
  AutoHelper helper(io, listener, [](const IpcRequest&) -> Reply { return bj::value(true); });
  auto engine = makeEngine();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await engine->isAvailable());
    {
      // This listener is gone before the link is lost. It shows that having been listened to once
      // is not enough: a retry needs a listener at the time.
      VpnStatusReader reader(*engine);
      co_await rt::sleepFor(1s);
    }
    co_await helper.peers()[0].close();
    // At one try every two seconds this would leave room for fifteen attempts, so a count still at
    // one means that none was made.
    co_await rt::sleepFor(30s);
    EXPECT_EQ(helper.accepted(), 1);
    // The next request links again.
    EXPECT_TRUE(co_await engine->isAvailable());
    EXPECT_EQ(helper.accepted(), 2);
  }());
}

// No listener is bound, so the path does not exist and connecting fails. The calls deal with that
// in three ways: some return a default, connect and disconnect pass the system error on, and
// mtuProbe turns it into MtuProbeUnsupported.
TEST_F(HelperVpnEngineTest, WithoutAHelperTheNeverFailingCallsGiveTheirDefaults) {
  auto engine = makeEngine();
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await engine->currentStatus()).state, VpnState::disconnected);
    EXPECT_TRUE((co_await engine->capabilities()).empty());
    EXPECT_FALSE(co_await engine->isAvailable());
    auto answer = co_await engine->renegotiateSizes();
    EXPECT_EQ(answer.outcome, MtuProbeOutcome::unsupported);
    EXPECT_FALSE(answer.outerDf);
    // rfind(prefix, 0) == 0 tests only how the text starts. What follows is the text of the
    // connection error, which the test leaves open.
    EXPECT_EQ(answer.reason.value_or("").rfind("renegotiate: ", 0), 0u) << answer.reason.value_or("");
    // Pass 0 tries connect and pass 1 disconnect. The flag is reset each time and stays false both
    // when nothing is thrown and when the error has another code.
    for (int i = 0; i < 2; ++i) {
      bool failed = false;
      try {
        if (i == 0)
          co_await engine->connect(request());
        else
          co_await engine->disconnect();
      } catch (const boost::system::system_error& e) {
        failed = e.code() == boost::system::errc::no_such_file_or_directory;
      }
      EXPECT_TRUE(failed);
    }
    std::string message;
    try {
      co_await engine->mtuProbe(1372);
    } catch (const MtuProbeUnsupported& e) {
      message = e.message();
    }
    EXPECT_EQ(message.rfind("helper mtuProbe: ", 0), 0u) << message;
  }());
}

TEST_F(HelperVpnEngineTest, EachRequestHasTheLimitOfItsMethod) {
  auto listener = bindListener();
  // Leaving requests unanswered makes each call run into its own time limit, with the link itself
  // still intact.
  AutoHelper helper(io, listener, [](const IpcRequest&) -> Reply { return std::nullopt; });
  auto engine = makeEngine();
  // The operations yield text, so that a thrown failure, a default value and a probe outcome can
  // be compared in the same way. The limit is the exact loop time that must pass.
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>()> op;
    rt::LoopClock::duration limit;
    std::string outcome;
  };
  // Turns a call without a result into text: what() of its exception, or "no failure" if it
  // completes. The latter matches no row of the table, so a call that returns quietly fails the
  // test.
  auto failureOf = [](asio::awaitable<void> op) -> asio::awaitable<std::string> {
    try {
      co_await std::move(op);
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no failure";
  };
  // Silence means different things by method. connect, disconnect and setMtu throw a timeout, the
  // status, capability and availability calls fall back to their defaults, and renegotiateSizes
  // reports a reason. An unanswered mtuProbe counts as tooBigPath after 5 s, whereas a refused one
  // is "unsupported" in the refusal test further down.
  const Case cases[] = {
      {"connect", [&] { return failureOf(engine->connect(request())); }, 60s, "connect timed out"},
      {"disconnect", [&] { return failureOf(engine->disconnect()); }, 60s, "disconnect timed out"},
      {"currentStatus",
       [&]() -> asio::awaitable<std::string> {
         co_return std::string(name((co_await engine->currentStatus()).state));
       },
       60s, "disconnected"},
      {"capabilities",
       [&]() -> asio::awaitable<std::string> {
         co_return std::to_string((co_await engine->capabilities()).size());
       },
       60s, "0"},
      {"isAvailable",
       [&]() -> asio::awaitable<std::string> {
         co_return (co_await engine->isAvailable()) ? "true" : "false";
       },
       60s, "false"},
      {"setMtu",
       [&]() -> asio::awaitable<std::string> {
         // Only IpcTimeoutError is turned into text here. A failure of another type leaves the
         // coroutine and fails the test, so the type is checked along with the message.
         std::string what;
         try {
           co_await engine->setMtu(1400);
         } catch (const IpcTimeoutError& e) {
           what = e.what();
         }
         co_return what;
       },
       10s, "setMtu timed out"},
      {"mtuProbe",
       [&]() -> asio::awaitable<std::string> { co_return toString(co_await engine->mtuProbe(1372)); }, 5s,
       "MtuProbeOutcome.tooBigPath"},
      {"renegotiateSizes",
       [&]() -> asio::awaitable<std::string> {
         co_return (co_await engine->renegotiateSizes()).reason.value_or("");
       },
       10s, "renegotiate: no answer"},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      // The first case also has to make the link, yet must take exactly 60 s: connecting adds
      // nothing to the manual clock.
      const auto began = rt::LoopClock::now();
      EXPECT_EQ(co_await c.op(), c.outcome) << c.name;
      EXPECT_EQ(rt::LoopClock::now() - began, c.limit) << c.name;
    }());
  }
  // Eight timeouts in a row have not cost the link, so giving up on a request leaves the
  // connection in use for the next one.
  EXPECT_EQ(helper.accepted(), 1);
}

TEST_F(HelperVpnEngineTest, ConnectSendsTheRequestMapAndPassesTheHelpersRefusal) {
  auto listener = bindListener();
  AutoHelper helper(io, listener, [](const IpcRequest& r) -> Reply {
    // Only connect is refused. disconnect gets a null result over the same link, which shows that
    // a refusal leaves the link usable.
    if (r.method == "connect") return IpcError("bad_request", "primaryHost must be a string");
    return bj::value(nullptr);
  });
  auto engine = makeEngine();
  run([&]() -> asio::awaitable<void> {
    std::string refusal;
    try {
      co_await engine->connect(request());
    } catch (const IpcError& e) {
      refusal = e.code() + " / " + e.message();
    }
    EXPECT_EQ(refusal, "bad_request / primaryHost must be a string");
    co_await engine->disconnect();
  }());
  ASSERT_EQ(helper.requests().size(), 2u);
  // Both maps are compared as written text, so the order of the keys counts as well as their
  // values.
  EXPECT_EQ(json::write(helper.requests()[0].params), json::write(request().toMap()));
  EXPECT_EQ(helper.requests()[1].method, "disconnect");
}

TEST_F(HelperVpnEngineTest, StatusAnswersAreReadLeniently) {
  auto listener = bindListener();
  // Each case swaps this function in. The helper's lambda holds it by reference, so the next
  // request gets the new answer without a new helper or link.
  std::function<Reply()> answer;
  AutoHelper helper(io, listener, [&](const IpcRequest&) -> Reply { return answer(); });
  auto engine = makeEngine();
  struct Case {
    std::function<Reply()> answer;
    VpnState state;
  };
  // One field of the wrong type spoils the whole status: the second row says "connected", but its
  // bytesIn is a text, so the result is disconnected and not a connected status with the counter
  // left out.
  const Case cases[] = {
      {[] { return Reply(bj::parse(R"({"state":"connected","serverId":"buc-1"})")); }, VpnState::connected},
      {[] { return Reply(bj::parse(R"({"state":"connected","bytesIn":"many"})")); }, VpnState::disconnected},
      {[] { return Reply(bj::parse(R"(["connected"])")); }, VpnState::disconnected},
      {[] { return Reply(IpcError("internal", "boom")); }, VpnState::disconnected},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(run(engine->currentStatus()).state, c.state);
  }
  answer = [] { return Reply(IpcError("forbidden", "no")); };
  EXPECT_TRUE(run(engine->capabilities()).empty());
  EXPECT_FALSE(run(engine->isAvailable()));
  // The text "true" is not the boolean true, so it does not make the helper available.
  answer = [] { return Reply(bj::value("true")); };
  EXPECT_FALSE(run(engine->isAvailable()));
}

TEST_F(HelperVpnEngineTest, SetMtuTakesOnlyAnIntegerApplied) {
  auto listener = bindListener();
  std::string answer;
  AutoHelper helper(io, listener, [&](const IpcRequest&) -> Reply { return bj::parse(answer); });
  auto engine = makeEngine();
  struct Case {
    const char* answer;
    std::string expected;
  };
  // A fraction of zero still counts as an integer, so 1380.0 gives 1380, while 1400.5 is refused.
  // The number must stand under "applied": a bare 1400.0 fails too. The message quotes the answer
  // as JSON, except that a text appears without its quotes.
  const Case cases[] = {
      {R"({"applied":1400})", "1400"},
      {R"({"applied":1380.0})", "1380"},
      {R"({"applied":1400.5})", R"(internal / setMtu answered {"applied":1400.5})"},
      {R"({"mtu":1400})", R"(internal / setMtu answered {"mtu":1400})"},
      {R"(1400.0)", "internal / setMtu answered 1400.0"},
      {R"("ok")", "internal / setMtu answered ok"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto got = run([&]() -> asio::awaitable<std::string> {
      try {
        co_return std::to_string(co_await engine->setMtu(1400));
      } catch (const IpcError& e) {
        co_return e.code() + " / " + e.message();
      }
    }());
    EXPECT_EQ(got, c.expected) << c.answer;
  }
  EXPECT_EQ(json::write(helper.requests()[0].params), R"({"mtu":1400})");
}

TEST_F(HelperVpnEngineTest, MtuProbeOutcomesAndRefusals) {
  auto listener = bindListener();
  std::function<Reply()> answer;
  AutoHelper helper(io, listener, [&](const IpcRequest&) -> Reply { return answer(); });
  auto engine = makeEngine();
  struct Case {
    std::function<Reply()> answer;
    std::string expected;
  };
  // The closures keep only the pointer, which is enough because string literals last for the whole
  // program.
  auto result = [](const char* json) { return [json] { return Reply(bj::parse(json)); }; };
  auto refusal = [](const char* code) { return [code] { return Reply(IpcError(code, "refused")); }; };
  // Booleans and two of the texts map to an outcome. Anything else throws MtuProbeUnsupported: an
  // unusable answer is quoted in the message, while a refusal gives only its code and loses the
  // text "refused".
  const Case cases[] = {
      {result("true"), "MtuProbeOutcome.ok"},
      {result("false"), "MtuProbeOutcome.tooBigPath"},
      {result(R"("too_big_local")"), "MtuProbeOutcome.tooBigLocal"},
      {result(R"("too_big_path")"), "MtuProbeOutcome.tooBigPath"},
      {result(R"("unsupported")"), "unsupported: helper mtuProbe answered unsupported"},
      {result("null"), "unsupported: helper mtuProbe answered null"},
      {result(R"({"outcome":"ok"})"), R"(unsupported: helper mtuProbe answered {"outcome":"ok"})"},
      // Every refusal of the helper means it did not probe: never "too big".
      {refusal("unknown_method"), "unsupported: helper mtuProbe: unknown_method"},
      {refusal("forbidden"), "unsupported: helper mtuProbe: forbidden"},
      {refusal("bad_request"), "unsupported: helper mtuProbe: bad_request"},
      {refusal("internal"), "unsupported: helper mtuProbe: internal"},
      {refusal("not_connected"), "unsupported: helper mtuProbe: not_connected"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto got = run([&]() -> asio::awaitable<std::string> {
      try {
        co_return toString(co_await engine->mtuProbe(1372));
      } catch (const MtuProbeUnsupported& e) {
        co_return "unsupported: " + e.message();
      }
    }());
    EXPECT_EQ(got, c.expected);
  }
  answer = result("true");
  run(engine->mtuProbe(1000, "192.0.2.7"));
  ASSERT_GE(helper.requests().size(), 2u);
  // The size sent is the payload plus 28: 1372 gives 1400 here and 1000 gives 1028 below. A call
  // that names no host sends a default one.
  EXPECT_EQ(json::write(helper.requests().front().params),
            R"({"size":1400,"payload":1372,"host":"1.1.1.1"})");
  EXPECT_EQ(json::write(helper.requests().back().params),
            R"({"size":1028,"payload":1000,"host":"192.0.2.7"})");

  // A helper that drops the link: "closed".
  answer = [&]() -> Reply {
    // The reply function cannot await, so the close is spawned. Returning nullopt leaves the
    // request pending, and it is the end of the link, not an answer, that completes it.
    rt::spawn(io, helper.peers().back().close());
    return std::nullopt;
  };
  auto closed = run([&]() -> asio::awaitable<std::string> {
    try {
      co_await engine->mtuProbe(1372);
    } catch (const MtuProbeUnsupported& e) {
      co_return e.message();
    }
    co_return "";
  }());
  EXPECT_EQ(closed, "helper mtuProbe: closed");
}

TEST_F(HelperVpnEngineTest, RenegotiateSizesNeverFails) {
  auto listener = bindListener();
  std::function<Reply()> answer;
  AutoHelper helper(io, listener, [&](const IpcRequest&) -> Reply { return answer(); });
  auto engine = makeEngine();
  struct Case {
    std::function<Reply()> answer;
    qb::ProbeAnswer expected;
  };
  const auto unsupported = [](std::string reason) {
    return qb::ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false, std::move(reason)};
  };
  // An answer that cannot be read becomes "unsupported" with the fault as its reason. In the last
  // row "outcome" is "ok", but a carrier that is not a text overrides it. A refusal contributes
  // both its code and its message.
  const Case cases[] = {
      {[] { return Reply(bj::parse(R"({"outcome":"ok","outerDf":false})")); },
       {MtuProbeOutcome::ok, std::nullopt, false, std::nullopt}},
      {[] {
         return Reply(bj::parse(R"({"outcome":"unsupported","outerDf":false,"reason":"not negotiated"})"));
       },
       unsupported("not negotiated")},
      {[] { return Reply(bj::parse(R"({"reason":"x"})")); },
       unsupported(R"(renegotiate answered {"reason":"x"})")},
      {[] { return Reply(IpcError("unknown_method", "unknown method: mtuProbe")); },
       unsupported("renegotiate unknown_method: unknown method: mtuProbe")},
      {[] { return Reply(bj::parse(R"({"outcome":"ok","carrier":7})")); },
       unsupported(R"(renegotiate: ProbeAnswer: "carrier" is not a text)")},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(run(engine->renegotiateSizes()), c.expected);
  }
  // Renegotiation has no method name of its own: it travels as mtuProbe, and the mode parameter
  // sets it apart from a probe of one size.
  EXPECT_EQ(json::write(helper.requests()[0].params), R"({"mode":"renegotiate"})");
  EXPECT_EQ(helper.requests()[0].method, "mtuProbe");
}

TEST_F(HelperVpnEngineTest, DisposeHangsUpWithoutReportingALoss) {
  auto listener = bindListener();
  AutoHelper helper(io, listener, [](const IpcRequest&) -> Reply { return bj::value(true); });
  auto engine = makeEngine();
  // The reader stays alive to the end, so an ordinary loss would be both reported and retried
  // here. Only dispose() accounts for the silence.
  VpnStatusReader reader(*engine);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await engine->isAvailable());
    co_await engine->dispose();
    // No value from the helper's lines means their end: the engine has hung up, not merely stopped
    // sending.
    EXPECT_FALSE((co_await helper.peers()[0].lines->next()).has_value());
    co_await rt::sleepFor(10s);
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(helper.accepted(), 1);
  }());
}

}  // namespace
}  // namespace qb::helper
