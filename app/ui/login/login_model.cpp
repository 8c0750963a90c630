/*
 * Holds the state of a sign-in form and turns the answer of a login call into what the form shows.
 * The setters and submit() change the state and then call onChanged. The answer comes back to
 * _answered(), which ends the busy state and then either wipes the password and reports the
 * sign-in or stores a LoginError. That value becomes words only when loginErrorText() is asked for
 * them.
 */
#include "app/ui/login/login_model.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "app/ui/proxy/proxy_check_text.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::app {

LoginError loginErrorOf(const LoginAnswer& answer) {
  using Kind = LoginError::Kind;
  if (std::holds_alternative<InvalidCredentials>(answer.result)) return {Kind::wrongCredentials};
  if (std::holds_alternative<ProxyError>(answer.result)) {
    // A check result other than ok tells more than the refusal, so it is passed on. Without a
    // check, or with one that came out ok, only the refusal is reported.
    if (answer.proxyCheck && *answer.proxyCheck != ProxyCheck::ok)
      return {Kind::proxyCheck, *answer.proxyCheck};
    return {Kind::proxyRefused};
  }
  return {Kind::unreachable};
}

std::string loginErrorText(const AppLocalizations& texts, const LoginError& error) {
  switch (error.kind) {
    case LoginError::Kind::wrongCredentials:
      return std::string(texts.text("errorWrongCredentials"));
    case LoginError::Kind::proxyRefused:
      return std::string(texts.text("errorProxyRefused"));
    case LoginError::Kind::proxyCheck:
      return std::string(proxyCheckMessage(texts, error.check));
    case LoginError::Kind::unreachable:
      break;
  }
  return std::string(texts.text("loginUnreachable"));
}

std::optional<std::string> loginBypassText(const AppLocalizations& texts, const LoginAnswer& answer) {
  if (!std::holds_alternative<LoginOk>(answer.result) || !answer.proxyBypassed) return std::nullopt;
  std::string detail(answer.proxyCheck && *answer.proxyCheck != ProxyCheck::ok
                         ? proxyCheckMessage(texts, *answer.proxyCheck)
                         : texts.text("noteProxyUnreachableServers"));
  return texts.format("loginWithoutProxy", {{"detail", detail}});
}

LoginModel::LoginModel(AppActions& actions, std::function<void()> onLoggedIn)
    : _actions(actions), _onLoggedIn(std::move(onLoggedIn)) {}

// Typing leaves the last error in place; it goes with the next submit() or with registered().
void LoginModel::setUser(std::string user) {
  _user = std::move(user);
  _changed();
}

void LoginModel::setPassword(std::string password) {
  _password = std::move(password);
  _changed();
}

bool LoginModel::ready() const { return !trimAscii(_user).empty() && !_password.empty(); }

void LoginModel::toggleObscured() {
  _obscured = !_obscured;
  _changed();
}

void LoginModel::submit() {
  if (!canSubmit()) return;
  // Busy is set before the call, so a second submit() stops at canSubmit() until the answer is in.
  _busy = true;
  _error.reset();
  _changed();
  // A name typed as " ann " is sent as "ann", while blanks around the password are kept.
  _actions.login(std::string(trimAscii(_user)), _password,
                 _life.guard([this](const LoginAnswer& answer) { _answered(answer); }));
}

void LoginModel::_wipePassword() {
  std::fill(_password.begin(), _password.end(), '\0');
  _password.clear();
}

LoginModel::~LoginModel() { _wipePassword(); }

void LoginModel::_answered(const LoginAnswer& answer) {
  _busy = false;
  if (std::holds_alternative<LoginOk>(answer.result)) {
    // Signed in: the store holds the password now, the page needs it no
    // more. A failed sign-in keeps it, so the user can correct it.
    _wipePassword();
    _error.reset();
  } else {
    _error = loginErrorOf(answer);
  }
  // The redraw comes before the focus request, so the page has already left its busy state when
  // the password field is to take the focus.
  _changed();
  if (!std::holds_alternative<LoginOk>(answer.result)) {
    // Back to the field the user corrects; the busy button gave the focus
    // away to the next control.
    if (onFocusPassword) onFocusPassword();
    return;
  }
  if (answer.proxyBypassed && onBypassed) onBypassed(answer);
  // The root view replaces this page: nothing of it is touched after.
  if (_onLoggedIn) _onLoggedIn();
}

// A password typed earlier stays as it is; the focus goes there because the name is now filled in.
void LoginModel::registered(const std::string& user) {
  _user = user;
  _error.reset();
  _changed();
  if (onFocusPassword) onFocusPassword();
}

}  // namespace qb::app
