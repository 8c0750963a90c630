#pragma once

// The pages' actions as the app runs them: each is posted to the core
// thread, done there on the controller and its set, and its answer handed
// back to the GUI thread by a queued call. Nothing waits on the GUI thread.

#include <QObject>
#include <functional>
#include <memory>

#include "app/runtime/core_thread.hpp"
#include "app/ui/app_actions.hpp"

namespace qb::app {

class ConnectionController;

class CoreActions final : public AppActions {
 public:
  // `controller` is asked on the core thread; null before it is made or
  // after it ended (an action then does nothing; a question gets the
  // failure's answer). `gui` lives on the GUI thread and outlives the core.
  CoreActions(CoreThread& core, QObject& gui,
              std::function<std::shared_ptr<ConnectionController>()> controller);

  void login(std::string user, std::string password, std::function<void(LoginAnswer)> done) override;
  void connect(ConnectOrigin origin) override;
  void disconnect() override;
  void connectRestricted() override;
  void declineRestricted() override;
  void refreshAccount() override;
  void setForeground(bool foreground) override;
  void publishLoggedIn(bool loggedIn) override;
  void readProxy(std::function<void(StoredProxy)> done) override;
  void loadProxyPassword(std::function<void(std::optional<std::string>)> done) override;
  void checkProxy(ProxyConfig proxy, std::function<void(ProxyCheck)> done) override;
  void storeProxy(ProxyToStore proxy, std::function<void()> done) override;

 private:
  CoreThread& _core;
  QObject& _gui;
  std::function<std::shared_ptr<ConnectionController>()> _controller;
};

}  // namespace qb::app
