#pragma once

// What the pages ask of the core thread, as values: sign in, connect and
// disconnect, the restricted-mode answer, the account check, the
// foreground and logged-in flags, the proxy's check and storage. Plain C++,
// so that the page models are tested without a display or a core thread.
// Every answer is delivered on the GUI thread, in a later loop step; a page
// that closed meanwhile drops it.

#include <functional>
#include <optional>
#include <string>

#include "app/connection/connection_view_state.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb::app {

// A sign-in's result with the view state's proxy facts of that moment.
struct LoginAnswer {
  LoginResult result;
  std::optional<ProxyCheck> proxyCheck;
  bool proxyBypassed = false;
};

// The stored manual proxy as the sheet opens with it.
struct StoredProxy {
  std::string hostPort;
  std::string user;
};

// What the sheet stores after a passed check (or for no proxy).
struct ProxyToStore {
  std::string hostPort;             // trimmed; empty for none
  std::optional<std::string> user;  // trimmed; none when empty
  std::string password;             // as typed; empty deletes the stored one
};

class AppActions {
 public:
  virtual ~AppActions() = default;

  virtual void login(std::string user, std::string password, std::function<void(LoginAnswer)> done) = 0;
  virtual void connect(ConnectOrigin origin) = 0;
  // The main screen's controls: end the session, answer the restricted-mode
  // offer, and check the stored account once when the screen opens.
  virtual void disconnect() = 0;
  virtual void connectRestricted() = 0;
  virtual void declineRestricted() = 0;
  virtual void refreshAccount() = 0;
  virtual void setForeground(bool foreground) = 0;
  // Sets the app's logged-in flag that the shell, the tray and the
  // background services follow.
  virtual void publishLoggedIn(bool loggedIn) = 0;

  virtual void readProxy(std::function<void(StoredProxy)> done) = 0;
  // None when no password is stored or the store failed.
  virtual void loadProxyPassword(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void checkProxy(ProxyConfig proxy, std::function<void(ProxyCheck)> done) = 0;
  // The settings first, then the secret store; `done` after both.
  virtual void storeProxy(ProxyToStore proxy, std::function<void()> done) = 0;
};

}  // namespace qb::app
