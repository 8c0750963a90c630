#pragma once

// The login page without its widgets: the two fields, the busy flag, the
// error under the password field, the sign-in and what its result shows.
// Plain C++; the page draws it again on every `onChanged`.

#include <functional>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/app_actions.hpp"
#include "app/ui/page_life.hpp"

namespace qb::app {

// Why the last sign-in failed, kept as a value so that a language change
// shows it in the new language.
struct LoginError {
  enum class Kind { wrongCredentials, proxyRefused, proxyCheck, unreachable };
  Kind kind = Kind::unreachable;
  ProxyCheck check = ProxyCheck::ok;  // for proxyCheck
  bool operator==(const LoginError&) const = default;
};

LoginError loginErrorOf(const LoginAnswer& answer);
std::string loginErrorText(const AppLocalizations& texts, const LoginError& error);
// The snack bar after a sign-in that went around the proxy; none otherwise.
std::optional<std::string> loginBypassText(const AppLocalizations& texts, const LoginAnswer& answer);

class LoginModel {
 public:
  LoginModel(AppActions& actions, std::function<void()> onLoggedIn);
  // Wipes the password.
  ~LoginModel();
  LoginModel(const LoginModel&) = delete;
  LoginModel& operator=(const LoginModel&) = delete;

  void setUser(std::string user);
  void setPassword(std::string password);
  const std::string& user() const noexcept { return _user; }
  const std::string& password() const noexcept { return _password; }

  // A user name other than blanks and any password (blanks count).
  bool ready() const;
  bool busy() const noexcept { return _busy; }
  bool canSubmit() const { return ready() && !_busy; }
  bool obscured() const noexcept { return _obscured; }
  void toggleObscured();
  const std::optional<LoginError>& error() const noexcept { return _error; }

  // Signs in with the trimmed name and the password as typed; nothing while
  // busy or not ready.
  void submit();
  // The sign-up flow closed with the service's user name: it replaces the
  // typed one and the error goes.
  void registered(const std::string& user);

  // Redraw; the snack bar's answer (shown in the page's language);
  // the password field wants the focus.
  std::function<void()> onChanged;
  std::function<void(const LoginAnswer&)> onBypassed;
  std::function<void()> onFocusPassword;

 private:
  void _changed() {
    if (onChanged) onChanged();
  }
  void _answered(const LoginAnswer& answer);
  void _wipePassword();

  AppActions& _actions;
  std::function<void()> _onLoggedIn;
  std::string _user;
  std::string _password;
  bool _obscured = true;
  bool _busy = false;
  std::optional<LoginError> _error;
  PageLife _life;  // last: ends first
};

}  // namespace qb::app
