/*
 * Checks a fingerprint that identifies a network by transport, public address prefix and whether a
 * proxy is used. The three are joined into one id, and equality and hashing follow that id. The
 * tests cover the JSON round trip, the reading of damaged maps, and how an address is cut down to
 * its prefix.
 */
#include "qb_core/stats/network_fingerprint.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>
#include <unordered_set>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

boost::json::object parseMap(std::string_view text) { return boost::json::parse(text).as_object(); }

// A missing prefix is a question mark in the id but null in JSON, so reading it back gives an
// empty optional and not the text "?".
TEST(NetworkFingerprint, IdAndJsonRoundTrip) {
  NetworkFingerprint wifi{.transport = Transport::wifi, .publicPrefix = std::nullopt, .proxy = false};
  EXPECT_EQ(wifi.id(), "wifi|?|direct");
  EXPECT_EQ(wifi.toString(), "NetworkFingerprint(wifi|?|direct)");
  EXPECT_EQ(json::write(wifi.toJson()), R"({"transport":"wifi","publicPrefix":null,"proxy":false})");
  NetworkFingerprint back = NetworkFingerprint::fromJson(wifi.toJson());
  EXPECT_EQ(back.id(), wifi.id());
  EXPECT_EQ(back.publicPrefix, std::nullopt);

  NetworkFingerprint cell{.transport = Transport::cellular, .publicPrefix = "2001:db8:0::/48", .proxy = true};
  EXPECT_EQ(cell.id(), "cellular|2001:db8:0::/48|proxy");
  EXPECT_EQ(NetworkFingerprint::fromJson(cell.toJson()).id(), cell.id());
}

// Only a JSON true sets proxy; "true" and 1 leave it false, and an unknown transport reads as
// unknown. A prefix may be null or absent, but any other type than a string throws.
TEST(NetworkFingerprint, FromJsonIsLenientExceptForThePrefix) {
  struct Case {
    const char* json;
    const char* id;
  } cases[] = {
      {"{}", "unknown|?|direct"},
      {R"({"transport": "satellite", "proxy": "true"})", "unknown|?|direct"},
      {R"({"transport": 2, "proxy": 1})", "unknown|?|direct"},
      {R"({"transport": "ethernet", "publicPrefix": "10.1.2.0/24", "proxy": true})",
       "ethernet|10.1.2.0/24|proxy"},
      {R"({"transport": "cellular", "publicPrefix": null})", "cellular|?|direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkFingerprint::fromJson(parseMap(c.json)).id(), c.id) << c.json;
  for (const char* bad : {R"({"publicPrefix": 5})", R"({"publicPrefix": false})", R"({"publicPrefix": []})"})
    EXPECT_THROW(NetworkFingerprint::fromJson(parseMap(bad)), std::invalid_argument) << bad;
}

// The order of the keys and the extra key don't reach the id, so a and b are equal. Equal values
// must also hash alike, or the set would keep both; it ends up with two members, a and c.
TEST(NetworkFingerprint, EqualityAndHashGoById) {
  NetworkFingerprint a{.transport = Transport::ethernet, .publicPrefix = "192.0.2.0/24", .proxy = false};
  NetworkFingerprint b = NetworkFingerprint::fromJson(
      parseMap(R"({"proxy": false, "publicPrefix": "192.0.2.0/24", "transport": "ethernet", "extra": 1})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<NetworkFingerprint>{}(a), std::hash<NetworkFingerprint>{}(b));
  // The copy takes its own id from the changed field. Changing a field of something already used
  // as a key would likewise change its hash, so copy first.
  NetworkFingerprint c = a;
  c.proxy = true;
  EXPECT_NE(a, c);
  std::unordered_set<NetworkFingerprint> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

// IPv4 keeps three octets as a /24. IPv6 keeps the first three groups as a /48, in lower case and
// without leading zeros, so 00a0 becomes a0. A :: is expanded first: in 2001:db8::1 the third
// group is 0. White space around the address is trimmed, while host names, short or out-of-range
// addresses and ones that already carry a length give no prefix.
TEST(NetworkFingerprint, PrefixOf) {
  struct Case {
    std::optional<std::string_view> address;
    std::optional<std::string> prefix;
  } cases[] = {
      {"203.0.113.77", "203.0.113.0/24"},
      {"  8.8.4.4\n", "8.8.4.0/24"},
      {"2001:0DB8:00a0:1::5", "2001:db8:a0::/48"},
      {"2001:db8::1", "2001:db8:0::/48"},
      {"::1", "0:0:0::/48"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"1.2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.4/24", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkFingerprint::prefixOf(c.address), c.prefix) << c.address.value_or("<none>");
}

}  // namespace
}  // namespace qb
