/*
 * Pins down the map that a ConnectRequest turns into: which keys it has, in what order, and which
 * values are written as null, left out or changed on the way. Each test starts from the same
 * minimal request and sets just the fields it is about. Maps are compared as JSON text or by their
 * key list, so a reordered or extra key fails a test as well. The text form is checked apart,
 * because it must not show credentials.
 */
#include "qb_core/engine/connect_request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

// Has to stay a plan that AutoPlanV1::fromMap accepts: the full-map test dereferences the result,
// and the SNI test needs a plan to be present.
const char* kPlan = R"({
  "schemaVersion": 1, "policyRevision": 7, "planId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "issuedAtMs": 1700000000000, "expiresAtMs": 1700000600000, "directoryRev": "rev-42",
  "minEngineBuild": 100, "deadlineMs": 60000,
  "stages": [
    {"stageId": "s1", "lane": "tcp.primary", "budgetMs": 20000,
     "profile": {"count": 4, "half": true, "udpAccel": true, "qos": false, "mtu": 1400,
                 "compression": false, "intervalSec": 1},
     "targets": [{"serverId": "srv-1", "dial": "vpn1.example.net", "tlsName": "vpn1.example.net",
                  "ports": [443, 992]}]}
  ]
})";

// The two servers differ in id, host and port, so a mix-up of primary and fallback shows in the
// map. No optional field is set.
ConnectRequest minimal() {
  ConnectRequest r;
  r.primary = VpnServer{"buc-1", "one.vpn.test", 443, "Romania 1", std::nullopt};
  r.fallback = VpnServer{"buc-2", "two.vpn.test", 992, "Romania 2", std::nullopt};
  r.username = "alice@example.test";
  r.password = "pa55word!";
  return r;
}

// A Boost.JSON object iterates in insertion order, so the result shows the order in which toMap
// wrote the keys.
std::vector<std::string> keys(const bj::object& m) {
  std::vector<std::string> out;
  for (const auto& kv : m) out.emplace_back(kv.key());
  return out;
}

// One endpoint with no edge addresses and no route; a test that needs those adds them to its copy.
CdnLane lane() {
  CdnEndpoint e{"buc-1", "one.vpn.test", {"h.cdn.test"}, {443}, "/ws", std::nullopt};
  return CdnLane{{e}, {}, std::nullopt};
}

// The four proxy keys and dnsOverride are present even without a value, while other unset fields,
// such as tuning or endpoints, have no key at all.
TEST(ConnectRequest, MinimalMapAlwaysWritesItsNulls) {
  EXPECT_EQ(
      json::write(minimal().toMap()),
      R"({"primaryHost":"one.vpn.test","primaryPort":443,"fallbackHost":"two.vpn.test","fallbackPort":992,)"
      R"("username":"alice@example.test","password":"pa55word!","hub":"Quillbarrow",)"
      R"("proxyHost":null,"proxyPort":null,"proxyUser":null,"proxyPass":null,)"
      R"("killSwitch":false,"dnsOverride":null})");
}

TEST(ConnectRequest, FullMapKeysInOrder) {
  ConnectRequest r = minimal();
  r.primary.tlsName = "one.vpn.test";
  r.fallback.tlsName = "two.vpn.test";
  r.proxy = ProxyConfig::parse("proxy.lan:3128", "puser", "ppass");
  r.killSwitch = true;
  r.dnsOverride = std::vector<std::string>{"1.1.1.1", "2606:4700::1111"};
  r.tuning = TuningProfile{};
  r.tcpPorts = std::vector<int>{443, 992};
  r.transports = std::vector<std::string>{"tcp", "rudp.udp"};
  r.transport = "tcp";
  // The last number, 0.5, has no place in the map: the endpoint is written with five keys, none of
  // which carries it.
  r.endpoints = std::vector<Candidate>{
      Candidate{ServerEndpoint{"buc-1", "192.0.2.1", "one.vpn.test", EndpointKind::directIp}, 992, 0.5}};
  r.restricted = true;
  r.rudpPorts = std::vector<int>{1194};
  CdnLane l = lane();
  l.cdnEdgeIps = {"104.16.0.1"};
  l.cdnRoute = CdnRoute{"buc-1", "h.cdn.test", std::nullopt, 443};
  r.cdnLane = l;
  // An explicit false is written out here, unlike a false `restricted`, which gets no key.
  r.tuningAuto = false;
  r.autoPlan = AutoPlanV1::fromMap(bj::parse(kPlan));
  r.passBudgetSec = 90;
  r.sniFallback = "retry";
  r.sizeSeeds = SizeSeeds{{"udp", SizeSeedPair{1454, 0}}};

  auto m = r.toMap();
  // The order is toMap's own, not that of the assignments above: endpoints are set before
  // restricted but come well after it. This check stands before the lookups below because
  // operator[] adds a null entry for a key it doesn't find.
  EXPECT_EQ(keys(m), (std::vector<std::string>{
                         "primaryHost",     "primaryPort",  "fallbackHost", "fallbackPort", "username",
                         "password",        "hub",          "proxyHost",    "proxyPort",    "proxyUser",
                         "proxyPass",       "killSwitch",   "dnsOverride",  "tuning",       "tuningAuto",
                         "tcpPorts",        "transports",   "transport",    "restricted",   "passBudgetSec",
                         "rudpPorts",       "cdnEndpoints", "cdnEdgeIps",   "cdnRoute",     "primaryTlsName",
                         "fallbackTlsName", "endpoints",    "sniFallback",  "autoPlan",     "sizeSeeds"}));
  EXPECT_EQ(json::write(m["proxyHost"]), R"("proxy.lan")");
  EXPECT_EQ(json::write(m["proxyPort"]), "3128");
  EXPECT_EQ(json::write(m["proxyUser"]), R"("puser")");
  EXPECT_EQ(json::write(m["proxyPass"]), R"("ppass")");
  EXPECT_EQ(json::write(m["dnsOverride"]), R"(["1.1.1.1","2606:4700::1111"])");
  EXPECT_EQ(json::write(m["tuningAuto"]), "false");
  EXPECT_EQ(
      json::write(m["endpoints"]),
      R"([{"serverId":"buc-1","dial":"192.0.2.1","tlsName":"one.vpn.test","port":992,"kind":"directIp"}])");
  EXPECT_EQ(json::write(m["sizeSeeds"]), R"({"udp":{"up":1454,"down":0}})");
  EXPECT_EQ(m["autoPlan"], bj::value(r.autoPlan->toMap()));
}

TEST(ConnectRequest, ProxyWithoutCredentials) {
  ConnectRequest r = minimal();
  // A password without a user name is carried on as it is, not dropped.
  r.proxy = ProxyConfig::parse("proxy.lan:3128", std::nullopt, "orphan");
  auto m = r.toMap();
  EXPECT_EQ(json::write(m["proxyUser"]), "null");
  EXPECT_EQ(json::write(m["proxyPass"]), R"("orphan")");
}

// UDP acceleration survives only on a direct path, so a proxy or a CDN lane turns it off. Half
// connection and QoS depend on the connection count instead: they stay on with 8 and go off with
// 1.
TEST(ConnectRequest, TuningFollowsProxyAndConnectionCount) {
  struct Case {
    const char* what;
    bool proxy;
    bool cdn;
    int connections;
    bool udp;
    bool halfAndQos;
  } cases[] = {
      {"direct", false, false, 8, true, true},
      {"through a proxy", true, false, 8, false, true},
      {"through a CDN lane", false, true, 8, false, true},
      {"one connection", false, false, 1, true, false},
  };
  for (const auto& c : cases) {
    ConnectRequest r = minimal();
    if (c.proxy) r.proxy = ProxyConfig("proxy.lan", 3128);
    if (c.cdn) r.cdnLane = lane();
    TuningProfile t;
    t.maxConnections = c.connections;
    // All three switches are asked for in each case, so a false in the map can only come from the
    // request's own rules.
    t.udpAcceleration = true;
    t.halfConnection = true;
    t.qos = true;
    r = r.withTuning(t);
    // Kept in a variable because `tuning` below refers into it.
    const auto map = r.toMap();
    const auto& tuning = map.at("tuning").as_object();
    // A switch that is turned off keeps its key, so the same eight keys are there in each case.
    EXPECT_EQ(keys(tuning),
              (std::vector<std::string>{"maxConnections", "halfConnection", "udpAcceleration",
                                        "additionalConnectionIntervalSec", "connectionDisconnectSpanSec",
                                        "compression", "mtu", "qos"}))
        << c.what;
    EXPECT_EQ(tuning.at("udpAcceleration").as_bool(), c.udp) << c.what;
    EXPECT_EQ(tuning.at("halfConnection").as_bool(), c.halfAndQos) << c.what;
    EXPECT_EQ(tuning.at("qos").as_bool(), c.halfAndQos) << c.what;
  }
}

// The steps build on one another: the lane removes the key, and the plan brings it back while the
// lane is still set.
TEST(ConnectRequest, SniFallbackOnlyWithoutALaneOrWithAPlan) {
  ConnectRequest r = minimal();
  r.sniFallback = "first";
  EXPECT_TRUE(r.toMap().contains("sniFallback"));
  r.cdnLane = lane();
  EXPECT_FALSE(r.toMap().contains("sniFallback"));
  r.autoPlan = AutoPlanV1::fromMap(bj::parse(kPlan));
  EXPECT_EQ(r.toMap().at("sniFallback"), "first");
}

// Empty values follow different rules: some lose their key, others stay as an empty list or
// object. A change to one of them alters what the reader of the map sees.
TEST(ConnectRequest, EmptyListsAndFalseFlags) {
  ConnectRequest r = minimal();
  r.rudpPorts = std::vector<int>{};
  r.endpoints = std::vector<Candidate>{};
  // A lane without endpoints still counts as a lane, so cdnEndpoints is written as an empty list,
  // while its edge addresses and route leave no key.
  r.cdnLane = CdnLane{};
  r.restricted = false;
  r.killSwitch = false;
  // Pairs left at their defaults are dropped one by one, but the surrounding object stays, now
  // empty.
  r.sizeSeeds = SizeSeeds{{"udp", SizeSeedPair{}}, {"rudp", SizeSeedPair{}}};
  r.tcpPorts = std::vector<int>{};
  auto m = r.toMap();
  EXPECT_FALSE(m.contains("rudpPorts"));
  EXPECT_FALSE(m.contains("endpoints"));
  EXPECT_FALSE(m.contains("cdnEdgeIps"));
  EXPECT_FALSE(m.contains("cdnRoute"));
  EXPECT_FALSE(m.contains("restricted"));
  EXPECT_EQ(json::write(m.at("cdnEndpoints")), "[]");
  EXPECT_EQ(json::write(m.at("killSwitch")), "false");
  EXPECT_EQ(json::write(m.at("sizeSeeds")), "{}");
  // Carried as given, even empty: the helper reads the raw list.
  EXPECT_EQ(json::write(m.at("tcpPorts")), "[]");
}

TEST(ConnectRequest, TextFormHidesUserAndPasswords) {
  ConnectRequest r = minimal();
  // The single port shown is the primary's; the fallback's 992 doesn't appear.
  EXPECT_EQ(r.toString(),
            "ConnectRequest(buc-1/buc-2:443, user: <set>, proxy: null, killSwitch: false, dns: null)");

  r.proxy = ProxyConfig::parse("proxy.lan:3128", "puser", "ppass");
  r.killSwitch = true;
  r.dnsOverride = std::vector<std::string>{"1.1.1.1", "9.9.9.9"};
  r.tuning = TuningProfile{};
  std::string text = r.toString();
  EXPECT_EQ(
      text,
      "ConnectRequest(buc-1/buc-2:443, user: <set>, proxy: ProxyConfig(proxy.lan:3128, credentials: <set>), "
      "killSwitch: true, dns: [1.1.1.1, 9.9.9.9], tuning: " +
          TuningProfile{}.summary() + ")");
  // Searches for parts of the values, "alice" instead of the whole address, so that a shortened
  // secret would be found too.
  for (const char* secret : {"alice", "pa55word", "puser", "ppass"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(ConnectRequest, WithTuningReplacesOnlyTheTuning) {
  ConnectRequest r = minimal();
  TuningProfile t;
  t.mtu = 1300;
  auto tuned = r.withTuning(t);
  EXPECT_EQ(tuned.tuning, t);
  // withTuning works on a copy, so the request it was called on still has no tuning.
  EXPECT_FALSE(r.tuning);
  EXPECT_EQ(tuned.primary, r.primary);
  EXPECT_EQ(tuned.username, r.username);
  EXPECT_EQ(tuned.hub(), "Quillbarrow");
}

// Only "tcp" keeps its name; the other three get the prefix "rudp.", the form used in the
// transports list of the full-map test.
TEST(VpnTransport, RequestNames) {
  EXPECT_EQ(VpnTransport::requestName("tcp"), "tcp");
  EXPECT_EQ(VpnTransport::requestName("udp"), "rudp.udp");
  EXPECT_EQ(VpnTransport::requestName("dns"), "rudp.dns");
  EXPECT_EQ(VpnTransport::requestName("icmp"), "rudp.icmp");
}

}  // namespace
}  // namespace qb
