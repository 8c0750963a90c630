#pragma once

// Why the connect road stops before a request is sent: the proxy failed, the
// account refused the login, or no server (and no plan) can be reached. Each
// client turns it into its own words and exit code; the message and reason
// are the road's.

#include <stdexcept>
#include <string>

namespace qb {

enum class ConnectRefusalKind { proxyFailed, invalidCredentials, noServer };

class ConnectRefusal : public std::runtime_error {
 public:
  ConnectRefusal(ConnectRefusalKind kind, std::string message, std::string reason)
      : std::runtime_error(message), _kind(kind), _message(std::move(message)), _reason(std::move(reason)) {}

  ConnectRefusalKind kind() const noexcept { return _kind; }
  const std::string& message() const noexcept { return _message; }
  // "proxy_failed", "invalid_credentials", "no_server", "restricted_failed", "no_plan"
  const std::string& reason() const noexcept { return _reason; }

 private:
  ConnectRefusalKind _kind;
  std::string _message;
  std::string _reason;
};

}  // namespace qb
