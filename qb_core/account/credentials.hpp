#pragma once

// The account's user name and password as the calls that sign with them
// take them. The text form never shows either value.

#include <string>

namespace qb {

struct Credentials {
  std::string username;
  std::string password;

  std::string toString() const { return "Credentials(<set>)"; }
  bool operator==(const Credentials&) const = default;
};

}  // namespace qb
