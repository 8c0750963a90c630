#pragma once

// What the settings page's tests share: recorded settings actions that
// hold the sign-out's answer until the test gives it, and a root view over
// the recorded page actions with the settings page's sources.

#include <QVBoxLayout>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/login_models/fake_actions.hpp"
#include "app/ui/root/root_view.hpp"
#include "app/ui/settings/settings_feed.hpp"

namespace qb::app::testing {

class RecordedSettingsActions : public SettingsActions {
 public:
  explicit RecordedSettingsActions(std::vector<std::string>& calls) : _calls(calls) {}
  void update(SettingsChange change) override {
    _calls.push_back("update");
    changes.push_back(std::move(change));
  }
  void logout(std::function<void(bool ok)> done) override {
    _calls.push_back("logout");
    logouts.push_back(std::move(done));
  }
  void measureLatencies() override { _calls.push_back("measureLatencies"); }
  void refreshMtuAdvice() override { _calls.push_back("refreshMtuAdvice"); }

  std::vector<SettingsChange> changes;
  std::deque<std::function<void(bool)>> logouts;

 private:
  std::vector<std::string>& _calls;
};

// A root view signed in, in a window of its own, with the settings page's
// sources; the page actions and the settings actions write one list.
struct SettingsStage {
  fake::Actions actions;
  RecordedSettingsActions settings{actions.calls};
  SettingsFeed feed;
  QWidget window;
  RootView* root = nullptr;
  std::vector<std::string> opened;

  explicit SettingsStage(const std::string& language = "en", bool loggedIn = true) {
    root = new RootView(
        actions, language, loggedIn, false, [this](const std::string& uri) { opened.push_back(uri); },
        &window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root);
    root->setSettingsSources(&settings, &feed);
    root->start();
    window.resize(1200, 800);
  }

  // The settings as the core thread would publish them after a change.
  void applyLastChange() {
    SettingsFacts facts = feed.facts();
    facts.settings = settings.changes.back()(facts.settings);
    feed.publish(facts);
  }
};

}  // namespace qb::app::testing
