#pragma once

// The origin of the account service's web API and the paths under it. The
// build may name another origin (a sandbox); only a safe one is taken.

#include <string>
#include <string_view>

namespace qb {

struct ApiOrigin {
  // The build's default origin ("https://" and a host).
  static std::string defaultOrigin();
  // The override of the build when it is a usable origin, else the default.
  static std::string resolve();
  // The override text, trimmed: https with a host, or http with the host
  // "localhost" or "127.0.0.1"; no user information, query or fragment, a
  // path of "" or "/"; rebuilt as scheme://host[:port]. Anything else, and an
  // empty text, gives the default origin.
  static std::string resolve(std::string_view overrideText);
  static std::string loginEndpoint(std::string_view origin);    // origin + "/api_login.php"
  static std::string serversEndpoint(std::string_view origin);  // origin + "/api/servers"
  static std::string appBase(std::string_view origin);          // origin + "/api/app/"
  static bool isSandbox(std::string_view origin);
};

struct BuildConfig {
  static std::string apiOrigin() { return ApiOrigin::resolve(); }
  static bool isSandboxOrigin() { return ApiOrigin::isSandbox(apiOrigin()); }
};

}  // namespace qb
