/*
 * Tests a session's cancel flag, its race of an operation against the cancel, and the awaited end
 * of its run. The coroutines sleep on a manual clock, so hours pass at no cost and durations can
 * be compared exactly. Cancelling ends the wait but not the operation, which goes on in the loop;
 * the tests therefore advance the clock afterwards to see it finish or fail. Errors that nobody
 * waits for any more land in a sink which the fixture collects in one list.
 */
#include "helper/engine/session/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;
namespace asio = boost::asio;

std::shared_ptr<Session> makeSession() {
  ConnectRequest request;
  request.primary = VpnServer{"buc-1", "buc-1.example.net", 443, "Bucharest 1", {}};
  request.fallback = VpnServer{"buc-2", "buc-2.example.net", 443, "Bucharest 2", {}};
  return std::make_shared<Session>(std::move(request), false, std::nullopt, VirtualMacPolicy({}),
                                   AutoIntent{"e1", 1});
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // The sink is global and holds this fixture, so the destructor has to replace it before the
    // list it writes to is gone.
    rt::setUnhandledErrorSink([this](std::string_view line) { unhandled.emplace_back(line); });
  }
  ~SessionTest() override {
    rt::setUnhandledErrorSink([](std::string_view) {});
  }

  // How long `op` took on the manual clock.
  template <class T>
  rt::LoopClock::duration timed(asio::awaitable<T> op) {
    const auto start = rt::LoopClock::now();
    runFor(io, std::move(op), 1h);
    return rt::LoopClock::now() - start;
  }

  // Declared first, so that the manual clock is in force before the loop and the session are
  // built, and goes only after both.
  rt::ManualClock::Scope manual;
  asio::io_context io;
  std::shared_ptr<Session> session = makeSession();
  std::vector<std::string> unhandled;
};

// The count goes up after the sleep, so it tells an operation that finished from one merely
// started. It is shared because the operation can outlive the wait for it.
asio::awaitable<int> after(rt::LoopClock::duration d, int v, std::shared_ptr<int> ran = nullptr) {
  co_await rt::sleepFor(d);
  if (ran) ++*ran;
  co_return v;
}

asio::awaitable<int> failAfter(rt::LoopClock::duration d, std::string what) {
  co_await rt::sleepFor(d);
  throw std::runtime_error(what);
}

// Takes the session by value: the coroutine keeps it alive until the cancel, even when the caller
// lets go of its own pointer.
asio::awaitable<void> cancelAfter(std::shared_ptr<Session> s, rt::LoopClock::duration d) {
  co_await rt::sleepFor(d);
  s->cancel();
}

TEST_F(SessionTest, CancelSetsTheFlagOnceAndEndsASleepAtOnce) {
  EXPECT_EQ(timed(session->sleep(5s)), 5s);

  // The first sleep ran its full 5 s; this cancel comes 2 s into a sleep of an hour, which must
  // then end at 2 s.
  rt::spawn(io, cancelAfter(session, 2s));
  EXPECT_EQ(timed(session->sleep(1h)), 2s);
  EXPECT_TRUE(session->cancelled());
  EXPECT_TRUE(session->cancelToken().isCancelled());

  session->cancel();
  EXPECT_TRUE(session->cancelled());
  // Already cancelled: no wait at all, and no timer left behind.
  EXPECT_EQ(timed(session->sleep(1h)), 0s);
}

TEST_F(SessionTest, OrCancelGivesTheOperationsOutcomeWhenItEndsFirst) {
  EXPECT_EQ(runFor(io, session->orCancel(after(1s, 7)), 1h), std::optional<int>(7));
  // An operation without a value gives true when it ends first, since there is no result to hand
  // back.
  EXPECT_EQ(runFor(io, session->orCancel(rt::sleepFor(1s)), 1h), true);
  EXPECT_THROW(runFor(io, session->orCancel(failAfter(1s, "vpncmd failed")), 1h), std::runtime_error);
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(SessionTest, OrCancelGivesNoneAtTheCancelAndLeavesTheOperationRunning) {
  auto ran = std::make_shared<int>(0);
  rt::spawn(io, cancelAfter(session, 1s));
  const auto start = rt::LoopClock::now();
  EXPECT_EQ(runFor(io, session->orCancel(after(10s, 7, ran)), 1h), std::nullopt);
  EXPECT_EQ(rt::LoopClock::now() - start, 1s);
  EXPECT_EQ(*ran, 0);
  // The wait ended at 1 s, so 9 s more reach the tenth second, where the operation left behind
  // finishes.
  qb::testing::advance(io, 9s);
  EXPECT_EQ(*ran, 1);
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(SessionTest, OrCancelOnACancelledSessionStillRunsTheOperationButWaitsForNothing) {
  session->cancel();
  auto ran = std::make_shared<int>(0);
  // Neither call moves the clock, so both operations start at the same instant and the 3 s below
  // finish the two of them.
  EXPECT_EQ(timed(session->orCancel(after(3s, 7, ran))), 0s);
  EXPECT_EQ(runFor(io, session->orCancel(after(3s, 7, ran)), 1h), std::nullopt);
  qb::testing::advance(io, 3s);
  EXPECT_EQ(*ran, 2);
}

// An operation left behind fails later: the loop goes on, the error reaches
// the late-error sink (or the unhandled-error log), nothing leaks.
TEST_F(SessionTest, ALateErrorAfterTheCancelIsReportedNotThrownNorLost) {
  std::vector<std::string> late;
  struct Case {
    const char* name;
    bool cancelBefore;
    bool ownSink;
  };
  for (const Case& c :
       {Case{"cancel during the race", false, false}, Case{"cancel during the race", false, true},
        Case{"cancelled before", true, false}, Case{"cancelled before", true, true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.ownSink ? ", own sink" : ", default sink"));
    late.clear();
    unhandled.clear();
    session = makeSession();
    if (c.ownSink) session->setLateError([&](std::exception_ptr e) { late.push_back(rt::errorText(e)); });
    if (c.cancelBefore)
      session->cancel();
    else
      rt::spawn(io, cancelAfter(session, 1s));
    // With the cancel at 1 s the failure is still 4 s off, and with an earlier cancel the full 5
    // s. Advancing 5 s afterwards covers both.
    EXPECT_EQ(runFor(io, session->orCancel(failAfter(5s, "account connect failed")), 1h), std::nullopt);
    // The session may be gone by the time the operation fails.
    session.reset();
    qb::testing::advance(io, 5s);
    if (c.ownSink) {
      EXPECT_EQ(late, std::vector<std::string>{"account connect failed"});
      EXPECT_TRUE(unhandled.empty());
    } else {
      ASSERT_EQ(unhandled.size(), 1u);
      EXPECT_NE(unhandled[0].find("account connect failed"), std::string::npos) << unhandled[0];
    }
  }
}

TEST_F(SessionTest, TheRunIsSetOnceAndItsEndIsAwaitedWithinALimit) {
  EXPECT_FALSE(session->hasDone());
  // A session with no run set counts as ended, so waiting for it succeeds at once.
  EXPECT_TRUE(runFor(io, session->waitDone(20s), 1h));

  session->setDone(rt::SharedTask<void>::start(io, rt::sleepFor(30s)));
  EXPECT_TRUE(session->hasDone());
  EXPECT_THROW(session->setDone(rt::SharedTask<void>::start(io, rt::sleepFor(1s))), std::logic_error);

  // The run lasts 30 s and the wait gives up at 20 s without ending it; 10 s more bring the run to
  // its end.
  EXPECT_EQ(timed(session->waitDone(20s)), 20s);
  EXPECT_FALSE(session->ended());
  qb::testing::advance(io, 10s);
  EXPECT_TRUE(session->ended());
  EXPECT_TRUE(runFor(io, session->waitDone(20s), 1h));
}

asio::awaitable<void> failingRun() {
  co_await rt::sleepFor(1s);
  throw std::runtime_error("run broke");
}

TEST_F(SessionTest, ARunThatFailedHasEndedAndItsErrorIsReportedOnce) {
  session->setDone(rt::SharedTask<void>::start(io, failingRun()));
  // A failed run is an ended run: both waits give true and do not throw, and the second must not
  // report the error again.
  EXPECT_TRUE(runFor(io, session->waitDone(20s), 1h));
  EXPECT_TRUE(runFor(io, session->waitDone(20s), 1h));
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_NE(unhandled[0].find("run broke"), std::string::npos) << unhandled[0];
}

}  // namespace
}  // namespace qb::helper
