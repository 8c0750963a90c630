/*
 * Checks which licences the app registers, in what order and with what text, and which site
 * addresses it builds for a language. The licence test fills a fresh registry; the address test
 * replaces the web host in the build settings, then compares a table of languages with full
 * addresses.
 */
#include "app/about/licenses.hpp"

#include <gtest/gtest.h>

#include "qb_core/config/build_settings.hpp"

namespace qb::app {
namespace {

TEST(RegisterLicenses, SoftEtherThenZlibWithItsLicenceInFull) {
  LicenseRegistry registry;
  registerLicenses(registry);
  // Stops the test here on a wrong count, since both entries are indexed below.
  ASSERT_EQ(registry.entries().size(), 2u);
  const auto& softEther = registry.entries()[0];
  const auto& zlib = registry.entries()[1];
  EXPECT_EQ(softEther.package, "SoftEther VPN");
  EXPECT_NE(softEther.text.find("Licensed under the Apache License, Version 2.0"), std::string::npos);
  EXPECT_EQ(zlib.package, "zlib");
  EXPECT_TRUE(zlib.text.starts_with("zlib version 1.3.1"));
  // The three conditions of the licence, with its line breaks kept.
  for (const char* line : {"\n1. The origin of this software must not be misrepresented;",
                           "\n2. Altered source versions must be plainly marked",
                           "\n3. This notice may not be removed or altered from any source distribution."})
    EXPECT_NE(zlib.text.find(line), std::string::npos) << line;
}

TEST(SitePages, RomanianSlugOnlyForExactlyRo) {
  BuildSettings settings = BuildSettings::shipped();
  // A host of the test's own keeps the expected addresses independent of the shipped setting.
  settings.webHost = "site.example.org";
  BuildSettingsOverride over(settings);
  struct Case {
    const char* language;
    const char* privacy;
    const char* terms;
  };
  // The slug is chosen by an exact comparison: a region suffix, capitals or an empty language all
  // fall back to the English pages.
  const Case cases[] = {
      {"ro", "https://site.example.org/politica-de-confidentialitate/",
       "https://site.example.org/termeni-si-conditii/"},
      {"en", "https://site.example.org/privacy-policy/", "https://site.example.org/terms-and-conditions/"},
      {"ro_RO", "https://site.example.org/privacy-policy/", "https://site.example.org/terms-and-conditions/"},
      {"RO", "https://site.example.org/privacy-policy/", "https://site.example.org/terms-and-conditions/"},
      {"", "https://site.example.org/privacy-policy/", "https://site.example.org/terms-and-conditions/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privacyPolicyUri(c.language), c.privacy) << c.language;
    EXPECT_EQ(termsUri(c.language), c.terms) << c.language;
  }
}

}  // namespace
}  // namespace qb::app
