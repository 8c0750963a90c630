/*
 * Tests how a direct connection finds its servers and how they are described to a helper, with or
 * without a server directory. rankerRegistry picks the endpoints that may be ranked, rankDirect
 * orders them for one port, and serverRecordFor and otherServerFor turn ids into VpnServer
 * records. legacyHosts combines these into a primary and a fallback host, plus the ranked list
 * when the helper's capabilities include "endpoints".
 */
#include "qb_core/connection/legacy_connect.hpp"

#include <gtest/gtest.h>

#include "qb_core/tests/auto/plan_fixtures.hpp"
#include "qb_core/tests/servers/test_settings.hpp"

namespace qb {
namespace {

using namespace qb::testing;

const MemoryTime kNow = *parseIsoTime("2026-12-21T12:00:00Z");
constexpr const char* kNet = "wifi|?|direct";

// The settings swap is a member, so it is in place before each test body and is released with the
// fixture.
class LegacyConnectTest : public ::testing::Test {
 protected:
  BuildSettingsOverride _settings{serverTestSettings()};
};

std::vector<std::string> dialsOf(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.endpoint.dial);
  return out;
}

std::vector<std::string> idsOf(const std::vector<ServerEndpoint>& list) { return serverIdsOf(list); }

TEST_F(LegacyConnectTest, RegistryPerChoice) {
  ServerDirectory d = directoryOf({ServerSpec{"buc-1", {nameEndpoint("buc-1", "b1.test")}},
                                   ServerSpec{"buc-2", {nameEndpoint("buc-2", "b2.test")}},
                                   ServerSpec{"x", {nameEndpoint("x", "x.test")}}});
  // A forced choice still registers both built-in ids, in directory order, but leaves x out; the
  // automatic choice takes all three.
  EXPECT_EQ(idsOf(rankerRegistry(ServerChoice::buc2, d)), (std::vector<std::string>{"buc-1", "buc-2"}));
  EXPECT_EQ(idsOf(rankerRegistry(ServerChoice::automatic, d)),
            (std::vector<std::string>{"buc-1", "buc-2", "x"}));

  ServerDirectory other = directoryOf({ServerSpec{"x", {nameEndpoint("x", "x.test")}}});
  // This directory has neither built-in id, so a forced choice falls back to the built-in
  // endpoints.
  EXPECT_EQ(rankerRegistry(ServerChoice::buc1, other), builtinEndpoints());
  EXPECT_EQ(rankerRegistry(ServerChoice::automatic, std::nullopt), withKnownIps(builtinEndpoints()));

  // A directory server named like a built-in one gets its built-in address.
  ServerDirectory named = directoryOf({ServerSpec{"buc-1", {nameEndpoint("buc-1", "one.vpn.test")}}});
  EXPECT_EQ(dialsOf(rankDirect(std::nullopt, ServerChoice::automatic, named, kNet, {}, kNow, 443)),
            (std::vector<std::string>{"192.0.2.1", "one.vpn.test"}));
}

TEST_F(LegacyConnectTest, RankDirectDropsRelaysAndDemotes) {
  ServerDirectory d =
      directoryOf({ServerSpec{"buc-1",
                              {nameEndpoint("buc-1", "e1.test"), relayEndpoint("buc-1", "r.test"),
                               nameEndpoint("buc-1", "e2.test")}},
                   ServerSpec{"buc-2", {nameEndpoint("buc-2", "f1.test")}}});
  EndpointMemory m;
  auto ranked = rankDirect(std::nullopt, ServerChoice::automatic, d, kNet, m, kNow, 992);
  // The relay is gone and the servers take turns: the first endpoint of buc-1, then that of buc-2,
  // then the second of buc-1.
  EXPECT_EQ(dialsOf(ranked), (std::vector<std::string>{"e1.test", "f1.test", "e2.test"}));
  EXPECT_EQ(ranked[0].port, 992);
  // Demotion puts both endpoints of buc-1 behind buc-2 and so ends the turn-taking, while their
  // own order stays.
  EXPECT_EQ(dialsOf(rankDirect("buc-1", ServerChoice::automatic, d, kNet, m, kNow, 443)),
            (std::vector<std::string>{"f1.test", "e1.test", "e2.test"}));
  // A directory that is present but holds no servers gives an empty ranking.
  EXPECT_TRUE(rankDirect(std::nullopt, ServerChoice::automatic, directoryOf({}), kNet, m, kNow, 443).empty());
}

TEST_F(LegacyConnectTest, ServerRecords) {
  EXPECT_EQ(serverRecordFor("buc-1", std::nullopt),
            (VpnServer{"buc-1", "one.vpn.test", 443, "Romania 1", std::nullopt}));
  EXPECT_EQ(serverRecordFor("buc-1", std::nullopt).label, "Romania 1");
  EXPECT_EQ(otherServerFor("buc-1", std::nullopt).id, "buc-2");

  ServerDirectory d = directoryOf({simpleServer("x"), simpleServer("y")});
  EXPECT_EQ(serverRecordFor("y", d), (VpnServer{"y", "y.vpn.test", 443, "Label y", std::nullopt}));
  // The other server is the next one in the list, and after the last it wraps round: x gives y,
  // and y gives x.
  EXPECT_EQ(otherServerFor("x", d).id, "y");
  EXPECT_EQ(otherServerFor("y", d).id, "x");

  // Known to nobody: the id itself stands in as the host.
  VpnServer unknown = serverRecordFor("zz", d);
  EXPECT_EQ(unknown, (VpnServer{"zz", "zz", 443, "zz", std::nullopt}));
  EXPECT_EQ(unknown.label, "zz");
  EXPECT_EQ(serverRecordFor("zz", directoryOf({})), unknown);

  ServerDirectory single = directoryOf({simpleServer("x")});
  // With a single server there is no other, so the result is that same server and never empty.
  EXPECT_EQ(otherServerFor("x", single), serverRecordFor("x", single));
}

TEST_F(LegacyConnectTest, LegacyHosts) {
  ServerDirectory d =
      directoryOf({ServerSpec{"x", {nameEndpoint("x", "x1.test"), nameEndpoint("x", "x2.test")}},
                   ServerSpec{"y", {nameEndpoint("y", "y1.test")}}});
  // The relay stands ahead of y1.test on purpose, so that the fallback below has to pass over it.
  const std::vector<Candidate> ranked = {Candidate{nameEndpoint("x", "x2.test"), 443},
                                         Candidate{relayEndpoint("y", "relay.test"), 443},
                                         Candidate{nameEndpoint("y", "y1.test"), 443}};
  const Candidate& picked = ranked[0];

  // Without "endpoints" no list is sent, and each record names its server's TLS host, not the
  // endpoint that was picked.
  LegacyHosts plain = legacyHosts(CapabilitySet{"mtu"}, d, 8443, ranked, picked);
  EXPECT_FALSE(plain.endpoints);
  EXPECT_EQ(plain.primary, (VpnServer{"x", "x.vpn.test", 8443, "Label x", std::nullopt}));
  EXPECT_EQ(plain.fallback, (VpnServer{"y", "y.vpn.test", 8443, "Label y", std::nullopt}));

  LegacyHosts listed = legacyHosts(CapabilitySet{"endpoints"}, d, 8443, ranked, picked);
  // The list is passed on whole: the relay stays in it and the candidates keep port 443, while the
  // two records take the 8443 given to the call.
  EXPECT_EQ(listed.endpoints, ranked);
  EXPECT_EQ(listed.primary, (VpnServer{"x", "x2.test", 8443, "Label x", "x2.test"}));
  // The fallback is the first ranked candidate of another server that is not a relay. Its dial
  // name fills both the host and the last field.
  EXPECT_EQ(listed.fallback, (VpnServer{"y", "y1.test", 8443, "Label y", "y1.test"}));

  // Only the picked server ranked: the next server of the list.
  const std::vector<Candidate> own = {picked, Candidate{nameEndpoint("x", "x1.test"), 443}};
  EXPECT_EQ(legacyHosts(CapabilitySet{"endpoints"}, d, 8443, own, picked).fallback,
            (VpnServer{"y", "y.vpn.test", 8443, "Label y", std::nullopt}));
  ServerDirectory single =
      directoryOf({ServerSpec{"x", {nameEndpoint("x", "x1.test"), nameEndpoint("x", "x2.test")}}});
  // With no second server the fallback is x again, this time under its TLS host, so it still
  // differs from the primary x2.test.
  EXPECT_EQ(legacyHosts(CapabilitySet{"endpoints"}, single, 8443, own, picked).fallback,
            (VpnServer{"x", "x.vpn.test", 8443, "Label x", std::nullopt}));
}

}  // namespace
}  // namespace qb
