#pragma once

// The pages' real road for the main screen: the actions on a core thread of
// their own over a controller whose engine the test scripts, its view
// states into a bridge and its speed, proxy lane and facts into a feed, as
// the app's start-up wires them.

#include <QObject>
#include <QWidget>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "app/actions/core_actions.hpp"
#include "app/connection/connection_controller.hpp"
#include "app/runtime/core_thread.hpp"
#include "app/runtime/view_state_bridge.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "app/ui/main/main_feed.hpp"
#include "app/ui/main/main_feed_source.hpp"
#include "app/ui/root/root_view.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/settings/settings_store.hpp"

namespace qb::app::testing {

class EngineStage {
 public:
  EngineStage() {
    settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
    onCore([this] {
      engine = std::make_shared<ScriptedEngine>(core.executor());
      auto deps = makeConnectionDeps(core.executor(), {settings, engine, false, DeviceInfo{}},
                                     std::make_shared<MemorySecureStore>(), nullptr,
                                     [](std::string_view text) { return std::string(text); });
      deps.route.proxyLane = nullptr;
      controller = std::make_shared<ConnectionController>(deps);
      sub = controller->listen([this](const auto&, const auto& next) { bridge.publish(next); });
      bridge.publish(controller->build());
      source = std::make_unique<MainFeedSource>(*controller, feed);
    });
    actions = std::make_unique<CoreActions>(core, gui, [this] { return controller; });
  }
  ~EngineStage() {
    onCore([this] {
      source.reset();
      sub.cancel();
      controller->tearDown();
      controller.reset();
    });
    core.stop();
    core.join();
  }
  // The root view of a signed-in user on `window`, 440 by 720, over this
  // stage's actions, bridge and feed; started.
  RootView* showRoot(QWidget& window) {
    auto* root = new RootView(*actions, "en", true, false, {}, &window);
    root->setMainSources(&bridge, &feed, {});
    window.resize(440, 720);
    root->resize(440, 720);
    window.show();
    root->start();
    return root;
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
  ViewStateBridge bridge;
  MainFeed feed;
  CoreThread core{[](std::exception_ptr) {}};
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<ConnectionController> controller;
  std::unique_ptr<MainFeedSource> source;
  rt::Subscription sub;
  std::unique_ptr<CoreActions> actions;
};

}  // namespace qb::app::testing
