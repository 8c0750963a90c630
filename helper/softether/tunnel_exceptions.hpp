#pragma once

// The SoftEther driver's failures; each carries one fixed English message.

#include <stdexcept>
#include <string>
#include <string_view>

namespace qb::helper {

class TunnelException : public std::runtime_error {
 public:
  explicit TunnelException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "TunnelException(<message>)"
  virtual std::string toString() const { return "TunnelException(" + message() + ")"; }
};

// The caller's time window ran out.
class TunnelTimeoutException : public TunnelException {
 public:
  using TunnelException::TunnelException;
};

// Raised before any vpncmd run when the client build or the request cannot be used.
class ClientRefusedException : public TunnelException {
 public:
  using TunnelException::TunnelException;
  std::string toString() const override { return "ClientRefusedException(" + message() + ")"; }
};

// Whether the message is one of a failed clean-up of the account step.
bool isAccountGuardError(std::string_view message);

}  // namespace qb::helper
