#pragma once

// What the settings-reading pages show, carried from the core thread to the
// GUI thread as MainFeed carries the main screen's facts, and the actions
// they ask of the core thread. The page never keeps a copy of the settings
// of its own: it shows the last SettingsFacts and hands SettingsChange
// values back.

#include <QObject>
#include <functional>
#include <optional>

#include "app/connection/view_records.hpp"
#include "app/ui/settings/settings_change.hpp"
#include "qb_core/account/account_info.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

struct SettingsFacts {
  AppSettings settings;
  bool capsKnown = false;  // the engine answered its capabilities
  CapabilitySet caps;      // empty while not known
  // None while autoTuning is on, while loading or when it failed.
  std::optional<ManualMtuAdvice> mtuAdvice;
  // Connected and ConnectionController::tuningDiffersFromSession(settings).
  bool tuningDiffers = false;
  std::optional<AccountInfo> cachedAccount;  // the store's account cache
};

// Lives on the GUI thread.
class SettingsFeed : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // From any thread; factsChanged fires on the GUI thread.
  void publish(SettingsFacts facts);
  // The last facts the GUI thread received.
  const SettingsFacts& facts() const noexcept { return _facts; }

 Q_SIGNALS:
  void factsChanged(const qb::app::SettingsFacts& facts);

 private:
  SettingsFacts _facts;
};

// What a settings page asks of the core thread; plain C++. Answers reach the
// GUI thread in a later loop step.
class SettingsActions {
 public:
  virtual ~SettingsActions() = default;
  // SettingsController::update on the core thread.
  virtual void update(SettingsChange change) = 0;
  // ConnectionController::logout, waited for; `done` on the GUI thread.
  virtual void logout(std::function<void(bool ok)> done) = 0;
  virtual void measureLatencies() = 0;
  // The manual MTU advice computed again, in the foreground.
  virtual void refreshMtuAdvice() = 0;
};

}  // namespace qb::app
