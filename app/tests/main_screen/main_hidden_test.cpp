// The main screen while its window is hidden (closed to the tray, or under
// the popover): the statuses and speeds that come about once a second are
// kept, not drawn, and the screen catches up once when it shows; and the
// app hidden for a day of statuses holds its memory flat.

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/login_models/fake_actions.hpp"
#include "app/tests/main_screen/engine_stage.hpp"
#include "app/tests/main_screen/main_stage.hpp"
#include "app/ui/main/connect_button.hpp"
#include "app/ui/main/main_screen.hpp"
#include "app/ui/main/speed_card.hpp"
#include "app/ui/popover/popover_panel.hpp"
#include "app/ui/root/root_view.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QB_HIDDEN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_HIDDEN_TEST_ASAN 1
#endif
#endif
#ifdef QB_HIDDEN_TEST_ASAN
// The sanitizer's runtime answers it (sanitizer/allocator_interface.h).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qb::app::testing {
namespace {

// A signed-in root view over a bridge and a feed, as the app wires it.
struct HiddenStage {
  fake::Actions actions;
  ViewStateBridge bridge;
  MainFeed feed;
  QWidget window;
  RootView* root;

  HiddenStage() {
    root = new RootView(actions, "en", true, false, {}, &window);
    root->setMainSources(&bridge, &feed, {});
    window.resize(440, 720);
    root->resize(440, 720);
    window.show();
    root->start();
    QTest::qWait(10);
  }
  MainScreen& main() const { return *root->mainScreen(); }
  template <class T = QWidget>
  T* find(const char* key) const {
    return window.findChild<T*>(QString::fromLatin1(key));
  }
  QString textOf(const char* key) const {
    auto* label = find<QLabel>(key);
    return label ? label->text() : QString();
  }
  // One status a second as the helper sends it, and the speed it gives.
  void second(int i) {
    ConnectionViewState view = connected();
    view.vpn.bytesIn += 40'000LL * i;
    view.vpn.bytesOut += 9'000LL * i;
    bridge.publish(view);
    SpeedView speed = liveSpeed();
    // (i + 1) Mbps.
    speed.currentDown = 125'000.0 * (i + 1);
    feed.publishSpeed(speed);
  }
};

TEST(MainScreenHidden, KeepsTheStatusesUndrawnAndCatchesUpOnceWhenShown) {
  HiddenStage stage;
  stage.second(0);

  ASSERT_TRUE(waitFor([&] { return stage.textOf("speedDownCurrent") == QStringLiteral("1.0 Mbps"); }))
      << stage.textOf("speedDownCurrent").toStdString();
  auto* line = stage.find<ConnectedFor>("connectedFor");
  ASSERT_NE(line, nullptr);
  // The status comes by its own road, not always before the speed.
  EXPECT_TRUE(waitFor([&] { return line->ticking(); }));
  const SpeedChart* chart = stage.find<SpeedCard>("speedCard")->chart();

  stage.window.hide();
  const int renders = stage.main().renders();
  const int chartRequests = chart->repaintRequests();
  EXPECT_FALSE(line->ticking()) << "the connected-for line stops with the window";
  for (int i = 1; i <= 5; ++i) stage.second(i);
  QTest::qWait(50);
  EXPECT_EQ(stage.main().renders(), renders) << "nothing is drawn for a hidden window";
  EXPECT_EQ(chart->repaintRequests(), chartRequests);
  EXPECT_EQ(stage.textOf("speedDownCurrent"), QStringLiteral("1.0 Mbps")) << "the figures wait";
  // The button's state and label follow anyway: the tray reads them.
  stage.bridge.publish(signedIn());
  QTest::qWait(10);
  EXPECT_EQ(stage.main().buttonLabel(), QStringLiteral("Connect"));
  stage.second(6);
  QTest::qWait(10);
  EXPECT_EQ(stage.main().buttonLabel(), QStringLiteral("Disconnect"));
  EXPECT_EQ(stage.main().renders(), renders);

  stage.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&stage.window));
  EXPECT_EQ(stage.main().renders(), renders + 1) << "one catch-up for all that came meanwhile";
  EXPECT_EQ(stage.textOf("speedDownCurrent"), QStringLiteral("7.0 Mbps"));
  line = stage.find<ConnectedFor>("connectedFor");
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->ticking());
  // Shown, each status draws again.
  stage.second(7);
  ASSERT_TRUE(waitFor([&] { return stage.textOf("speedDownCurrent") == QStringLiteral("8.0 Mbps"); }));
  EXPECT_GT(stage.main().renders(), renders + 1);
}

TEST(MainScreenHidden, ConnectButtonPulsePausesWhileHidden) {
  QWidget window;
  auto* button = new ConnectButton(&window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  button->setState(VpnState::connecting);
  EXPECT_TRUE(button->pulseTicking());
  window.hide();
  EXPECT_TRUE(button->pulsing()) << "still busy: the pulse is on";
  EXPECT_FALSE(button->pulseTicking()) << "but no frame is drawn for a hidden window";
  const double progress = button->pulseProgress();
  QTest::qWait(150);
  EXPECT_DOUBLE_EQ(button->pulseProgress(), progress);
  button->setState(VpnState::reconnecting);
  EXPECT_FALSE(button->pulseTicking()) << "a new busy state while hidden starts it paused";
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(button->pulseTicking());
  button->setState(VpnState::connected);
  EXPECT_FALSE(button->pulsing());
}

// The memory the process holds, in kB: its anonymous memory (heap and
// stacks); under the address sanitizer, whose quarantine keeps freed blocks
// for a while, the heap's live bytes instead.
long heldKb() {
#ifdef QB_HIDDEN_TEST_ASAN
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
#endif
}

// A day of statuses, one a second of the manual clock, through the real
// controller to the hidden main window and the closed popover, as the app
// wires them; the memory read every ten minutes of that clock.
TEST(MainScreenHidden, ADayHiddenHoldsTheMemoryFlat) {
  EngineStage stage;
  QWidget window;
  stage.showRoot(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  PopoverPanel panel({}, "en");
  QObject::connect(&stage.bridge, &ViewStateBridge::viewStateChanged, &panel,
                   [&panel](const ViewSnapshot& view) { panel.setViewState(view); });
  QObject::connect(&stage.feed, &MainFeed::speedChanged, &panel, [&panel](const SpeedSnapshot& speed) {
    if (speed) panel.setSpeed(*speed);
  });
  window.hide();

  constexpr int kDay = 24 * 60 * 60;
  constexpr int kSampleEvery = 10 * 60;
  VpnStatus::Time clock = kNow;
  const VpnStatus::Time since = clock;
  std::int64_t in = 0;
  std::int64_t out = 0;
  std::vector<long> samples;
  for (int second = 1; second <= kDay; ++second) {
    clock += 1s;
    in += 40'000 + (second % 7) * 3'000;
    out += 9'000;
    VpnStatus status;
    status.state = VpnState::connected;
    status.serverId = "buc-1";
    status.transport = "tcp";
    status.connectedSince = since;
    status.bytesIn = in;
    status.bytesOut = out;
    status.connections = 8;
    status.sampledAt = clock;
    stage.core.post([&stage, status] { stage.engine->emit(status); });
    if (second % kSampleEvery) continue;
    // The GUI thread has what the core sent so far, then the reading.
    ASSERT_TRUE(waitFor(
        [&] {
          const auto& latest = stage.bridge.latest();
          return latest && latest->vpn.sampledAt == clock;
        },
        60'000))
        << "second " << second;
    QCoreApplication::processEvents();
    samples.push_back(heldKb());
  }
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(kDay / kSampleEvery));
  std::string shown;
  for (std::size_t i = 0; i < samples.size(); ++i) shown += (i ? " " : "") + std::to_string(samples[i]);
  std::printf("memory every 10 min over a day hidden (kB): %s\n", shown.c_str());
  RecordProperty("heldKb", shown);
  // The first hour fills what a session holds (the minute of samples, the
  // statistics' windows); after it nothing may grow with the time.
  const long hour = samples[5];
  long most = 0;
  for (std::size_t i = 6; i < samples.size(); ++i) most = std::max(most, samples[i]);
  EXPECT_LE(most, hour + 1024) << "grew from " << hour << " kB to " << most << " kB";
  EXPECT_EQ(panel.renders(), 1) << "the closed popover drew only when it was made";
}

}  // namespace
}  // namespace qb::app::testing
