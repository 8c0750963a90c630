// The user's MTU re-test and what the view shows of it while the engine
// moves on, and the advice beside a manual MTU, on a scripted engine and a
// scripted path.

#include <gtest/gtest.h>

#include "app/tests/connection/mtu_fixture.hpp"

namespace qb::app::testing {
namespace {

class MtuRetestTest : public MtuReprobeTest {
 public:
  MtuRetestTest() { retestFresh(); }

  void retestFresh() {
    fresh();
    makeMtu();
  }

  // A connected session whose connect asked for no after-connect work.
  std::shared_ptr<Session> session(const Live& l = {}) { return connected(l); }

  std::optional<MtuRetest> shown() const { return mtu->state().mtuRetest; }
};

TEST_F(MtuRetestTest, TwoPressesStartOneRetest) {
  auto s = session();
  tester->path = 1460;
  tester->takes = 200ms;
  std::optional<std::optional<bool>> first;
  std::optional<std::optional<bool>> second;
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> { first = co_await mtu->recheckMtu(); });
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> { second = co_await mtu->recheckMtu(); });
  qb::testing::settle(io);
  EXPECT_EQ(shown(), (MtuRetest{MtuRetestKind::running, std::nullopt}));
  qb::testing::advance(io, 5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(tester->runs, 1);
  EXPECT_EQ(shown(), (MtuRetest{MtuRetestKind::measured, 1460}));
  // A negotiated session answers false to the second press.
  retestFresh();
  session({.seeded = true, .negotiated = true});
  std::optional<std::optional<bool>> a;
  std::optional<std::optional<bool>> b;
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> { a = co_await mtu->recheckMtu(); });
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> { b = co_await mtu->recheckMtu(); });
  qb::testing::settle(io);
  qb::testing::advance(io, 5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, std::optional<bool>(true));
  EXPECT_EQ(*b, std::optional<bool>(false));
  EXPECT_EQ(*renegotiations, 1);
  EXPECT_EQ(shown(), (MtuRetest{MtuRetestKind::engineStarted, std::nullopt}));
}

TEST_F(MtuRetestTest, DisplayOnlyMeasurementsStoreNothing) {
  struct Case {
    const char* name;
    Live live;
    bool cdn;
    std::pair<int, int> bounds;
    const char* line;
  };
  const Case cases[] = {
      {"manual 1200",
       {.automatic = false, .mtu = 1200},
       false,
       {500, 1200},
       "mtu: re-test (user), display only, manual below 1280"},
      {"CDN lane", {}, true, {1280, 1500}, "mtu: re-test (user), display only, WSS CDN lane"},
  };
  for (const auto& c : cases) {
    retestFresh();
    auto s = session(c.live);
    s->viaCdn = c.cdn;
    tester->path = 1100;
    EXPECT_EQ(run(mtu->recheckMtu()), std::nullopt) << c.name;
    ASSERT_EQ(tester->bounds.size(), 1u) << c.name;
    EXPECT_EQ(tester->bounds.front(), c.bounds) << c.name;
    EXPECT_TRUE(logged(c.line)) << c.name;
    EXPECT_EQ(stored(), nullptr) << c.name;
    EXPECT_FALSE(s->entry.mtuTested) << c.name;
    const MtuRetest expected =
        c.cdn ? MtuRetest{MtuRetestKind::noAnswer, std::nullopt} : MtuRetest{MtuRetestKind::measured, 1100};
    EXPECT_EQ(shown(), expected) << c.name;
    EXPECT_FALSE(mtu->state().testing) << c.name;
  }
}

TEST_F(MtuRetestTest, ReconnectingTurnsMeasuredWhenTheEngineIsBack) {
  saveSettings({.autoTuning = true});
  auto s = session();
  tester->path = 1300;  // far below the top: the re-probe reconnects
  EXPECT_EQ(run(mtu->recheckMtu()), std::nullopt);
  EXPECT_EQ(shown(), (MtuRetest{MtuRetestKind::reconnecting, 1300}));
  // The reconnect's own statuses: the drop, then connected again.
  partsOf(*mtu).pipeline.onEngineStatus(statusOf(VpnState::disconnecting, "buc-1"));
  EXPECT_EQ(shown(), (MtuRetest{MtuRetestKind::reconnecting, 1300}));
  partsOf(*mtu).pipeline.onEngineStatus(statusOf(VpnState::connecting, "buc-1"));
  partsOf(*mtu).pipeline.onEngineStatus(statusFor({}));
  EXPECT_EQ(shown(), (MtuRetest{MtuRetestKind::measured, 1300}));
  // A shown result goes as soon as the engine leaves connected.
  partsOf(*mtu).pipeline.onEngineStatus(statusOf(VpnState::disconnected));
  EXPECT_EQ(shown(), std::nullopt);
}

TEST_F(MtuRetestTest, FollowingTheEngine) {
  struct Case {
    const char* name;
    MtuRetest shownBefore;
    bool sawDrop;
    VpnState next;
    std::optional<MtuRetest> after;
  };
  const MtuRetest reconnecting{MtuRetestKind::reconnecting, 1400};
  const MtuRetest measured{MtuRetestKind::measured, 1400};
  const Case cases[] = {
      {"reconnecting, error", reconnecting, true, VpnState::error, std::nullopt},
      {"reconnecting, connected without a drop", reconnecting, false, VpnState::connected, reconnecting},
      {"reconnecting, connected after a drop", reconnecting, true, VpnState::connected, measured},
      {"measured, reconnecting", measured, false, VpnState::reconnecting, std::nullopt},
      {"measured, connected", measured, false, VpnState::connected, measured},
      {"running, disconnected",
       {MtuRetestKind::running, std::nullopt},
       false,
       VpnState::disconnected,
       std::nullopt},
  };
  for (const auto& c : cases) {
    retestFresh();
    session();
    view().publish({.mtuRetest = c.shownBefore});
    // The drop seen the way the status pipeline sees one: a state other
    // than connected while the reconnect shows.
    if (c.sawDrop) partsOf(*mtu).mtu.retestAfterStatus(VpnState::disconnecting);
    partsOf(*mtu).pipeline.onEngineStatus(c.next == VpnState::connected ? statusFor({})
                                                                        : statusOf(c.next, "buc-1"));
    EXPECT_EQ(shown(), c.after) << c.name;
  }  // The first and last kinds are fixed; their text form is the screen's key.
  EXPECT_EQ(toString(MtuRetestKind::running), "MtuRetestKind.running");
  EXPECT_EQ(static_cast<int>(MtuRetestKind::running), 0);
  EXPECT_EQ(toString(MtuRetestKind::reconnecting), "MtuRetestKind.reconnecting");
  EXPECT_EQ(static_cast<int>(MtuRetestKind::reconnecting), 6);
}

TEST_F(MtuRetestTest, UserDisconnectClearsTheResult) {
  session();
  tester->path = 1460;
  run(mtu->recheckMtu());
  ASSERT_TRUE(shown());
  run(mtu->disconnect());
  EXPECT_EQ(shown(), std::nullopt);
}

TEST_F(MtuRetestTest, ManualAdvice) {
  // Without a session: no live MTU; a network never measured has no
  // recommendation.
  AppSettings settings = this->settings->load();
  ManualMtuAdvice none = run(mtu->manualMtuAdvice(settings));
  EXPECT_EQ(none.recommendation, std::nullopt);
  EXPECT_EQ(none.liveMtu, std::nullopt);
  // With a live session on a measured network.
  NetworkFlags& f = flags();
  f.measuredMax = 1460;
  f.measuredAt = kNow - std::chrono::hours(1);
  settings.manualTuning.udpAcceleration = false;
  auto s = session({.automatic = false, .mtu = 1400, .applied = 1380});
  const ManualMtuAdvice live = run(mtu->manualMtuAdvice(settings));
  ASSERT_TRUE(live.recommendation);
  EXPECT_EQ(live.recommendation->mtu, 1460);
  EXPECT_EQ(live.liveMtu, 1380);
  EXPECT_TRUE(live.networkKnown);
  s->tunnelMtu = 1350;
  EXPECT_EQ(run(mtu->manualMtuAdvice(settings)).liveMtu, 1350);
}

}  // namespace
}  // namespace qb::app::testing
