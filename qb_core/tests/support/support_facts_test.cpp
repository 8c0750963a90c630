/*
 * Checks the small functions that turn platform, device and clock values into the app and device
 * facts of a support package. The first tests take variant, form, device id and UTC offset one at
 * a time; the last one runs supportAppInfoOf and supportDeviceInfoOf, whose results combine the
 * same rules. Tests that depend on local time set a zone for their scope.
 */
#include "qb_core/support/support_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qb_core/testing/time_zone_scope.hpp"

namespace qb {
namespace {

// The wire name alone does not identify a variant: ios and macosStore share appex, and three
// variants share website. Together with the os each row is unique.
TEST(SupportFacts, EveryVariantRow) {
  struct Row {
    SupportVariant variant;
    const char* os;
    const char* wire;
    bool desktop;
    const char* text;
  };
  std::vector<Row> rows = {
      {SupportVariant::ios, "ios", "appex", false, "SupportVariant.ios"},
      {SupportVariant::macosStore, "macos", "appex", true, "SupportVariant.macosStore"},
      {SupportVariant::macosDirect, "macos", "sysex", true, "SupportVariant.macosDirect"},
      {SupportVariant::android, "android", "website", false, "SupportVariant.android"},
      {SupportVariant::windowsSite, "windows", "website", true, "SupportVariant.windowsSite"},
      {SupportVariant::windowsStore, "windows", "store", true, "SupportVariant.windowsStore"},
      {SupportVariant::linux, "linux", "website", true, "SupportVariant.linux"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(supportVariantOs(r.variant), r.os) << r.text;
    EXPECT_EQ(supportVariantWire(r.variant), r.wire) << r.text;
    EXPECT_EQ(supportVariantIsDesktop(r.variant), r.desktop) << r.text;
    EXPECT_EQ(supportVariantText(r.variant), r.text);
  }
}

// The flag matters just for macos and windows, where true picks the store variant and an unset
// flag on macos counts as false. An os outside the table gives no variant instead of a default.
TEST(SupportFacts, VariantOfThePlatform) {
  EXPECT_EQ(supportVariantFor("linux", true), SupportVariant::linux);
  EXPECT_EQ(supportVariantFor("linux", false), SupportVariant::linux);
  EXPECT_EQ(supportVariantFor("linux", std::nullopt), SupportVariant::linux);
  EXPECT_EQ(supportVariantFor("macos", true), SupportVariant::macosStore);
  EXPECT_EQ(supportVariantFor("macos", std::nullopt), SupportVariant::macosDirect);
  EXPECT_EQ(supportVariantFor("windows", true), SupportVariant::windowsStore);
  EXPECT_EQ(supportVariantFor("windows", false), SupportVariant::windowsSite);
  EXPECT_EQ(supportVariantFor("android", true), SupportVariant::android);
  EXPECT_EQ(supportVariantFor("ios", false), SupportVariant::ios);
  EXPECT_EQ(supportVariantFor("fuchsia", false), std::nullopt);
  EXPECT_EQ(kSupportVariant, SupportVariant::linux);
}

// A known form is kept even when the flag is true; an unknown or empty one becomes tv with the
// flag, else desktop or phone by variant. A device id must be 40 lower-case hex digits; other text
// becomes empty and is not repaired.
TEST(SupportFacts, FormAndDeviceId) {
  EXPECT_EQ(supportFormOf("tablet", SupportVariant::linux, true), "tablet");
  EXPECT_EQ(supportFormOf("laptop", SupportVariant::linux, false), "desktop");
  EXPECT_EQ(supportFormOf("", SupportVariant::linux, true), "tv");
  EXPECT_EQ(supportFormOf("watch", SupportVariant::android, false), "phone");
  EXPECT_EQ(supportDeviceIdOf(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(supportDeviceIdOf(std::string(40, 'A')), "");
  EXPECT_EQ(supportDeviceIdOf(std::string(41, 'a')), "");
  EXPECT_EQ(supportDeviceIdOf(""), "");
}

TEST(SupportFacts, UtcOffsetInWholeMinutes) {
  auto now = std::chrono::system_clock::now();
  {
    // POSIX zone strings count hours west of Greenwich as positive, so 3:30 means UTC-3:30, or
    // -210 minutes. Neither zone has summer time, so the result does not depend on today's date.
    testing::TimeZoneScope zone("<-0330>3:30");
    EXPECT_EQ(supportUtcOffsetMinutes(now), -210);
  }
  {
    testing::TimeZoneScope zone("<+02>-2");
    EXPECT_EQ(supportUtcOffsetMinutes(now), 120);
  }
}

TEST(SupportFacts, AppAndDeviceFactsOfAPackage) {
  auto app = supportAppInfoOf(SupportVariant::linux);
  // Version and build are literals here and have to change together with the app's.
  EXPECT_EQ(app.version, "6.2.2");
  EXPECT_EQ(app.build, "102");
  EXPECT_EQ(app.os, "linux");
  EXPECT_EQ(app.dist, "website");
  EXPECT_EQ(app.variant, "website");

  testing::TimeZoneScope zone(testing::kBucharestTz);
  DeviceInfo device{.deviceId = "not-an-id", .form = "convertible", .model = "X1", .osVersion = "Debian 12"};
  // A fixed January date, because Bucharest is at +120 minutes in winter and +180 in summer.
  auto winter = std::chrono::sys_days(std::chrono::year(2026) / 1 / 15);
  auto facts = supportDeviceInfoOf(device, SupportVariant::linux, false, "ro", winter);
  EXPECT_EQ(facts.form, "desktop");
  EXPECT_EQ(facts.model, "X1");
  EXPECT_EQ(facts.osVersion, "Debian 12");
  EXPECT_EQ(facts.deviceId, "");
  EXPECT_EQ(facts.locale, "ro");
  EXPECT_EQ(facts.utcOffsetMin, 120);
}

}  // namespace
}  // namespace qb
