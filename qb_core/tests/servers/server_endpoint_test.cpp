/*
 * Checks how endpoints are built from the build settings, how hosts and names are classified, and
 * how a list of endpoints is completed with built-in addresses. The fixture puts fixed test
 * settings in force before each of its tests, so the expected hosts and addresses are the ones
 * from serverTestSettings(); one test lays the shipped settings on top. The plain tests at the end
 * need no settings: they check the connect modes and the SNI tier, where the current time is
 * passed in as an argument and no clock is read.
 */
#include "qb_core/servers/server_endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string_view>
#include <unordered_set>

#include "qb_core/engine/sni_tier.hpp"
#include "qb_core/servers/connect_mode.hpp"
#include "qb_core/tests/servers/test_settings.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using K = EndpointKind;

// GoogleTest builds a new fixture for each test, so the override is in place before the body runs
// and is destroyed after it.
class ServerEndpointTest : public ::testing::Test {
 protected:
  BuildSettingsOverride _settings{testing::serverTestSettings()};
};

TEST_F(ServerEndpointTest, BuiltinTableFollowsTheSettings) {
  // Row order is checked as well as content. The sizes below, 3 for buc-1 and 5 for buc-2, account
  // for all 8 rows, so no row belongs to a third server, and an unknown id gives an empty list,
  // not an error.
  auto builtins = builtinEndpoints();
  ASSERT_EQ(builtins.size(), 8u);
  EXPECT_EQ(builtins[0], (ServerEndpoint{"buc-1", "192.0.2.1", "one.vpn.test", K::directIp}));
  EXPECT_EQ(builtins[2], (ServerEndpoint{"buc-1", "one.alt.test", "one.alt.test", K::directName}));
  EXPECT_EQ(builtins[3], (ServerEndpoint{"buc-2", "192.0.2.2", "two.vpn.test", K::directIp}));
  EXPECT_EQ(builtins[7], (ServerEndpoint{"buc-2", "deux.alt.test", "deux.alt.test", K::directName}));
  EXPECT_EQ(kServerIps(),
            (std::map<std::string, std::string>{{"buc-1", "192.0.2.1"}, {"buc-2", "192.0.2.2"}}));
  EXPECT_EQ(endpointsOf("buc-1").size(), 3u);
  EXPECT_EQ(endpointsOf("buc-2").size(), 5u);
  EXPECT_TRUE(endpointsOf("other").empty());
}

TEST_F(ServerEndpointTest, ShippedBuiltinsAreWellFormed) {
  // Laid over the fixture's override, so the loop sees the shipped values. As a local it is
  // destroyed before the fixture's own, which keeps the two nested.
  BuildSettingsOverride shipped(BuildSettings::shipped());
  for (const auto& e : builtinEndpoints()) {
    // Comparing two booleans checks both directions: an address row must dial a literal, and a row
    // of another kind must not.
    EXPECT_EQ(isIpv4Literal(e.dial), e.kind == K::directIp) << e.dial;
    EXPECT_FALSE(isIpv4Literal(e.tlsName)) << e.tlsName;
    EXPECT_FALSE(isSoftEtherCloudHost(e.dial)) << e.dial;
  }
}

TEST_F(ServerEndpointTest, RecordForms) {
  ServerEndpoint e{"buc-1", "192.0.2.1", "one.vpn.test", K::directIp};
  // The short form leaves out the dial host and the TLS name; only the map form carries them.
  EXPECT_EQ(e.toString(), "ServerEndpoint(buc-1, directIp)");
  EXPECT_EQ(toString(K::relay), "EndpointKind.relay");
  // The port is an argument of toMap(), not a field of the record. The comparison is on text, so
  // the order of the keys counts too.
  EXPECT_EQ(
      json::write(e.toMap(992)),
      R"({"serverId":"buc-1","dial":"192.0.2.1","tlsName":"one.vpn.test","port":992,"kind":"directIp"})");
  std::unordered_set<ServerEndpoint> set{e};
  EXPECT_TRUE(set.contains(e));
  // Each variant differs from e in one field, so an equality that skipped a field would fail on
  // that variant.
  for (auto changed :
       {ServerEndpoint{"buc-2", e.dial, e.tlsName, e.kind},
        ServerEndpoint{e.serverId, "x", e.tlsName, e.kind}, ServerEndpoint{e.serverId, e.dial, "x", e.kind},
        ServerEndpoint{e.serverId, e.dial, e.tlsName, K::relay}})
    EXPECT_NE(changed, e);
  EXPECT_EQ(parseEndpointKind("directName"), K::directName);
  // Parsing is case-sensitive, and an unknown name gives an empty optional.
  EXPECT_FALSE(parseEndpointKind("DirectName"));
}

TEST_F(ServerEndpointTest, Ipv4Literals) {
  for (const char* yes : {"1.2.3.4", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(isIpv4Literal(yes)) << yes;
  // Spaces are not trimmed and a number above 255 is refused: the whole text must be the address.
  for (const char* no :
       {"256.0.0.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d", "::1", "", "1.2.3.04x"})
    EXPECT_FALSE(isIpv4Literal(no)) << no;
  // inet_pton stops at a NUL: the text before it must not pass for the whole.
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, NUL included. As a plain C string, the first text would end at
  // the NUL and read as a valid address.
  for (auto no : {"1.2.3.4\0"sv, "1.2.3.4\0x"sv}) EXPECT_FALSE(isIpv4Literal(no));
}

TEST_F(ServerEndpointTest, SoftEtherCloudHosts) {
  // Case, surrounding spaces and trailing dots do not matter. The domains come from
  // softEtherCloudDomains in the test settings.
  for (const char* yes : {"softether.net", "  SOFTETHER.NET.  ", "x.softether.net", "a.b.VPNAZURE.net..",
                          "host.softether-network.net", "softether.com"})
    EXPECT_TRUE(isSoftEtherCloudHost(yes)) << yes;
  // A match needs the whole domain or a dot before it: "mysoftether.net" ends in the right letters
  // but is another domain.
  for (const char* no : {"mysoftether.net", "softether.net.example", "softether", "vpn.test", ""})
    EXPECT_FALSE(isSoftEtherCloudHost(no)) << no;
}

TEST_F(ServerEndpointTest, WithKnownIpsInsertsTheBuiltinAddressOnce) {
  const ServerEndpoint name1{"buc-1", "one.vpn.test", "one.vpn.test", K::directName};
  const ServerEndpoint alt1{"buc-1", "one.alt.test", "one.alt.test", K::directName};
  const ServerEndpoint relay1{"buc-1", "relay.test", "one.vpn.test", K::relay};
  const ServerEndpoint ip1{"buc-1", "192.0.2.1", "one.vpn.test", K::directIp};
  const ServerEndpoint name2{"buc-2", "two.vpn.test", "two.vpn.test", K::directName};
  // Not the built-in address of buc-2: the case that uses it shows that an address row of the
  // server's own prevents the insertion, whatever address it holds.
  const ServerEndpoint ip2{"buc-2", "198.51.100.9", "two.vpn.test", K::directIp};
  const ServerEndpoint ip2Builtin{"buc-2", "192.0.2.2", "two.vpn.test", K::directIp};

  // The address is added when a non-relay row carries the server's built-in TLS name, the server
  // has no address row yet, and the address is not in the list under another server. It goes
  // before the server's first non-relay row, which need not be the one with the matching name.
  struct Case {
    const char* what;
    std::vector<ServerEndpoint> in;
    std::vector<ServerEndpoint> out;
  } cases[] = {
      {"inserted before the first non-relay endpoint", {relay1, alt1, name1}, {relay1, ip1, alt1, name1}},
      {"TLS names compared without case",
       {{"buc-1", "x.test", "ONE.VPN.TEST", K::directName}},
       {ip1, {"buc-1", "x.test", "ONE.VPN.TEST", K::directName}}},
      {"address already listed, any case",
       {alt1, name1, {"buc-3", "192.0.2.1", "s3.test", K::directIp}},
       {alt1, name1, {"buc-3", "192.0.2.1", "s3.test", K::directIp}}},
      {"TLS names without the built-in one", {alt1}, {alt1}},
      {"only a relay carries the built-in name", {relay1, alt1}, {relay1, alt1}},
      {"server with an address endpoint", {name2, ip2}, {name2, ip2}},
      {"each server once", {name2, name1, name2}, {ip2Builtin, name2, ip1, name1, name2}},
      {"unknown server",
       {{"zzz", "z.test", "z.test", K::directName}},
       {{"zzz", "z.test", "z.test", K::directName}}},
      {"empty", {}, {}},
  };
  // In the case "each server once", three rows become five: one address before the first name2,
  // one before name1, and none before the second name2.
  for (const auto& c : cases) EXPECT_EQ(withKnownIps(c.in), c.out) << c.what;
}

TEST_F(ServerEndpointTest, ServerIdsInFirstAppearanceOrder) {
  std::vector<ServerEndpoint> list{
      {"B", "b1", "b", K::directName}, {"A", "a1", "a", K::directName}, {"B", "b2", "b", K::directName}};
  EXPECT_EQ(serverIdsOf(list), (std::vector<std::string>{"B", "A"}));
  // With a list as second argument, the rows are picked from that list and not from the built-in
  // table.
  EXPECT_EQ(endpointsOf("B", list).size(), 2u);
}

TEST(ConnectMode, NamesAndRestriction) {
  EXPECT_FALSE(isRestricted(ConnectMode::normal));
  for (auto m :
       {ConnectMode::restricted, ConnectMode::restrictedViaProxy, ConnectMode::restrictedCaptivePortal})
    EXPECT_TRUE(isRestricted(m));
  EXPECT_EQ(toString(ConnectMode::restrictedCaptivePortal), "ConnectMode.restrictedCaptivePortal");
  EXPECT_EQ(parseConnectMode("restrictedViaProxy"), ConnectMode::restrictedViaProxy);
  EXPECT_FALSE(parseConnectMode("Normal"));
}

using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// Stands in for the endpoint memory's per-network flags.
struct Flags {
  // Empty means no mark. The SNI functions are given this local type, so they reach the mark
  // through this member and its name must stay.
  std::optional<Time> noSniAt;
};

TEST(SniTier, TierToRequest) {
  const Time now{std::chrono::milliseconds(1'800'000'000'000)};
  const std::set<std::string> caps{"tls.noSni", "mtu"};
  const std::set<std::string> without{"mtu"};
  using std::chrono::hours;
  using std::chrono::milliseconds;
  // A negative span puts the mark after now, which is how the future case is made.
  auto at = [&](std::chrono::milliseconds ago) { return Flags{now - ago}; };

  // The window is open at its far end: an age from 0 up to 24 hours less 1 ms gives "first", while
  // exactly 24 hours gives "retry". A mark 1 ms in the future counts as no mark.
  Flags fresh = at(hours(23));
  Flags edge = at(hours(24));
  Flags justInside = at(hours(24) - milliseconds(1));
  Flags future = at(-milliseconds(1));
  Flags exactNow = at(milliseconds(0));
  Flags empty{};
  EXPECT_EQ(sniFallbackFor(caps, false, &fresh, now), "first");
  EXPECT_EQ(sniFallbackFor(caps, false, &justInside, now), "first");
  EXPECT_EQ(sniFallbackFor(caps, false, &exactNow, now), "first");
  EXPECT_EQ(sniFallbackFor(caps, false, &edge, now), "retry");
  EXPECT_EQ(sniFallbackFor(caps, false, &future, now), "retry");
  EXPECT_EQ(sniFallbackFor(caps, false, &empty, now), "retry");
  // A null pointer reads like flags without a mark. The cast gives the pointer a type, which a
  // bare nullptr lacks.
  EXPECT_EQ(sniFallbackFor(caps, false, static_cast<const Flags*>(nullptr), now), "retry");
  // Even a fresh mark gives no tier when the second argument is true or the capability "tls.noSni"
  // is missing.
  EXPECT_EQ(sniFallbackFor(caps, true, &fresh, now), std::nullopt);
  EXPECT_EQ(sniFallbackFor(without, false, &fresh, now), std::nullopt);
  EXPECT_EQ(sniFallbackFor(std::vector<std::string>{"tls.noSni"}, false, &fresh, now), "first");
}

TEST(SniTier, LearningAfterASession) {
  const Time now{std::chrono::milliseconds(1'800'000'000'000)};
  // 30 hours is past the 24-hour window, so these cases start from an expired mark.
  const Time earlier = now - std::chrono::hours(30);
  // tlsSni stays unset when the SNI was sent; only the text "omitted" reports the fallback.
  auto status = [](std::optional<std::string> transport, bool omitted) {
    VpnStatus s;
    s.state = VpnState::connected;
    s.transport = std::move(transport);
    if (omitted) s.tlsSni = "omitted";
    return s;
  };
  // A UDP session changes nothing, and a missing transport is handled like TCP. Without SNI,
  // "retry" sets the mark to now and "first" leaves it alone; a session that sent the SNI removes
  // the mark.
  struct Case {
    const char* what;
    std::optional<std::string> transport;
    bool omitted;
    const char* tier;
    std::optional<Time> before;
    bool changed;
    std::optional<Time> after;
  } cases[] = {
      {"udp session teaches nothing", "rudp.udp", true, "retry", std::nullopt, false, std::nullopt},
      {"udp session keeps the mark", "rudp.udp", false, "retry", earlier, false, earlier},
      {"retry that needed the fallback", "tcp", true, "retry", std::nullopt, true, now},
      {"retry renews the window", std::nullopt, true, "retry", earlier, true, now},
      {"first does not extend the window", "tcp", true, "first", earlier, false, earlier},
      {"SNI sent clears the mark", "tcp", false, "first", earlier, true, std::nullopt},
      {"SNI sent, nothing to clear", "tcp", false, "retry", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because learnSniTier() changes the flags it is given.
    Flags flags{c.before};
    EXPECT_EQ(learnSniTier(flags, status(c.transport, c.omitted), now, c.tier), c.changed) << c.what;
    EXPECT_EQ(flags.noSniAt, c.after) << c.what;
  }
}

}  // namespace
}  // namespace qb
