/*
 * Keeps the state of an account deletion: a request moves from the form to the scheduled state,
 * and a cancellation moves back. Both calls share one busy flag, so one runs at a time, and each
 * answer returns through _life's guard to a handler that sets errors or switches the state.
 * Changes are reported through one callback after the fields are consistent, so a listener can
 * read the whole model.
 */
#include "app/ui/account/delete_account_model.hpp"

#include <algorithm>
#include <utility>

#include "app/ui/account/account_support.hpp"
#include "qb_core/speed/display_format.hpp"

namespace qb::app {

namespace {

// False for any failure other than a WriteRefused, so the callers fall through to the general
// failure text.
bool deleteRefusedWith(const WriteFailure& failure, std::string_view code) {
  const auto* refused = std::get_if<WriteRefused>(&failure);
  return refused && refused->error == code;
}

}  // namespace

DeleteAccountModel::DeleteAccountModel(AccountCalls calls) : _calls(std::move(calls)) {}

DeleteAccountModel::~DeleteAccountModel() { close(); }

void DeleteAccountModel::_changed() {
  if (_onChanged) _onChanged();
}

void DeleteAccountModel::_clearPassword() {
  // Overwritten before it is let go, so the freed buffer does not keep it.
  std::fill(_password.begin(), _password.end(), '\0');
  _password.clear();
}

void DeleteAccountModel::setPassword(std::string text) {
  // The old text is wiped before the assignment, which could otherwise release its buffer with the
  // password still in it.
  _clearPassword();
  _password = std::move(text);
  _changed();
}

void DeleteAccountModel::setAcknowledged(bool on) {
  _acknowledged = on;
  _changed();
}

void DeleteAccountModel::setPasswordHidden(bool hidden) {
  _passwordHidden = hidden;
  _changed();
}

bool DeleteAccountModel::deleteEnabled() const {
  return !_busy && !_closed && !_scheduled && !_password.empty() && _acknowledged;
}

std::optional<std::string> DeleteAccountModel::dateText() const {
  if (!_scheduled || !_scheduled->scheduledFor) return std::nullopt;
  return formatDate(*_scheduled->scheduledFor);
}

void DeleteAccountModel::requestDeletion() {
  if (!deleteEnabled() || !_calls.deleteRequest) return;
  _busy = true;
  _formError.reset();
  _passwordError.reset();
  _changed();
  // The call gets its own copy, as typed; the field keeps its text until
  // the service accepts.
  _calls.deleteRequest(_acknowledged, _password,
                       _life.guard([this](std::optional<WriteResult<DeleteRequestResult>> answer) {
                         _deleteAnswered(answer);
                       }));
}

void DeleteAccountModel::_deleteAnswered(const std::optional<WriteResult<DeleteRequestResult>>& answer) {
  _busy = false;
  // No value at all is an outcome apart from a WriteFailure, and has its own text.
  if (!answer) {
    _formError = TextKey("writeFailureCredentials");
  } else if (const auto failure = writeFailureOf(*answer)) {
    if (deleteRefusedWith(*failure, "password_invalid"))
      _passwordError = TextKey("deletePageWrongPassword");
    else if (deleteRefusedWith(*failure, "ack_required"))
      _formError = TextKey("deletePageAckRequired");
    else if (deleteRefusedWith(*failure, "not_found"))
      _formError = TextKey("deletePageNotFound");
    else
      _formError = writeFailureText(*failure);
  } else {
    _scheduled = std::get<WriteOk<DeleteRequestResult>>(*answer).value;
    // The card of an earlier cancellation stays up until a new request is accepted; a refused one
    // leaves it as it was.
    _cancelled = false;
    _clearPassword();
    _acknowledged = false;
  }
  _changed();
}

void DeleteAccountModel::cancelDeletion() {
  // cancelEnabled() does not look at _closed, unlike deleteEnabled(), so it is tested here.
  if (!cancelEnabled() || _closed || !_calls.deleteCancel) return;
  _busy = true;
  _formError.reset();
  _changed();
  _calls.deleteCancel(_life.guard(
      [this](std::optional<WriteResult<WriteNothing>> answer) { _cancelAnswered(answer); }));
}

void DeleteAccountModel::_cancelAnswered(const std::optional<WriteResult<WriteNothing>>& answer) {
  _busy = false;
  if (!answer) {
    _formError = TextKey("writeFailureCredentials");
  } else if (const auto failure = writeFailureOf(*answer)) {
    if (deleteRefusedWith(*failure, "nothing_to_cancel")) {
      // With no deletion pending at the service, the scheduled state is dropped too, so the error
      // belongs to the form and not to the scheduled view.
      _scheduled.reset();
      _formError = TextKey("deletePageNothingToCancel");
    } else {
      _formError = writeFailureText(*failure);
    }
  } else {
    _scheduled.reset();
    _cancelled = true;
  }
  _changed();
}

void DeleteAccountModel::close() {
  // Runs from the page as well as the destructor, so a second call must do nothing. Listeners are
  // not told, as the page may be going away.
  if (_closed) return;
  _closed = true;
  _life.end();
  _clearPassword();
}

}  // namespace qb::app
