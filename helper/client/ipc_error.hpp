#pragma once

#include <stdexcept>
#include <string>

namespace qb::helper {

// The one failure value of the helper protocol. Handlers throw it; the server
// turns it into an error response; the client throws it again to its caller.
class IpcError : public std::runtime_error {
 public:
  IpcError(std::string code, std::string message);

  const std::string& code() const noexcept { return _code; }
  const std::string& message() const noexcept { return _message; }
  // "IpcError(code: message)"
  std::string toString() const;

 private:
  std::string _code;
  std::string _message;
};

}  // namespace qb::helper
