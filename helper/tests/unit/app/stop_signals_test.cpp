/*
 * Raises real signals in the test process and checks that StopSignals logs each one but calls its
 * stop callback once. The log lines and the callback come from handlers on the io_context, so the
 * test must drive it before looking.
 */
#include "helper/app/stop_signals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>

#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, SigintThenSigtermStopsOnceAndLogsBoth) {
  boost::asio::io_context io;
  testing::LogCapture log;
  int stops = 0;
  auto signals = StopSignals::watch(io.get_executor(), log.log(), [&] { ++stops; });
  // The watch must exist by now, since the default action of SIGINT would end the test process.
  std::raise(SIGINT);
  std::raise(SIGTERM);
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return log.lines().size() == 2; }, 5s));
  // Raised after the first two were handled, this shows that the watch goes on listening.
  std::raise(SIGTERM);
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return log.lines().size() == 3; }, 5s));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(signals->received());
  EXPECT_EQ(log.texts(LogLevel::info),
            (std::vector<std::string>{"received SIGINT", "received SIGTERM", "received SIGTERM"}));
  signals->cancel();
}

}  // namespace
}  // namespace qb::helper
