/*
 * Renders one account twice: as JSON for programs and as four aligned lines for people. Both take
 * the same AccountInfo but write the date differently, "2027-03-05" in JSON and "05.03.2027" on
 * the terminal.
 */
#include "cli/print/account_output.hpp"

#include <cstdio>

namespace qb::cli {

namespace {

const char* statusLabel(AccountStatus s) {
  switch (s) {
    case AccountStatus::active:
      return "Active";
    case AccountStatus::nearExpiration:
      return "Near expiration";
    case AccountStatus::expired:
      return "Expired";
    case AccountStatus::inactive:
      return "Inactive";
    case AccountStatus::unknown:
      return "Unknown";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about a new status without a label.
  return "Unknown";
}

}  // namespace

boost::json::object accountJson(const std::string& user, const AccountInfo& a) {
  boost::json::object m;
  m["username"] = user;
  m["status"] = accountStatusName(a.status);
  if (a.expiration) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(a.expiration->year()),
                  static_cast<unsigned>(a.expiration->month()), static_cast<unsigned>(a.expiration->day()));
    m["expires"] = buf;
  } else {
    m["expires"] = nullptr;
  }
  // Kept beside the parsed date, so a reader still has the original text when "expires" is null.
  m["expirationRaw"] = a.expirationRaw;
  m["sessions"] = a.sessions;
  return m;
}

std::vector<std::string> accountHuman(const std::string& user, const AccountInfo& a) {
  // The raw text stands in when there is no parsed date, so the line may be in another format.
  std::string expires = a.expirationRaw;
  if (a.expiration) {
    char buf[32];
    // The date as it reads on the terminal: day, month and year.
    std::snprintf(buf, sizeof buf, "%02u.%02u.%d", static_cast<unsigned>(a.expiration->day()),
                  static_cast<unsigned>(a.expiration->month()), static_cast<int>(a.expiration->year()));
    expires = buf;
  }
  return {"Account:    " + user, std::string("Status:     ") + statusLabel(a.status),
          "Expires:    " + expires, "Sessions:   " + std::to_string(a.sessions) + " open"};
}

}  // namespace qb::cli
