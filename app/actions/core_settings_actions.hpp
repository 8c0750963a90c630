#pragma once

// The settings pages' actions as the app runs them: posted to the core
// thread, done there on the controller and its settings, the sign-out's
// answer handed back to the GUI thread by a queued call.

#include <QObject>
#include <functional>
#include <memory>

#include "app/runtime/core_thread.hpp"
#include "app/ui/settings/settings_feed.hpp"

namespace qb::app {

class ConnectionController;
class SettingsFeedSource;

class CoreSettingsActions final : public SettingsActions {
 public:
  // `controller` and `source` are asked on the core thread; null before
  // they are made or after they ended (an action then does nothing, a
  // sign-out answers a failure). `gui` lives on the GUI thread and outlives
  // the core.
  CoreSettingsActions(CoreThread& core, QObject& gui,
                      std::function<std::shared_ptr<ConnectionController>()> controller,
                      std::function<SettingsFeedSource*()> source);

  void update(SettingsChange change) override;
  void logout(std::function<void(bool ok)> done) override;
  void measureLatencies() override;
  void refreshMtuAdvice() override;

 private:
  CoreThread& _core;
  QObject& _gui;
  std::function<std::shared_ptr<ConnectionController>()> _controller;
  std::function<SettingsFeedSource*()> _source;
};

}  // namespace qb::app
