#pragma once

// How a qbctl command ends when it cannot finish: the exit code and the one
// line it prints on standard error.

#include <stdexcept>
#include <string>

namespace qb::helper::qbctl {

enum ExitCode : int {
  kExitOk = 0,
  // The helper refused, a wait timed out, an answer was unusable.
  kExitFailed = 1,
  // The helper's socket could not be opened (or is not root's).
  kExitUnreachable = 2,
  // The command line or the environment is wrong.
  kExitUsage = 64,
};

class ToolFailure : public std::runtime_error {
 public:
  ToolFailure(ExitCode code, const std::string& message) : std::runtime_error(message), _code(code) {}
  ExitCode code() const noexcept { return _code; }

 private:
  ExitCode _code;
};

inline ToolFailure usageFault(const std::string& message) { return ToolFailure(kExitUsage, message); }

}  // namespace qb::helper::qbctl
