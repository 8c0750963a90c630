#pragma once

// The client's one failure value: thrown by any step of a command, printed
// once by runCli, its code the process's exit code.

#include <stdexcept>
#include <string>

namespace qb::cli {

class CliFailure : public std::runtime_error {
 public:
  CliFailure(int exitCode, std::string message, std::string reason)
      : std::runtime_error(message),
        _code(exitCode),
        _message(std::move(message)),
        _reason(std::move(reason)) {}

  int exitCode() const noexcept { return _code; }
  const std::string& message() const noexcept { return _message; }
  const std::string& reason() const noexcept { return _reason; }
  // "CliFailure(<code>, <reason>: <message>)"
  std::string toString() const {
    return "CliFailure(" + std::to_string(_code) + ", " + _reason + ": " + _message + ")";
  }

 private:
  int _code;
  std::string _message;
  std::string _reason;
};

// A bad command line: printed as text with the usage of the command concerned.
class UsageError : public std::runtime_error {
 public:
  UsageError(std::string message, std::string usage)
      : std::runtime_error(std::move(message)), _usage(std::move(usage)) {}
  const std::string& usage() const noexcept { return _usage; }

 private:
  std::string _usage;
};

}  // namespace qb::cli
