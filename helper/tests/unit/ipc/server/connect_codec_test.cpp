/*
 * Exercises the decoding of a connect request from JSON into typed values, including server
 * endpoints, the CDN lane, tuning and transport choice. Tests start from one valid parameter
 * object, lay a small JSON patch over it and check either the fault message or the decoded fields.
 * The host policy is passed into the host checks, so the same input can be tried under the strict
 * policy and under the lifted one. Two behaviours are kept apart throughout: a bad mandatory field
 * refuses the whole request, while a bad optional hint or list entry is dropped and the rest is
 * still used.
 */
#include "helper/ipc/server/connect_codec.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "helper/client/ipc_error.hpp"
#include "helper/tests/unit/ipc/server/ipc_server_fakes.hpp"
#include "qb_core/servers/host_policy.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;
using testing::validConnectParams;

// The request with the patch laid over it; a key whose patch value is the
// text "<absent>" is removed.
bj::object patched(const std::string& patchJson) {
  // The merge is one level deep: a nested object in the patch replaces the old value whole. A JSON
  // null is stored as null and does not remove the key, so a null password and a missing one are
  // separate cases.
  bj::object params = validConnectParams();
  const bj::value patch = bj::parse(patchJson);
  for (const auto& [k, v] : patch.as_object()) {
    if (v.is_string() && v.get_string() == "<absent>")
      params.erase(k);
    else
      params[k] = v;
  }
  return params;
}

// Turns the outcome into one string that a table row can compare. Only IpcError is caught; another
// exception type escapes and fails the test.
std::string faultOf(const bj::object& params, bool allowAnyHost = false) {
  try {
    parseConnectRequest(params, HostPolicy(allowAnyHost));
  } catch (const IpcError& e) {
    // Checked here so that each refused request in the tables also proves its error code, not just
    // its text.
    EXPECT_EQ(e.code(), "bad_request");
    return e.message();
  }
  // The angle brackets keep this marker distinct from the fault messages, which begin with a field
  // name.
  return "<accepted>";
}

std::string chars(std::size_t n, char c = 'a') { return std::string(n, c); }

// One row of the fault table. The default on the last member lets rows for the strict policy leave
// it out.
struct FaultCase {
  std::string patch;
  std::string message;
  bool allowAnyHost = false;
};

// Each row breaks the valid request in one place, except the group with two or more faults, which
// pins the order of the checks: proxy, kill switch, hub, plan, primary, fallback, username,
// password. Swapping two checks in the parser changes which message a client sees and fails those
// rows.
TEST(ConnectCodec, EveryFaultHasItsMessageAndTheFirstFaultWins) {
  // One character over the limit; the 253-character host in LimitsAreInclusive is the longest
  // accepted.
  const std::string longHost = chars(250) + ".net";  // 254 characters
  const std::vector<FaultCase> cases = {
      // Proxy.
      {R"({"proxyHost":5,"proxyPort":3128})", "proxyHost must be a string"},
      {R"({"proxyHost":"","proxyPort":3128})", "proxyHost must not be empty"},
      {R"({"proxyHost":")" + longHost + R"(","proxyPort":3128})", "proxyHost is too long"},
      {R"({"proxyHost":"a\u0001b","proxyPort":3128})", "proxyHost contains control characters"},
      {R"({"proxyHost":"-proxy","proxyPort":3128})", "proxyHost is not a valid host name"},
      {R"({"proxyHost":"proxy.lan"})", "proxyPort must be a port number"},
      {R"({"proxyHost":"proxy.lan","proxyPort":0})", "proxyPort must be a port number"},
      {R"({"proxyHost":"proxy.lan","proxyPort":65536})", "proxyPort must be a port number"},
      {R"({"proxyHost":"proxy.lan","proxyPort":"3128"})", "proxyPort must be a port number"},
      {R"({"proxyHost":"proxy.lan","proxyPort":3128,"proxyUser":7})", "proxyUser is invalid"},
      {R"({"proxyHost":"proxy.lan","proxyPort":3128,"proxyUser":")" + chars(257) + R"("})",
       "proxyUser is invalid"},
      {R"({"proxyHost":"proxy.lan","proxyPort":3128,"proxyPass":"a\tb"})", "proxyPass is invalid"},
      // DNS, kill switch, hub.
      {R"({"dnsOverride":["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4","9.9.9.9"]})", "dnsOverride is invalid"},
      {R"({"dnsOverride":"1.1.1.1"})", "dnsOverride is invalid"},
      {R"({"dnsOverride":["1.1.1.1","dns.example"]})", "dnsOverride contains an invalid address"},
      {R"({"dnsOverride":[1]})", "dnsOverride contains an invalid address"},
      {R"({"dnsOverride":["1.1.1.1\u0000x"]})", "dnsOverride contains an invalid address"},
      {R"({"killSwitch":"yes"})", "killSwitch must be a bool"},
      {R"({"killSwitch":1})", "killSwitch must be a bool"},
      {R"({"hub":7})", "hub must be a string"},
      {R"({"hub":""})", "hub must not be empty"},
      {R"({"hub":")" + chars(65) + R"("})", "hub is too long"},
      {R"({"hub":"a\u007fb"})", "hub contains control characters"},
      {R"({"hub":"my hub"})", "hub is invalid"},
      // Plan.
      {R"({"autoPlan":"plan"})", "autoPlan is invalid"},
      {R"({"autoPlan":[1]})", "autoPlan is invalid"},
      // Primary server.
      {R"({"primaryHost":"<absent>"})", "primaryHost must be a string"},
      {R"({"primaryHost":443})", "primaryHost must be a string"},
      {R"({"primaryHost":""})", "primaryHost must not be empty"},
      {R"({"primaryHost":")" + longHost + R"("})", "primaryHost is too long"},
      {R"({"primaryHost":"buc\n1.quillbarrow.net"})", "primaryHost contains control characters"},
      {R"({"primaryHost":"bad_host.quillbarrow.net"})", "primaryHost is not a valid host name"},
      {R"({"primaryHost":"evil.example.com"})", "primaryHost is not a Quillbarrow server"},
      {R"({"primaryHost":"quillbarrow.net"})", "primaryHost is not a Quillbarrow server"},
      {R"({"primaryHost":"quillbarrow.net.evil.com"})", "primaryHost is not a Quillbarrow server"},
      {R"({"primaryHost":"10.0.0.1","primaryTlsName":"buc-1.quillbarrow.net"})",
       "primaryHost is not a Quillbarrow server"},
      {R"({"primaryHost":"192.168.1.1","primaryTlsName":"buc-1.quillbarrow.net"})",
       "primaryHost is not a Quillbarrow server"},
      {R"({"primaryPort":"443"})", "primaryPort must be a port number"},
      {R"({"primaryPort":0})", "primaryPort must be a port number"},
      {R"({"primaryPort":"<absent>"})", "primaryPort must be a port number"},
      {R"({"primaryTlsName":"evil.example.com"})", "primaryTlsName is not allowed"},
      {R"({"primaryTlsName":"203.0.113.9"})", "primaryTlsName is not allowed"},
      {R"({"primaryHost":"203.0.113.10"})", "primaryTlsName is required for primaryHost"},
      {R"({"primaryHost":"203.0.113.10","primaryTlsName":5})", "primaryTlsName is required for primaryHost"},
      {R"({"primaryHost":"203.0.113.10","primaryTlsName":"bad name"})",
       "primaryTlsName is required for primaryHost"},
      // Fallback server.
      {R"({"fallbackHost":"<absent>"})", "fallbackHost must be a string"},
      {R"({"fallbackHost":"x.softether.net"})", "fallbackHost is not a Quillbarrow server"},
      {R"({"fallbackPort":65536})", "fallbackPort must be a port number"},
      {R"({"fallbackTlsName":"cdn.example.org"})", "fallbackTlsName is not allowed"},
      {R"({"fallbackHost":"203.0.113.10"})", "fallbackTlsName is required for fallbackHost"},
      // Account.
      {R"({"username":"<absent>"})", "username must be a string"},
      {R"({"username":""})", "username must not be empty"},
      {R"({"username":")" + chars(129) + R"("})", "username is too long"},
      {R"({"username":"al\u0000ice"})", "username contains control characters"},
      {R"({"password":null})", "password must be a string"},
      {R"({"password":")" + chars(257) + R"("})", "password is too long"},
      {R"({"password":"p\nw"})", "password contains control characters"},
      // The first fault wins, in reading order.
      {R"({"proxyHost":"","primaryHost":"<absent>","username":"<absent>"})", "proxyHost must not be empty"},
      {R"({"killSwitch":"on","hub":"bad hub"})", "killSwitch must be a bool"},
      {R"({"hub":"bad hub","autoPlan":"x"})", "hub is invalid"},
      {R"({"primaryHost":"evil.example.com","fallbackHost":"<absent>"})",
       "primaryHost is not a Quillbarrow server"},
      {R"({"fallbackHost":"<absent>","username":"<absent>"})", "fallbackHost must be a string"},
      {R"({"username":"<absent>","password":"<absent>"})", "username must be a string"},
      // The lifted policy keeps every syntax rule and the TLS name of an address.
      {R"({"primaryHost":"bad_host"})", "primaryHost is not a valid host name", true},
      {R"({"primaryHost":"203.0.113.10"})", "primaryTlsName is required for primaryHost", true},
      {R"({"hub":"bad hub"})", "hub is invalid", true},
      {R"({"username":""})", "username must not be empty", true},
  };
  // The patch is printed on failure because the rows share this one line; EXPECT lets the
  // remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(faultOf(patched(c.patch), c.allowAnyHost), c.message) << c.patch;
}

// The accepting side of the length and count limits in the fault table: 253 against 254 for a
// host, 64 against 65 for the hub, 128 against 129 for the username, 256 against 257 for the
// password, and four DNS servers against five.
TEST(ConnectCodec, LimitsAreInclusive) {
  const std::string host253 = chars(249) + ".net";
  EXPECT_EQ(faultOf(patched(R"({"proxyHost":")" + host253 + R"(","proxyPort":1})")), "<accepted>");
  EXPECT_EQ(faultOf(patched(R"({"hub":")" + chars(64) + R"("})")), "<accepted>");
  EXPECT_EQ(faultOf(patched(R"({"username":")" + chars(128) + R"("})")), "<accepted>");
  EXPECT_EQ(faultOf(patched(R"({"password":")" + chars(256) + R"("})")), "<accepted>");
  // IPv6 counts as an address, and the loopback ::1 passes: this field is checked for being an
  // address, not for being a public one.
  EXPECT_EQ(faultOf(patched(R"({"dnsOverride":["1.1.1.1","2606:4700::1111","8.8.8.8","::1"]})")),
            "<accepted>");
  // Lengths count characters, not bytes: 128 two-byte letters are a valid name.
  std::string wide;
  // Each turn adds one letter encoded as two UTF-8 bytes, giving 256 bytes but 128 characters. A
  // limit applied to size() would refuse it.
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  bj::object params = validConnectParams();
  params["username"] = wide;
  EXPECT_EQ(faultOf(params), "<accepted>");
}

// An autoPlan that is an object but breaks the plan format gets a reason after the colon, unlike a
// string or an array, which gets the bare message.
TEST(ConnectCodec, PlanFormatFaultsNameTheFault) {
  const std::string fault = faultOf(patched(R"({"autoPlan":{"schemaVersion":1}})"));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(fault.rfind("autoPlan is invalid: ", 0), 0u) << fault;
  // A longer string than the prefix means that the reason is not empty.
  EXPECT_GT(fault.size(), std::string("autoPlan is invalid: ").size());
}

// Mixes good fields with malformed hints in one request. The hints must vanish without a fault,
// since a client that sends a poor hint should still be able to connect.
TEST(ConnectCodec, ReadsAValidRequest) {
  ConnectRequest r = parseConnectRequest(
      patched(R"({"proxyHost":"proxy.lan","proxyPort":3128,"proxyUser":"","proxyPass":"secret",
        "dnsOverride":[],"killSwitch":true,"primaryHost":"203.0.113.10","primaryTlsName":"node7.qbrw.net",
        "tuningAuto":"yes","restricted":1,"rudpPorts":[443,443,0,80,"53",70000],"passBudgetSec":4,
        "sniFallback":"later","transport":"tcp","tcpPorts":[443]})"),
      HostPolicy());
  // ASSERT stops the test here if there is no proxy, because the next lines dereference it.
  ASSERT_TRUE(r.proxy);
  EXPECT_EQ(r.proxy->host(), "proxy.lan");
  // An empty user name means no credentials, yet the password sent with it is still kept as given.
  EXPECT_FALSE(r.proxy->hasCredentials());
  EXPECT_EQ(r.proxy->password(), std::optional<std::string>("secret"));
  // An empty list reads the same as no override.
  EXPECT_FALSE(r.dnsOverride);
  EXPECT_TRUE(r.killSwitch);
  EXPECT_EQ(r.hub(), "Quillbarrow");
  // A server given by address uses the address as both id and label, whereas the fallback, given
  // by name, is known by the short id buc-2.
  EXPECT_EQ(r.primary.id, "203.0.113.10");
  EXPECT_EQ(r.primary.label, "203.0.113.10");
  EXPECT_EQ(r.primary.tlsName, std::optional<std::string>("node7.qbrw.net"));
  EXPECT_EQ(r.fallback.id, "buc-2");
  EXPECT_EQ(r.fallback.host, "buc-2.quillbarrow.net");
  // The text "yes" is not taken as true, and neither is the number 1 for restricted on the next
  // line: flags need a JSON bool.
  EXPECT_FALSE(r.tuningAuto);
  EXPECT_FALSE(r.restricted);
  // From [443,443,0,80,"53",70000] the repeat, the two numbers outside the port range and the
  // string are dropped; the survivors keep their order.
  EXPECT_EQ(r.rudpPorts, (std::vector<int>{443, 80}));
  // A budget of 4 is dropped, not raised to a minimum. Further down, 121 is dropped too and 120 is
  // kept, so 120 is the inclusive upper end.
  EXPECT_FALSE(r.passBudgetSec);
  EXPECT_FALSE(r.sniFallback);
  // Both transport and tcpPorts are well formed in the patch, yet this proxied request must come
  // out with neither set.
  EXPECT_FALSE(r.transport);
  EXPECT_FALSE(r.tcpPorts);
  EXPECT_FALSE(r.transports);
  // A proxied tuning never asks for UDP acceleration.
  EXPECT_FALSE(r.tuning);
  // The patch names only maxConnections, so UDP acceleration would otherwise take its default,
  // which TuningIsReadOnlyWhenAKnobIsGiven shows to be on.
  r = parseConnectRequest(
      patched(R"({"proxyHost":"proxy.lan","proxyPort":3128,"tuning":{"maxConnections":2}})"), HostPolicy());
  ASSERT_TRUE(r.tuning);
  EXPECT_FALSE(r.tuning->udpAcceleration);

  // Nine valid ports are sent and eight remain: a list that is too long is cut, not refused.
  r = parseConnectRequest(patched(R"({"passBudgetSec":121,"rudpPorts":[1,2,3,4,5,6,7,8,9]})"), HostPolicy());
  EXPECT_FALSE(r.passBudgetSec);
  EXPECT_EQ(r.rudpPorts->size(), 8u);
  r = parseConnectRequest(patched(R"({"passBudgetSec":120,"tuningAuto":true,"sniFallback":"first"})"),
                          HostPolicy());
  EXPECT_EQ(r.passBudgetSec, 120);
  EXPECT_EQ(r.tuningAuto, true);
  EXPECT_EQ(r.sniFallback, std::optional<std::string>("first"));

  // With the policy lifted, a private address is a server; its TLS name may be anything.
  r = parseConnectRequest(patched(R"({"primaryHost":"10.0.0.1","primaryTlsName":"lab.test"})"),
                          HostPolicy(true));
  EXPECT_EQ(r.primary.host, "10.0.0.1");
}

// Builds one endpoint entry without checking anything, so that the tests can also make entries the
// parser must drop.
bj::value endpoint(const std::string& serverId, const std::string& dial, const std::string& tls, int port,
                   const std::string& kind) {
  bj::object e;
  e["serverId"] = serverId;
  e["dial"] = dial;
  e["tlsName"] = tls;
  e["port"] = port;
  e["kind"] = kind;
  return e;
}

// Apart from the first and last, each entry has a flaw that the strict policy drops. Dropping is
// per entry: a bad neighbour must not cost the good ones or change their order.
TEST(ConnectCodec, EndpointsKeepOnlyTheServicesOwnDirectPaths) {
  bj::array list;
  // Kept: a public address dialled as directIp, with a TLS name from an allowed domain.
  list.push_back(endpoint("buc-1", "198.51.100.11", "buc-1.quillbarrow.net", 443, "directIp"));
  // Both names are in an allowed domain, so only the kind can rule this entry out.
  list.push_back(endpoint("buc-1", "relay.quillbarrow.net", "relay.quillbarrow.net", 443, "relay"));
  list.push_back(endpoint("buc-1", "vpn.softether.net", "buc-1.quillbarrow.net", 443, "directName"));
  // The dialled name is fine here; the TLS name alone must be enough to drop the entry.
  list.push_back(endpoint("buc-1", "buc-1.quillbarrow.net", "x.vpnazure.net", 443, "directName"));
  // The kind promises an address but dial holds a name. This fails under both policies.
  list.push_back(endpoint("buc-1", "buc-1.quillbarrow.net", "buc-1.quillbarrow.net", 443, "directIp"));
  list.push_back(endpoint("buc-1", "10.1.1.1", "buc-1.quillbarrow.net", 443, "directIp"));
  list.push_back(endpoint("buc-1", "evil.example.com", "buc-1.quillbarrow.net", 443, "directName"));
  list.push_back(endpoint("bad id", "buc-1.quillbarrow.net", "buc-1.quillbarrow.net", 443, "directName"));
  list.push_back(endpoint("buc-1", "buc-1.quillbarrow.net", "buc-1.quillbarrow.net", 0, "directName"));
  list.push_back(endpoint("buc-1", "buc-1.quillbarrow.net", "buc-1.quillbarrow.net", 443, "tunnel"));
  // A bare string instead of an object must be skipped, not end the parse with an exception.
  list.push_back(bj::value("buc-1.quillbarrow.net"));
  list.push_back(endpoint("buc-2", "edge.qbrw.net", "edge.qbrw.net", 8443, "directName"));

  // A null pointer stands for a field that was not sent and gives no list.
  EXPECT_FALSE(parseEndpoints(nullptr, HostPolicy()));
  bj::value v = list;
  auto strict = parseEndpoints(&v, HostPolicy());
  ASSERT_TRUE(strict);
  ASSERT_EQ(strict->size(), 2u);
  EXPECT_EQ((*strict)[0].endpoint.dial, "198.51.100.11");
  EXPECT_EQ((*strict)[0].endpoint.kind, EndpointKind::directIp);
  EXPECT_EQ((*strict)[1].endpoint.dial, "edge.qbrw.net");
  EXPECT_EQ((*strict)[1].port, 8443);

  // Lifted: names and private addresses pass; relays, clouds, bad ids and a
  // name dialled as an address still do not.
  auto lifted = parseEndpoints(&v, HostPolicy(true));
  ASSERT_TRUE(lifted);
  std::vector<std::string> dials;
  for (const auto& c : *lifted) dials.push_back(c.endpoint.dial);
  EXPECT_EQ(dials,
            (std::vector<std::string>{"198.51.100.11", "10.1.1.1", "evil.example.com", "edge.qbrw.net"}));

  // All 40 entries are valid, so only the cap can shorten the list. It keeps the first 32, n0 to
  // n31.
  bj::array many;
  for (int i = 0; i < 40; ++i)
    many.push_back(endpoint("buc-1", "n" + std::to_string(i) + ".quillbarrow.net", "buc-1.quillbarrow.net",
                            443, "directName"));
  bj::value mv = many;
  auto capped = parseEndpoints(&mv, HostPolicy());
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 32u);
  EXPECT_EQ(capped->back().endpoint.dial, "n31.quillbarrow.net");

  // An empty array gives no list, so callers see the same result as for a missing field.
  bj::value empty = bj::array{};
  EXPECT_FALSE(parseEndpoints(&empty, HostPolicy()));
}

// Port and path are fixed and valid, so a test varies only the id, the TLS name and the hosts. The
// array is taken by value and moved into the entry.
bj::object cdnEntry(const std::string& serverId, const std::string& tls, bj::array hosts) {
  bj::object e;
  e["serverId"] = serverId;
  e["tlsName"] = tls;
  e["hosts"] = std::move(hosts);
  e["ports"] = bj::array{443};
  e["path"] = "/lane";
  return e;
}

// Runs the lane's filters and caps together, through the whole request parser, then repeats the
// parse with no tuning, with a proxy and with the lifted policy. The order matters, as params is
// changed in place and carries over from step to step.
TEST(ConnectCodec, CdnLaneKeepsAllowedHostsPublicEdgesAndAtMostEightEndpoints) {
  bj::object params = validConnectParams();
  params["transport"] = "cdnws";
  bj::array endpoints;
  // Hosts are filtered one by one: the foreign name goes, the padded one is trimmed and kept, and
  // the entry survives with two hosts.
  endpoints.push_back(cdnEntry("buc-1", "buc-1.quillbarrow.net",
                               bj::array{"cdn-a.quillbarrow.net", "evil.example.com", " cdn-b.qbrw.net "}));
  // A foreign TLS name drops the whole entry even though its host is allowed.
  endpoints.push_back(cdnEntry("buc-2", "evil.example.com", bj::array{"cdn-c.quillbarrow.net"}));
  endpoints.push_back(cdnEntry("bad id", "buc-2.quillbarrow.net", bj::array{"cdn-c.quillbarrow.net"}));
  // With the first entry this makes 13 usable ones, so the cap of eight keeps that entry and c0 to
  // c6.
  for (int i = 0; i < 12; ++i)
    endpoints.push_back(
        cdnEntry("buc-2", "buc-2.quillbarrow.net", bj::array{"c" + std::to_string(i) + ".qbrw.net"}));
  params["cdnEndpoints"] = endpoints;
  // Two private addresses, a repeat and a non-address are mixed in. With .2 to .19 added below, 19
  // distinct public addresses remain, and the cap of ten keeps .1 to .10.
  bj::array edges{"10.0.0.1", "104.16.0.1", "104.16.0.1", "192.168.0.1", "not-ip"};
  for (int i = 2; i < 20; ++i) edges.emplace_back("104.16.0." + std::to_string(i));
  params["cdnEdgeIps"] = edges;
  // The route's server, host and port are fine but its edge is private. The route must stay and
  // lose only the edge.
  params["cdnRoute"] =
      bj::parse(R"({"serverId":"buc-1","host":"cdn-a.quillbarrow.net","port":443,"edge":"10.0.0.9"})");
  params["tuning"] = bj::parse(R"({"maxConnections":16})");

  ConnectRequest r = parseConnectRequest(params, HostPolicy());
  ASSERT_TRUE(r.cdnLane);
  EXPECT_EQ(r.transport, std::optional<std::string>("cdnws"));
  ASSERT_EQ(r.cdnLane->cdnEndpoints.size(), 8u);
  EXPECT_EQ(r.cdnLane->cdnEndpoints[0].hosts,
            (std::vector<std::string>{"cdn-a.quillbarrow.net", "cdn-b.qbrw.net"}));
  // The second slot belongs to buc-2, so the two refused entries left no gap.
  EXPECT_EQ(r.cdnLane->cdnEndpoints[1].serverId, "buc-2");
  ASSERT_EQ(r.cdnLane->cdnEdgeIps.size(), 10u);
  EXPECT_EQ(r.cdnLane->cdnEdgeIps[0], "104.16.0.1");
  // Finding .2 here shows that the repeated .1 was removed before the cap was applied.
  EXPECT_EQ(r.cdnLane->cdnEdgeIps[1], "104.16.0.2");
  ASSERT_TRUE(r.cdnLane->cdnRoute);
  EXPECT_FALSE(r.cdnLane->cdnRoute->edge);
  ASSERT_TRUE(r.tuning);
  // The requested 16 is lowered to the lane's limit of four, not refused.
  EXPECT_EQ(r.tuning->maxConnections, 4);
  EXPECT_FALSE(r.tuning->udpAcceleration);

  // Without a tuning the lane still carries at most four connections.
  params.erase("tuning");
  r = parseConnectRequest(params, HostPolicy());
  ASSERT_TRUE(r.tuning);
  // Comparing with a default profile that differs only in maxConnections guards the other settings
  // against being changed along the way.
  TuningProfile expected;
  expected.maxConnections = 4;
  EXPECT_EQ(*r.tuning, expected);

  // A proxy takes the place of the lane.
  params["proxyHost"] = "proxy.lan";
  params["proxyPort"] = 3128;
  r = parseConnectRequest(params, HostPolicy());
  EXPECT_FALSE(r.cdnLane);

  // Lifted: private edges and any route edge pass; an edge must still be an address.
  bj::object lifted = validConnectParams();
  lifted["transport"] = "cdnws";
  lifted["cdnEndpoints"] = bj::array{cdnEntry("lab", "lab.test", bj::array{"cdn.lab.test"})};
  lifted["cdnEdgeIps"] = bj::array{"10.0.0.1", "cdn.lab.test"};
  lifted["cdnRoute"] =
      bj::parse(R"({"serverId":"lab","host":"cdn.lab.test","port":443,"edge":"edge.lab.test"})");
  r = parseConnectRequest(lifted, HostPolicy(true));
  ASSERT_TRUE(r.cdnLane);
  EXPECT_EQ(r.cdnLane->cdnEdgeIps, (std::vector<std::string>{"10.0.0.1"}));
  ASSERT_TRUE(r.cdnLane->cdnRoute);
  EXPECT_FALSE(r.cdnLane->cdnRoute->edge);
  // The same input under the strict policy: lab.test is not an allowed domain, so the only entry
  // is dropped and there is no lane at all.
  EXPECT_FALSE(parseCdnLane(lifted, HostPolicy()));
}

// A profile appears as soon as one known knob is present, even with an unusable value; an object
// holding only unknown keys gives none.
TEST(ConnectCodec, TuningIsReadOnlyWhenAKnobIsGiven) {
  bj::value none = bj::parse(R"({"other":1})");
  EXPECT_FALSE(parseTuning(&none, false));
  // The text value ends up as 8 connections and the oversized mtu as 1500, while the valid qos is
  // taken as sent. One bad knob does not discard the others.
  bj::value wrong = bj::parse(R"({"maxConnections":"many","mtu":9000,"qos":false})");
  auto t = parseTuning(&wrong, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->maxConnections, 8);
  EXPECT_EQ(t->mtu, 1500);
  EXPECT_FALSE(t->qos);
  EXPECT_TRUE(t->udpAcceleration);
  // The second argument alone switches UDP acceleration off; the same input with false leaves it
  // on.
  EXPECT_FALSE(parseTuning(&wrong, true)->udpAcceleration);
  bj::value list = bj::parse("[1]");
  EXPECT_FALSE(parseTuning(&list, false));
}

// Transport choice takes the parsed request for its state and the raw parameters for the names, so
// each check can pair one request with different JSON.
TEST(ConnectCodec, TransportSelection) {
  const ConnectRequest plain = parseConnectRequest(validConnectParams(), HostPolicy());
  // The return type is deduced as an object by value, so the result does not refer to the
  // temporary that parse returns.
  auto params = [](const std::string& json) { return bj::parse(json).as_object(); };
  EXPECT_EQ(qbTransportsFor(plain, params(R"({"transport":"rudp.dns"})")), kTransportRudpDns);
  // Known names are combined as bit flags, and the unknown one adds nothing and raises no fault.
  EXPECT_EQ(qbTransportsFor(plain, params(R"({"transports":["tcp","rudp.udp","bogus"]})")),
            kTransportTcp | kTransportRudpUdp);
  // An unknown single name does not block the list: the result comes from transports alone.
  EXPECT_EQ(qbTransportsFor(plain, params(R"({"transport":"nope","transports":["rudp.icmp"]})")),
            kTransportRudpIcmp);
  EXPECT_FALSE(qbTransportsFor(plain, params(R"({})")));
  const ConnectRequest proxied =
      parseConnectRequest(patched(R"({"proxyHost":"proxy.lan","proxyPort":3128})"), HostPolicy());
  // A proxied request gets no selection, even for a valid name.
  EXPECT_FALSE(qbTransportsFor(proxied, params(R"({"transport":"tcp"})")));

  bj::value tcp = bj::parse(R"(["tcp"])");
  bj::value mixed = bj::parse(R"(["tcp","rudp.dns"])");
  EXPECT_TRUE(tcpOnlyFor(plain, &tcp));
  // One other transport in the list is enough to make the answer false; a missing list does the
  // same.
  EXPECT_FALSE(tcpOnlyFor(plain, &mixed));
  EXPECT_FALSE(tcpOnlyFor(plain, nullptr));
  const ConnectRequest restricted = parseConnectRequest(patched(R"({"restricted":true})"), HostPolicy());
  // The list is the same one that gave true for the plain request, so the restricted flag alone
  // turns the answer.
  EXPECT_FALSE(tcpOnlyFor(restricted, &tcp));
}

}  // namespace
}  // namespace qb::helper
