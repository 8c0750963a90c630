/*
 * Checks which API origin the client ends up with and the endpoint addresses built from it.
 * ApiOrigin::resolve either returns a tidied override or falls back to the default without
 * reporting an error, so a mistyped override looks the same as none.
 */
#include "qb_core/config/api_origin.hpp"

#include <gtest/gtest.h>

#include "qb_core/config/build_settings.hpp"

namespace qb {
namespace {

TEST(ApiOrigin, OnlySafeOverridesAreTaken) {
  const std::string def = ApiOrigin::defaultOrigin();
  // Spaces around the text and one closing slash are removed from an accepted override. Plain http
  // passes for the two loopback hosts and is refused for the sandbox name. A path, query,
  // fragment, user part or out-of-range port such as 0 or 70000 rejects the whole text.
  struct Case {
    const char* overrideText;
    std::string expected;
  } cases[] = {
      {"", def},
      {"   ", def},
      {" http://localhost:8080 ", "http://localhost:8080"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"https://sandbox.example", "https://sandbox.example"},
      {"https://sandbox.example:8443/", "https://sandbox.example:8443"},
      {"http://sandbox.example", def},
      {"https://sandbox.example/api", def},
      {"https://user@sandbox.example", def},
      {"https://sandbox.example/?q=1", def},
      {"https://sandbox.example/#top", def},
      {"ftp://sandbox.example", def},
      {"sandbox.example", def},
      {"https://", def},
      {"https://sandbox.example:0", def},
      {"https://sandbox.example:70000", def},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiOrigin::resolve(c.overrideText), c.expected) << c.overrideText;
}

TEST(ApiOrigin, PathsAndSandboxBadge) {
  EXPECT_EQ(ApiOrigin::loginEndpoint("https://a.example"), "https://a.example/api_login.php");
  EXPECT_EQ(ApiOrigin::serversEndpoint("https://a.example"), "https://a.example/api/servers");
  EXPECT_EQ(ApiOrigin::appBase("https://a.example"), "https://a.example/api/app/");
  // Has to come before the override below is made, since BuildConfig reads the settings in force
  // at the time of the call.
  EXPECT_FALSE(BuildConfig::isSandboxOrigin());
  auto s = buildSettings();
  s.apiOriginOverride = "https://sandbox.example";
  BuildSettingsOverride sandbox(s);
  EXPECT_EQ(BuildConfig::apiOrigin(), "https://sandbox.example");
  EXPECT_TRUE(BuildConfig::isSandboxOrigin());
}

}  // namespace
}  // namespace qb
