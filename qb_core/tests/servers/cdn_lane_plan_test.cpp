/*
 * Checks planCdnLane, which turns a server directory, a server id, a pinned flag and an optional
 * remembered route into a CdnLane. A lane holds the CDN endpoints to try, randomly drawn edge
 * addresses and the remembered route as far as it still applies. The fixture parses one directory
 * of three servers with its own edge ranges, and the tests compare plans made from it. They cover
 * the cases without a plan, endpoint order, route checks, the random draw and the JSON request
 * form.
 */
#include "qb_core/servers/cdn_lane_plan.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>

#include "qb_core/servers/cidr.hpp"
#include "qb_core/tests/servers/test_settings.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

// Stands in for a random source that cannot deliver, so a test can see what the planner does when
// its draw throws.
class FailingRandom : public RandomSource {
 public:
  void fill(std::span<std::uint8_t>) override { throw SecureRandomError("secure random source failed"); }
};

class CdnLanePlanTest : public ::testing::Test {
 protected:
  // Must stay declared before _dir: members are initialised in declaration order, so the settings
  // are already in force when the directory is parsed.
  BuildSettingsOverride _settings{testing::serverTestSettings()};

  static ServerDirectory directory(std::string_view json) {
    auto d = ServerDirectory::fromApi(boost::json::parse(json), ServerDirectory::Time{});
    EXPECT_TRUE(d);
    return *d;
  }

  // Server a publishes two CDN endpoints, b none, c one; published ranges
  // newer than the build's.
  ServerDirectory _dir = directory(R"({
    "type": "success", "rev": "1",
    "servers": [
      {"id": "a", "tlsName": "a.vpn.test", "ports": [443],
       "cdnEndpoints": [{"hosts": ["a1.cdn.test", "a2.cdn.test"], "path": "/a"}, {"hosts": ["a3.cdn.test"], "path": "/a3"}],
       "endpoints": [{"dial": "a.vpn.test", "tlsName": "a.vpn.test", "kind": "directName"}]},
      {"id": "b", "tlsName": "b.vpn.test", "ports": [443],
       "endpoints": [{"dial": "b.vpn.test", "tlsName": "b.vpn.test", "kind": "directName"}]},
      {"id": "c", "tlsName": "c.vpn.test", "ports": [443],
       "cdnEndpoints": [{"hosts": ["c1.cdn.test"], "ports": [8443], "path": "/c"}],
       "endpoints": [{"dial": "c.vpn.test", "tlsName": "c.vpn.test", "kind": "directName"}]}
    ],
    "cdnEdgeRanges": {"rev": "2027-01-01", "v4": ["10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"],
                      "v6": ["2001:db8::/32"]}
  })");
};

TEST_F(CdnLanePlanTest, NothingToPlan) {
  EXPECT_FALSE(planCdnLane(nullptr, "a", false, std::nullopt));
  auto noCdn = directory(R"({"type": "success", "rev": "1", "servers": [
      {"id": "b", "tlsName": "b.vpn.test", "ports": [443],
       "endpoints": [{"dial": "b.vpn.test", "tlsName": "b.vpn.test", "kind": "directName"}]}]})");
  // The call is not pinned, so the missing plan shows that no server in this directory has a CDN
  // endpoint to offer.
  EXPECT_FALSE(planCdnLane(&noCdn, "b", false, std::nullopt));
  // Pinned to a server that publishes nothing while others do.
  EXPECT_FALSE(planCdnLane(&_dir, "b", true, std::nullopt));
  FailingRandom broken;
  // Directory and server would give a plan with a working source. The thrown SecureRandomError
  // must come out as an empty result and not reach the caller.
  EXPECT_FALSE(planCdnLane(&_dir, "a", false, std::nullopt, broken));
}

TEST_F(CdnLanePlanTest, EndpointsOfTheServerFirstOrOnlyWhenPinned) {
  // Joins the endpoint paths into one string, so a single comparison checks both which endpoints
  // are kept and their order.
  auto paths = [](const CdnLane& lane) {
    std::string out;
    for (const auto& e : lane.cdnEndpoints) out += e.path;
    return out;
  };
  // The asked server's endpoints move to the front and the others follow in directory order, so c
  // gives /c and then a's /a and /a3. Pinning drops the others. A server without endpoints, or an
  // unknown id, leaves plain directory order.
  EXPECT_EQ(paths(*planCdnLane(&_dir, "c", false, std::nullopt)), "/c/a/a3");
  EXPECT_EQ(paths(*planCdnLane(&_dir, "c", true, std::nullopt)), "/c");
  EXPECT_EQ(paths(*planCdnLane(&_dir, "b", false, std::nullopt)), "/a/a3/c");
  EXPECT_EQ(paths(*planCdnLane(&_dir, "zzz", false, std::nullopt)), "/a/a3/c");
}

TEST_F(CdnLanePlanTest, RememberedRoute) {
  struct Case {
    const char* what;
    CdnRoute remembered;
    std::optional<CdnRoute> expected;
  } cases[] = {
      {"still published, edge in range",
       {"a", "a2.cdn.test", "10.2.3.4", 443},
       CdnRoute{"a", "a2.cdn.test", "10.2.3.4", 443}},
      {"edge outside the ranges",
       {"a", "a2.cdn.test", "104.16.0.9", 2053},
       CdnRoute{"a", "a2.cdn.test", std::nullopt, 2053}},
      {"edge not an address",
       {"a", "a2.cdn.test", "edge", 443},
       CdnRoute{"a", "a2.cdn.test", std::nullopt, 443}},
      {"no edge", {"c", "c1.cdn.test", std::nullopt, 8443}, CdnRoute{"c", "c1.cdn.test", std::nullopt, 8443}},
      {"host no longer published", {"a", "gone.cdn.test", "10.2.3.4", 443}, std::nullopt},
      {"host published by another server", {"c", "a1.cdn.test", "10.2.3.4", 443}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto lane = planCdnLane(&_dir, "a", false, c.remembered);
    // A route that no longer applies never costs the plan: the lane is still made, just without
    // it.
    ASSERT_TRUE(lane) << c.what;
    EXPECT_EQ(lane->cdnRoute, c.expected) << c.what;
  }
  // Pinned to c, a's host is not among the kept endpoints.
  auto pinned = planCdnLane(&_dir, "c", true, CdnRoute{"a", "a1.cdn.test", std::nullopt, 443});
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(pinned->cdnRoute);
}

TEST_F(CdnLanePlanTest, EveryPlanDrawsFreshEdgesOnePerRange) {
  auto ranges = _dir.edgeRanges();
  std::set<std::vector<std::string>> seen;
  for (int i = 0; i < 20; ++i) {
    auto lane = planCdnLane(&_dir, "a", false, std::nullopt);
    ASSERT_TRUE(lane);
    const auto& ips = lane->cdnEdgeIps;
    // Three IPv4 ranges and one IPv6 range give one pick each, with the IPv6 pick last.
    ASSERT_EQ(ips.size(), 4u);
    std::set<std::string> v4Ranges;
    for (const auto& ip : ips) {
      EXPECT_TRUE(ranges.contains(ip)) << ip;
      if (ip.find(':') == std::string::npos) v4Ranges.insert(ip.substr(0, ip.find('.', 3)));
    }
    EXPECT_EQ(v4Ranges.size(), 3u);
    EXPECT_NE(ips[3].find(':'), std::string::npos);
    seen.insert(ips);
  }
  // The picks are random, so a few of the twenty plans may repeat by chance; a fixed choice would
  // leave only one distinct list.
  EXPECT_GT(seen.size(), 15u);

  // Without newer published ranges the build's are used: ten picks.
  auto older = directory(R"({"type": "success", "rev": "1", "servers": [
      {"id": "a", "tlsName": "a.vpn.test", "ports": [443], "cdnEndpoints": [{"hosts": ["a1.cdn.test"], "path": "/a"}],
       "endpoints": [{"dial": "a.vpn.test", "tlsName": "a.vpn.test", "kind": "directName"}]}]})");
  EXPECT_EQ(planCdnLane(&older, "a", true, std::nullopt)->cdnEdgeIps.size(), 10u);
}

TEST_F(CdnLanePlanTest, LaneRequestKeys) {
  CdnLane lane;
  // The endpoint list is written even when empty, while the edge addresses and the route are left
  // out.
  EXPECT_EQ(json::write(lane.toRequestMap()), R"({"cdnEndpoints":[]})");
  lane = *planCdnLane(&_dir, "c", true, CdnRoute{"c", "c1.cdn.test", "10.1.0.5", 8443});
  // Replaces the random picks with a fixed address, as the text below could not be compared
  // otherwise.
  lane.cdnEdgeIps = {"10.1.2.3"};
  EXPECT_EQ(
      json::write(lane.toRequestMap()),
      R"({"cdnEndpoints":[{"serverId":"c","tlsName":"c.vpn.test","hosts":["c1.cdn.test"],"ports":[8443],"path":"/c"}],)"
      R"("cdnEdgeIps":["10.1.2.3"],"cdnRoute":{"serverId":"c","host":"c1.cdn.test","edge":"10.1.0.5","port":8443}})");
}

}  // namespace
}  // namespace qb
