/*
 * Replaces the real page actions in model tests. Most requests append a readable line to `calls`;
 * storeProxy records into `stored` instead, and the two reads leave only their callbacks.
 * Callbacks wait in one queue per kind of request, so a test can answer a proxy read and a
 * password load in whichever order it likes. answer() then runs the oldest one on the test's own
 * stack, which makes every step deterministic.
 */
#pragma once

// Page actions that record what was asked and hold each answer until the
// test gives it, as the core thread would in a later loop step.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/app_actions.hpp"

namespace qb::app::fake {

class Actions : public AppActions {
 public:
  void login(std::string user, std::string password, std::function<void(LoginAnswer)> done) override {
    calls.push_back("login " + user + " " + password);
    logins.push_back(std::move(done));
  }
  void connect(ConnectOrigin origin) override {
    // The enum value is the index into the name table, so a launch connect is recorded as "connect
    // startupAutoConnect".
    calls.push_back("connect " + std::string(kConnectOriginNames[static_cast<int>(origin)]));
  }
  void disconnect() override { calls.push_back("disconnect"); }
  void connectRestricted() override { calls.push_back("connectRestricted"); }
  void declineRestricted() override { calls.push_back("declineRestricted"); }
  void refreshAccount() override { calls.push_back("refreshAccount"); }
  void setForeground(bool foreground) override { calls.push_back(foreground ? "foreground" : "background"); }
  void publishLoggedIn(bool loggedIn) override {
    calls.push_back(loggedIn ? "loggedIn true" : "loggedIn false");
  }
  void readProxy(std::function<void(StoredProxy)> done) override { reads.push_back(std::move(done)); }
  void loadProxyPassword(std::function<void(std::optional<std::string>)> done) override {
    passwords.push_back(std::move(done));
  }
  void checkProxy(ProxyConfig proxy, std::function<void(ProxyCheck)> done) override {
    // A missing user name or password is written as "-", which keeps it apart from an empty one.
    calls.push_back("check " + proxy.host() + ":" + std::to_string(proxy.port()) + " " +
                    proxy.username().value_or("-") + " " + proxy.password().value_or("-"));
    checks.push_back(std::move(done));
  }
  void storeProxy(ProxyToStore proxy, std::function<void()> done) override {
    stored.push_back(proxy);
    stores.push_back(std::move(done));
  }

  std::vector<std::string> calls;
  std::deque<std::function<void(LoginAnswer)>> logins;
  std::deque<std::function<void(StoredProxy)>> reads;
  std::deque<std::function<void(std::optional<std::string>)>> passwords;
  std::deque<std::function<void(ProxyCheck)>> checks;
  std::deque<std::function<void()>> stores;
  std::vector<ProxyToStore> stored;
};

// Answers the oldest waiting call of `queue`.
template <class Q, class... A>
void answer(Q& queue, A&&... args) {
  // The callback leaves the queue before it runs, so it may itself queue another request of the
  // same kind. The queue must not be empty, as front() would then be undefined.
  auto done = std::move(queue.front());
  queue.pop_front();
  done(std::forward<A>(args)...);
}

}  // namespace qb::app::fake
