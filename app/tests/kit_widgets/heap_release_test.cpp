// The heap's release after the start and after each settled connection
// state: once per change, never re-armed by the statuses that repeat a
// state, put off by a state on the way to another.

#include "app/runtime/heap_release.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <chrono>
#include <string>
#include <vector>

namespace qb::app {
namespace {

using namespace std::chrono_literals;

struct ArmCase {
  std::string name;
  std::vector<VpnState> states;
  bool armed;
};

TEST(HeapRelease, AChangeIntoAStateTheConnectionStaysInArmsARelease) {
  using S = VpnState;
  const std::vector<ArmCase> cases = {
      {"the first status, disconnected", {S::disconnected}, true},
      {"a connect that came up", {S::disconnected, S::connecting, S::connected}, true},
      {"still connecting", {S::disconnected, S::connecting}, false},
      {"a connect's release put off by a reconnect", {S::connected, S::reconnecting}, false},
      {"a disconnect under way", {S::connected, S::disconnecting}, false},
      {"a disconnect done", {S::connected, S::disconnecting, S::disconnected}, true},
      {"a connect that failed", {S::connecting, S::error}, true},
  };
  for (const auto& c : cases) {
    int released = 0;
    HeapRelease release([&] { ++released; }, 1h);
    for (VpnState s : c.states) release.noteState(s);
    EXPECT_EQ(release.armed(), c.armed) << c.name;
    EXPECT_EQ(released, 0) << c.name;
  }
}

TEST(HeapRelease, TheStartArmsAReleaseThatRunsOnceSettled) {
  int released = 0;
  HeapRelease release([&] { ++released; }, 20ms);
  release.noteStarted();
  EXPECT_TRUE(release.armed());
  EXPECT_TRUE(QTest::qWaitFor([&] { return released == 1; }, 5000));
  EXPECT_FALSE(release.armed());
}

// The statuses come every second and repeat the state: were each to start
// the wait again, a connected app would never release.
TEST(HeapRelease, RepeatedStatusesOfAHeldStateReleaseOnceAndArmNothingMore) {
  int released = 0;
  HeapRelease release([&] { ++released; }, 60ms);
  release.noteState(VpnState::connecting);
  release.noteState(VpnState::connected);
  QElapsedTimer clock;
  clock.start();
  while (released == 0 && clock.elapsed() < 10000) {
    release.noteState(VpnState::connected);
    QTest::qWait(10);
  }
  EXPECT_EQ(released, 1);
  for (int i = 0; i < 10; ++i) release.noteState(VpnState::connected);
  EXPECT_FALSE(release.armed());
  // A change of state arms it again.
  release.noteState(VpnState::disconnecting);
  EXPECT_FALSE(release.armed());
  release.noteState(VpnState::disconnected);
  EXPECT_TRUE(release.armed());
  EXPECT_TRUE(QTest::qWaitFor([&] { return released == 2; }, 5000));
}

TEST(HeapRelease, AStateOnTheWayPutsOffAReleaseArmedBefore) {
  int released = 0;
  HeapRelease release([&] { ++released; }, 1h);
  release.noteStarted();
  release.noteState(VpnState::connecting);
  EXPECT_FALSE(release.armed());
  EXPECT_EQ(released, 0);
}

}  // namespace
}  // namespace qb::app
