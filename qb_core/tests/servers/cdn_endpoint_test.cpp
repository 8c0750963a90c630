/*
 * Checks how a JSON list of CDN endpoints becomes CdnEndpoint values and how those values are
 * written out again. The local parse helper hands each text to CdnEndpoint::parseList with a fixed
 * server id and TLS name, so a test varies only the list. Bad hosts and ports are dropped one by
 * one, while an entry left without a host or with an unusable path is dropped whole. The later
 * tests cover the JSON forms and the equality that the round trip check depends on.
 */
#include "qb_core/servers/cdn_endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <unordered_set>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

// The id and TLS name belong to the server entry, so parseList takes them as arguments and the
// endpoint JSON carries neither.
std::vector<CdnEndpoint> parse(std::string_view json) {
  auto value = boost::json::parse(json);
  return CdnEndpoint::parseList(&value, "srv-1", "srv-1.vpn.test");
}

// Trimming and lower-casing come before the duplicate check: the first two hosts both become
// cdn.example.test and count once. The address, the text with a colon, the empty text, the number
// and the name with a leading hyphen are all dropped.
TEST(CdnEndpoint, HostsAreTrimmedLowerCasedAndFiltered) {
  auto list = parse(R"([{"hosts": ["  CDN.Example.TEST  ", "cdn.example.test", "192.0.2.1", "a:b", "", 7,
                                    "-bad.test", "ok-1.test"], "path": "/ws"}])");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hosts, (std::vector<std::string>{"cdn.example.test", "ok-1.test"}));
  EXPECT_EQ(list[0].serverId, "srv-1");
  EXPECT_EQ(list[0].tlsName, "srv-1.vpn.test");
}

// Nine good hosts are cut to the first eight. Among the ports, the repeat, 0, 70000 and the string
// "80" are skipped, which leaves six in the order given.
TEST(CdnEndpoint, HostAndPortLimits) {
  auto list = parse(R"([{"hosts": ["h1.test", "h2.test", "h3.test", "h4.test", "h5.test", "h6.test",
                                    "h7.test", "h8.test", "h9.test"],
                         "ports": [8443, 8443, 0, 70000, "80", 2053, 2083, 2087, 2096, 443, 8080, 80],
                         "path": "/ws"}])");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hosts.size(), 8u);
  EXPECT_EQ(list[0].hosts.back(), "h8.test");
  EXPECT_EQ(list[0].ports, (std::vector<int>{8443, 2053, 2083, 2087, 2096, 443}));

  // Without a usable port the entry is kept and falls back to 443, whether the list is empty,
  // missing, of the wrong type or holds only bad values.
  for (const char* ports : {R"("ports": [],)", R"("ports": "443",)", "", R"("ports": [0, "x"],)"}) {
    auto l = parse(std::string(R"([{"hosts": ["h.test"], )") + ports + R"( "path": "/ws"}])");
    ASSERT_EQ(l.size(), 1u) << ports;
    EXPECT_EQ(l[0].ports, std::vector<int>{443}) << ports;
  }
}

// The reserved words match a whole first segment and are case-sensitive, so /api/ and /vpnsvc?x=1
// are refused while /apix and /API pass. The length limit counts the leading slash: 1 + 255
// characters pass, 1 + 256 do not.
TEST(CdnEndpoint, Paths) {
  struct Case {
    std::string path;
    bool usable;
  } cases[] = {
      {"/", false},
      {"/api", false},
      {"/admin/x", false},
      {"/vpnsvc?x=1", false},
      {"/api/", false},
      {"/admin", false},
      {"/apix", true},
      {"/API", true},
      {"/ws?t=1", true},
      {"/a-b._~/%2F?k=v&x=+", true},
      {"ws", false},
      {"", false},
      {"/ws#frag", false},
      {"/w s", false},
      {"/" + std::string(255, 'a'), true},
      {"/" + std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CdnEndpoint::isUsablePath(c.path), c.usable) << c.path;
    // The host is good, so the path alone decides whether parseList keeps the entry, and the
    // predicate and the parser must agree.
    boost::json::array entry{boost::json::object{{"hosts", {"h.test"}}, {"path", c.path}}};
    boost::json::value v = entry;
    EXPECT_EQ(CdnEndpoint::parseList(&v, "s", "t").size(), c.usable ? 1u : 0u) << c.path;
  }
}

TEST(CdnEndpoint, UnusableElementsAreSkipped) {
  auto list = parse(R"([
    "text", 5, null,
    {"hosts": [], "path": "/ws"},
    {"hosts": ["192.0.2.1"], "path": "/ws"},
    {"hosts": ["h.test"]},
    {"hosts": ["h.test"], "path": 5},
    {"hosts": "h.test", "path": "/ws"},
    {"hosts": ["kept.test"], "path": "/ws", "token": ""},
    {"hosts": ["kept2.test"], "path": "/ws2", "token": "t0k"}
  ])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].token);
  // An empty token is read as no token, so only the second kept entry holds one.
  EXPECT_EQ(list[1].token, "t0k");
  EXPECT_TRUE(parse(R"({"hosts": ["h.test"], "path": "/ws"})").empty());
  EXPECT_TRUE(CdnEndpoint::parseList(nullptr, "s", "t").empty());
}

TEST(CdnEndpoint, MapForms) {
  auto list = parse(R"([{"hosts": ["h.test"], "ports": [8443], "path": "/ws", "token": "t"},
                        {"hosts": ["g.test"], "path": "/x"}])");
  ASSERT_EQ(list.size(), 2u);
  // Texts are compared whole, so key order is part of the check. The stored form omits the server
  // id and TLS name, which the request form adds.
  EXPECT_EQ(json::write(list[0].toJson()), R"({"hosts":["h.test"],"ports":[8443],"path":"/ws","token":"t"})");
  EXPECT_EQ(json::write(list[1].toJson()), R"({"hosts":["g.test"],"ports":[443],"path":"/x"})");
  EXPECT_EQ(
      json::write(list[0].toRequestMap()),
      R"({"serverId":"srv-1","tlsName":"srv-1.vpn.test","hosts":["h.test"],"ports":[8443],"path":"/ws","token":"t"})");
  // The cached form reads back equal once the server entry supplies its id
  // and TLS name.
  boost::json::value cached = boost::json::array{list[0].toJson(), list[1].toJson()};
  EXPECT_EQ(CdnEndpoint::parseList(&cached, "srv-1", "srv-1.vpn.test"), list);

  CdnRoute route{"srv-1", "h.test", std::nullopt, 8443};
  EXPECT_EQ(json::write(route.toRequestMap()), R"({"serverId":"srv-1","host":"h.test","port":8443})");
  // The edge key is written only when an edge is held, and then sits between host and port.
  route.edge = "104.16.0.7";
  EXPECT_EQ(json::write(route.toRequestMap()),
            R"({"serverId":"srv-1","host":"h.test","edge":"104.16.0.7","port":8443})");
}

TEST(CdnEndpoint, EqualityAndHashFollowEveryField) {
  auto base =
      parse(R"([{"hosts": ["a.test", "b.test"], "ports": [443, 8443], "path": "/ws", "token": "t"}])")[0];
  std::unordered_set<CdnEndpoint> set{base};
  EXPECT_TRUE(set.contains(base));
  // Order counts in both lists: the same hosts or ports swapped make a different endpoint.
  auto swapped = base;
  std::swap(swapped.hosts[0], swapped.hosts[1]);
  auto otherPorts = base;
  std::swap(otherPorts.ports[0], otherPorts.ports[1]);
  auto noToken = base;
  noToken.token.reset();
  auto otherServer = base;
  otherServer.serverId = "srv-2";
  for (const auto& e : {swapped, otherPorts, noToken, otherServer}) EXPECT_NE(e, base);
}

}  // namespace
}  // namespace qb
