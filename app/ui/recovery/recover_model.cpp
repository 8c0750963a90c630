/*
 * Sends one recovery request at a time and turns its answer into an error key or the lasting sent
 * state, reporting changes through _onChanged.
 */
#include "app/ui/recovery/recover_model.hpp"

#include <utility>

#include "app/ui/account/account_support.hpp"

namespace qb::app {

RecoverModel::RecoverModel(AccountCalls calls) : _calls(std::move(calls)) {}

RecoverModel::~RecoverModel() { *_open = false; }

void RecoverModel::_changed() {
  if (_onChanged) _onChanged();
}

void RecoverModel::setIdentifier(std::string text) {
  _identifier = std::move(text);
  _changed();
}

bool RecoverModel::sendEnabled() const { return !_busy && !_sent && !trimmedText(_identifier).empty(); }

void RecoverModel::send() {
  if (!sendEnabled() || !*_open) return;
  _busy = true;
  _error.reset();
  _changed();
  // The callback holds its own share of the flag, so it can still read it after the model is
  // destroyed and return before touching any member.
  _calls.recover(trimmedText(_identifier), [this, open = _open](const WriteResult<WriteNothing>& result) {
    if (!*open) return;
    _busy = false;
    if (const auto failure = writeFailureOf(result))
      _error = writeFailureText(*failure);
    else
      _sent = true;
    _changed();
  });
}

void RecoverModel::close() { *_open = false; }

}  // namespace qb::app
