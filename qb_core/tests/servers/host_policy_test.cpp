/*
 * Checks which IPv4 addresses, server names and dial targets the host policy accepts, and that its
 * built-in names follow the build settings in force.
 */
#include "qb_core/servers/host_policy.hpp"

#include <gtest/gtest.h>

#include "qb_core/config/build_settings.hpp"

namespace qb {
namespace {

TEST(HostPolicy, PublicUnicastAndServerNames) {
  for (const char* refused : {"192.168.1.1", "100.64.0.1", "198.19.255.255", "10.0.0.1", "127.0.0.1",
                              "0.1.2.3", "169.254.1.1", "172.16.0.1", "172.31.255.255", "192.0.0.8",
                              "224.0.0.1", "255.255.255.255", "01.2.3.4", "1.2.3", "1.2.3.4 ", "host"})
    EXPECT_FALSE(isPublicUnicastIpv4(refused)) << refused;
  for (const char* allowed :
       {"100.128.0.1", "172.32.0.1", "8.8.8.8", "198.20.0.1", "192.0.1.1", "223.255.255.254"})
    EXPECT_TRUE(isPublicUnicastIpv4(allowed)) << allowed;

  EXPECT_TRUE(isAllowedServerName("BUC-1.QuillBarrow.NET"));
  EXPECT_TRUE(isAllowedServerName("a.qbrw.net"));
  // A domain suffix needs a non-empty label and a dot before it.
  EXPECT_FALSE(isAllowedServerName("qbrw.net"));
  EXPECT_FALSE(isAllowedServerName(".qbrw.net"));
  EXPECT_FALSE(isAllowedServerName("evilqbrw.net"));
  EXPECT_FALSE(isAllowedServerName("198.51.100.11"));
  EXPECT_TRUE(isAllowedDial("198.51.100.11"));
  EXPECT_FALSE(isAllowedDial("10.0.0.1"));

  // Built with true, the policy accepts even what the checks above refuse.
  HostPolicy lifted(true);
  EXPECT_TRUE(lifted.name("anything"));
  EXPECT_TRUE(lifted.dial("10.0.0.1"));
  EXPECT_TRUE(lifted.publicIp("10.0.0.1"));
}

TEST(HostPolicy, BuiltInNamesComeFromTheBuildSettings) {
  BuildSettings s = BuildSettings::shipped();
  s.server1Host = "alpha.example.org";
  BuildSettingsOverride o(s);
  // Configured hosts match without regard to case.
  EXPECT_TRUE(isAllowedServerName("ALPHA.example.org"));
  EXPECT_FALSE(isAllowedServerName("beta.example.org"));
}

}  // namespace
}  // namespace qb
