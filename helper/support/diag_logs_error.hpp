#pragma once

// The failures of the log service, apart from the IPC protocol: the IPC server
// turns them into its wire errors.

#include <stdexcept>
#include <string>

namespace qb::helper {

// The request cannot be served as asked (the message says why, for the user).
class DiagLogsBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string message() const { return what(); }
};

// A log source could not be read.
class DiagLogsUnavailable : public std::runtime_error {
 public:
  explicit DiagLogsUnavailable(const std::string& message)
      : std::runtime_error(message), _text("DiagLogsUnavailable(" + message + ")") {}
  std::string message() const { return what(); }
  // "DiagLogsUnavailable(message)"
  const std::string& toString() const noexcept { return _text; }

 private:
  std::string _text;
};

}  // namespace qb::helper
