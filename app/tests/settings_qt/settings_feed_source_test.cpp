// The settings feed's core-thread side and the app's settings actions over
// a real controller on a core thread of its own, its engine scripted: the
// capabilities known or not, a change through the actions reaching the
// store and the feed, the advice none in Automatic mode, and the sign-out's
// answer on the GUI thread.

#include "app/ui/settings/settings_feed_source.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <future>

#include "app/actions/core_settings_actions.hpp"
#include "app/connection/connection_controller.hpp"
#include "app/runtime/core_thread.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/settings/settings_store.hpp"

namespace qb::app::testing {
namespace {

class SettingsFeedEngine : public ScriptedEngine {
 public:
  SettingsFeedEngine(boost::asio::any_io_executor ex, CapabilitySet answer)
      : ScriptedEngine(std::move(ex)), _answer(std::move(answer)) {}
  boost::asio::awaitable<CapabilitySet> capabilities() override { co_return _answer; }

 private:
  CapabilitySet _answer;
};

struct SettingsFeedStage {
  explicit SettingsFeedStage(CapabilitySet caps) {
    settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
    onCore([this, caps] {
      auto engine = std::make_shared<SettingsFeedEngine>(core.executor(), caps);
      auto deps = makeConnectionDeps(core.executor(), {settings, engine, false, DeviceInfo{}},
                                     std::make_shared<MemorySecureStore>(), nullptr,
                                     [](std::string_view text) { return std::string(text); });
      deps.route.proxyLane = nullptr;
      controller = std::make_shared<ConnectionController>(deps);
      controller->build();
      source = std::make_unique<SettingsFeedSource>(*controller, feed);
    });
    actions = std::make_unique<CoreSettingsActions>(
        core, gui, [this] { return controller; }, [this] { return source.get(); });
  }
  ~SettingsFeedStage() {
    onCore([this] {
      source.reset();
      controller->tearDown();
      controller.reset();
    });
    core.stop();
    core.join();
  }
  void onCore(std::function<void()> task) {
    std::promise<void> done;
    core.post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<SettingsStore> settings;
  QObject gui;
  SettingsFeed feed;
  CoreThread core{[](std::exception_ptr) {}};
  std::shared_ptr<ConnectionController> controller;
  std::unique_ptr<SettingsFeedSource> source;
  std::unique_ptr<CoreSettingsActions> actions;
};

TEST(SettingsFeedSource, TheEnginesCapabilitiesOnceItAnswers) {
  SettingsFeedStage stage(CapabilitySet{"transport.tcp", "tuning.maxConnections"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return stage.feed.facts().capsKnown; }, 5000));
  EXPECT_TRUE(stage.feed.facts().caps.contains("transport.tcp"));
  EXPECT_FALSE(stage.feed.facts().tuningDiffers) << "not connected";
  EXPECT_FALSE(stage.feed.facts().mtuAdvice) << "none in Automatic mode";
}

TEST(SettingsFeedSource, AnEngineWithoutAnAnswerLeavesThemUnknown) {
  SettingsFeedStage stage(CapabilitySet{});
  QTest::qWait(100);
  EXPECT_FALSE(stage.feed.facts().capsKnown);
  EXPECT_TRUE(stage.feed.facts().caps.empty());
}

TEST(SettingsFeedSource, AChangeReachesTheStoreAndTheFeed) {
  SettingsFeedStage stage(CapabilitySet{"transport.tcp"});
  stage.actions->update([](const AppSettings& s) { return s.copyWith({.killSwitch = true}); });
  stage.actions->update([](const AppSettings& s) { return s.copyWith({.server = ServerChoice::buc2}); });
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return stage.feed.facts().settings.server == ServerChoice::buc2; }, 5000));
  EXPECT_TRUE(stage.feed.facts().settings.killSwitch) << "the second change saw the first";
  // The controller tells its listeners before it writes the store, on the
  // core thread: the feed can show the change a moment before the store has
  // it. Read there, after that write.
  AppSettings stored;
  stage.onCore([&] { stored = stage.settings->load(); });
  EXPECT_TRUE(stored.killSwitch);
  EXPECT_EQ(stored.server, ServerChoice::buc2);
}

TEST(SettingsFeedSource, TheSignOutAnswersOnTheGuiThread) {
  SettingsFeedStage stage(CapabilitySet{"transport.tcp"});
  std::optional<bool> answer;
  QThread* answeredOn = nullptr;
  stage.actions->logout([&](bool ok) {
    answer = ok;
    answeredOn = QThread::currentThread();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
  EXPECT_TRUE(*answer);
  EXPECT_EQ(answeredOn, stage.gui.thread());
}

}  // namespace
}  // namespace qb::app::testing
