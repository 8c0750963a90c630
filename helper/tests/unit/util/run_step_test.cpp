/*
 * Checks runStep, which awaits one named step and turns its outcome into a value. Success gives
 * the result or true; a throw gives an empty optional or false and a warning with the step's name.
 * A step that took long adds an info line with its time, after the warning if it also failed. The
 * fixture holds a manual clock, so the logged milliseconds can be compared exactly.
 */
#include "helper/util/run_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "helper/testing/log_capture.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using testing::LogCapture;
namespace asio = boost::asio;

class RunStep : public ::testing::Test {
 protected:
  // First member, so it is destroyed last and the manual clock outlasts the io_context and its
  // pending timers.
  rt::ManualClock::Scope manual;
  asio::io_context io;
  LogCapture capture;
};

asio::awaitable<int> answer(rt::LoopClock::duration d, int v) {
  co_await rt::sleepFor(d);
  co_return v;
}

// The error is taken by value so that it lives in the coroutine's frame across the sleep. Being a
// template, it can also throw something that is no exception class, such as the int 42 below.
template <class E>
asio::awaitable<void> failing(rt::LoopClock::duration d, E error) {
  co_await rt::sleepFor(d);
  throw error;
}

TEST_F(RunStep, ASucceedingStepGivesItsResultAndLogsNothingWhenQuick) {
  EXPECT_EQ(runFor(io, runStep(capture.log(), "read route", answer(1s, 7)), 1h), std::optional<int>(7));
  // 1999 ms still counts as quick, while the 2500 ms step in the last test is logged.
  EXPECT_TRUE(runFor(io, runStep(capture.log(), "stopDhcp", rt::sleepFor(1999ms)), 1h));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RunStep, AFailureIsLoggedNeverThrown) {
  struct Case {
    const char* name;
    asio::awaitable<void> op;
    std::string line;
  };
  Case cases[] = {
      {"plain error", failing(1s, std::runtime_error("ip route failed: busy")),
       "stopDhcp failed: ip route failed: busy"},
      {"cancellation", failing(1s, rt::OperationCancelled()), "stopDhcp failed: cancelled"},
      {"not an exception", failing(1s, 42), "stopDhcp failed: unknown error"},
  };
  // Not const, because an awaitable can be moved but not copied; each one is consumed by its
  // single run.
  for (auto& c : cases) {
    capture.clear();
    EXPECT_FALSE(runFor(io, runStep(capture.log(), "stopDhcp", std::move(c.op)), 1h)) << c.name;
    EXPECT_EQ(capture.lines(), (std::vector<LogCapture::Line>{{LogLevel::warn, c.line}})) << c.name;
  }
  auto failingValue = []() -> asio::awaitable<int> {
    throw std::runtime_error("no answer");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen at the
    // call, before runStep could catch it.
    co_return 0;
  };
  EXPECT_EQ(runFor(io, runStep(capture.log(), "read route", failingValue()), 1h), std::nullopt);
  EXPECT_TRUE(capture.has(LogLevel::warn, "read route failed: no answer"));
}

TEST_F(RunStep, ASlowStepIsRecordedWithItsTime) {
  EXPECT_TRUE(runFor(io, runStep(capture.log(), "disconnectAccount", rt::sleepFor(2500ms)), 1h));
  // Slow and failing at once: the step yields two lines, the warning first and the time second.
  EXPECT_FALSE(runFor(io, runStep(capture.log(), "stopDhcp", failing(3s, std::runtime_error("gone"))), 1h));
  EXPECT_EQ(capture.lines(),
            (std::vector<LogCapture::Line>{{LogLevel::info, "disconnectAccount took 2500 ms"},
                                           {LogLevel::warn, "stopDhcp failed: gone"},
                                           {LogLevel::info, "stopDhcp took 3000 ms"}}));
}

}  // namespace
}  // namespace qb::helper
