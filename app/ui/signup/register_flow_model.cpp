/*
 * Takes a sign-up from the typed form to a signed-in account. The setters store input, submit
 * sends it, _registered either returns to the form with errors or starts the sign-in, and
 * _signedIn picks the last step. One busy flag spans both calls, so the form cannot be sent again
 * between them. Each answer checks the shared _open flag before it touches the model.
 */
#include "app/ui/signup/register_flow_model.hpp"

#include <utility>

#include "app/ui/account/account_support.hpp"

namespace qb::app {

RegisterFlowModel::RegisterFlowModel(AccountCalls calls, std::function<void()> onSignedIn)
    : _calls(std::move(calls)), _onSignedIn(std::move(onSignedIn)) {}

// The pending answers hold their own copy of the shared flag, so they can still read it after the
// model is gone.
RegisterFlowModel::~RegisterFlowModel() { *_open = false; }

// Runs the callback at once, so callers finish their state changes first.
void RegisterFlowModel::_changed() {
  if (_onChanged) _onChanged();
}

// Editing does not clear an error shown under a field; the next submit does.
void RegisterFlowModel::setEmail(std::string text) {
  _email = std::move(text);
  _changed();
}
void RegisterFlowModel::setUsername(std::string text) {
  _username = std::move(text);
  _changed();
}
void RegisterFlowModel::setPassword(std::string text) {
  _password = std::move(text);
  _changed();
}
void RegisterFlowModel::setReferrer(std::string text) {
  _referrer = std::move(text);
  _changed();
}
void RegisterFlowModel::setTermsAccepted(bool accepted) {
  _terms = accepted;
  _changed();
}
void RegisterFlowModel::setNewsletter(bool on) {
  _newsletter = on;
  _changed();
}
void RegisterFlowModel::togglePasswordHidden() {
  _passwordHidden = !_passwordHidden;
  _changed();
}

bool RegisterFlowModel::ready() const {
  // A user name of blanks counts as empty, a password of blanks as filled.
  return !trimmedText(_email).empty() && !trimmedText(_username).empty() && !_password.empty() && _terms;
}

void RegisterFlowModel::submit(const AppLocalizations& texts) {
  // Repeated here although the button is disabled too: a second call while busy, or after the
  // account exists, must not register again.
  if (!submitEnabled() || _step != RegisterStep::account || !*_open) return;
  const std::string language(serverLang(texts));
  // Set before the call goes out, so an answer arriving at once is not overwritten.
  _busy = true;
  _formError.reset();
  _fieldErrors.clear();
  _changed();
  RegistrationForm form;
  form.email = trimmedText(_email);
  form.username = trimmedText(_username);
  form.password = _password;  // as typed: blanks belong to a password
  form.referrer = _referrer;  // the write API trims it and leaves it out when empty
  form.termsAccepted = _terms;
  form.newsletter = _newsletter;
  form.language = language;
  _calls.registerAccount(std::move(form), [this, open = _open](WriteResult<Registration> result) {
    if (*open) _registered(std::move(result));
  });
}

void RegisterFlowModel::_registered(WriteResult<Registration> result) {
  if (auto* ok = std::get_if<WriteOk<Registration>>(&result)) {
    // The service may spell the name otherwise than typed; its form counts.
    _accountName = ok->value.username;
    // Busy stays set, as the sign-in still needs the password that was just registered.
    _calls.login(_accountName, _password, [this, open = _open](const LoginResult& signedIn) {
      if (*open) _signedIn(signedIn);
    });
    return;
  }
  _busy = false;
  if (const auto* invalid = std::get_if<WriteInvalid>(&result)) {
    // Two errors for one field leave the later one.
    for (const auto& [field, code] : invalid->fieldErrors)
      _fieldErrors.insert_or_assign(field, registerFieldErrorText(code));
  } else {
    // The result is neither WriteOk nor WriteInvalid here, which the dereference relies on.
    _formError = writeFailureText(*writeFailureOf(result));
  }
  _changed();
}

void RegisterFlowModel::_signedIn(const LoginResult& result) {
  _busy = false;
  const bool signedIn = std::holds_alternative<LoginOk>(result);
  // Created but not signed in, a sign-in refused as busy included.
  _step = signedIn ? RegisterStep::done : RegisterStep::created;
  _changed();
  // Last: the callback may switch the root view and end this page.
  if (signedIn && _onSignedIn) {
    // The copy keeps the function alive if running it destroys this model and its member.
    const auto onSignedIn = _onSignedIn;
    onSignedIn();
  }
}

std::optional<std::optional<std::string>> RegisterFlowModel::back() {
  if (_busy) return std::nullopt;
  if (_step == RegisterStep::created) return std::optional<std::string>(_accountName);
  // From `done` there is no name to hand back, since the account is already signed in.
  return std::optional<std::string>();
}

void RegisterFlowModel::close() { *_open = false; }

std::optional<TextKey> RegisterFlowModel::fieldError(const std::string& field) const {
  const auto it = _fieldErrors.find(field);
  if (it == _fieldErrors.end()) return std::nullopt;
  return it->second;
}

std::optional<RegisterFlowModel::Header> RegisterFlowModel::header() const {
  switch (_step) {
    case RegisterStep::account:
      return Header{"registerAccountStepTitle", 42};
    case RegisterStep::done:
      return Header{"registerDoneStepTitle", 100};
    case RegisterStep::created:
      break;
  }
  return std::nullopt;
}

std::string RegisterFlowModel::doneLine(const AppLocalizations& texts) const {
  return texts.format("registerDoneLine", {{"name", _accountName}});
}

}  // namespace qb::app
