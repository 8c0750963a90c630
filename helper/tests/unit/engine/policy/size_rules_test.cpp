/*
 * Checks how the tunnel MTU offered to a server is worked out. An account yields the carriers its
 * traffic may use, its host tells the outer address family, and the tightest carrier sets the
 * size. sizeOptionFor joins these with manual mode and the remembered seeds into the option for
 * one attempt. The expected numbers recur between tests, so a changed carrier size shows up in
 * several of them.
 */
#include "helper/engine/policy/size_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::helper {
namespace {

using Carriers = std::vector<std::string>;

const std::optional<int> kNoMtu = std::nullopt;

// Leaves proxy, R-UDP port, transports and TCP-only flag at their defaults, so the host alone
// decides the address family and each test sets just the field it is about.
AccountSpec account(std::string host) {
  AccountSpec a;
  a.host = std::move(host);
  a.port = 443;
  a.serverName = "de1.example.net";
  return a;
}

bool never(std::string_view) { return false; }
bool always(std::string_view) { return true; }

// A proxy leaves no carrier, even with an R-UDP port set. An R-UDP port leaves bulk-udp alone and
// beats the mask, as the account with port 5555 and mask 4 shows. Otherwise the mask picks the
// bulk carriers, and "accel" needs the TCP bit or no mask, and a tuning that allows UDP
// acceleration.
TEST(SizeRules, CarriersFollowProxyPortSelectionAndAcceleration) {
  const TuningProfile noUdp = TuningProfile().copyWith({.udpAcceleration = false});
  struct Case {
    std::string name;
    AccountSpec account;
    Carriers carriers;
  };
  AccountSpec plain = account("203.0.113.7");
  AccountSpec proxied = plain;
  proxied.proxy = ProxyConfig("proxy.lan", 3128);
  proxied.rudpPort = 5555;
  AccountSpec rudp = plain;
  rudp.rudpPort = 5555;
  rudp.transports = 4;
  AccountSpec tcpOnly = plain;
  tcpOnly.tcpOnly = true;
  AccountSpec withoutAccel = plain;
  withoutAccel.tuning = noUdp;
  AccountSpec dnsOnly = plain;
  dnsOnly.transports = 4;
  AccountSpec tcpAndIcmp = plain;
  tcpAndIcmp.transports = 1 | 8;
  // Built on the TCP-only account: mask 14 lacks the TCP bit, so "accel" goes while the three bulk
  // carriers return.
  AccountSpec allBulk = tcpOnly;
  allBulk.transports = 2 | 4 | 8;
  const std::vector<Case> cases = {
      {"plain", plain, {"accel", "bulk-udp", "bulk-dns", "bulk-icmp"}},
      {"proxied", proxied, {}},
      {"rudp port", rudp, {"bulk-udp"}},
      {"tcp only", tcpOnly, {"accel"}},
      {"no acceleration", withoutAccel, {"bulk-udp", "bulk-dns", "bulk-icmp"}},
      {"dns only", dnsOnly, {"bulk-dns"}},
      {"tcp and icmp", tcpAndIcmp, {"accel", "bulk-icmp"}},
      // A selection names its transports even on a TCP-only account.
      {"selection", allBulk, {"bulk-udp", "bulk-dns", "bulk-icmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sizeCarriers(c.account), c.carriers);
  }
}

TEST(SizeRules, OuterAddressAndDontFragmentTrust) {
  EXPECT_EQ(sizeOuterIpv6("203.0.113.7"), false);
  EXPECT_EQ(sizeOuterIpv6("2001:db8::1"), true);
  EXPECT_EQ(sizeOuterIpv6("de1.example.net"), std::nullopt);
  // The view holds a zero byte after "::1". A parser that stops at the zero would take it for a
  // valid IPv6 address, so the whole length has to count.
  EXPECT_EQ(sizeOuterIpv6(std::string_view("::1\0x", 5)), std::nullopt);
  EXPECT_EQ(sizeOuterIpv6(""), std::nullopt);

  for (const std::optional<bool> outer :
       {std::optional<bool>(false), std::optional<bool>(true), std::optional<bool>()}) {
    EXPECT_TRUE(sizeDfVerified("accel", outer));
    // An empty optional does not equal false, so an unknown family counts as unverified, just like
    // IPv6.
    EXPECT_EQ(sizeDfVerified("bulk-dns", outer), outer == false);
  }
}

// An IPv6 outer address costs 20 bytes more than IPv4, the difference between the two headers:
// 1333 becomes 1313, and accel's 1407 becomes 1387. Names that are not size carriers set no limit,
// so the result stays at 1500.
TEST(SizeRules, NegotiatedTunFitsTheTightestCarrier) {
  const Carriers all = {"accel", "bulk-udp", "bulk-dns", "bulk-icmp"};
  EXPECT_EQ(negotiatedTun(all, always, false), 1379);  // min of 1407, 1421, 1379, 1401
  EXPECT_EQ(negotiatedTun(all, never, false), 1333);
  EXPECT_EQ(negotiatedTun(all, never, true), 1313);
  EXPECT_EQ(negotiatedTun({"accel"}, always, true), 1387);
  EXPECT_EQ(negotiatedTun({"bulk-udp"}, always, false), 1421);
  EXPECT_EQ(negotiatedTun({}, never, true), 1500);
  EXPECT_EQ(negotiatedTun({"tcp", "bulk"}, never, true), 1500);
}

// The accel carrier takes the "udp" seeds and the bulk carriers the "rudp" ones. A host name has
// no known family and gets the cautious size, 1313, as if it were unverified IPv6. The IPv4
// literal reaches 1379 although the carrier test says no, because its carriers are already
// verified.
TEST(SizeRules, SizeOptionOfAnAttempt) {
  const std::optional<SizeSeeds> seeds = SizeSeeds{{"udp", {1454, 1400}}, {"rudp", {1300, 0}}};
  const std::optional<SizeSeeds> udpOnlySeeds = SizeSeeds{{"udp", {1454, 0}}};
  // Present but empty, which differs from nullopt: an empty map still produces an option with zero
  // seeds, while nullopt produces no option at all.
  const std::optional<SizeSeeds> asked = SizeSeeds{};

  AccountSpec v4 = account("203.0.113.7");
  AccountSpec named = account("de1.example.net");
  AccountSpec v6Accel = account("2001:db8::1");
  v6Accel.tcpOnly = true;
  AccountSpec v6Bulk = account("2001:db8::1");
  v6Bulk.transports = 2;
  AccountSpec dnsV4 = v4;
  dnsV4.transports = 4;
  AccountSpec proxied = v4;
  proxied.proxy = ProxyConfig("proxy.lan", 3128);

  struct Case {
    std::string name;
    AccountSpec account;
    bool autoMode;
    std::optional<int> mtu;
    std::optional<SizeSeeds> seeds;
    std::optional<QbSizeOption> option;
  };
  const std::vector<Case> cases = {
      // Carriers of both families send no seeds.
      {"ipv4 literal", v4, true, kNoMtu, seeds, QbSizeOption(true, 1379, 0, 0)},
      {"name", named, true, kNoMtu, seeds, QbSizeOption(true, 1313, 0, 0)},
      {"ipv6 accel", v6Accel, true, kNoMtu, seeds, QbSizeOption(true, 1387, 1454, 1400)},
      {"ipv6 bulk", v6Bulk, true, kNoMtu, seeds, QbSizeOption(true, 1355, 1300, 0)},
      {"one family", dnsV4, true, kNoMtu, seeds, QbSizeOption(true, 1379, 1300, 0)},
      {"family without a pair", dnsV4, true, kNoMtu, udpOnlySeeds, QbSizeOption(true, 1379, 0, 0)},
      {"seeds asked but none known", v6Accel, true, kNoMtu, asked, QbSizeOption(true, 1387, 0, 0)},
      {"proxy", proxied, true, kNoMtu, seeds, QbSizeOption(true, 1500, 0, 0)},
      {"no seeds", v4, true, kNoMtu, std::nullopt, std::nullopt},
      // Manual mode sends the MTU it is given, only within 576..1500.
      {"manual", dnsV4, false, 1400, seeds, QbSizeOption(false, 1400, 1300, 0)},
      {"manual without mtu", v4, false, kNoMtu, seeds, QbSizeOption(false, 1500, 0, 0)},
      {"manual 576", v4, false, 576, seeds, QbSizeOption(false, 576, 0, 0)},
      {"manual 575", v4, false, 575, seeds, std::nullopt},
      {"manual 520", v4, false, 520, seeds, std::nullopt},
      {"manual 1600", proxied, false, 1600, seeds, std::nullopt},
      {"manual no seeds", v4, false, 1400, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sizeOptionFor(c.account, c.autoMode, never, c.mtu, c.seeds), c.option);
  }
}

TEST(SizeRules, FragmentBetNeverChangesTheTun) {
  // The bet is asked only for IPv4 literals, where every carrier already
  // passes; elsewhere unverified carriers keep the lower base.
  const std::optional<SizeSeeds> asked = SizeSeeds{};
  // Counts calls to the bet, so the test can tell an ignored answer from a question never asked.
  int asks = 0;
  const CarrierTest bet = [&](std::string_view) {
    ++asks;
    return true;
  };
  AccountSpec v6Bulk = account("2001:db8::1");
  v6Bulk.transports = 2;
  EXPECT_EQ(sizeOptionFor(v6Bulk, true, bet, kNoMtu, asked)->tun(), 1355);
  EXPECT_EQ(sizeOptionFor(account("de1.example.net"), true, bet, kNoMtu, asked)->tun(), 1313);
  // Has to stand before the IPv4 calls below, which are allowed to ask.
  EXPECT_EQ(asks, 0);
  EXPECT_EQ(sizeOptionFor(account("203.0.113.7"), true, bet, kNoMtu, asked)->tun(), 1379);
  // An IPv4 literal needs no carrier test, so a null one gives the same size.
  EXPECT_EQ(sizeOptionFor(account("203.0.113.7"), true, nullptr, kNoMtu, asked)->tun(), 1379);
}

}  // namespace
}  // namespace qb::helper
