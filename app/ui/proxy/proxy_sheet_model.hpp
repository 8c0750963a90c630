#pragma once

// The proxy sheet without its widgets: the three fields, the error under
// the host field, the check and the storing. Plain C++; the sheet draws it
// again on every `onChanged`.
//
// What is stored after a passed check is the proxy that was checked: the
// fields stay editable during the check, and a text edited meanwhile was
// never checked. The stored values that arrive after the sheet opened fill
// only a field the user has not touched.

#include <functional>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/app_actions.hpp"
#include "app/ui/page_life.hpp"

namespace qb::app {

// A host text longer than this is refused before it is parsed: no host name
// and port come near it.
inline constexpr std::size_t kMaxProxyText = 300;

struct ProxySheetError {
  bool format = false;  // else the check's verdict
  ProxyCheck check = ProxyCheck::ok;
  bool operator==(const ProxySheetError&) const = default;
};

std::string proxySheetErrorText(const AppLocalizations& texts, const ProxySheetError& error);

// The host text read as the sheet does: none for no proxy, a format error
// for a text that is not host:port, too long, or holds control characters.
struct ParsedProxy {
  bool formatError = false;
  std::optional<ProxyConfig> proxy;
};
ParsedProxy parseProxyFields(const std::string& host, const std::string& user, const std::string& password);

class ProxySheetModel {
 public:
  // `onClose` closes the sheet after a stored proxy.
  ProxySheetModel(AppActions& actions, std::function<void()> onClose);

  // Reads the stored host, user and password.
  void open();
  // The sheet closed by any means: what is running finishes without effect.
  void close() { _life.end(); }

  void setHost(std::string host);
  void setUser(std::string user);
  void setPassword(std::string password);
  const std::string& host() const noexcept { return _host; }
  const std::string& user() const noexcept { return _user; }
  const std::string& password() const noexcept { return _password; }
  const std::optional<ProxySheetError>& error() const noexcept { return _error; }
  bool checking() const noexcept { return _checking; }

  void save();

  std::function<void()> onChanged;

 private:
  void _changed() {
    if (onChanged) onChanged();
  }
  void _store(ProxyToStore proxy);

  AppActions& _actions;
  std::function<void()> _onClose;
  std::string _host;
  std::string _user;
  std::string _password;
  bool _hostTouched = false;
  bool _userTouched = false;
  bool _passwordTouched = false;
  bool _checking = false;
  bool _storing = false;
  std::optional<ProxySheetError> _error;
  PageLife _life;  // last: ends first
};

}  // namespace qb::app
