#pragma once

// The sign-up flow's state and steps, without a display: the form, the
// register call, the sign-in of the new account and the three steps
// (`account`, `created`, `done`). The page draws it and forwards input.
// Everything runs on the pages' thread; answers arrive there later.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/account/account_calls.hpp"

namespace qb::app {

enum class RegisterStep { account, created, done };

class RegisterFlowModel {
 public:
  // `onSignedIn` runs once the new account is signed in.
  RegisterFlowModel(AccountCalls calls, std::function<void()> onSignedIn);
  // Closing drops every answer still to come.
  ~RegisterFlowModel();
  RegisterFlowModel(const RegisterFlowModel&) = delete;
  RegisterFlowModel& operator=(const RegisterFlowModel&) = delete;

  // Runs after every change of what the page shows.
  void setOnChanged(std::function<void()> onChanged) { _onChanged = std::move(onChanged); }

  void setEmail(std::string text);
  void setUsername(std::string text);
  void setPassword(std::string text);
  void setReferrer(std::string text);
  void setTermsAccepted(bool accepted);
  void setNewsletter(bool on);
  void togglePasswordHidden();

  // Trimmed e-mail and user name not empty, a password as typed, the terms
  // accepted.
  bool ready() const;
  bool submitEnabled() const { return ready() && !_busy; }
  // Sends the form, in the language `texts` shows; then signs in.
  void submit(const AppLocalizations& texts);

  // The back action: none while busy (refused); else the page closes with
  // this result (the account name from the `created` step, else nothing).
  std::optional<std::optional<std::string>> back();
  // The `created` step's button: closes with the account name.
  std::string backToLogin() const { return _accountName; }
  // The page is gone: later answers are dropped, no sign-in follows.
  void close();

  RegisterStep step() const noexcept { return _step; }
  bool busy() const noexcept { return _busy; }
  bool passwordHidden() const noexcept { return _passwordHidden; }
  const std::string& email() const noexcept { return _email; }
  const std::string& username() const noexcept { return _username; }
  const std::string& password() const noexcept { return _password; }
  const std::string& referrer() const noexcept { return _referrer; }
  bool termsAccepted() const noexcept { return _terms; }
  bool newsletter() const noexcept { return _newsletter; }
  const std::string& accountName() const noexcept { return _accountName; }
  // The service's form-field name ("mail", "username", "pass1", "terms")
  // to the text under it.
  std::optional<TextKey> fieldError(const std::string& field) const;
  std::optional<TextKey> formError() const noexcept { return _formError; }

  // The header: none on the `created` step.
  struct Header {
    TextKey title;
    int percent;
  };
  std::optional<Header> header() const;
  std::string doneLine(const AppLocalizations& texts) const;

 private:
  void _registered(WriteResult<Registration> result);
  void _signedIn(const LoginResult& result);
  void _changed();

  AccountCalls _calls;
  std::function<void()> _onSignedIn;
  std::function<void()> _onChanged;
  // Shared with the calls' answers: false once the page is gone.
  std::shared_ptr<bool> _open = std::make_shared<bool>(true);
  RegisterStep _step = RegisterStep::account;
  std::string _email, _username, _password, _referrer;
  bool _terms = false;
  bool _newsletter = false;
  bool _passwordHidden = true;
  bool _busy = false;
  std::map<std::string, TextKey> _fieldErrors;
  std::optional<TextKey> _formError;
  std::string _accountName;
};

}  // namespace qb::app
