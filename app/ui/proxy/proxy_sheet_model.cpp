/*
 * Takes a proxy's host, user and password from editing to storage in three steps: parse, check,
 * store. open() starts two independent reads that fill the fields; save() parses them, hands a
 * parsed proxy to checkProxy and goes on to _store only when the verdict is ok. When parsing
 * yields no proxy, the check is skipped. Answers come back through _life.guard, which ties them to
 * the sheet's life.
 */
#include "app/ui/proxy/proxy_sheet_model.hpp"

#include <algorithm>
#include <utility>

#include "app/ui/proxy/proxy_check_text.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::app {

namespace {

bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Without the cast, a UTF-8 byte such as 0xC3 is negative where char is signed, and would
    // count as below 0x20.
    return u < 0x20 || u == 0x7f;
  });
}

std::optional<std::string> noneIfEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string proxySheetErrorText(const AppLocalizations& texts, const ProxySheetError& error) {
  if (error.format) return std::string(texts.text("proxyFormatError"));
  return std::string(proxyCheckMessage(texts, error.check));
}

ParsedProxy parseProxyFields(const std::string& host, const std::string& user, const std::string& password) {
  const std::string text(trimAscii(host));
  // The limit counts bytes after trimming: 300 go on to the parser, 301 are refused.
  if (text.size() > kMaxProxyText || hasControl(text)) return {true, std::nullopt};
  try {
    return {false, ProxyConfig::parse(text, noneIfEmpty(user), noneIfEmpty(password))};
  } catch (const ProxyConfigFormatException&) {
    return {true, std::nullopt};
  }
}

ProxySheetModel::ProxySheetModel(AppActions& actions, std::function<void()> onClose)
    : _actions(actions), _onClose(std::move(onClose)) {}

void ProxySheetModel::open() {
  _actions.readProxy(_life.guard([this](const StoredProxy& stored) {
    if (!_hostTouched) _host = stored.hostPort;
    if (!_userTouched) _user = stored.user;
    _changed();
  }));
  _actions.loadProxyPassword(_life.guard([this](const std::optional<std::string>& stored) {
    // Never over what the user typed meanwhile.
    if (!stored || _passwordTouched || !_password.empty()) return;
    _password = *stored;
    _changed();
  }));
}

void ProxySheetModel::setHost(std::string host) {
  _host = std::move(host);
  _hostTouched = true;
  // A new host text drops the old error; edits of user or password leave it standing.
  _error.reset();
  _changed();
}

void ProxySheetModel::setUser(std::string user) {
  _user = std::move(user);
  _userTouched = true;
  _changed();
}

void ProxySheetModel::setPassword(std::string password) {
  _password = std::move(password);
  _passwordTouched = true;
  _changed();
}

void ProxySheetModel::save() {
  // One save at a time: a second call does nothing while a check or a store is running.
  if (_checking || _storing) return;
  const std::string user(trimAscii(_user));
  ParsedProxy parsed = parseProxyFields(_host, user, _password);
  if (parsed.formatError) {
    _error = ProxySheetError{true};
    _changed();
    return;
  }
  // Host and user go on trimmed, as they were parsed; the password goes on as typed.
  ProxyToStore toStore{std::string(trimAscii(_host)), noneIfEmpty(user), _password};
  if (!parsed.proxy) return _store(std::move(toStore));
  // Set before the call, so an answer given from within checkProxy is not overwritten afterwards.
  _checking = true;
  _error.reset();
  _changed();
  _actions.checkProxy(std::move(*parsed.proxy),
                      _life.guard([this, toStore = std::move(toStore)](ProxyCheck check) mutable {
                        _checking = false;
                        if (check != ProxyCheck::ok) {
                          _error = ProxySheetError{false, check};
                          _changed();
                          return;
                        }
                        _changed();
                        _store(std::move(toStore));
                      }));
}

void ProxySheetModel::_store(ProxyToStore proxy) {
  _storing = true;
  _actions.storeProxy(std::move(proxy), _life.guard([this] {
    // Cleared before _onClose, so no member is written after the callback that closes the sheet.
    _storing = false;
    if (_onClose) _onClose();
  }));
}

}  // namespace qb::app
