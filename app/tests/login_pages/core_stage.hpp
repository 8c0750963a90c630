#pragma once

// The pages' real road in a test: a controller on a core thread of its own,
// its sign-in against the HTTPS stand-in (on a thread of its own, answering
// what the test scripts), the pages' actions over both, and the settings and
// secrets in memory unless the test hands a secret store.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "app/actions/core_actions.hpp"
#include "app/connection/connection_controller.hpp"
#include "qb_core/engine/unavailable_engine.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/testing/https_stand_in.hpp"

namespace qb::app::test {

namespace asio = boost::asio;
using qb::testing::CapturedRequest;
using qb::testing::HttpsStandIn;
using Reply = std::optional<std::string>;

inline const qb::testing::TestCa& sharedCa() {
  static const qb::testing::TestCa ca;
  return ca;
}

inline std::string signedInAnswer() {
  return HttpsStandIn::answer(200, "OK",
                              R"({"type":"success","status":"Active","sessions":1,"servers_rev":"r1"})");
}
inline std::string refusedAnswer() {
  return HttpsStandIn::answer(200, "OK", R"({"type":"error","message":"bad"})");
}

// The control of a page under its element key.
template <class T>
T* find(QWidget& root, const char* key) {
  // Matches the Qt object name and the type together; a miss records a test failure and returns
  // null.
  auto* w = root.findChild<T*>(QString::fromLatin1(key));
  EXPECT_NE(w, nullptr) << key;
  return w;
}

inline void typeInto(QWidget& root, const char* key, const QString& text) {
  auto* edit = find<QLineEdit>(root, key);
  edit->setFocus();
  // With the old text selected, the first key replaces it. Real key events are sent, so the field
  // reacts as it does to a user.
  edit->selectAll();
  QTest::keyClicks(edit, text);
}

// qWait() keeps the Qt event loop running, which answers queued for this thread need; a plain
// sleep would hold them back. The condition is tested once more after the time limit.
inline bool waitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(5);
  return done();
}

class CoreStage {
 public:
  explicit CoreStage(ProxyChecker proxyChecker = {},
                     std::shared_ptr<SecureStore> secrets = std::make_shared<MemorySecureStore>())
      : checker(std::move(proxyChecker)), _secrets(std::move(secrets)) {
    // The work guard keeps run() from returning while no connection is open.
    _standInThread = std::thread([this] { _standInIo.run(); });
    settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
    // Waits until the controller exists, so the actions created below never start without one.
    onCore([this] {
      auto engine = std::make_shared<UnavailableVpnEngine>(core.executor());
      auto deps = makeConnectionDeps(core.executor(), {settings, engine, false, DeviceInfo{}}, _secrets,
                                     nullptr, [](std::string_view text) { return std::string(text); });
      HttpClientFactory trusting = [pem = sharedCa().caPem()](asio::any_io_executor ex) {
        return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
      };
      deps.accountApi =
          std::make_shared<AccountApi>(DeviceInfo{}, AccountApiOptions{service.origin(), trusting});
      deps.route.proxyLane = nullptr;
      if (checker) deps.proxyChecker = checker;
      controller = std::make_shared<ConnectionController>(deps);
      controller->build();
    });
    actions = std::make_unique<CoreActions>(core, gui, [this] { return controller; });
  }
  ~CoreStage() {
    onCore([this] {
      if (controller) controller->tearDown();
      controller.reset();
    });
    core.stop();
    core.join();
    _work.reset();
    _standInIo.stop();
    _standInThread.join();
  }

  // Runs `task` on the core thread and waits for it (a test may wait).
  void onCore(std::function<void()> task) {
    // Capturing by reference works because this call does not return before the task is done.
    // Never call it from the core thread: it would wait for a task that cannot start.
    std::promise<void> done;
    core.post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }
  void script(std::function<Reply(const CapturedRequest&)> login) {
    std::lock_guard lock(_mutex);
    _onLogin = std::move(login);
  }
  int logins() {
    std::lock_guard lock(_mutex);
    return _logins;
  }

  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<SettingsStore> settings;
  ProxyChecker checker;  // the default one when empty
  std::shared_ptr<MemorySecureStore> memorySecrets() const {
    // Null when the test handed in a secret store of another kind.
    return std::dynamic_pointer_cast<MemorySecureStore>(_secrets);
  }
  QObject gui;
  CoreThread core{[](std::exception_ptr) {}};
  std::shared_ptr<ConnectionController> controller;
  std::unique_ptr<CoreActions> actions;

 private:
  Reply _answer(const CapturedRequest& r) {
    std::lock_guard lock(_mutex);
    // The server list is answered here, empty and with the revision "r1" that signedInAnswer()
    // announces, and is not counted. Everything else counts as a sign-in.
    if (r.target.find("servers") != std::string::npos)
      return HttpsStandIn::answer(200, "OK", R"({"type":"success","rev":"r1","servers":[]})");
    ++_logins;
    // The script runs with the mutex held, so it must not call script() or logins(), which would
    // lock it a second time.
    return _onLogin ? _onLogin(r) : signedInAnswer();
  }

  std::shared_ptr<SecureStore> _secrets;
  std::mutex _mutex;
  std::function<Reply(const CapturedRequest&)> _onLogin;
  int _logins = 0;
  asio::io_context _standInIo;
  asio::executor_work_guard<asio::io_context::executor_type> _work{_standInIo.get_executor()};

 public:
  // Declared after the mutex, the script and the counter because its handler uses them: members
  // are built in this order and destroyed in reverse.
  HttpsStandIn service{_standInIo, sharedCa(), [this](const CapturedRequest& r) { return _answer(r); }};

 private:
  // Started in the constructor's body, not here, so every member exists before the thread runs.
  std::thread _standInThread;
};

}  // namespace qb::app::test
