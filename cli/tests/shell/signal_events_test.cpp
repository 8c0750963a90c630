// Signals taken over as loop events: each raised signal of the set calls
// the function on the loop, and the process lives on.

#include "cli/shell/signal_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>

namespace qb::cli {
namespace {

TEST(CliSignalEvents, EachSignalOfTheSetIsAnEventWhileTheHandleIsHeld) {
  boost::asio::io_context io;
  int events = 0;
  auto handle = signalEvents({SIGTERM, SIGHUP})(io.get_executor(), [&events] { ++events; });
  ::raise(SIGTERM);
  ::raise(SIGHUP);
  for (int i = 0; i < 200 && events < 2; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(events, 2);
  ::raise(SIGHUP);
  for (int i = 0; i < 200 && events < 3; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(events, 3) << "the set keeps listening after an event";
  handle.reset();
}

}  // namespace
}  // namespace qb::cli
