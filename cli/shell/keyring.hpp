#pragma once

// The desktop keyring as the client uses it: two entries, "username" and
// "password", each a secret of the system's Secret Service.

#include <optional>
#include <stdexcept>
#include <string>

namespace qb::cli {

class KeyringException : public std::runtime_error {
 public:
  explicit KeyringException(std::string message)
      : std::runtime_error(message), _message(std::move(message)) {}
  const std::string& message() const noexcept { return _message; }
  std::string toString() const { return "KeyringException(" + _message + ")"; }

 private:
  std::string _message;
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual std::string name() const = 0;
  virtual bool available() = 0;
  // After `available` said no: why, when the keyring knows more than that it
  // is missing (a tool present without its service); none otherwise.
  virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
  // The stored value or none; never fails because the keyring is missing.
  virtual std::optional<std::string> read(const std::string& key) = 0;
  // Throws KeyringException.
  virtual void write(const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& key) = 0;
};

}  // namespace qb::cli
