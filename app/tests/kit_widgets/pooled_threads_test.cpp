// Qt's pool threads joined and gone: what the widget test programs and the
// app wait for before their exit.

#include "app/runtime/pooled_threads.hpp"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <thread>

namespace qb::app {
namespace {

TEST(PooledThreads, AJoinLeavesNoPoolThreadInTheProcess) {
  constexpr int kTasks = 3;
  std::atomic<int> running = 0;
  std::atomic<bool> release = false;
  auto* pool = QThreadPool::globalInstance();
  for (int i = 0; i < kTasks; ++i)
    pool->start([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running < std::min(kTasks, pool->maxThreadCount()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Each task runs on a pool thread, which the process lists by its name.
  EXPECT_GE(pooledThreadCount(), 1);
  release = true;
  EXPECT_TRUE(joinPooledThreads());
  EXPECT_EQ(pooledThreadCount(), 0);
  EXPECT_EQ(running, kTasks);
}

}  // namespace
}  // namespace qb::app
