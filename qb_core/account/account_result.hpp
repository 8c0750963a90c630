#pragma once

// The outcomes of the account service's read calls. Every outcome, every
// network failure included, is a value; callers tell them apart by kind.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qb_core/account/account_info.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/servers/server_directory.hpp"

namespace qb {

// What failed, by kind: the client's time-out, a socket error, an HTTP
// protocol error (or an unexpected status), a failed TLS handshake, an answer
// that is not JSON, an answer of an unexpected shape, anything else.
enum class FailureKind { timeout, socket, http, tls, syntax, format, other };

struct AccountFailure {
  FailureKind kind = FailureKind::other;
  std::string message;

  std::string_view kindName() const noexcept;
  // "http: HTTP 503"
  std::string toString() const;
  bool operator==(const AccountFailure&) const = default;
};

struct LoginOk {
  AccountInfo account;
};

// The service refused the user name and password.
struct InvalidCredentials {
  std::string message;
  std::string toString() const { return "InvalidCredentials(" + message + ")"; }
};

struct AccountUnreachable {
  AccountFailure cause;
  // Names only the cause's kind: "AccountUnreachable(timeout)".
  std::string toString() const { return "AccountUnreachable(" + std::string(cause.kindName()) + ")"; }
};

struct ProxyError {
  std::optional<int> status;
  std::string message;
  std::string toString() const {
    return "ProxyError(" + (status ? std::to_string(*status) : std::string("null")) + ", " + message + ")";
  }
};

using LoginResult = std::variant<LoginOk, InvalidCredentials, AccountUnreachable, ProxyError>;

struct ServersOk {
  ServerDirectory directory;
};

struct ServersFailed {
  std::variant<AccountFailure, InvalidCredentials> cause;
  std::string toString() const {
    return "ServersFailed(" + std::visit([](const auto& c) { return c.toString(); }, cause) + ")";
  }
};

// The failure first: a directory has no empty value, and awaiting a result
// needs one.
using ServersResult = std::variant<ServersFailed, ServersOk>;

// The sign-in with a proxy pre-check and a direct retry.
struct AccountLogin {
  LoginResult result;
  bool proxyBypassed = false;
  std::optional<ProxyCheck> proxyCheck;  // the failed pre-check, if one failed
};

}  // namespace qb
