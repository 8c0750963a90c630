#pragma once

// The account's user name and password as the calls that sign with them
// take them. The text form never shows either value, and each copy wipes
// its password's bytes when it goes, so a crash dump or freed memory does
// not keep it.

#include <string.h>

#include <string>

namespace qb {

struct Credentials {
  std::string username;
  std::string password;

  // Copies stay copies (no move): each one wipes its own buffer.
  ~Credentials() { ::explicit_bzero(password.data(), password.capacity()); }

  std::string toString() const { return "Credentials(<set>)"; }
  bool operator==(const Credentials&) const = default;
};

}  // namespace qb
