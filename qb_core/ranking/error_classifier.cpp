/*
 * Turns an engine error code into one blame: the codes are tested in turn, the first match
 * decides, and an unlisted code falls through to internal.
 */
#include "qb_core/ranking/error_classifier.hpp"

#include <chrono>

namespace qb::ErrorClassifier {

ErrorClass classify(std::optional<MillisTime> lastSignIn, std::string_view code, MillisTime now,
                    std::optional<std::int64_t> activeSessions, bool proxied) {
  if (code == "remote_disconnect") return ErrorClass::none;
  if (code == "auth_failed") {
    // Exactly 10 minutes still counts as recent; an unknown sign-in time or session count leaves
    // the blame on auth.
    const bool recent = lastSignIn && now - *lastSignIn <= std::chrono::minutes(10);
    return recent && activeSessions.value_or(0) >= 1 ? ErrorClass::capacity : ErrorClass::auth;
  }
  if (code == "access_denied") return ErrorClass::account;
  if (code == "sessions_limit" || code == "server_busy") return ErrorClass::capacity;
  if (code == "server_unreachable") return proxied ? ErrorClass::proxy : ErrorClass::route;
  if (code == "proxy_failed") return ErrorClass::proxy;
  return ErrorClass::internal;
}

}  // namespace qb::ErrorClassifier
