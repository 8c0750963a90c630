#include "app/actions/core_settings_actions.hpp"

#include <QMetaObject>
#include <exception>
#include <utility>

#include "app/connection/connection_controller.hpp"
#include "app/log/app_log_file.hpp"
#include "app/log/log_scrub.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/ui/settings/settings_feed_source.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

void settingsActionsAnswer(QObject& gui, std::function<void(bool)> done, bool ok) {
  QMetaObject::invokeMethod(
      &gui, [done = std::move(done), ok] { done(ok); }, Qt::QueuedConnection);
}

}  // namespace

CoreSettingsActions::CoreSettingsActions(CoreThread& core, QObject& gui,
                                         std::function<std::shared_ptr<ConnectionController>()> controller,
                                         std::function<SettingsFeedSource*()> source)
    : _core(core), _gui(gui), _controller(std::move(controller)), _source(std::move(source)) {}

void CoreSettingsActions::update(SettingsChange change) {
  _core.post([this, change = std::move(change)] {
    auto controller = _controller();
    if (!controller || !controller->deps().settingsController || !change) return;
    try {
      controller->deps().settingsController->update(change);
    } catch (const std::exception& e) {
      // The change stays in force; the next save writes it whole.
      appLog().write("settings: save failed: " + scrubLogText(e.what()));
    }
  });
}

void CoreSettingsActions::logout(std::function<void(bool ok)> done) {
  _core.post([this, done = std::move(done)]() mutable {
    auto controller = _controller();
    if (!controller) return settingsActionsAnswer(_gui, std::move(done), false);
    rt::spawn(_core.executor(),
              [controller, gui = &_gui, done = std::move(done)]() mutable -> asio::awaitable<void> {
                bool ok = true;
                try {
                  co_await controller->logout();
                } catch (...) {
                  ok = false;
                  appLog().write("logout failed: " + scrubLogText(errorText(std::current_exception())));
                }
                settingsActionsAnswer(*gui, std::move(done), ok);
              });
  });
}

void CoreSettingsActions::measureLatencies() {
  _core.post([this] {
    auto controller = _controller();
    if (!controller) return;
    rt::spawn(_core.executor(),
              [controller]() -> asio::awaitable<void> { co_await controller->measureLatencies(); });
  });
}

void CoreSettingsActions::refreshMtuAdvice() {
  _core.post([this] {
    if (SettingsFeedSource* source = _source ? _source() : nullptr) source->refreshAdvice();
  });
}

}  // namespace qb::app
