#pragma once

// What an engine error code blames: the route, the server's capacity, the
// credentials, the account, the proxy, or something internal.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qb_core/ranking/error_class.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::ErrorClassifier {

// "auth_failed" within 10 minutes after a sign-in the account service
// accepted, while the account reports an active session, is the server
// refusing one session too many (capacity), not bad credentials.
ErrorClass classify(std::optional<MillisTime> lastSignIn, std::string_view code, MillisTime now,
                    std::optional<std::int64_t> activeSessions, bool proxied);

}  // namespace qb::ErrorClassifier
