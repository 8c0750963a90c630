// The settings page's cost beside the main screen's, in one run under Xvfb:
// the main screen's first frame (a root view signed in, shown in a new
// window, to its first flushed paint), the settings page opened over it to
// its first flushed paint, and the kill switch's click to its write on
// disk (the change posted to a core thread, run by a real
// SettingsController over a SettingsStore on a file in a temporary
// folder). Each figure is the median of several rounds. Runs only with
// QB_SETTINGS_BENCH_ROUNDS.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/runtime/core_thread.hpp"
#include "app/runtime/first_frame.hpp"
#include "app/tests/settings_qt/settings_stage.hpp"
#include "app/ui/settings/settings_page.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/settings_controller.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

using BenchClock = std::chrono::steady_clock;

double settingsBenchMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double settingsBenchMs(BenchClock::time_point from, BenchClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Waits for `widget`'s first flushed paint from now; the time it came.
BenchClock::time_point settingsBenchFrame(QWidget& widget) {
  bool drawn = false;
  BenchClock::time_point at;
  // Without a deadline: only a real paint marks the frame.
  new FirstFrameWatch(
      widget,
      [&] {
        at = BenchClock::now();
        drawn = true;
      },
      std::chrono::milliseconds{0});
  EXPECT_TRUE(QTest::qWaitFor([&] { return drawn; }, 5000));
  return at;
}

// The page's changes posted to a core thread and run by a real controller,
// as the app's CoreSettingsActions does; records when each save returned.
class SettingsBenchActions : public SettingsActions {
 public:
  SettingsBenchActions(CoreThread& core, SettingsController& controller)
      : _core(core), _controller(controller) {}
  void update(SettingsChange change) override {
    _core.post([this, change = std::move(change)] {
      _controller.update(change);
      savedAt = BenchClock::now().time_since_epoch().count();
      ++saves;
    });
  }
  void logout(std::function<void(bool)>) override {}
  void measureLatencies() override {}
  void refreshMtuAdvice() override {}

  std::atomic<BenchClock::rep> savedAt{0};
  std::atomic<int> saves{0};

 private:
  CoreThread& _core;
  SettingsController& _controller;
};

TEST(SettingsBench, OpenAndSwitchWriteBesideTheMainScreen) {
  const char* env = std::getenv("QB_SETTINGS_BENCH_ROUNDS");
  if (!env || !*env) GTEST_SKIP() << "QB_SETTINGS_BENCH_ROUNDS gives no count";
  const int rounds = std::clamp(std::atoi(env), 1, 100);
  qb::testing::TempDir dir("settings-bench");
  const std::string path = dir.path() + "/preferences.json";
  SettingsStore store(FilePreferences::open(path), path);
  SettingsController controller(store);
  CoreThread core([](std::exception_ptr) {});
  SettingsBenchActions bench(core, controller);

  std::vector<double> mainFrames, settingsFrames, writes;
  for (int round = 0; round < rounds; ++round) {
    fake::Actions actions;
    SettingsFeed feed;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* root = new RootView(actions, "en", true, false, {}, &window);
    layout->addWidget(root);
    root->setSettingsSources(&bench, &feed);
    window.resize(1200, 800);
    const auto shown = BenchClock::now();
    root->start();
    window.show();
    mainFrames.push_back(settingsBenchMs(shown, settingsBenchFrame(window)));
    QTest::qWait(50);

    const auto opening = BenchClock::now();
    root->openSettings();
    SettingsPage* page = root->settingsPage();
    ASSERT_NE(page, nullptr);
    settingsFrames.push_back(settingsBenchMs(opening, settingsBenchFrame(*page)));
    QTest::qWait(50);

    // The switch turns the stored value the other way each round.
    SettingsFacts facts;
    facts.settings = controller.state();
    feed.publish(facts);
    QApplication::processEvents();
    const bool target = !controller.state().killSwitch;
    const int saves = bench.saves;
    auto* toggle = page->findChild<QAbstractButton*>(QStringLiteral("killSwitch"));
    ASSERT_NE(toggle, nullptr);
    const auto clicked = BenchClock::now();
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.saves > saves; }, 5000));
    writes.push_back(
        settingsBenchMs(clicked, BenchClock::time_point(BenchClock::duration(bench.savedAt.load()))));
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_NE(text.str().find(std::string("\"killSwitch\":") + (target ? "true" : "false")),
              std::string::npos)
        << text.str();
  }
  std::printf(
      "settings bench, %d rounds (median): main screen first frame %.1f ms, settings page opened to "
      "first frame %.1f ms, kill switch click to its write on disk %.2f ms\n",
      rounds, settingsBenchMedian(mainFrames), settingsBenchMedian(settingsFrames),
      settingsBenchMedian(writes));
}

}  // namespace
}  // namespace qb::app::testing
