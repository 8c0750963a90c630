/*
 * Turns the build's optional override text into the origin that the endpoint paths are appended
 * to. Each check that fails falls back to the build's default origin, so a bad override is dropped
 * without an error.
 */
#include "qb_core/config/api_origin.hpp"

#include <boost/url/parse.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"

namespace qb {

std::string ApiOrigin::defaultOrigin() { return buildSettings().apiOrigin; }

std::string ApiOrigin::resolve() { return resolve(buildSettings().apiOriginOverride); }

std::string ApiOrigin::resolve(std::string_view overrideText) {
  auto text = trimAscii(overrideText);
  if (text.empty()) return defaultOrigin();
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return defaultOrigin();
  const auto& u = *parsed;
  const std::string scheme(u.scheme());
  const std::string host(u.encoded_host());
  if (host.empty() || u.has_userinfo() || u.has_query() || u.has_fragment()) return defaultOrigin();
  // A lone "/" is accepted but not copied into the result, because the endpoint functions add
  // their own leading slash.
  if (!(u.encoded_path().empty() || u.encoded_path() == "/")) return defaultOrigin();
  const bool ok = scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1"));
  if (!ok) return defaultOrigin();
  std::string origin = scheme + "://" + host;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return defaultOrigin();
    origin += ":" + std::string(u.port());
  }
  return origin;
}

std::string ApiOrigin::loginEndpoint(std::string_view origin) {
  return std::string(origin) + "/api_login.php";
}

std::string ApiOrigin::serversEndpoint(std::string_view origin) {
  return std::string(origin) + "/api/servers";
}

std::string ApiOrigin::appBase(std::string_view origin) { return std::string(origin) + "/api/app/"; }

// Compares plain text, so the default origin with ":443" written out counts as a sandbox.
bool ApiOrigin::isSandbox(std::string_view origin) { return origin != defaultOrigin(); }

}  // namespace qb
