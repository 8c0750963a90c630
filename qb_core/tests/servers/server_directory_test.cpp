/*
 * Checks how a server list answer becomes a ServerDirectory, how that directory is cached as JSON
 * and read back, and what its queries return. Small helpers build a valid answer and change one
 * part of it, so that a refusal has a single cause. Faults in the revision, a server entry or an
 * endpoint refuse the whole list, while bad R-UDP ports, CDN endpoints and edge ranges are merely
 * dropped. The fetch time comes from the caller for an API answer and from the stored text for a
 * cache. Last come the VpnServer record and the built-in servers.
 */
#include "qb_core/servers/server_directory.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/tests/servers/test_settings.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

namespace bj = boost::json;
using Time = ServerDirectory::Time;

// The 123 milliseconds matter: a cache that kept whole seconds only would fail the round trip.
const Time kFetched{std::chrono::milliseconds(1'772'359'200'123)};  // 2026-03-01T10:00:00.123Z

// Pastes its arguments into JSON text, so they must not need escaping. The TLS name follows from
// the id: s1 gives s1.vpn.test.
bj::object server(std::string_view id, std::string_view dialHost) {
  return bj::parse(R"({"id": ")" + std::string(id) + R"(", "label": "Label", "tlsName": ")" +
                   std::string(id) + R"(.vpn.test", "ports": [443], "endpoints": [{"dial": ")" +
                   std::string(dialHost) + R"(", "tlsName": ")" + std::string(id) +
                   R"(.vpn.test", "kind": "directName"}]})")
      .as_object();
}

// The revision is a JSON value and not a string, so that tests can also pass numbers, booleans and
// null.
bj::object answer(bj::array servers, bj::value rev = "r1") {
  bj::object a;
  a["type"] = "success";
  a["rev"] = std::move(rev);
  a["servers"] = std::move(servers);
  return a;
}

std::optional<ServerDirectory> fromApi(const bj::object& a) { return ServerDirectory::fromApi(a, kFetched); }

// One server entry with one key replaced (or removed when value is absent).
std::optional<ServerDirectory> withKey(std::string_view key, std::optional<std::string_view> json) {
  bj::object s = server("s1", "s1.vpn.test");
  if (json)
    s[key] = bj::parse(*json);
  else
    s.erase(key);
  return fromApi(answer({s}));
}

class ServerDirectoryTest : public ::testing::Test {
 protected:
  // Lives as long as the fixture, so the same settings hold for every parse in a test body.
  BuildSettingsOverride _settings{testing::serverTestSettings()};
};

// A number is accepted and kept as text, up to the largest unsigned 64-bit value. A string may
// have 64 characters but not 65. Other JSON types are refused.
TEST_F(ServerDirectoryTest, Revision) {
  struct Case {
    const char* rev;
    const char* expected;  // null when refused
  } cases[] = {
      {R"("2026-03")", "2026-03"},
      {"7", "7"},
      {"7.5", "7.5"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("")", nullptr},
      // Only a short printable token: it is logged and sent in plans.
      {R"("r1\n2026-01-01T00:00:00.000Z forged line")", nullptr},
      {R"("two words")", nullptr},
      {R"("r\u0007")", nullptr},
      {R"("r\u00e9")", nullptr},
      {R"("0123456789012345678901234567890123456789012345678901234567890123")",
       "0123456789012345678901234567890123456789012345678901234567890123"},
      {R"("01234567890123456789012345678901234567890123456789012345678901234")", nullptr},
      {"true", nullptr},
      {"null", nullptr},
      {"[1]", nullptr},
  };
  for (const auto& c : cases) {
    auto d = fromApi(answer({server("s1", "s1.vpn.test")}, bj::parse(c.rev)));
    if (!c.expected) {
      EXPECT_FALSE(d) << c.rev;
      continue;
    }
    ASSERT_TRUE(d) << c.rev;
    EXPECT_EQ(d->rev(), c.expected);
  }
  // A missing key is a separate case from the null in the table, and both refuse the answer.
  bj::object missing = answer({server("s1", "s1.vpn.test")});
  missing.erase("rev");
  EXPECT_FALSE(fromApi(missing));
}

TEST_F(ServerDirectoryTest, ServersAndEndpointsPerServerAreCapped) {
  auto many = [](std::size_t count) {
    bj::array list;
    for (std::size_t i = 0; i < count; ++i) {
      // The index goes into both id and dial host, since a repeat of either would refuse the list
      // for a reason other than its length.
      const std::string id = "s" + std::to_string(i);
      list.push_back(server(id, id + ".vpn.test"));
    }
    return list;
  };
  EXPECT_TRUE(fromApi(answer(many(ServerDirectory::kMaxServers))));
  // One server too many refuses the whole answer; the list is not cut down to the limit.
  EXPECT_FALSE(fromApi(answer(many(ServerDirectory::kMaxServers + 1))));

  // Only the dial host changes between endpoints. They may share one TLS name, but a repeated dial
  // host would be refused.
  auto withEndpoints = [](std::size_t count) {
    bj::object s = server("s1", "s1.vpn.test");
    bj::array endpoints;
    for (std::size_t i = 0; i < count; ++i)
      endpoints.push_back(bj::parse(R"({"dial": "e)" + std::to_string(i) +
                                    R"(.vpn.test", "tlsName": "s1.vpn.test", "kind": "directName"})"));
    s["endpoints"] = std::move(endpoints);
    return fromApi(answer({s}));
  };
  auto kept = withEndpoints(DirectoryServer::kMaxEndpoints);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->servers().front().endpoints.size(), DirectoryServer::kMaxEndpoints);
  EXPECT_FALSE(withEndpoints(DirectoryServer::kMaxEndpoints + 1));
}

TEST_F(ServerDirectoryTest, AnswerShape) {
  EXPECT_TRUE(fromApi(answer({server("s1", "s1.vpn.test")})));
  // The same object is changed step by step: first a wrong type, then none at all. Only "success"
  // lets the answer through.
  bj::object a = answer({server("s1", "s1.vpn.test")});
  a["type"] = "error";
  EXPECT_FALSE(fromApi(a));
  a.erase("type");
  EXPECT_FALSE(fromApi(a));
  // An empty server list is refused, so a directory made from an answer has at least one server.
  EXPECT_FALSE(fromApi(answer({})));
  bj::object notList = answer({});
  notList["servers"] = server("s1", "s1.vpn.test");
  EXPECT_FALSE(fromApi(notList));
  EXPECT_FALSE(ServerDirectory::fromApi(bj::value("success"), kFetched));
}

// Every refusal of one entry refuses the whole list, including servers
// before it that were fine.
TEST_F(ServerDirectoryTest, ServerEntryRules) {
  // The value column holds raw JSON text, and an absent value removes the key, which is not the
  // same as "null": a null ip is accepted as no ip. The refused TLS name prefix counts only at the
  // start and in any case, so CLOUD-x.vpn.test fails and x.cloud-x.test passes. Ports must be
  // whole numbers in range: 443.0 passes, 443.5, 0 and 65536 do not.
  struct Case {
    const char* key;
    std::optional<std::string_view> value;
    bool accepted;
  } cases[] = {
      {"id", R"("")", false},
      {"id", R"(" s1")", false},  // the pattern runs on the text as given
      {"id", R"("s1-")", false},
      {"id", "5", false},
      {"id", std::nullopt, false},
      {"id", R"("S1.Upper")", true},
      {"tlsName", R"("cloud-x.vpn.test")", false},
      {"tlsName", R"("CLOUD-x.vpn.test")", false},
      {"tlsName", R"("relay.vpn.test")", false},
      {"tlsName", R"("RELAY.ALT.TEST")", false},
      {"tlsName", R"("s1.vpn.test ")", false},
      {"tlsName", R"("x.cloud-x.test")", true},
      {"ip", R"("192.0.2.7")", true},
      {"ip", "null", true},
      {"ip", R"("s1.vpn.test")", false},
      {"ip", R"("::1")", false},
      {"ip", "3232235521", false},
      {"ports", "[443, 443, 80]", true},
      {"ports", R"([443, "80"])", false},
      {"ports", "[]", false},
      {"ports", "[0]", false},
      {"ports", "[65536]", false},
      {"ports", "[443.0]", true},
      {"ports", "[443.5]", false},
      {"ports", std::nullopt, false},
      {"endpoints", "[]", false},
      {"endpoints", "{}", false},
      {"endpoints", std::nullopt, false},
      {"label", "5", true},
  };
  for (const auto& c : cases) {
    auto d = withKey(c.key, c.value);
    EXPECT_EQ(d.has_value(), c.accepted) << c.key << " = " << c.value.value_or("(missing)");
    if (d && c.accepted) {
      // The bad entry comes second, so the first server has already been found good when the list
      // is refused.
      bj::object bad = server("s2", "s2.vpn.test");
      bad["ports"] = bj::array{0};
      EXPECT_FALSE(fromApi(answer({server("s1", "s1.vpn.test"), bad}))) << "one bad entry refuses the list";
    }
  }
  auto dupPorts = withKey("ports", "[443, 443, 80]");
  ASSERT_TRUE(dupPorts);
  // Repeats are dropped and the order of first appearance is kept, so 443, 443, 80 gives 443, 80.
  EXPECT_EQ(dupPorts->servers()[0].ports, (std::vector<int>{443, 80}));
  auto numericLabel = withKey("label", "5");
  // A label that is not text, or is empty, is no error: the server id takes its place.
  EXPECT_EQ(numericLabel->servers()[0].label, "s1");
  EXPECT_EQ(withKey("label", R"("")")->servers()[0].label, "s1");
  EXPECT_EQ(withKey("ip", R"("192.0.2.7")")->servers()[0].ip, "192.0.2.7");
  EXPECT_FALSE(withKey("ip", "null")->servers()[0].ip);
}

// Three outcomes are told apart. A relay or a cloud host is set aside without harm, a malformed
// endpoint refuses the whole list, and so does a list with nothing left after the setting aside. A
// directIp endpoint needs an address to dial, a directName one a host name, and the TLS name must
// be a name in both. Dial hosts are compared without regard to case, so H.VPN.TEST repeats
// h.vpn.test and is refused.
TEST_F(ServerDirectoryTest, EndpointRules) {
  struct Case {
    const char* endpoints;
    int kept;  // -1: the list is refused
  } cases[] = {
      {R"([{"dial": "192.0.2.9", "tlsName": "s1.vpn.test", "kind": "directIp"}])", 1},
      {R"([{"dial": "192.0.2.9", "tlsName": "s1.vpn.test", "kind": "directName"}])", -1},
      {R"([{"dial": "host.vpn.test", "tlsName": "s1.vpn.test", "kind": "directIp"}])", -1},
      {R"([{"dial": "host.vpn.test", "tlsName": "192.0.2.9", "kind": "directName"}])", -1},
      {R"([{"dial": "host.vpn.test", "tlsName": "s1.vpn.test", "kind": "bogus"}])", -1},
      {R"([{"dial": "host.vpn.test", "tlsName": "s1.vpn.test"}])", -1},
      {R"([{"dial": 5, "tlsName": "s1.vpn.test", "kind": "directName"}])", -1},
      {R"(["host.vpn.test"])", -1},
      {R"([{"dial": " host.vpn.test", "tlsName": "s1.vpn.test", "kind": "directName"}])", -1},
      {R"([{"dial": "cloud-1.vpn.test", "tlsName": "s1.vpn.test", "kind": "relay"}])", -1},
      {R"([{"dial": "host.vpn.test", "tlsName": "Relay.Vpn.Test", "kind": "directName"}])", -1},
      // Relays and SoftEther cloud hosts are set aside; the rest must remain.
      {R"([{"dial": "r.vpn.test", "tlsName": "s1.vpn.test", "kind": "relay"}])", -1},
      {R"([{"dial": "x.softether.net", "tlsName": "s1.vpn.test", "kind": "directName"}])", -1},
      {R"([{"dial": "r.vpn.test", "tlsName": "s1.vpn.test", "kind": "relay"},
           {"dial": "a.vpnazure.net", "tlsName": "s1.vpn.test", "kind": "directName"},
           {"dial": "h.vpn.test", "tlsName": "x.SoftEther.com", "kind": "directName"},
           {"dial": "h.vpn.test", "tlsName": "s1.vpn.test", "kind": "directName"}])",
       1},
      // A relay with an address dial is set aside before the address rules.
      {R"([{"dial": "192.0.2.9", "tlsName": "s1.vpn.test", "kind": "relay"},
           {"dial": "h.vpn.test", "tlsName": "s1.vpn.test", "kind": "directName"}])",
       1},
      {R"([{"dial": "h.vpn.test", "tlsName": "s1.vpn.test", "kind": "directName"},
           {"dial": "H.VPN.TEST", "tlsName": "s1.vpn.test", "kind": "directName"}])",
       -1},
  };
  for (const auto& c : cases) {
    auto d = withKey("endpoints", c.endpoints);
    if (c.kept < 0) {
      EXPECT_FALSE(d) << c.endpoints;
      continue;
    }
    ASSERT_TRUE(d) << c.endpoints;
    // Counts what remains after the setting aside: of the four endpoints in the mixed case only
    // the last is kept.
    EXPECT_EQ(static_cast<int>(d->servers()[0].endpoints.size()), c.kept) << c.endpoints;
  }
  auto stored =
      withKey("endpoints", R"([{"dial": "H.Vpn.Test", "tlsName": "S1.Vpn.Test", "kind": "directName"}])");
  ASSERT_TRUE(stored);
  // Names are stored with their case as given, although comparisons ignore it. The server id is
  // filled in from the entry that owns the endpoint.
  EXPECT_EQ(stored->servers()[0].endpoints[0],
            (ServerEndpoint{"s1", "H.Vpn.Test", "S1.Vpn.Test", EndpointKind::directName}));
}

TEST_F(ServerDirectoryTest, IdsAndDialsAreUniqueAcrossTheDirectory) {
  EXPECT_FALSE(fromApi(answer({server("s1", "a.vpn.test"), server("s1", "b.vpn.test")})));
  // Two servers may not share a dial host, even when it is spelled in a different case.
  EXPECT_FALSE(fromApi(answer({server("s1", "a.vpn.test"), server("s2", "A.VPN.Test")})));
  EXPECT_TRUE(fromApi(answer({server("s1", "a.vpn.test"), server("s2", "b.vpn.test")})));
  // Ids are compared as given.
  EXPECT_TRUE(fromApi(answer({server("s1", "a.vpn.test"), server("S1", "b.vpn.test")})));
}

TEST_F(ServerDirectoryTest, RudpPorts) {
  auto read = [](std::string_view json) {
    auto v = bj::parse(json);
    return DirectoryServer::parseRudpPorts(&v);
  };
  // Unlike the required ports list, this one is read leniently: 0 and 70000 are skipped and 1194
  // is kept once.
  EXPECT_EQ(read(R"(["1194", 0, 1194, 1194, 70000])"), std::vector<int>{1194});
  EXPECT_EQ(read("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A repeat takes up none of the eight places. The second 1 is skipped, so 8 is still kept and
  // only 9 falls off.
  EXPECT_EQ(read("[1, 1, 2, 3, 4, 5, 6, 7, 8, 9]"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(read("1194").empty());
  EXPECT_TRUE(DirectoryServer::parseRudpPorts(nullptr).empty());
  // Bad R-UDP ports or CDN endpoints never refuse the server.
  auto d = withKey("rudpPorts", R"("x")");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->servers()[0].rudpPorts.empty());
  // The reserved path makes the CDN endpoint unusable, yet the server itself stays.
  EXPECT_TRUE(withKey("cdnEndpoints", R"([{"hosts": ["h.test"], "path": "/api"}])"));
}

// Shared sample for the cache and query tests. It mixes a numeric revision, upper-case letters, a
// server with only the required keys and one that lacks some of the optional ones. The tests
// address servers by position and compare exact texts, so a change of order or spelling here
// changes their expected results.
std::optional<ServerDirectory> fullDirectory() {
  auto a = bj::parse(R"({
    "type": "success", "rev": 42,
    "servers": [
      {"id": "buc-2", "label": "Bucharest", "ip": "192.0.2.2", "tlsName": "two.vpn.test", "ports": [443, 992],
       "rudpPorts": [1194, 5555],
       "cdnEndpoints": [{"hosts": ["A.cdn.test", "b.cdn.test"], "ports": [8443], "path": "/ws", "token": "t1"},
                        {"hosts": ["c.cdn.test"], "path": "/ws2"}],
       "endpoints": [{"dial": "192.0.2.2", "tlsName": "two.vpn.test", "kind": "directIp"},
                     {"dial": "Two.Vpn.Test", "tlsName": "two.vpn.test", "kind": "directName"}]},
      {"id": "fra-1", "tlsName": "fra-1.vpn.test", "ports": [443],
       "endpoints": [{"dial": "fra-1.vpn.test", "tlsName": "fra-1.vpn.test", "kind": "directName"}]},
      {"id": "ams-1", "label": "Amsterdam", "tlsName": "ams-1.vpn.test", "ports": [8443],
       "cdnEndpoints": [{"hosts": ["d.cdn.test"], "path": "/a"}],
       "endpoints": [{"dial": "ams-1.vpn.test", "tlsName": "ams-1.vpn.test", "kind": "directName"}]}
    ],
    "cdnEdgeRanges": {"rev": "2026-12-01", "v4": ["10.0.0.0/24"], "v6": ["2001:db8::/32"]}
  })");
  return ServerDirectory::fromApi(a, kFetched);
}

TEST_F(ServerDirectoryTest, CachedFormRoundTrips) {
  auto d = fullDirectory();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rev(), "42");
  auto cached = d->toJson();
  std::string text = json::write(cached);
  // Compares text rather than JSON values, so the order of the top-level keys is checked as well.
  EXPECT_TRUE(text.starts_with(R"({"rev":"42","fetchedAt":"2026-03-01T10:00:00.123Z","servers":[)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"(],"cdnEdgeRanges":{"rev":"2026-12-01","v4":["10.0.0.0/24"],"v6":["2001:db8::/32"]}})"))
      << text;
  // Key order of an entry, optional keys only when held.
  EXPECT_EQ(json::write(d->servers()[1].toJson()),
            R"({"id":"fra-1","label":"fra-1","tlsName":"fra-1.vpn.test","ports":[443],)"
            R"("endpoints":[{"dial":"fra-1.vpn.test","tlsName":"fra-1.vpn.test","kind":"directName"}]})");
  // CDN hosts are written in lower case, while the dial name Two.Vpn.Test keeps its spelling. The
  // default port 443 is written out for the endpoint that gave none.
  EXPECT_EQ(
      json::write(d->servers()[0].toJson()),
      R"({"id":"buc-2","label":"Bucharest","ip":"192.0.2.2","tlsName":"two.vpn.test","ports":[443,992],)"
      R"("rudpPorts":[1194,5555],"cdnEndpoints":[{"hosts":["a.cdn.test","b.cdn.test"],"ports":[8443],)"
      R"("path":"/ws","token":"t1"},{"hosts":["c.cdn.test"],"ports":[443],"path":"/ws2"}],)"
      R"("endpoints":[{"dial":"192.0.2.2","tlsName":"two.vpn.test","kind":"directIp"},)"
      R"({"dial":"Two.Vpn.Test","tlsName":"two.vpn.test","kind":"directName"}]})");

  // Reads the written text and not the JSON object, so the writer's escaping and number format are
  // part of the round trip.
  auto back = ServerDirectory::fromJson(bj::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *d);
  EXPECT_EQ(back->fetchedAt(), kFetched);
  // The cached CDN endpoints hold no server id or TLS name, so these must be supplied again from
  // the entry around them.
  EXPECT_EQ(back->servers()[0].cdnEndpoints[0].serverId, "buc-2");
  EXPECT_EQ(back->servers()[0].cdnEndpoints[0].tlsName, "two.vpn.test");
  // Writing the restored directory gives the same text, so repeated saving and loading does not
  // alter the cache.
  EXPECT_EQ(json::write(back->toJson()), text);

  // Without ranges the key is left out and stays out.
  auto plain = fromApi(answer({server("s1", "s1.vpn.test")}));
  auto plainText = json::write(plain->toJson());
  EXPECT_EQ(plainText.find("cdnEdgeRanges"), std::string::npos);
  EXPECT_EQ(*ServerDirectory::fromJson(bj::parse(plainText)), *plain);
}

// The accepted forms name the same instant except the last. Digits past the milliseconds are cut,
// 12:00 at +02:00 is 10:00 UTC, and a time without a zone is read as UTC. A date alone means
// midnight, 36,000,123 ms earlier. A day or hour that does not exist, trailing text, or a plain
// number refuses the cache.
TEST_F(ServerDirectoryTest, CacheNeedsAReadableFetchTime) {
  auto cached = fullDirectory()->toJson();
  struct Case {
    std::optional<std::string_view> fetchedAt;
    std::optional<std::int64_t> ms;  // absent: the cache is refused
  } cases[] = {
      {std::nullopt, std::nullopt},
      {R"("yesterday")", std::nullopt},
      {"1772359200123", std::nullopt},
      {R"("2026-02-30T10:00:00Z")", std::nullopt},
      {R"("2026-03-01T25:00:00Z")", std::nullopt},
      {R"("2026-03-01T10:00:00.123Zjunk")", std::nullopt},
      {R"("2026-03-01T10:00:00.123Z")", 1'772'359'200'123},
      {R"("2026-03-01T10:00:00.1234567Z")", 1'772'359'200'123},
      {R"("2026-03-01T12:00:00.123+02:00")", 1'772'359'200'123},
      {R"("2026-03-01 10:00:00.123")", 1'772'359'200'123},
      {R"("2026-03-01")", 1'772'323'200'000},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of a good cache, so the fetch time is the only
    // difference.
    auto copy = cached;
    if (c.fetchedAt)
      copy["fetchedAt"] = bj::parse(*c.fetchedAt);
    else
      copy.erase("fetchedAt");
    auto d = ServerDirectory::fromJson(copy);
    EXPECT_EQ(d.has_value(), c.ms.has_value()) << c.fetchedAt.value_or("(missing)");
    if (d && c.ms) {
      // The count can be compared with the table directly because Time counts in milliseconds.
      EXPECT_EQ(d->fetchedAt().time_since_epoch().count(), *c.ms);
    }
  }
  EXPECT_FALSE(ServerDirectory::fromJson(bj::value(5)));
  auto badServers = cached;
  // The cache is held to the same rule as an API answer here: no servers, no directory.
  badServers["servers"] = bj::array{};
  EXPECT_FALSE(ServerDirectory::fromJson(badServers));
}

TEST_F(ServerDirectoryTest, Queries) {
  auto d = fullDirectory();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rudpPortsOf("buc-2"), (std::vector<int>{1194, 5555}));
  EXPECT_TRUE(d->rudpPortsOf("fra-1").empty());
  // An unknown id gives an empty list, just like a server that has no such ports.
  EXPECT_TRUE(d->rudpPortsOf("nope").empty());

  auto endpoints = d->endpoints();
  // Two endpoints from the first server and one from each of the others, in directory order.
  ASSERT_EQ(endpoints.size(), 4u);
  EXPECT_EQ(endpoints[0].serverId, "buc-2");
  EXPECT_EQ(endpoints[3].serverId, "ams-1");

  auto servers = d->vpnServers();
  ASSERT_EQ(servers.size(), 3u);
  // The label is left empty because equality ignores it, which is why labels get checks of their
  // own.
  EXPECT_EQ(servers[0], (VpnServer{"buc-2", "two.vpn.test", 443, "", std::nullopt}));
  // For an id that is also built in, the built-in label wins over the "Bucharest" of the entry.
  // Other servers show their own label, or their id when they gave none.
  EXPECT_EQ(servers[0].label, "Romania 2");
  EXPECT_EQ(servers[1], (VpnServer{"fra-1", "fra-1.vpn.test", 443, "", std::nullopt}));
  EXPECT_EQ(servers[1].label, "fra-1");
  EXPECT_EQ(servers[2].label, "Amsterdam");
  EXPECT_EQ(servers[2].port, 443);  // not the entry's 8443

  EXPECT_TRUE(d->hasCdn());
  EXPECT_EQ(d->cdnEndpointsOf("buc-2").size(), 2u);
  EXPECT_TRUE(d->cdnEndpointsOf("fra-1").empty());
  EXPECT_TRUE(d->cdnEndpointsOf("nope").empty());
  // The asked server's endpoint comes first and the remaining ones keep directory order: /a, then
  // /ws and /ws2. An unknown id moves nothing and still gets all three.
  auto forAms = d->cdnEndpointsFor("ams-1");
  ASSERT_EQ(forAms.size(), 3u);
  EXPECT_EQ(forAms[0].path, "/a");
  EXPECT_EQ(forAms[1].path, "/ws");
  EXPECT_EQ(forAms[2].path, "/ws2");
  EXPECT_EQ(d->cdnEndpointsFor("nope").size(), 3u);

  EXPECT_EQ(d->edgeRanges().rev, "2026-12-01");
  EXPECT_FALSE(fromApi(answer({server("s1", "s1.vpn.test")}))->hasCdn());
  // With no published ranges, edgeRanges() falls back to those of the build.
  EXPECT_EQ(fromApi(answer({server("s1", "s1.vpn.test")}))->edgeRanges(), CdnEdgeRanges::builtin());
}

TEST_F(ServerDirectoryTest, UnusableRangesAreDroppedNotFatal) {
  bj::object a = answer({server("s1", "s1.vpn.test")});
  // The revision must be a date, so "soon" makes the ranges unusable, and the directory is still
  // accepted.
  a["cdnEdgeRanges"] = bj::parse(R"({"rev": "soon", "v4": ["10.0.0.0/24"]})");
  auto d = fromApi(a);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->cdnEdgeRanges());
  // Older published ranges are kept in the directory but not used.
  a["cdnEdgeRanges"] = bj::parse(R"({"rev": "2026-01-01", "v4": ["10.0.0.0/24"]})");
  d = fromApi(a);
  // The two getters differ: cdnEdgeRanges() returns what the answer published, edgeRanges() what
  // is to be used, which is the build's set unless the published one is newer.
  ASSERT_TRUE(d->cdnEdgeRanges());
  EXPECT_EQ(d->edgeRanges(), CdnEdgeRanges::builtin());
}

TEST(VpnServer, RecordBehaviour) {
  BuildSettingsOverride settings(testing::serverTestSettings());
  VpnServer s{"buc-1", "one.vpn.test", 443, "Romania 1", std::nullopt};
  EXPECT_EQ(s.toString(), "VpnServer(buc-1, one.vpn.test:443)");
  VpnServer relabelled = s;
  relabelled.label = "Other";
  EXPECT_EQ(relabelled, s);
  // Equality ignores the label, so the hash must ignore it too, or equal servers would land in
  // different buckets of an unordered container.
  EXPECT_EQ(std::hash<VpnServer>()(relabelled), std::hash<VpnServer>()(s));
  EXPECT_NE(s.withPort(992), s);
  EXPECT_EQ(s.withPort(992).port, 992);

  auto moved =
      s.withEndpoint(ServerEndpoint{"buc-1", "192.0.2.1", "one.vpn.test", EndpointKind::directIp}, 5555);
  // The endpoint's dial becomes the new host and its TLS name is kept separately, since the host
  // is now an address. The port comes from the second argument, and id and label stay.
  EXPECT_EQ(moved, (VpnServer{"buc-1", "192.0.2.1", 5555, "", "one.vpn.test"}));
  EXPECT_EQ(moved.label, "Romania 1");

  auto builtins = builtinServers();
  ASSERT_EQ(builtins.size(), 2u);
  EXPECT_EQ(builtins[1], (VpnServer{"buc-2", "two.vpn.test", 443, "", std::nullopt}));
  EXPECT_EQ(builtins[1].label, "Romania 2");
  EXPECT_EQ(builtinServerOf(ServerChoice::buc1)->id, "buc-1");
  EXPECT_EQ(builtinServerOf(ServerChoice::buc2)->id, "buc-2");
  // The automatic choice names no particular server, so callers must be ready for an empty result.
  EXPECT_FALSE(builtinServerOf(ServerChoice::automatic));
  EXPECT_EQ(toString(ServerChoice::buc2), "ServerChoice.buc2");
}

}  // namespace
}  // namespace qb
