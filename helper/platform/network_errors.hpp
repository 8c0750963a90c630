#pragma once

#include <stdexcept>
#include <string>

namespace qb::helper {

// A problem of the host's set-up that the user must fix; not retried.
class NetworkSetupException : public std::runtime_error {
 public:
  explicit NetworkSetupException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "NetworkSetupException(<message>)"
  std::string toString() const { return "NetworkSetupException(" + message() + ")"; }
};

// One network step failed for this attempt; the engine may retry.
class NetworkStepFailed : public std::runtime_error {
 public:
  explicit NetworkStepFailed(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "NetworkStepFailed(<message>)"
  std::string toString() const { return "NetworkStepFailed(" + message() + ")"; }
};

}  // namespace qb::helper
