#pragma once

// The account side of qb-connection-lab: the secret store it keeps the
// credentials in (memory, or the desktop's Secret Service on a keyring of
// its own), the account service it signs in to, and its commands login,
// logout, servers and stored.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/connection/controller_parts.hpp"
#include "qb_core/account/account_api.hpp"
#include "qb_core/account/account_service.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/testing/keyring_daemon.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/secure_random.hpp"
#include "qb_secret/secret_service_store.hpp"

namespace qb::app::tools {

// QB_LAB_KEYRING=1: gnome-keyring-daemon on this process's session bus (the
// lab runs the tool under dbus-run-session with a bus of its own), its files
// in a fresh folder under the temporary directory that goes with it, and
// the Secret Service store over it. Otherwise the secrets stay in memory.
class LabSecrets {
 public:
  LabSecrets() {
    const char* keyring = std::getenv("QB_LAB_KEYRING");
    if (!keyring || std::string(keyring) != "1") {
      _store = std::make_shared<MemorySecureStore>();
      return;
    }
    // A keyring nobody unlocks again: its password is made here and forgotten.
    std::string password;
    for (int i = 0; i < 24; ++i) password += static_cast<char>('a' + uniformBelow(secureRandom(), 26));
    _dir = std::make_unique<testing::TempDir>("qb-lab-keyring");
    _daemon = std::make_unique<testing::KeyringDaemon>(_dir->path(), password);
    auto store = std::make_shared<SecretServiceStore>(SecretServiceStore::Options{std::chrono::seconds(2)});
    _waitForService(*store);
    _store = std::move(store);
    _keyring = true;
  }
  LabSecrets(const LabSecrets&) = delete;
  LabSecrets& operator=(const LabSecrets&) = delete;

  const std::shared_ptr<SecureStore>& store() const noexcept { return _store; }
  bool keyring() const noexcept { return _keyring; }

 private:
  // Until the daemon owns the Secret Service's name: a read that does not
  // fail as unavailable, at most 10 s.
  static void _waitForService(SecureStore& store) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        (void)store.read("username");
        return;
      } catch (const SecureStoreError& e) {
        if (e.kind() != SecureStoreError::Kind::unavailable || std::chrono::steady_clock::now() > until)
          throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::shared_ptr<SecureStore> _store;
  bool _keyring = false;
  // The folder outlives the daemon that keeps its files there.
  std::unique_ptr<testing::TempDir> _dir;
  std::unique_ptr<testing::KeyringDaemon> _daemon;
};

// The account service the command-line client would use here: the one
// QB_ACCOUNT_ORIGIN names (the lab's stand-in), trusting QB_ACCOUNT_CA for
// it alone, else the build's. None when neither is set: the set's own stays.
inline std::shared_ptr<AccountApi> labAccountApi() {
  if (!std::getenv("QB_ACCOUNT_ORIGIN") && !std::getenv("QB_ACCOUNT_CA")) return nullptr;
  const auto service = AccountService::fromProcessEnv();
  AccountApiOptions options;
  options.origin = service.origin;
  options.clientFactory =
      service.clientFactory([](const std::string& line) { std::cerr << "log: " << line << std::endl; });
  return std::make_shared<AccountApi>(DeviceInfo{}, std::move(options));
}

// The controller with a wait for the directory fetch it runs.
class LabController : public ConnectionController {
 public:
  using ConnectionController::ConnectionController;

  // Until the running directory fetch, if any, has ended.
  boost::asio::awaitable<void> directoryFetched() {
    const auto& fetch = _parts->directories.lastFetch();
    if (fetch && !fetch->isCompleted()) (void)co_await fetch->wait();
  }
};

// The result's type; an unreachable service with the kind of its failure.
inline std::string resultName(const LoginResult& result) {
  if (std::holds_alternative<LoginOk>(result)) return "LoginOk";
  if (std::holds_alternative<InvalidCredentials>(result)) return "InvalidCredentials";
  if (const auto* unreachable = std::get_if<AccountUnreachable>(&result)) return unreachable->toString();
  return "ProxyError";
}

// The account commands; the next input line comes from `nextLine` (none at
// the end of the input).
class AccountCommands {
 public:
  using NextLine = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

  AccountCommands(LabController& controller, const ConnectionDeps& deps, std::shared_ptr<Preferences> prefs,
                  NextLine nextLine)
      : _controller(controller), _deps(deps), _prefs(std::move(prefs)), _nextLine(std::move(nextLine)) {}

  // Whether `command` is one of them; `started` is moved past the reading
  // of input lines, which is not the command's own time.
  boost::asio::awaitable<bool> run(const std::string& command,
                                   std::chrono::steady_clock::time_point& started) {
    if (command == "login" || command == "login input") {
      // (Not a co_await inside a conditional expression: GCC mishandles
      // the temporaries there.)
      std::optional<Credentials> credentials;
      if (command == "login") {
        credentials = _fromEnvironment();
      } else {
        credentials = co_await _fromInput();
      }
      started = std::chrono::steady_clock::now();
      if (!credentials) throw std::invalid_argument("no user name and password");
      auto result = co_await _controller.login(credentials->username, credentials->password);
      // As the sign-in screen does: a good sign-in counts as signed in.
      if (std::holds_alternative<LoginOk>(result)) _deps.loggedIn->set(true);
      std::cout << "login " << resultName(result) << std::endl;
    } else if (command == "logout") {
      co_await _controller.logout();
      _deps.loggedIn->set(false);
    } else if (command == "servers") {
      co_await _controller.directoryFetched();
      std::cout << serversLine(_controller.directory()) << std::endl;
    } else if (command == "stored") {
      std::cout << _storedLine() << std::endl;
    } else {
      co_return false;
    }
    co_return true;
  }

  // "servers REV ID=ADDRESS..." (the address "-" when none), or "servers none".
  static std::string serversLine(const std::optional<ServerDirectory>& directory) {
    if (!directory) return "servers none";
    std::string line = "servers " + directory->rev();
    for (const auto& server : directory->servers()) line += " " + server.id + "=" + server.ip.value_or("-");
    return line;
  }

 private:
  static std::optional<Credentials> _fromEnvironment() {
    const char* user = std::getenv("QB_USER");
    const char* pass = std::getenv("QB_PASS");
    if (!user || !*user || !pass || !*pass) return std::nullopt;
    return Credentials{user, pass};
  }
  // The user name on the next line, the password on the one after it.
  boost::asio::awaitable<std::optional<Credentials>> _fromInput() {
    auto user = co_await _nextLine();
    if (!user || user->empty()) co_return std::nullopt;
    auto pass = co_await _nextLine();
    if (!pass || pass->empty()) co_return std::nullopt;
    co_return Credentials{*user, *pass};
  }
  // Which entries exist, never their values.
  std::string _storedLine() {
    auto yes = [](bool held) { return held ? "yes" : "no"; };
    auto& secrets = *_deps.secrets;
    return std::string("stored username=") + yes(secrets.read("username").has_value()) +
           " password=" + yes(secrets.read("password").has_value()) +
           " accountCache=" + yes(_prefs->get("accountCache").has_value()) +
           " serverDirectory=" + yes(_prefs->get("serverDirectory").has_value());
  }

  LabController& _controller;
  const ConnectionDeps& _deps;
  std::shared_ptr<Preferences> _prefs;
  NextLine _nextLine;
};

}  // namespace qb::app::tools
