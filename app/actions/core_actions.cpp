#include "app/actions/core_actions.hpp"

#include <QMetaObject>
#include <exception>
#include <utility>

#include "app/connection/connection_controller.hpp"
#include "app/log/app_log_file.hpp"
#include "app/log/log_scrub.hpp"
#include "app/runtime/app_errors.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// Runs `done(value)` on the GUI thread.
template <class T>
void deliver(QObject& gui, std::function<void(T)> done, T value) {
  QMetaObject::invokeMethod(
      &gui, [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); },
      Qt::QueuedConnection);
}

void deliver(QObject& gui, std::function<void()> done) {
  QMetaObject::invokeMethod(&gui, std::move(done), Qt::QueuedConnection);
}

LoginAnswer unreachableAnswer(std::string why) {
  return LoginAnswer{AccountUnreachable{AccountFailure{FailureKind::other, std::move(why)}}, std::nullopt,
                     false};
}

void logFailure(std::string_view what) {
  appLog().write(std::string(what) + ": " + scrubLogText(errorText(std::current_exception())));
}

}  // namespace

CoreActions::CoreActions(CoreThread& core, QObject& gui,
                         std::function<std::shared_ptr<ConnectionController>()> controller)
    : _core(core), _gui(gui), _controller(std::move(controller)) {}

void CoreActions::login(std::string user, std::string password, std::function<void(LoginAnswer)> done) {
  // Whatever comes of it, no later log line shows what was typed.
  registerLogSecret(password);
  registerLogName(user);
  _core.post(
      [this, user = std::move(user), password = std::move(password), done = std::move(done)]() mutable {
        auto controller = _controller();
        if (!controller) return deliver(_gui, std::move(done), unreachableAnswer("not started"));
        rt::spawn(_core.executor(),
                  [controller, gui = &_gui, user = std::move(user), password = std::move(password),
                   done = std::move(done)]() mutable -> asio::awaitable<void> {
                    LoginResult result = co_await controller->login(std::move(user), std::move(password));
                    const auto& state = controller->state();
                    deliver(*gui, std::move(done),
                            LoginAnswer{std::move(result), state.proxyCheck, state.proxyBypassed});
                  });
      });
}

void CoreActions::connect(ConnectOrigin origin) {
  _core.post([this, origin] {
    auto controller = _controller();
    if (!controller) return;
    rt::spawn(_core.executor(),
              [controller, origin]() -> asio::awaitable<void> { co_await controller->connect(origin); });
  });
}

void CoreActions::disconnect() {
  _core.post([this] {
    auto controller = _controller();
    if (!controller) return;
    // A failed disconnect has settled the view state first; the spawn logs it.
    rt::spawn(_core.executor(),
              [controller]() -> asio::awaitable<void> { co_await controller->disconnect(); });
  });
}

void CoreActions::connectRestricted() {
  _core.post([this] {
    auto controller = _controller();
    if (!controller) return;
    rt::spawn(_core.executor(),
              [controller]() -> asio::awaitable<void> { co_await controller->connectRestricted(); });
  });
}

void CoreActions::declineRestricted() {
  _core.post([this] {
    if (auto controller = _controller()) controller->declineRestricted();
  });
}

void CoreActions::refreshAccount() {
  _core.post([this] {
    auto controller = _controller();
    if (!controller) return;
    rt::spawn(_core.executor(),
              [controller]() -> asio::awaitable<void> { (void)co_await controller->checkAccount(); });
  });
}

void CoreActions::setForeground(bool foreground) {
  _core.post([this, foreground] {
    if (auto controller = _controller()) controller->setForeground(foreground);
  });
}

void CoreActions::publishLoggedIn(bool loggedIn) {
  _core.post([this, loggedIn] {
    auto controller = _controller();
    if (controller && controller->deps().loggedIn) controller->deps().loggedIn->set(loggedIn);
  });
}

void CoreActions::readProxy(std::function<void(StoredProxy)> done) {
  _core.post([this, done = std::move(done)]() mutable {
    StoredProxy stored;
    auto controller = _controller();
    if (controller && controller->deps().settingsController) {
      const auto& settings = controller->deps().settingsController->state();
      stored = StoredProxy{settings.proxyHostPort, settings.proxyUser.value_or("")};
    }
    deliver(_gui, std::move(done), std::move(stored));
  });
}

void CoreActions::loadProxyPassword(std::function<void(std::optional<std::string>)> done) {
  _core.post([this, done = std::move(done)]() mutable {
    auto controller = _controller();
    std::shared_ptr<CredentialsStore> credentials = controller ? controller->deps().credentials : nullptr;
    rt::spawn(_core.executor(),
              [credentials, gui = &_gui, done = std::move(done)]() mutable -> asio::awaitable<void> {
                std::optional<std::string> password;
                try {
                  if (credentials) password = co_await credentials->loadProxyPasswordAsync();
                  registerLogSecret(password);
                } catch (...) {
                  logFailure("proxy password: read failed");
                }
                deliver(*gui, std::move(done), std::move(password));
              });
  });
}

void CoreActions::checkProxy(ProxyConfig proxy, std::function<void(ProxyCheck)> done) {
  _core.post([this, proxy = std::move(proxy), done = std::move(done)]() mutable {
    auto controller = _controller();
    if (!controller || !controller->deps().proxyChecker)
      return deliver(_gui, std::move(done), ProxyCheck::unreachable);
    rt::spawn(_core.executor(),
              [checker = controller->deps().proxyChecker, gui = &_gui, proxy = std::move(proxy),
               done = std::move(done)]() mutable -> asio::awaitable<void> {
                ProxyCheck check = ProxyCheck::unreachable;
                try {
                  check = co_await checker(std::move(proxy));
                } catch (...) {
                  logFailure("proxy check failed");
                }
                deliver(*gui, std::move(done), check);
              });
  });
}

void CoreActions::storeProxy(ProxyToStore proxy, std::function<void()> done) {
  registerLogSecret(proxy.password);
  _core.post([this, proxy = std::move(proxy), done = std::move(done)]() mutable {
    auto controller = _controller();
    if (controller && controller->deps().settingsController) {
      try {
        controller->deps().settingsController->update([&proxy](const AppSettings& current) {
          AppSettings next = current;
          next.proxyHostPort = proxy.hostPort;
          next.proxyUser = proxy.user;
          return next;
        });
      } catch (...) {
        // The change stays in force; the next save writes it whole.
        logFailure("settings: save failed");
      }
    }
    std::shared_ptr<CredentialsStore> credentials = controller ? controller->deps().credentials : nullptr;
    rt::spawn(_core.executor(),
              [credentials, password = std::move(proxy.password), gui = &_gui,
               done = std::move(done)]() mutable -> asio::awaitable<void> {
                try {
                  if (credentials) co_await credentials->saveProxyPasswordAsync(std::move(password));
                } catch (...) {
                  logFailure("proxy password: save failed");
                }
                deliver(*gui, std::move(done));
              });
  });
}

}  // namespace qb::app
