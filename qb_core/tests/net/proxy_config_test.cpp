/*
 * Pins how ProxyConfig::parse splits a setting into host and port, which texts mean no proxy, and
 * which ones throw. The texts are run through tables, and the failing ones are also checked for
 * the message and source text that the exception carries. The last test covers credentials, which
 * depend on the user name alone and stay out of toString.
 */
#include "qb_core/net/proxy_config.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

// The split is at the last colon, so "::1:8080" gives host "::1" and port 8080. Blanks go from
// both ends of the text and around the port, but a blank before the colon stays in the host.
// Leading zeros do not change the port: "00080" is 80.
TEST(ProxyConfig, ParseSettings) {
  struct Case {
    const char* text;
    const char* host;  // null: none (no proxy)
    int port;
  } cases[] = {
      {"", nullptr, 0},
      {"   ", nullptr, 0},
      {"  proxy.lan:3128  ", "proxy.lan", 3128},
      {"proxy.lan: 3128 ", "proxy.lan", 3128},
      {"proxy.lan:65535", "proxy.lan", 65535},
      {"proxy.lan:00080", "proxy.lan", 80},
      {"[::1]:8080", "[::1]", 8080},
      {"::1:8080", "::1", 8080},
      {" spaced host :8080", "spaced host ", 8080},
  };
  for (const auto& c : cases) {
    auto p = ProxyConfig::parse(c.text);
    // Blank text is no error: parse returns an empty optional, and only a text with content can
    // throw.
    if (!c.host) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->host(), c.host);
    EXPECT_EQ(p->port(), c.port);
  }
}

// The port must be plain digits from 1 to 65535, so a sign or a hex prefix is refused. The
// twenty-digit case must be refused as well and not wrap round into the range. An empty host
// counts as a missing host:port form, not as a bad port.
TEST(ProxyConfig, FormatErrorsCarryTheTrimmedText) {
  struct Case {
    const char* text;
    const char* message;
    const char* source;
  } cases[] = {
      {"proxy.lan", "Expected host:port", "proxy.lan"},
      {" :3128 ", "Expected host:port", ":3128"},
      {" proxy.lan: ", "Invalid port", "proxy.lan:"},
      {"proxy.lan:0", "Invalid port", "proxy.lan:0"},
      {"proxy.lan:65536", "Invalid port", "proxy.lan:65536"},
      {"proxy.lan:http", "Invalid port", "proxy.lan:http"},
      {"proxy.lan:+80", "Invalid port", "proxy.lan:+80"},
      {"proxy.lan:0x50", "Invalid port", "proxy.lan:0x50"},
      {"proxy.lan:99999999999999999999", "Invalid port", "proxy.lan:99999999999999999999"},
  };
  for (const auto& c : cases) {
    try {
      ProxyConfig::parse(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ProxyConfigFormatException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
      EXPECT_EQ(e.source(), c.source) << c.text;
    }
  }
}

TEST(ProxyConfig, CredentialsNeverShowInTheText) {
  auto plain = ProxyConfig::parse("proxy.lan:3128");
  EXPECT_FALSE(plain->hasCredentials());
  EXPECT_EQ(plain->toString(), "ProxyConfig(proxy.lan:3128)");

  auto withUser = ProxyConfig::parse("proxy.lan:3128", "alice", "s3cret");
  EXPECT_TRUE(withUser->hasCredentials());
  EXPECT_EQ(withUser->toString(), "ProxyConfig(proxy.lan:3128, credentials: <set>)");
  EXPECT_EQ(withUser->toString().find("alice"), std::string::npos);
  EXPECT_EQ(withUser->toString().find("s3cret"), std::string::npos);

  // A password alone is held but is no credential.
  auto passwordOnly = ProxyConfig::parse("proxy.lan:3128", "", "s3cret");
  EXPECT_FALSE(passwordOnly->hasCredentials());
  EXPECT_FALSE(passwordOnly->username());
  EXPECT_EQ(passwordOnly->password(), "s3cret");
  EXPECT_EQ(passwordOnly->toString(), "ProxyConfig(proxy.lan:3128)");

  // The constructor treats empty strings as absent too, so both ways of building a config agree.
  ProxyConfig blanks("h", 1, std::string(), std::string());
  EXPECT_FALSE(blanks.username());
  EXPECT_FALSE(blanks.password());
  // Not trimmed: a blank is a legitimate character of a password.
  EXPECT_EQ(ProxyConfig::parse("h:1", " u ", " p ")->password(), " p ");
}

}  // namespace
}  // namespace qb
