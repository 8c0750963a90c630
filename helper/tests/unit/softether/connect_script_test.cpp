/*
 * Pins the two texts that set up a SoftEther connection through vpncmd: the account file that
 * AccountImport reads, and the command script that imports it, applies the settings and connects.
 * The tests start from baseAccount(), change some fields and compare the output of
 * buildAccountFile or buildConnectScript with literal text. File checks use the whole text or
 * whole rows, while script checks often use a line index, so adding or moving a script line shifts
 * the numbers in several tests. The last test covers the stamped names of both files.
 */
#include "helper/softether/connect_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/tests/unit/softether/softether_test_support.hpp"

namespace qb::helper {
namespace {

// Sets only these three fields; UDP acceleration, compression, interval and span keep the defaults
// of TuningProfile, which the detail expectations below rely on.
TuningProfile tuning(int connections, bool half, bool qos) {
  TuningProfile t;
  t.maxConnections = connections;
  t.halfConnection = half;
  t.qos = qos;
  return t;
}

// Expected account file in full, with three openings for what varies. The host name and the UDP
// flag are bare values, but extraRows is pasted between Port and RetryInterval as it stands, so
// each row in it needs its own two tabs and closing line break.
std::string fileWith(const std::string& hostname, const std::string& noUdp, const std::string& extraRows) {
  return "declare root\n"
         "{\n"
         "\tbool CheckServerCert true\n"
         "\tdeclare ClientAuth\n"
         "\t{\n"
         "\t\tuint AuthType 0\n"
         "\t\tstring Username\n"
         "\t}\n"
         "\tdeclare ClientOption\n"
         "\t{\n"
         "\t\tstring AccountName QB\n"
         "\t\tuint AdditionalConnectionInterval 1\n"
         "\t\tuint ConnectionDisconnectSpan 0\n"
         "\t\tstring DeviceName VPN\n"
         "\t\tbool HideNicInfoWindow true\n"
         "\t\tbool HideStatusWindow true\n"
         "\t\tstring Hostname " +
         hostname +
         "\n"
         "\t\tstring HubName VPN\n"
         "\t\tuint MaxConnection 1\n"
         "\t\tbool NoUdpAcceleration " +
         noUdp +
         "\n"
         "\t\tuint NumRetry 0\n"
         "\t\tuint Port 443\n" +
         extraRows +
         "\t\tuint RetryInterval 15\n"
         "\t\tbool UseEncrypt true\n"
         "\t}\n"
         "}\n";
}

TEST(AccountFile, MinimalSpecIsByteExact) {
  const std::string file = buildAccountFile(baseAccount());
  // Even the minimal account has a server name, so QbServerName is the one extra row; the rows for
  // the UDP port, the transports and SNI are left out when unset.
  EXPECT_EQ(file, fileWith("203.0.113.7", "false", "\t\tstring QbServerName de1.example.net\n"));
  // The import itself already checks the server certificate.
  EXPECT_EQ(file.find("CheckServerCert false"), std::string::npos);
  // No credentials or proxy ever stand in the file.
  EXPECT_EQ(file.find("alice"), std::string::npos);
  // The Username row stays empty because the script hands over the credentials later, with
  // AccountUsernameSet and AccountPasswordSet.
  EXPECT_EQ(file.find("pw"), std::string::npos);
}

TEST(AccountFile, OptionalRowsInTheirPlaces) {
  AccountSpec account = baseAccount();
  account.rudpPort = 5555;
  account.transports = 9;
  // withSniName returns the changed account, so its result has to be assigned back. The whole text
  // is compared next, which fixes the order of the optional rows as well as their values.
  account = account.withSniName("de1.example.net", 2);
  EXPECT_EQ(buildAccountFile(account), fileWith("203.0.113.7", "false",
                                                "\t\tuint PortUDP 5555\n"
                                                "\t\tuint QbTransports 9\n"
                                                "\t\tstring QbServerName de1.example.net\n"
                                                "\t\tstring QbSniName de1.example.net\n"
                                                "\t\tuint QbSniFallback 2\n"));

  // The fallback alone (no SNI name) still writes only its own row.
  AccountSpec fallbackOnly = baseAccount().withSniName(std::nullopt, 1);
  EXPECT_EQ(buildAccountFile(fallbackOnly), fileWith("203.0.113.7", "false",
                                                     "\t\tstring QbServerName de1.example.net\n"
                                                     "\t\tuint QbSniFallback 1\n"));
}

TEST(AccountFile, HostnameAndUdpAccelerationRules) {
  struct Case {
    const char* name;
    bool tcpOnly;
    std::optional<int> rudpPort;
    bool proxy;
    std::optional<bool> tuningUdp;  // none: no tuning
    std::string hostname;
    std::string noUdp;
  };
  const std::vector<Case> cases = {
      {"plain", false, std::nullopt, false, std::nullopt, "203.0.113.7", "false"},
      {"tcp only", true, std::nullopt, false, std::nullopt, "203.0.113.7/tcp", "false"},
      {"tcp only with R-UDP port", true, 5555, false, std::nullopt, "203.0.113.7", "false"},
      {"tuning without UDP", false, std::nullopt, false, false, "203.0.113.7", "true"},
      {"tuning with UDP", false, std::nullopt, false, true, "203.0.113.7", "false"},
      {"proxy, no tuning", false, std::nullopt, true, std::nullopt, "203.0.113.7", "true"},
      {"proxy, tuning with UDP", true, std::nullopt, true, true, "203.0.113.7/tcp", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSpec account = baseAccount();
    account.tcpOnly = c.tcpOnly;
    account.rudpPort = c.rudpPort;
    if (c.proxy) account.proxy = ProxyConfig("10.0.0.1", 3128);
    // Without a value the account keeps no tuning at all, which is a different input from a
    // default TuningProfile.
    if (c.tuningUdp) {
      TuningProfile t;
      t.udpAcceleration = *c.tuningUdp;
      account.tuning = t;
    }
    const std::string file = buildAccountFile(account);
    EXPECT_NE(file.find("\t\tstring Hostname " + c.hostname + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\t\tbool NoUdpAcceleration " + c.noUdp + "\n"), std::string::npos) << file;
  }
}

TEST(AccountFile, RefusesValuesThatAreNotPlainTokens) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the tables can't capture anything.
    void (*change)(AccountSpec&);
  };
  // The file format is line based: a host of "de1.example.net\n\tbool X" would end the Hostname
  // row early and start a row of its own. Host, hub, server name and SNI name are each tried, and
  // an SNI name that is present but empty is refused, whereas an absent one is fine.
  const std::vector<Case> refused = {
      {"blank in host", [](AccountSpec& s) { s.host = "de1 .example.net"; }},
      {"empty host", [](AccountSpec& s) { s.host = ""; }},
      {"host starting with a slash", [](AccountSpec& s) { s.host = "/de1"; }},
      {"line break in host", [](AccountSpec& s) { s.host = "de1.example.net\n\tbool X"; }},
      {"trailing line break in host", [](AccountSpec& s) { s.host = "de1.example.net\n"; }},
      {"IPv6 literal host", [](AccountSpec& s) { s.host = "2001:db8::1"; }},
      {"quote in hub", [](AccountSpec& s) { s.hub = "V\"PN"; }},
      {"empty hub", [](AccountSpec& s) { s.hub = ""; }},
      {"tab in server name", [](AccountSpec& s) { s.serverName = "de1\t.example.net"; }},
      {"empty server name", [](AccountSpec& s) { s.serverName = ""; }},
      {"blank in SNI name", [](AccountSpec& s) { s.sniName = "de1 example"; }},
      {"empty SNI name", [](AccountSpec& s) { s.sniName = ""; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    AccountSpec account = baseAccount();
    c.change(account);
    // Caught by hand rather than with EXPECT_THROW because both the argument name and the message
    // are checked. ADD_FAILURE records the missing exception without throwing, so the loop goes on
    // to the next case.
    try {
      buildAccountFile(account);
      ADD_FAILURE() << "built";
    } catch (const AccountArgumentError& e) {
      EXPECT_EQ(e.name(), "account");
      EXPECT_STREQ(e.what(), "not a plain token");
    }
  }

  // The counterpart that keeps the check from growing too strict. The "/tcp" suffix comes from the
  // builder, so its slash must not trip the check that refuses a slash in the given host.
  const std::vector<Case> accepted = {
      {"host name", [](AccountSpec& s) { s.host = "de1.example.net"; }},
      {"tcp only appends a slash", [](AccountSpec& s) { s.tcpOnly = true; }},
      {"underscore and dash", [](AccountSpec& s) { s.hub = "my_hub-2.x"; }},
      {"server name with a trailing dot", [](AccountSpec& s) { s.serverName = "de1.example.net."; }},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    AccountSpec account = baseAccount();
    c.change(account);
    EXPECT_NO_THROW(buildAccountFile(account));
  }
}

TEST(ConnectScript, DefaultsWithoutTuningOrProxy) {
  // The flag is mayFail. Disconnect and delete may fail because there may be no QB account yet;
  // from the import on, each line builds on an account that must exist, and the connect comes last
  // so that it uses the finished settings.
  const std::vector<VpncmdLine> expected = {
      {"AccountDisconnect QB", true},
      {"AccountDelete QB", true},
      {"AccountImport qb-account-1700000000000000.vpn", false},
      {"AccountUsernameSet QB /USERNAME:\"alice\"", false},
      {"AccountPasswordSet QB /PASSWORD:\"pw\" /TYPE:radius", false},
      {"AccountRetrySet QB /NUM:0 /INTERVAL:15", false},
      {"AccountEncryptEnable QB", false},
      {"AccountCompressDisable QB", false},
      {"AccountServerCertEnable QB", false},
      {"AccountDetailSet QB /MAXTCP:32 /INTERVAL:1 /TTL:0 /HALF:yes /BRIDGE:no /MONITOR:no /NOTRACK:no "
       "/NOQOS:no",
       false},
      {"AccountProxyNone QB", false},
      {"AccountConnect QB", false},
  };
  EXPECT_EQ(buildConnectScript(baseAccount(), "qb-account-1700000000000000.vpn"), expected);
  // Line 3 never names a directory: vpncmd runs in the file's directory.
  EXPECT_EQ(buildConnectScript(baseAccount(), "/run/qb/qb-account-1700000000000000.vpn"), expected);
}

TEST(ConnectScript, SizeOptionGoesBeforeConnectAndMayFail) {
  // Leading false gives /MODE:manual, and the three numbers follow as /TUN, /SEEDUP and /SEEDDOWN;
  // a zero is written out, not dropped.
  const AccountSpec account = baseAccount().withQbSize(QbSizeOption(false, 1400, 1454, 0));
  const auto lines = buildConnectScript(account, "qb-account-1.vpn");
  // One more than the 12 default lines. The assert ends the test on a shorter script, before
  // indexes 11 and 12 are read.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[11],
            (VpncmdLine{"AccountQbSizeSet QB /MODE:manual /TUN:1400 /SEEDUP:1454 /SEEDDOWN:0", true}));
  EXPECT_EQ(lines[12], (VpncmdLine{"AccountConnect QB", false}));
  // Only the clean-up lines and the size line may fail.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].mayFail, i == 0 || i == 1 || i == 11) << lines[i].text;
  }
}

// Shows how a tuning is brought into range. Connections are capped at 32 (40 becomes 32), the
// interval is held between 1 and 10 (0 becomes 1, 30 becomes 10) and the span is capped at 120
// (500 becomes 120).
TEST(ConnectScript, DetailNumbersFromTheTuning) {
  struct Case {
    const char* name;
    std::optional<TuningProfile> tuning;
    std::string detail;
  };
  // Names only the fields to change. An empty first argument stands for the default profile, hence
  // the 8 connections, half duplex and QoS in the interval and span cases.
  auto with = [](TuningProfile t, TuningProfile::Changes changes) { return t.copyWith(changes); };
  const std::string tail = " /BRIDGE:no /MONITOR:no /NOTRACK:no /NOQOS:";
  // Half duplex needs enough connections: with QoS, 3 are too few and 4 suffice, while without QoS
  // 2 are enough. A single connection gets /HALF:no and /NOQOS:yes although the tuning asks for
  // both features. No tuning means 32 connections, a default tuning 8.
  const std::vector<Case> cases = {
      {"no tuning", std::nullopt, "/MAXTCP:32 /INTERVAL:1 /TTL:0 /HALF:yes" + tail + "no"},
      {"default tuning", TuningProfile{}, "/MAXTCP:8 /INTERVAL:1 /TTL:0 /HALF:yes" + tail + "no"},
      {"3 half qos", tuning(3, true, true), "/MAXTCP:3 /INTERVAL:1 /TTL:0 /HALF:no" + tail + "no"},
      {"3 half no qos", tuning(3, true, false), "/MAXTCP:3 /INTERVAL:1 /TTL:0 /HALF:yes" + tail + "yes"},
      {"2 half no qos", tuning(2, true, false), "/MAXTCP:2 /INTERVAL:1 /TTL:0 /HALF:yes" + tail + "yes"},
      {"4 half qos", tuning(4, true, true), "/MAXTCP:4 /INTERVAL:1 /TTL:0 /HALF:yes" + tail + "no"},
      {"8 full duplex", tuning(8, false, true), "/MAXTCP:8 /INTERVAL:1 /TTL:0 /HALF:no" + tail + "no"},
      {"8 no qos", tuning(8, false, false), "/MAXTCP:8 /INTERVAL:1 /TTL:0 /HALF:no" + tail + "yes"},
      {"1 connection", tuning(1, true, true), "/MAXTCP:1 /INTERVAL:1 /TTL:0 /HALF:no" + tail + "yes"},
      {"above the connection range", tuning(40, true, true),
       "/MAXTCP:32 /INTERVAL:1 /TTL:0 /HALF:yes" + tail + "no"},
      {"interval 0", with({}, {.additionalConnectionIntervalSec = 0}),
       "/MAXTCP:8 /INTERVAL:1 /TTL:0 /HALF:yes" + tail + "no"},
      {"interval 30", with({}, {.additionalConnectionIntervalSec = 30}),
       "/MAXTCP:8 /INTERVAL:10 /TTL:0 /HALF:yes" + tail + "no"},
      {"interval 4, span 60",
       with({}, {.additionalConnectionIntervalSec = 4, .connectionDisconnectSpanSec = 60}),
       "/MAXTCP:8 /INTERVAL:4 /TTL:60 /HALF:yes" + tail + "no"},
      {"span above range", with({}, {.connectionDisconnectSpanSec = 500}),
       "/MAXTCP:8 /INTERVAL:1 /TTL:120 /HALF:yes" + tail + "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSpec account = baseAccount();
    account.tuning = c.tuning;
    const auto lines = buildConnectScript(account, "a.vpn");
    // Neither a proxy nor a size option is set, so the detail line stays at index 9 of the 12
    // lines.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[9].text, "AccountDetailSet QB " + c.detail);
  }
}

TEST(ConnectScript, CompressionFollowsTheTuning) {
  AccountSpec account = baseAccount();
  // Compression is off by default, so the Enable line needs the explicit change; the line keeps
  // index 7 either way.
  account.tuning = TuningProfile{}.copyWith({.compression = true});
  EXPECT_EQ(buildConnectScript(account, "a.vpn")[7].text, "AccountCompressEnable QB");
  account.tuning = TuningProfile{};
  EXPECT_EQ(buildConnectScript(account, "a.vpn")[7].text, "AccountCompressDisable QB");
}

// Doubling the inner quotes keeps a value in one piece. The password p "w" /TYPE:standard becomes
// "p ""w"" /TYPE:standard", so the /TYPE:standard inside it stays part of the password and the
// real /TYPE:radius still follows.
TEST(ConnectScript, CredentialsAreQuotedWithInnerQuotesDoubled) {
  AccountSpec account = baseAccount();
  account.username = "al\"ice";
  account.password = "p \"w\" /TYPE:standard";
  const auto lines = buildConnectScript(account, "a.vpn");
  EXPECT_EQ(lines[3].text, "AccountUsernameSet QB /USERNAME:\"al\"\"ice\"");
  EXPECT_EQ(lines[4].text, "AccountPasswordSet QB /PASSWORD:\"p \"\"w\"\" /TYPE:standard\" /TYPE:radius");
}

TEST(ConnectScript, ProxyLine) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string line;
  };
  const std::string server = "AccountProxyHttp QB /SERVER:10.0.0.1:3128";
  // A password is written only together with a user name, and an empty user name counts as none,
  // so both of those cases end after /SERVER.
  const std::vector<Case> cases = {
      {"no credentials", std::nullopt, std::nullopt, server},
      {"user and password", "bob", "s3cret", server + " /USERNAME:\"bob\" /PASSWORD:\"s3cret\""},
      {"user without password", "bob", std::nullopt, server + " /USERNAME:\"bob\""},
      {"password without user", std::nullopt, "s3cret", server},
      {"empty user", "", "s3cret", server},
      {"quotes doubled", "b\"ob", "s\"", server + " /USERNAME:\"b\"\"ob\" /PASSWORD:\"s\"\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSpec account = baseAccount();
    account.proxy = ProxyConfig("10.0.0.1", 3128, c.user, c.password);
    const auto lines = buildConnectScript(account, "a.vpn");
    // The proxy line replaces AccountProxyNone at index 10, so the script keeps its 12 lines.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[10], (VpncmdLine{c.line, false}));
  }
}

TEST(ConnectScriptFiles, NamesShareTheStamp) {
  EXPECT_EQ(accountFileName(1700000000123456), "qb-account-1700000000123456.vpn");
  EXPECT_EQ(connectScriptFileName(1700000000123456), "vpncmd-1700000000123456.txt");
  const std::int64_t before = currentFileStamp();
  EXPECT_GT(before, 1'600'000'000'000'000);  // microseconds, not milliseconds
  // Not strictly greater, since two calls can fall within the same microsecond.
  EXPECT_GE(currentFileStamp(), before);
}

}  // namespace
}  // namespace qb::helper
