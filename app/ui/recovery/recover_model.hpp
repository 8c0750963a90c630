#pragma once

// The password recovery page's state, without a display: the identifier,
// the one recover call and the confirmation, the same for every accepted
// request so that it never tells whether an account matched.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/account/account_calls.hpp"

namespace qb::app {

class RecoverModel {
 public:
  explicit RecoverModel(AccountCalls calls);
  // Closing drops an answer still to come.
  ~RecoverModel();
  RecoverModel(const RecoverModel&) = delete;
  RecoverModel& operator=(const RecoverModel&) = delete;

  void setOnChanged(std::function<void()> onChanged) { _onChanged = std::move(onChanged); }

  // An edit keeps the error until the next send.
  void setIdentifier(std::string text);
  bool sendEnabled() const;
  // The button and the field's send key; nothing unless sendEnabled().
  void send();
  // The page is gone (back closes it in both views).
  void close();

  const std::string& identifier() const noexcept { return _identifier; }
  bool busy() const noexcept { return _busy; }
  bool sent() const noexcept { return _sent; }
  std::optional<TextKey> error() const noexcept { return _error; }

 private:
  void _changed();

  AccountCalls _calls;
  std::function<void()> _onChanged;
  std::shared_ptr<bool> _open = std::make_shared<bool>(true);
  std::string _identifier;
  bool _busy = false;
  bool _sent = false;
  std::optional<TextKey> _error;
};

}  // namespace qb::app
