/*
 * Checks how a QbSizeOption validates and prints itself, how an AccountSpec is copied, printed and
 * tuned, and how the SNI name, SNI fallback and legacy tuning are chosen for an account. Most
 * tests walk a table of rows and use SCOPED_TRACE so that a failure names its row. Account tests
 * start from a fresh baseAccount() and overwrite just the fields they need, so no state passes
 * between rows or tests. Expected texts and limits are written out literally, so changing a range
 * or an output format in the tested code means changing the rows here too.
 */
#include "helper/softether/account_spec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/tests/unit/softether/softether_test_support.hpp"

namespace qb::helper {
namespace {

// A tun outside 576 to 1500 is refused by the constructor with an AccountRangeError carrying the
// field name and the rejected value, not silently corrected. Both ends are inclusive: 576 and 1500
// are kept, 575 and 1501 throw.
TEST(QbSizeOption, TunRangeIsChecked) {
  struct Case {
    int tun;
    bool ok;
  };
  const std::vector<Case> cases = {{575, false},  {576, true}, {1400, true}, {1500, true},
                                   {1501, false}, {0, false},  {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tun);
    if (c.ok) {
      EXPECT_EQ(QbSizeOption(true, c.tun).tun(), c.tun);
      continue;
    }
    try {
      // The seeds of 1300 are acceptable, so tun is the one argument that can cause the throw.
      // ADD_FAILURE is reached only when the constructor returns, and it records the failure
      // without ending the loop.
      QbSizeOption(true, c.tun, 1300, 1300);
      ADD_FAILURE() << "made";
    } catch (const AccountRangeError& e) {
      EXPECT_EQ(e.name(), "tun");
      EXPECT_EQ(e.value(), c.tun);
    }
  }
}

// Unlike tun, a bad seed does not throw: it becomes 0. Seeds from 1200 to 1500 are kept, while
// 1199, 1501, -1300 and 4'000'000'000 all come out as 0 in both the command and the text.
TEST(QbSizeOption, SeedsAreCleanedAndWrittenInCommandAndText) {
  struct Case {
    bool autoMode;
    int tun;
    // Needs 64 bits because one row holds 4'000'000'000, which a 32-bit int cannot represent and
    // braced initialization would reject as narrowing.
    std::int64_t up;
    std::int64_t down;
    std::string command;
    std::string text;
  };
  const std::vector<Case> cases = {
      {true, 1400, 1454, 0, "AccountQbSizeSet QB /MODE:auto /TUN:1400 /SEEDUP:1454 /SEEDDOWN:0",
       "QbSizeOption(auto, tun 1400, seeds 1454/0)"},
      {false, 1280, 1200, 1500, "AccountQbSizeSet QB /MODE:manual /TUN:1280 /SEEDUP:1200 /SEEDDOWN:1500",
       "QbSizeOption(manual, tun 1280, seeds 1200/1500)"},
      {true, 576, 1199, 1501, "AccountQbSizeSet QB /MODE:auto /TUN:576 /SEEDUP:0 /SEEDDOWN:0",
       "QbSizeOption(auto, tun 576, seeds 0/0)"},
      {true, 1500, -1300, 4'000'000'000, "AccountQbSizeSet QB /MODE:auto /TUN:1500 /SEEDUP:0 /SEEDDOWN:0",
       "QbSizeOption(auto, tun 1500, seeds 0/0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const QbSizeOption option(c.autoMode, c.tun, c.up, c.down);
    EXPECT_EQ(option.command(), c.command);
    EXPECT_EQ(option.toString(), c.text);
  }
}

TEST(AccountSpec, TextFormNeverHoldsCredentials) {
  AccountSpec account = baseAccount();
  account.username = "alice-user";
  account.password = "hunter2-secret";
  account.proxy = ProxyConfig("10.0.0.1", 3128, "proxy-bob", "proxy-pass");
  account.tcpOnly = true;
  // Both with... calls return a new spec, so the result has to be assigned back or the size and
  // SNI settings would be lost.
  account = account.withQbSize(QbSizeOption(true, 1400, 1454, 0)).withSniName("de1.example.net", 1);
  const std::string text = account.toString();
  EXPECT_EQ(text, "AccountSpec(203.0.113.7:443, hub: VPN, user: <set>)");
  // The exact comparison above already excludes these strings, but it does not stop the test, so
  // this loop still runs after a mismatch and names the credential that leaked.
  for (const char* secret : {"alice-user", "hunter2-secret", "proxy-bob", "proxy-pass"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// Fields are filled with recognizable values first, so a copy that drops or resets one shows up. A
// field added to AccountSpec is covered only once it is both set and compared here.
TEST(AccountSpec, CopiesReplaceOnlyTheirFields) {
  AccountSpec account = baseAccount();
  account.proxy = ProxyConfig("10.0.0.1", 3128);
  account.tuning = TuningProfile{};
  account.tcpOnly = true;
  account.rudpPort = 5555;
  account.transports = 3;
  account.sniName = "old.example.net";
  account.sniFallback = 2;

  const AccountSpec sized = account.withQbSize(QbSizeOption(false, 1300));
  ASSERT_TRUE(sized.sizeOption);
  EXPECT_EQ(sized.sizeOption->tun(), 1300);
  EXPECT_EQ(sized.sniName, "old.example.net");
  EXPECT_EQ(sized.sniFallback, 2);

  // Copying from sized rather than account shows that the size option survives a later SNI change.
  // Passing nullopt clears the name and fallback; it does not mean "keep the old value".
  const AccountSpec named = sized.withSniName(std::nullopt, std::nullopt);
  EXPECT_FALSE(named.sniName);
  EXPECT_FALSE(named.sniFallback);
  EXPECT_EQ(named.sizeOption, sized.sizeOption);
  for (const AccountSpec* copy : {&sized, &named}) {
    EXPECT_EQ(copy->host, account.host);
    EXPECT_EQ(copy->port, account.port);
    EXPECT_EQ(copy->hub, account.hub);
    EXPECT_EQ(copy->username, account.username);
    EXPECT_EQ(copy->password, account.password);
    // ASSERT ends the test here if the proxy is absent, since the next line dereferences the
    // optional.
    ASSERT_TRUE(copy->proxy);
    EXPECT_EQ(copy->proxy->host(), "10.0.0.1");
    EXPECT_EQ(copy->tuning, account.tuning);
    EXPECT_EQ(copy->tcpOnly, account.tcpOnly);
    EXPECT_EQ(copy->rudpPort, account.rudpPort);
    EXPECT_EQ(copy->transports, account.transports);
    EXPECT_EQ(copy->serverName, account.serverName);
  }
}

// Without a tuning profile there is no effective tuning, yet UDP acceleration counts as on. A
// profile can turn it off, and a proxy turns it off whatever the profile says.
TEST(AccountSpec, EffectiveTuningIsClampedAndProxyTurnsUdpOff) {
  AccountSpec account = baseAccount();
  EXPECT_FALSE(account.effectiveTuning());
  EXPECT_TRUE(account.udpAcceleration());

  TuningProfile wild;
  wild.maxConnections = 99;
  wild.additionalConnectionIntervalSec = -3;
  wild.mtu = 9000;
  account.tuning = wild;
  ASSERT_TRUE(account.effectiveTuning());
  // The expectation is computed with clamped(), so this proves that the clamping is applied, not
  // which bounds it uses.
  EXPECT_EQ(*account.effectiveTuning(), wild.clamped());
  EXPECT_TRUE(account.udpAcceleration());

  account.tuning = TuningProfile{}.copyWith({.udpAcceleration = false});
  EXPECT_FALSE(account.udpAcceleration());

  account.tuning = TuningProfile{};
  account.proxy = ProxyConfig("10.0.0.1", 3128);
  EXPECT_FALSE(account.effectiveTuning()->udpAcceleration);
  EXPECT_FALSE(account.udpAcceleration());
  // With the profile gone, the proxy alone must still disable UDP acceleration, so the answer
  // cannot come from the profile's flag only.
  account.tuning.reset();
  EXPECT_FALSE(account.udpAcceleration());
}

TEST(AccountSni, NameChoice) {
  // The defaults describe a situation in which the name is chosen, so each row states just what
  // departs from it. Designated initializers must follow the declaration order of these fields.
  struct Case {
    const char* name;
    std::string serverName;
    bool clientSendsSni = true;
    bool viaCdnBridge = false;
    std::optional<int> rudpPort = std::nullopt;
    std::optional<int> transports = std::nullopt;
    bool chosen = true;
  };
  const std::string longLabel(63, 'a');
  // The transports values combine as bits: 3 is TCP (1) plus UDP (2). Rows with the TCP bit, or
  // with no value set, keep the name; 2, 4 and 8 alone give none.
  const std::vector<Case> cases = {
      {.name = "DNS name", .serverName = "de1.example.net"},
      {.name = "trailing dot", .serverName = "de1.example.net."},
      {.name = "underscore and single label", .serverName = "my_host"},
      {.name = "63-character label", .serverName = longLabel + ".example.net"},
      {.name = "64-character label", .serverName = longLabel + "a.example.net", .chosen = false},
      {.name = "IPv4 literal", .serverName = "203.0.113.7", .chosen = false},
      {.name = "IPv6 literal", .serverName = "2001:db8::1", .chosen = false},
      {.name = "IPv6 loopback", .serverName = "::1", .chosen = false},
      {.name = "empty", .serverName = "", .chosen = false},
      {.name = "empty label", .serverName = "de1..example.net", .chosen = false},
      {.name = "only a dot", .serverName = ".", .chosen = false},
      {.name = "blank", .serverName = "de1 example", .chosen = false},
      {.name = "client without SNI",
       .serverName = "de1.example.net",
       .clientSendsSni = false,
       .chosen = false},
      {.name = "CDN bridge", .serverName = "de1.example.net", .viaCdnBridge = true, .chosen = false},
      {.name = "R-UDP port", .serverName = "de1.example.net", .rudpPort = 5555, .chosen = false},
      {.name = "TCP transport", .serverName = "de1.example.net", .transports = 1},
      {.name = "TCP and UDP", .serverName = "de1.example.net", .transports = 3},
      {.name = "DNS lane", .serverName = "de1.example.net", .transports = 4, .chosen = false},
      {.name = "ICMP lane", .serverName = "de1.example.net", .transports = 8, .chosen = false},
      {.name = "UDP only", .serverName = "de1.example.net", .transports = 2, .chosen = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSpec account = baseAccount();
    account.serverName = c.serverName;
    account.rudpPort = c.rudpPort;
    account.transports = c.transports;
    const auto name = accountSniName(account, c.clientSendsSni, c.viaCdnBridge);
    if (c.chosen) {
      // The name comes back exactly as configured, so a trailing dot is kept.
      EXPECT_EQ(name, c.serverName);
    } else {
      // The streamed dereference is evaluated only when the expectation fails, which is when name
      // holds a value.
      EXPECT_FALSE(name) << *name;
    }
  }
  // Three 63-character labels with their dots make 192, and 61 more give 253, the longest accepted
  // name. Adding one "b" makes 254 while the last label is still only 62 long, so the total length
  // alone causes the refusal.
  const std::string tooLong = longLabel + "." + longLabel + "." + longLabel + "." + std::string(61, 'b');
  ASSERT_EQ(tooLong.size(), 253u);
  AccountSpec account = baseAccount();
  account.serverName = tooLong;
  EXPECT_TRUE(accountSniName(account, true, false));
  account.serverName = tooLong + "b";
  EXPECT_FALSE(accountSniName(account, true, false));
}

// A fallback needs an IPv4 literal as host, an SNI name, a client that runs the tier, and a
// request of exactly "retry" (1) or "first" (2). Matching is case-sensitive, and anything else
// yields no value instead of an error.
TEST(AccountSni, FallbackChoice) {
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::string> sniName;
    bool clientRunsTier;
    std::optional<std::string> request;
    std::optional<int> fallback;
  };
  const std::optional<std::string> sni = "de1.example.net";
  const std::vector<Case> cases = {
      {"retry", "203.0.113.7", sni, true, "retry", 1},
      {"first", "203.0.113.7", sni, true, "first", 2},
      {"other text", "203.0.113.7", sni, true, "never", std::nullopt},
      {"wrong case", "203.0.113.7", sni, true, "Retry", std::nullopt},
      {"no request text", "203.0.113.7", sni, true, std::nullopt, std::nullopt},
      {"no SNI name", "203.0.113.7", std::nullopt, true, "retry", std::nullopt},
      {"client without the tier", "203.0.113.7", sni, false, "retry", std::nullopt},
      {"host name", "de1.example.net", sni, true, "retry", std::nullopt},
      {"IPv6 host", "2001:db8::1", sni, true, "retry", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSpec account = baseAccount();
    account.host = c.host;
    EXPECT_EQ(accountSniFallback(account, c.sniName, c.clientRunsTier, c.request), c.fallback);
  }
}

TEST(AccountTuning, LegacyTuningRaisesHalfDuplexToFourConnections) {
  auto profile = [](int connections, bool half) {
    TuningProfile t;
    t.maxConnections = connections;
    t.halfConnection = half;
    return t;
  };
  struct Case {
    const char* name;
    std::optional<TuningProfile> tuning;
    bool tuningAuto;
    std::optional<TuningProfile> expected;
    std::optional<int> raisedTo;
  };
  // Used in two rows: passed through untouched when tuning is not automatic, so the interval stays
  // 50; clamped to 10 and then raised from 2 to 4 connections when it is.
  TuningProfile unclamped = profile(2, true);
  unclamped.additionalConnectionIntervalSec = 50;
  // raisedTo is set only when half duplex lifts 2 or 3 connections to 4. It stays empty when 4 is
  // already there, when 50 is lowered to 32, and when a single connection loses half duplex
  // instead of being raised.
  const std::vector<Case> cases = {
      {"no tuning", std::nullopt, true, std::nullopt, std::nullopt},
      {"not automatic passes unchanged", unclamped, false, unclamped, std::nullopt},
      {"2 half", profile(2, true), true, profile(4, true), 4},
      {"3 half", profile(3, true), true, profile(4, true), 4},
      {"2 half, clamped first", unclamped, true,
       profile(4, true).copyWith({.additionalConnectionIntervalSec = 10}), 4},
      {"3 full duplex", profile(3, false), true, profile(3, false), std::nullopt},
      {"4 half", profile(4, true), true, profile(4, true), std::nullopt},
      {"1 half drops half duplex", profile(1, true), true, profile(1, false), std::nullopt},
      {"above range clamped", profile(50, true), true, profile(32, true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = legacyAccountTuning(c.tuning, c.tuningAuto);
    EXPECT_EQ(result.tuning, c.expected);
    EXPECT_EQ(result.raisedTo, c.raisedTo);
  }
}

}  // namespace
}  // namespace qb::helper
