/*
 * Checks how speed test points are built, parsed and chosen, all against lab settings that stand
 * in for the build's own for the length of each test. The first tests cover the URLs of the three
 * kinds of point and the text form of an override. The later ones map hosts to own servers and use
 * that mapping to decide which point a test may use: a host of a server in the given set does not
 * ride the tunnel. The choice functions return an empty optional when no point fits.
 */
#include "qb_core/speed/speed_endpoint.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "qb_core/config/build_settings.hpp"

namespace qb {
namespace {

// Local names, so that nothing depends on the shipped values.
BuildSettings speedLabSettings() {
  BuildSettings s = BuildSettings::shipped();
  s.server1Host = "buc-1.example.net";
  s.server1Ip = "192.0.2.11";
  s.server1AltHost = "buc-1.alt.example";
  s.server2Host = "buc-2.example.net";
  s.server2Ip = "192.0.2.12";
  s.server2AltHost = "buc-2.alt.example";
  s.server2ExtraHost = "ro-2.example.net";
  s.server2ExtraAltHost = "ro-2.alt.example";
  // buc-2 has two rows, so lookups by server must return both, in table order, and a choice that
  // skips buc-1 lands on ls2.
  s.libreSpeedHosts = {
      {"ls1.example.net", "buc-1"}, {"ls2.example.net", "buc-2"}, {"ls3.example.net", "buc-2"}};
  s.ownDomainSuffix = ".example.net";
  s.cdnSpeedOrigin = "https://speed.cdn.example";
  return s;
}

// Holds the override as a member, so it is in place before the test body runs and stays until the
// fixture is destroyed.
class SpeedEndpointTest : public ::testing::Test {
 protected:
  BuildSettingsOverride settings{speedLabSettings()};
};

// A node's URLs carry its name while its probe goes to a fixed address, so the two must not be
// mixed up. A LibreSpeed point uses one host for both.
TEST_F(SpeedEndpointTest, UrlsOfTheThreeKinds) {
  const auto node = SpeedEndpoint::node("buc-1.example.net");
  EXPECT_EQ(node.download(0), "https://buc-1.example.net:9443/__down?bytes=0");
  EXPECT_EQ(node.upload(), "https://buc-1.example.net:9443/__up");
  EXPECT_EQ(node.probeHost(), "198.18.0.1");
  EXPECT_EQ(node.port(), 9443);
  EXPECT_EQ(node.name(), "node");
  EXPECT_EQ(node.toString(), "SpeedEndpoint(node)");

  // ckSize counts units of 1,048,576 bytes, rounded up and kept between 1 and 1024. One byte over
  // a unit gives 2, 25,000,000 bytes are 23.8 units and give 24, and 4 GiB would be 4096 but stops
  // at 1024. Zero bytes still ask for one unit.
  const auto ls = SpeedEndpoint::libreSpeed("ls1.example.net");
  const struct {
    std::uint64_t bytes;
    const char* url;
  } sizes[] = {
      {0, "https://ls1.example.net:8443/garbage?ckSize=1"},
      {1'048'576, "https://ls1.example.net:8443/garbage?ckSize=1"},
      {1'048'577, "https://ls1.example.net:8443/garbage?ckSize=2"},
      {25'000'000, "https://ls1.example.net:8443/garbage?ckSize=24"},
      {std::uint64_t{4} << 30, "https://ls1.example.net:8443/garbage?ckSize=1024"},
      {std::uint64_t{1} << 40, "https://ls1.example.net:8443/garbage?ckSize=1024"},
  };
  for (const auto& s : sizes) EXPECT_EQ(ls.download(s.bytes), s.url) << s.bytes;
  EXPECT_EQ(ls.upload(), "https://ls1.example.net:8443/empty");
  EXPECT_EQ(ls.name(), "ls1.example.net");
  EXPECT_EQ(ls.probeHost(), "ls1.example.net");

  const auto cdn = SpeedEndpoint::cloudflare();
  EXPECT_EQ(cdn.uri(), "https://speed.cdn.example/");
  EXPECT_EQ(cdn.name(), "cloudflare");
  EXPECT_EQ(cdn.port(), 443);
  EXPECT_FALSE(cdn.isLibreSpeed());

  // Equal points must hash alike: the two node values built apart count once, which leaves two
  // entries out of three.
  std::unordered_set<SpeedEndpoint> set{node, ls, SpeedEndpoint::node("buc-1.example.net")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(SpeedEndpoint::libreSpeedAt(ls.uri()), SpeedEndpoint::node("ls1.example.net"));
}

// An accepted text is trimmed, must be https with a host, and may have a port and a path. A query,
// a fragment or user data makes it invalid, and so does the CDN speed host or a name below it. The
// base always ends in a slash, because the request names are appended to it: "/speed" becomes
// "/speed/" and then "/speed/garbage".
TEST_F(SpeedEndpointTest, OverrideText) {
  const struct {
    const char* text;
    std::optional<std::string> base;
  } cases[] = {
      {"", std::nullopt},
      {"  https://probe.example.org/speed  ", "https://probe.example.org/speed/"},
      {"https://probe.example.org", "https://probe.example.org/"},
      {"https://probe.example.org:7000/a/", "https://probe.example.org:7000/a/"},
      {"http://probe.example.org/", std::nullopt},
      {"https://probe.example.org/?x=1", std::nullopt},
      {"https://probe.example.org/#top", std::nullopt},
      {"https://user:pw@probe.example.org/", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"https://speed.cdn.example/", std::nullopt},
      {"https://eu.SPEED.cdn.example/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = parseExperimentEndpointText(c.text);
    EXPECT_EQ(e ? std::optional(e->uri()) : std::nullopt, c.base) << c.text;
  }
  EXPECT_EQ(parseExperimentEndpointText("https://probe.example.org/speed")->download(1),
            "https://probe.example.org/speed/garbage?ckSize=1");
  EXPECT_FALSE(parseExperimentEndpoint());  // the build's text is empty
}

// Host lookups ignore letter case and know a server by its main name, its address, its other names
// and its LibreSpeed rows.
TEST_F(SpeedEndpointTest, HostsAndServers) {
  EXPECT_EQ(ownNodeOfHost("LS2.Example.NET"), "buc-2");
  EXPECT_EQ(ownNodeOfHost("192.0.2.11"), "buc-1");
  EXPECT_EQ(ownNodeOfHost("RO-2.alt.example"), "buc-2");
  EXPECT_EQ(ownNodeOfHost("elsewhere.example.org"), std::nullopt);
  EXPECT_TRUE(isServerDialAddress("192.0.2.12"));
  EXPECT_FALSE(isServerDialAddress(kNodeTunnelAddress));
  EXPECT_TRUE(isCloudflareSpeedHost("Speed.CDN.example"));
  EXPECT_TRUE(isCloudflareSpeedHost("a.speed.cdn.example"));
  // A name below the CDN host counts only after a dot, so a plain suffix match would wrongly
  // accept this one.
  EXPECT_FALSE(isCloudflareSpeedHost("xspeed.cdn.example"));
  EXPECT_EQ(libreSpeedHostsOf("buc-2"), (std::vector<std::string>{"ls2.example.net", "ls3.example.net"}));
  EXPECT_TRUE(allowsInvalidCertificate("LS1.example.net", 8443));
  // Both the listed host and port 8443 are needed: the same host on 443 and an unlisted host on
  // 8443 are refused.
  EXPECT_FALSE(allowsInvalidCertificate("ls1.example.net", 443));
  EXPECT_FALSE(allowsInvalidCertificate("other.example.net", 8443));

  // For buc-1 the first row lies outside the own domain, the second inside it in mixed case, and
  // the third is an address row whose name is outside it. That gives each rule of nodeTlsNameOf a
  // row to pick or pass over.
  const std::vector<ServerEndpoint> list = {
      {"buc-1", "buc-1.alt.example", "buc-1.alt.example", EndpointKind::directName},
      {"buc-1", "buc-1.example.net", "BUC-1.Example.net", EndpointKind::directName},
      {"buc-1", "192.0.2.11", "ip-name.other.org", EndpointKind::directIp},
      {"buc-2", "buc-2.alt.example", "buc-2.alt.example", EndpointKind::directName},
      {"buc-3", "192.0.2.13", "", EndpointKind::directIp},
  };
  // An address row's name wins even after an own-domain name was seen.
  EXPECT_EQ(nodeTlsNameOf("buc-1", list), "ip-name.other.org");
  // Without the address row the own-domain name is used. The suffix is compared without regard to
  // case, and the name comes back as it was spelled.
  EXPECT_EQ(nodeTlsNameOf("buc-1", {list[0], list[1]}), "BUC-1.Example.net");
  EXPECT_EQ(nodeTlsNameOf("buc-2", list), std::nullopt);  // no own-domain name
  EXPECT_EQ(nodeTlsNameOf("buc-3", list), std::nullopt);  // empty names are skipped
  // A node point needs a server, a true flag and a TLS name from the list; the two calls after
  // this one drop the flag and the server in turn.
  EXPECT_EQ(nodeMeasureEndpointFor("buc-1", true, list), SpeedEndpoint::node("ip-name.other.org"));
  EXPECT_EQ(nodeMeasureEndpointFor("buc-1", false, list), std::nullopt);
  EXPECT_EQ(nodeMeasureEndpointFor(std::nullopt, true, list), std::nullopt);
}

TEST_F(SpeedEndpointTest, WhatRidesTheTunnelAndWhichPointAnExperimentGets) {
  const auto node = SpeedEndpoint::node("buc-1.example.net");
  const auto ls1 = SpeedEndpoint::libreSpeed("ls1.example.net");
  const auto ls2 = SpeedEndpoint::libreSpeed("ls2.example.net");
  const auto outside = *parseExperimentEndpointText("https://probe.example.org/");
  const auto onCdn = SpeedEndpoint::libreSpeedAt("https://speed.cdn.example/x/");
  const ServerIdSet one{"buc-1"}, both{"buc-1", "buc-2"};

  EXPECT_TRUE(experimentEndpointRidesTunnel(node, both));
  // ls1 belongs to buc-1, which is in the set, so it stays outside the tunnel; ls2 belongs to
  // buc-2 and rides it. The CDN service does not ride even with an empty set.
  EXPECT_FALSE(experimentEndpointRidesTunnel(ls1, one));
  EXPECT_TRUE(experimentEndpointRidesTunnel(ls2, one));
  EXPECT_TRUE(experimentEndpointRidesTunnel(outside, both));
  EXPECT_FALSE(experimentEndpointRidesTunnel(SpeedEndpoint::cloudflare(), {}));

  // The order is node point, then override, then the first LibreSpeed row that rides the tunnel,
  // the last only if the flag allows it. With buc-1 in the set the table gives ls2, with an empty
  // set ls1, and with both servers nothing. A node point is taken even then.
  EXPECT_EQ(experimentEndpointFor(one, node, true, outside), node);
  EXPECT_EQ(experimentEndpointFor(one, std::nullopt, true, outside), outside);
  EXPECT_EQ(experimentEndpointFor(one, std::nullopt, true, std::nullopt), ls2);
  EXPECT_EQ(experimentEndpointFor({}, std::nullopt, true, std::nullopt), ls1);
  EXPECT_EQ(experimentEndpointFor(one, std::nullopt, false, std::nullopt), std::nullopt);
  EXPECT_EQ(experimentEndpointFor(both, std::nullopt, true, std::nullopt), std::nullopt);
  EXPECT_EQ(experimentEndpointFor(both, node, true, std::nullopt), node);
  // An override on the CDN service ends the search, LibreSpeed allowed or not.
  EXPECT_EQ(experimentEndpointFor(one, std::nullopt, true, onCdn), std::nullopt);
  // An override that does not ride the tunnel falls through to LibreSpeed.
  EXPECT_EQ(experimentEndpointFor(one, std::nullopt, true, ls1), ls2);

  EXPECT_EQ(experimentEndpointNode(node), "buc-1");
  EXPECT_EQ(experimentEndpointNode(ls2), "buc-2");
  EXPECT_EQ(experimentEndpointNode(outside), std::nullopt);

  const std::vector<ServerEndpoint> list = builtinEndpoints();
  // With the flag set, the node point of the connected server goes before a usable override;
  // without it the override is used.
  EXPECT_EQ(inTunnelTestEndpoint(outside, true, list, "buc-2"), SpeedEndpoint::node("buc-2.example.net"));
  EXPECT_EQ(inTunnelTestEndpoint(outside, false, list, "buc-2"), outside);
  EXPECT_EQ(inTunnelTestEndpoint(ls1, false, list, "buc-2"), std::nullopt);  // a host of own servers
  EXPECT_EQ(inTunnelTestEndpoint(onCdn, false, list, "buc-2"), std::nullopt);
  EXPECT_EQ(inTunnelTestEndpoint(std::nullopt, true, list, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qb
