#pragma once

// The account deletion page's state, without a display: the retyped
// password and the acknowledgement, the one running call, the answer of an
// accepted request (the scheduled view) and the card of a cancellation just
// accepted. The password is sent as typed and cleared once a request was
// accepted; it is never logged.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/account/account_calls.hpp"
#include "app/ui/page_life.hpp"

namespace qb::app {

class DeleteAccountModel {
 public:
  explicit DeleteAccountModel(AccountCalls calls);
  // Closing drops an answer still to come.
  ~DeleteAccountModel();
  DeleteAccountModel(const DeleteAccountModel&) = delete;
  DeleteAccountModel& operator=(const DeleteAccountModel&) = delete;

  void setOnChanged(std::function<void()> onChanged) { _onChanged = std::move(onChanged); }

  // Edits keep the errors until the next action.
  void setPassword(std::string text);
  void setAcknowledged(bool on);
  void setPasswordHidden(bool hidden);

  // A password of blanks counts as typed.
  bool deleteEnabled() const;
  bool cancelEnabled() const { return !_busy && _scheduled.has_value(); }
  // The delete button; nothing unless deleteEnabled().
  void requestDeletion();
  // The cancel button of the scheduled view; nothing unless cancelEnabled().
  void cancelDeletion();
  // The page is gone.
  void close();

  bool scheduledView() const noexcept { return _scheduled.has_value(); }
  const std::optional<DeleteRequestResult>& scheduled() const noexcept { return _scheduled; }
  // The date line's date ("20.01.2027"); none without a date in the answer.
  std::optional<std::string> dateText() const;
  // Only when the answer says no e-mail went out.
  bool mailNoteShown() const noexcept { return _scheduled && _scheduled->mailed == false; }

  const std::string& password() const noexcept { return _password; }
  bool acknowledged() const noexcept { return _acknowledged; }
  bool passwordHidden() const noexcept { return _passwordHidden; }
  bool busy() const noexcept { return _busy; }
  bool cancelled() const noexcept { return _cancelled; }
  std::optional<TextKey> passwordError() const noexcept { return _passwordError; }
  std::optional<TextKey> formError() const noexcept { return _formError; }

 private:
  void _changed();
  void _clearPassword();
  void _deleteAnswered(const std::optional<WriteResult<DeleteRequestResult>>& answer);
  void _cancelAnswered(const std::optional<WriteResult<WriteNothing>>& answer);

  AccountCalls _calls;
  std::function<void()> _onChanged;
  std::string _password;
  bool _acknowledged = false;
  bool _passwordHidden = true;
  bool _busy = false;
  std::optional<TextKey> _passwordError;
  std::optional<TextKey> _formError;
  std::optional<DeleteRequestResult> _scheduled;
  bool _cancelled = false;
  bool _closed = false;
  PageLife _life;
};

}  // namespace qb::app
