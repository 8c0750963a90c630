// The wait for Qt's joined threads to be gone, which the app and the widget
// test programs hold their exit for.

#include "app/runtime/exit_threads.hpp"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <thread>

namespace qb::app {
namespace {

using namespace std::chrono_literals;

TEST(ExitThreads, ThePoolsJoinedThreadsAreGoneOnceTheCountHoldsStill) {
  auto* pool = QThreadPool::globalInstance();
  pool->waitForDone();
  const int before = waitForEndingThreads(50ms, 5s);
  std::atomic<int> running = 0;
  std::atomic<bool> release = false;
  const int tasks = std::min(3, pool->maxThreadCount());
  for (int i = 0; i < tasks; ++i)
    pool->start([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (running < tasks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(running, tasks);
  EXPECT_GT(threadCount(), before);
  release = true;
  // Joins and deletes the pool's threads; some of them are still ending.
  ASSERT_TRUE(pool->waitForDone(10000));
  // A longer stillness than the exit's: an ending thread may wait for a
  // core on a loaded machine.
  EXPECT_EQ(waitForEndingThreads(500ms, 10s), before);
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace qb::app
