/*
 * Checks that runOffLoop runs a function on a thread other than the one driving the io_context and
 * brings its result, or the exception it threw, back to the awaiting caller.
 */
#include "helper/util/off_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
namespace asio = boost::asio;

TEST(RunOffLoop, ResultsAndErrorsComeBackOnTheLoop) {
  asio::io_context io;
  const auto loopThread = std::this_thread::get_id();
  std::string big(1 << 20, 'x');
  std::function<std::string()> work = [big, loopThread] {
    EXPECT_NE(std::this_thread::get_id(), loopThread);
    return big + "!";
  };
  auto got = runFor(io, runOffLoop(std::move(work)), 10s);
  EXPECT_EQ(got.size(), big.size() + 1);

  // The return type is spelled out because a body that just throws would deduce void, which
  // doesn't convert to a function returning int.
  std::function<int()> failing = []() -> int { throw std::runtime_error("no"); };
  EXPECT_THROW(runFor(io, runOffLoop(std::move(failing)), 10s), std::runtime_error);
}

}  // namespace
}  // namespace qb::helper
