/*
 * Checks the code that turns host text into network facts: listings from the ip tool, DHCP lease
 * text, the saved record of host changes and a folder tree that tells whether IPv6 is on. The
 * lease tests follow one path: hook variables become LEASE_ lines, a path check decides whether
 * the file may be written, parseLeaseFile reads the lines back and acceptLease filters the values.
 * Parsing and acceptance are separate steps, so a parsed lease can still hold values that
 * acceptLease refuses. The tests share no state. Those that touch files use a temporary directory,
 * and their later steps build on what earlier ones left there.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "helper/platform/linux/net/dhcp_client.hpp"
#include "helper/platform/linux/net/dhcp_hook.hpp"
#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/platform/linux/net/ip_output.hpp"
#include "helper/platform/linux/net/tunnel_adapter.hpp"
#include "helper/platform/linux/net/tunnel_route_hold.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"

namespace qb::helper {
namespace {

// The parser keeps one best candidate while reading line by line, and a line without a device is
// no candidate. Without metrics the first line stays, so a later line has to be strictly better to
// replace it.
TEST(DefaultRouteParser, PicksLowestMetricOffTheTunnel) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<PhysicalRoute> expected;
  };
  // An unreadable metric counts as 0 and so beats the 5 on the line before it. A metric of
  // 2147483648, which is 2 to the power 31, is not chosen even when its line is the sole
  // candidate. When a keyword is repeated, as in "dev eth0 dev eth1", the last value holds.
  const Case cases[] = {
      {"lower metric wins",
       "default via 192.0.2.1 dev eth0 proto dhcp metric 600\ndefault via 198.51.100.1 dev wlan0 metric "
       "100\n",
       PhysicalRoute{"198.51.100.1", "wlan0", std::nullopt}},
      {"no metrics: the first line", "default via 192.0.2.1 dev eth0\ndefault via 198.51.100.1 dev wlan0\n",
       PhysicalRoute{"192.0.2.1", "eth0", std::nullopt}},
      {"the tunnel never counts",
       "default via 198.18.0.1 dev vpn_vpn metric 0\ndefault via 192.0.2.1 dev eth0 metric 50\n",
       PhysicalRoute{"192.0.2.1", "eth0", std::nullopt}},
      {"only the tunnel", "default via 198.18.0.1 dev vpn_vpn\n", std::nullopt},
      {"on-link", "  default dev ppp0 scope link  \n", PhysicalRoute{std::nullopt, "ppp0", std::nullopt}},
      {"no device", "default via 192.0.2.1\n", std::nullopt},
      {"not a default line", "192.0.2.0/24 dev eth0 proto kernel\n\n", std::nullopt},
      {"metric at the bound never counts", "default via 192.0.2.1 dev eth0 metric 2147483648\n",
       std::nullopt},
      {"bad metric reads 0",
       "default via 192.0.2.1 dev eth0 metric 5\ndefault via 198.51.100.1 dev eth1 metric x\n",
       PhysicalRoute{"198.51.100.1", "eth1", std::nullopt}},
      {"later keyword wins", "default via 192.0.2.1 dev eth0 dev eth1\n",
       PhysicalRoute{"192.0.2.1", "eth1", std::nullopt}},
      {"keyword at the end has no value", "default dev eth0 via\n",
       PhysicalRoute{std::nullopt, "eth0", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = parseDefaultRoute(c.text);
    // Presence is compared first and ends the test on a mismatch, so both optionals can be
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->gateway, c.expected->gateway) << c.name;
    EXPECT_EQ(got->device, c.expected->device) << c.name;
    // The source stays empty here. physicalRoute fills it from the separate address listing once
    // the device is known.
    EXPECT_EQ(got->source, std::nullopt) << c.name;
  }
}

// Which routes of a physical link would take traffic to public addresses
// out of it: everything but the default route, the pins and what lies wholly
// in the private, link-local and multicast ranges.
TEST(PublicRoutesOfALink, OnlyRoutesReachingPublicAddressesCount) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a home network",
       "default via 192.168.1.1 proto dhcp metric 100\n192.168.1.0/24 proto kernel scope link\n",
       {}},
      {"classless static routes, IPv4",
       "default via 192.168.1.1\n8.8.8.0/24 via 192.168.1.1\n0.0.0.0/2 via 192.168.1.1\n203.0.113.7 via "
       "192.168.1.1\n",
       {"8.8.8.0/24", "0.0.0.0/2", "203.0.113.7"}},
      {"a public subnet as the link's own",
       "203.0.113.0/24 proto kernel scope link src 203.0.113.2\n",
       {"203.0.113.0/24"}},
      {"a prefix that starts private but reaches beyond",
       "10.0.0.0/7 via 192.168.1.1\n192.0.0.0/8 via 192.168.1.1\n",
       {"10.0.0.0/7", "192.0.0.0/8"}},
      {"private, link-local and multicast ranges",
       "10.1.0.0/16 via 192.168.1.1\n172.16.0.0/12 via 192.168.1.1\n169.254.0.0/16 scope link\n224.0.0.0/4 "
       "scope "
       "link\n172.32.0.0/16 via 192.168.1.1\n",
       {"172.32.0.0/16"}},
      {"the pins and routes that forward nothing",
       "192.0.2.1 via 192.168.1.1 proto 157\nunreachable 8.8.4.0/24\nblackhole 1.1.1.0/24\nunicast "
       "9.9.9.0/24 via "
       "192.168.1.1\n",
       {"9.9.9.0/24"}},
      {"IPv6",
       "fe80::/64 proto kernel metric 256 pref medium\nfd00:1::/64 proto ra\n2001:db8::/32 via "
       "fe80::1\ndefault "
       "via fe80::1 proto ra\n2000::/3 via fe80::1\n",
       {"2001:db8::/32", "2000::/3"}},
      {"words that are no prefix", "\n  \nnonsense here\n10.0.0.0/33 via 192.168.1.1\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(publicRoutesOf(c.text), c.expected) << c.name;
}

TEST(PrimaryAddressParser, SkipsSecondaryAndMalformedLines) {
  // The secondary address comes first on purpose: taking the first match would give 192.0.2.7. The
  // prefix length is cut off the result.
  EXPECT_EQ(parsePrimaryAddress("2: eth0    inet 192.0.2.7/24 brd 192.0.2.255 scope global secondary eth0\n"
                                "2: eth0    inet 192.0.2.8/24 brd 192.0.2.255 scope global eth0\n"),
            "192.0.2.8");
  // A line that ends after "inet" does not stop the scan; the next line still supplies the
  // address.
  EXPECT_EQ(parsePrimaryAddress("2: eth0 inet\n3: eth1 inet 198.51.100.2/24 scope global eth1"),
            "198.51.100.2");
  // The pattern checks the shape only.
  EXPECT_EQ(parsePrimaryAddress("2: eth0 inet 999.1.1.1/8 scope global eth0"), "999.1.1.1");
  EXPECT_EQ(parsePrimaryAddress("2: eth0 inet 1234.1.1.1/8 scope global eth0"), std::nullopt);
  // "inet6" must not match as "inet" with something after it.
  EXPECT_EQ(parsePrimaryAddress("2: eth0 inet6 2001:db8::1/64 scope global"), std::nullopt);
  EXPECT_EQ(parsePrimaryAddress(""), std::nullopt);
}

TEST(PrimaryAddressParser, OnOneDeviceOfMany) {
  const std::string shown =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "2: eth0.5    inet 192.0.2.50/24 scope global eth0.5\n"
      "3: eth0    inet 192.0.2.7/24 brd 192.0.2.255 scope global secondary eth0\n"
      "3: eth0    inet 192.0.2.8/24 brd 192.0.2.255 scope global eth0:1\n"
      "4: wlan0    inet 198.51.100.2/24 scope global wlan0\n";
  EXPECT_EQ(parsePrimaryAddressOn(shown, "eth0"), "192.0.2.8");
  EXPECT_EQ(parsePrimaryAddressOn(shown, "wlan0"), "198.51.100.2");
  // The name has to match in full; a prefix of a device name finds nothing.
  EXPECT_EQ(parsePrimaryAddressOn(shown, "eth"), std::nullopt);
  EXPECT_EQ(parsePrimaryAddressOn(shown, "ppp0"), std::nullopt);
  EXPECT_EQ(parsePrimaryAddressOn("", "eth0"), std::nullopt);
}

TEST(LeaseFileParser, ReadsMaskRouterAndDns) {
  struct Case {
    const char* text;
    int prefix;
    std::optional<std::string> router;
    std::vector<std::string> dns;
  };
  const Case cases[] = {
      {"LEASE_IP=198.18.0.5\nLEASE_MASK=255.255.240.0\n", 20, std::nullopt, {}},
      {"LEASE_IP=198.18.0.5\nLEASE_MASK=\n", 24, std::nullopt, {}},
      {"LEASE_IP=198.18.0.5\n", 24, std::nullopt, {}},
      {"LEASE_IP=198.18.0.5\nLEASE_MASK=255.0.255.0\n", 24, std::nullopt, {}},
      {"LEASE_IP=198.18.0.5\nLEASE_MASK=16\n", 16, std::nullopt, {}},
      {"LEASE_IP=198.18.0.5\nLEASE_ROUTER=198.18.0.1 198.18.0.2\n", 24, "198.18.0.1", {}},
      {"LEASE_IP=198.18.0.5\nLEASE_ROUTER=\n", 24, std::nullopt, {}},
      {"LEASE_IP=198.18.0.5\nLEASE_DNS=  198.18.0.53    198.18.0.54  \n",
       24,
       std::nullopt,
       {"198.18.0.53", "198.18.0.54"}},
      // Lines without "=" or starting with it are skipped; blanks around a key do not matter.
      {"=LEASE_MASK=8\nLEASE_MASK 12\nLEASE_IP =198.18.0.5\n LEASE_MASK = 30 \n", 30, std::nullopt, {}},
      // A later line wins.
      {"LEASE_IP=198.18.0.5\nLEASE_MASK=8\nLEASE_MASK=9", 9, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto lease = parseLeaseFile(c.text);
    ASSERT_TRUE(lease) << c.text;
    EXPECT_EQ(lease->address, "198.18.0.5") << c.text;
    EXPECT_EQ(lease->prefixLength, c.prefix) << c.text;
    EXPECT_EQ(lease->router, c.router) << c.text;
    EXPECT_EQ(lease->dnsServers, c.dns) << c.text;
  }
  // The address is the one value without a fallback: if it is missing or empty there is no lease
  // at all.
  EXPECT_EQ(parseLeaseFile("LEASE_MASK=24\n"), std::nullopt);
  EXPECT_EQ(parseLeaseFile("LEASE_IP=\nLEASE_MASK=24\n"), std::nullopt);
}

TEST(LeaseFileParser, NetmaskToPrefix) {
  EXPECT_EQ(prefixFromNetmask("255.255.255.255"), 32);
  // A zero mask is valid at this level; replacing a prefix length of 0 is left to acceptLease.
  EXPECT_EQ(prefixFromNetmask("0.0.0.0"), 0);
  EXPECT_EQ(prefixFromNetmask("255.255.254.0"), 23);
  EXPECT_EQ(prefixFromNetmask("128.0.0.0"), 1);
  for (const char* bad : {"255.0.255.0", "255.255.255", "255.255.255.0.0", "256.0.0.0", "255.255.255.x",
                          "255..255.0", "", "0.0.0.1", "-1.0.0.0", "255.255.255.0."}) {
    EXPECT_EQ(prefixFromNetmask(bad), std::nullopt) << bad;
  }
}

// A bad address refuses the whole lease, while a bad prefix length, router or DNS entry is
// replaced or dropped with a warning and the rest is kept.
TEST(LeaseAcceptance, OnlyUnicastIpv4LiteralsReachCommands) {
  std::vector<std::string> warnings;
  auto warn = [&](std::string_view line) { warnings.emplace_back(line); };

  DhcpLease good{"198.18.0.5", 24, "198.18.0.1", {"198.18.0.53"}};
  EXPECT_EQ(acceptLease(good, warn), good);
  EXPECT_TRUE(warnings.empty());

  for (const char* address : {"-a", "--help", "198.18.0.5/8", "0.0.0.0", "127.0.0.1", "224.0.0.1",
                              "255.255.255.255", "2001:db8::1", "198.18.0.05", "198.18.0.5 dev lo", ""}) {
    DhcpLease bad{address, 24, std::nullopt, {}};
    EXPECT_EQ(acceptLease(bad, warn), std::nullopt) << address;
  }

  // The refusals above may have added lines, so the count below has to start from nothing.
  warnings.clear();
  DhcpLease mixed{"198.18.0.5", 99, "-via", {"198.18.0.53", "--x", "2001:db8::53", "198.18.0.54"}};
  auto accepted = acceptLease(mixed, warn);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->prefixLength, 24);
  EXPECT_EQ(accepted->router, std::nullopt);
  EXPECT_EQ(accepted->dnsServers, (std::vector<std::string>{"198.18.0.53", "198.18.0.54"}));
  // One warning for each value not taken: prefix length 99, router "-via", and the DNS entries
  // "--x" and "2001:db8::53".
  EXPECT_EQ(warnings.size(), 4u);
  for (const auto& w : warnings)
    EXPECT_EQ(w.find("--x"), std::string::npos) << "no lease value in a log line";

  // A prefix length of 0 would make the lease's subnet cover the whole IPv4 range, so it is
  // treated like one above 32 and becomes 24.
  DhcpLease zeroPrefix{"198.18.0.5", 0, std::nullopt, {}};
  EXPECT_EQ(acceptLease(zeroPrefix, warn)->prefixLength, 24);
}

TEST(LeaseRecord, OnlyLeaseEventsWriteFiveLines) {
  // The line breaks inside router and dns matter: each value has to end up on one line, or its
  // second address would start a line of its own in the lease file.
  HookEnvironment env{{"ip", "198.18.0.5"},
                      {"mask", "24"},
                      {"subnet", "255.255.255.0"},
                      {"router", "198.18.0.1\n198.18.0.2"},
                      {"dns", " 198.18.0.53\r\n198.18.0.54 "}};
  // The event name is copied into the record as given. Matching is by exact spelling: "bound" and
  // "BOUND" pass, while "Bound" in the next list does not.
  for (const char* event : {"bound", "renew", "BOUND", "RENEW", "REBIND", "REBOOT"}) {
    auto record = dhcpLeaseRecord(event, env);
    ASSERT_TRUE(record) << event;
    // Each control character becomes one blank and the ends are trimmed. The single line feed in
    // router gives one blank, the carriage return and line feed in dns give two; parseLeaseFile
    // ignores the extra one.
    EXPECT_EQ(*record, std::string("LEASE_REASON=") + event +
                           "\nLEASE_IP=198.18.0.5\nLEASE_MASK=24\nLEASE_ROUTER=198.18.0.1 198.18.0.2"
                           "\nLEASE_DNS=198.18.0.53  198.18.0.54\n");
  }
  for (const char* event : {"deconfig", "leasefail", "nak", "", "Bound"}) {
    EXPECT_EQ(dhcpLeaseRecord(event, env), std::nullopt) << event;
  }
  EXPECT_EQ(dhcpLeaseRecord("bound", {{"mask", "24"}}), std::nullopt);
  // An address made up of blanks and line breaks is empty after trimming and counts as missing.
  EXPECT_EQ(dhcpLeaseRecord("bound", {{"ip", " \n "}}), std::nullopt);

  // The mask is the first non-empty of three variables.
  auto fromSubnet =
      dhcpLeaseRecord("bound", {{"ip", "198.18.0.5"}, {"mask", " "}, {"subnet", "255.255.0.0"}});
  // A mask of one blank is empty after trimming, so the next variable, subnet, is used.
  EXPECT_NE(fromSubnet->find("\nLEASE_MASK=255.255.0.0\n"), std::string::npos);
  auto fromNew =
      dhcpLeaseRecord("bound", {{"ip", "198.18.0.5"}, {"new_subnet_mask", "255.0.0.0"}, {"mask", "24"}});
  // new_subnet_mask goes before mask, and the first record above shows mask going before subnet.
  EXPECT_NE(fromNew->find("\nLEASE_MASK=255.0.0.0\n"), std::string::npos);
  // The length of 8 is needed because the text holds a NUL, where a plain string constructor would
  // stop. The tab and the last blank are trimmed, NUL becomes one blank, and the carriage return
  // and line feed become two.
  EXPECT_EQ(dhcp_hook_detail::oneLine(std::string("\ta\0b\r\nc ", 8)), "a b  c");
}

// Ties the writer to the reader: a key renamed on one side alone fails here, even if that side's
// own test is updated with it.
TEST(LeaseRecord, ParsedBackToTheSameLease) {
  auto record = dhcpLeaseRecord("bound", {{"ip", "198.18.0.5"},
                                          {"subnet", "255.255.255.128"},
                                          {"router", "198.18.0.1"},
                                          {"dns", "198.18.0.53"}});
  ASSERT_TRUE(record);
  EXPECT_EQ(parseLeaseFile(*record), (DhcpLease{"198.18.0.5", 25, "198.18.0.1", {"198.18.0.53"}}));
}

TEST(LeaseFileCheck, RefusesUnsafeTargets) {
  testing::TempDir tmp;
  std::string safe = tmp.path() + "/private";
  std::filesystem::create_directory(safe);
  ::chmod(safe.c_str(), 0700);
  std::string open = tmp.path() + "/open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  // The link leads to the directory that passes the check, so the link itself is the sole reason
  // to refuse it.
  std::filesystem::create_directory_symlink(safe, tmp.path() + "/linkdir");
  // The target does not exist. The check has to look at the link itself, since following it would
  // report no file there.
  std::filesystem::create_symlink(tmp.path() + "/elsewhere", safe + "/linked.env");

  struct Case {
    std::string path;
    std::optional<std::string> problem;
  };
  // The paths with ".." and "." resolve to the accepted directory and are still refused, because
  // the spelling is judged, not where it leads. The last row shows that the lease file need not
  // exist yet.
  const Case cases[] = {
      {"", "not an absolute path"},
      {"relative/dhcp.env", "not an absolute path"},
      {safe + "/../private/dhcp.env", "not a normal path"},
      {safe + "/./dhcp.env", "not a normal path"},
      {safe + "/", "not a file name"},
      {tmp.path() + "/linkdir/dhcp.env", "directory is a symlink"},
      {tmp.path() + "/missing/dhcp.env", "no such directory"},
      {open + "/dhcp.env", "directory is open to group or others"},
      {safe + "/linked.env", "lease file is a symlink"},
      {safe + "/dhcp.env", std::nullopt},
  };
  // With false the owner of the directory is not checked, so these rows also hold when the tests
  // run as an ordinary user.
  for (const auto& c : cases) EXPECT_EQ(dhcpLeaseFileProblem(c.path, false), c.problem) << c.path;
  // Changing the owner needs root, so this part is skipped for other users.
  if (::getuid() == 0) {
    EXPECT_EQ(dhcpLeaseFileProblem(safe + "/dhcp.env", true), std::nullopt);
    ::chown(safe.c_str(), 65534, 65534);
    // The directory's mode is still 0700, so the changed owner is what causes the refusal.
    EXPECT_EQ(dhcpLeaseFileProblem(safe + "/dhcp.env", true), "directory not owned by root");
  }
}

TEST(DhcpHook, WritesTheRecordOrRefusesWithOneLine) {
  testing::TempDir tmp;
  std::string dir = tmp.path() + "/private";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  std::string target = dir + "/dhcp.env";
  std::vector<std::string> errors;
  auto sink = [&](std::string_view line) { errors.emplace_back(line); };
  // The hook learns its target from this environment. The later steps change or remove that one
  // entry to reach the refusals.
  HookEnvironment env{{"ip", "198.18.0.5"}, {"mask", "24"}, {"QB_DHCP_LEASE_FILE", target}};

  // Other events, or none, write nothing and succeed.
  EXPECT_EQ(runDhcpHook({"deconfig"}, env, sink), 0);
  EXPECT_EQ(runDhcpHook({}, env, sink), 0);
  EXPECT_FALSE(std::filesystem::exists(target));

  // A leftover temporary file, even a link to somewhere else, is replaced and not written through.
  std::string elsewhere = tmp.path() + "/elsewhere";
  std::ofstream(elsewhere) << "keep";
  std::filesystem::create_symlink(elsewhere, target + ".tmp");
  EXPECT_EQ(runDhcpHook({"bound"}, env, sink), 0);
  EXPECT_TRUE(errors.empty());
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The environment has no router or dns, yet their lines are written with empty values, so the
  // record keeps its five lines.
  EXPECT_EQ(text, "LEASE_REASON=bound\nLEASE_IP=198.18.0.5\nLEASE_MASK=24\nLEASE_ROUTER=\nLEASE_DNS=\n");
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // symlink_status looks at the entry itself, so a leftover link would be noticed wherever it
  // points.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target + ".tmp")));
  std::ifstream kept(elsewhere);
  std::string keptText((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(keptText, "keep");

  ::chmod(dir.c_str(), 0755);
  // The target was written a moment ago, but the directory is checked again on each write, so its
  // new mode is enough to refuse.
  EXPECT_EQ(runDhcpHook({"renew"}, env, sink), 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "quillbarrow-helper dhcp hook: refusing \"" + target +
                           "\": directory is open to group or others");

  env["QB_DHCP_LEASE_FILE"] = dir + "/../private/dhcp.env";
  EXPECT_EQ(runDhcpHook({"bound"}, env, sink), 1);
  // The directory is still open to others here, yet the path is what gets reported: the spelling
  // is checked before the directory.
  EXPECT_EQ(errors.back(),
            "quillbarrow-helper dhcp hook: refusing \"" + dir + "/../private/dhcp.env\": not a normal path");

  env.erase("QB_DHCP_LEASE_FILE");
  EXPECT_EQ(runDhcpHook({"bound"}, env, sink), 1);
  // A missing variable is handled as an empty path and fails the first path check.
  EXPECT_EQ(errors.back(), "quillbarrow-helper dhcp hook: refusing \"\": not an absolute path");
}

TEST(HostChangeRecord, EncodesInOrderAndReadsLeniently) {
  HostChangeRecord record;
  // The repeated address shows that duplicates are dropped at their first position and that the
  // list is not sorted: .9 stays ahead of .1.
  record.pinned = {"203.0.113.9", "203.0.113.1", "203.0.113.9"};
  record.laneRules = {"198.51.100.2>203.0.113.5"};
  record.dnsHolds = {"198.18.0.1"};
  record.dnsBackstops = {"198.18.0.1", "2001:db8::53"};
  record.resolvedLinks = {"eth0 llmnr yes"};
  EXPECT_EQ(encodeHostChangeRecord(record, true),
            R"({"pinned":["203.0.113.9","203.0.113.1"],"laneRules":["198.51.100.2>203.0.113.5"],)"
            R"("laneCleanupPending":false,"dnsBackup":true,"dnsHolds":["198.18.0.1"],)"
            R"("dnsBackstops":["198.18.0.1","2001:db8::53"],"resolvedLinks":["eth0 llmnr yes"]})");
  // Empty lists are written as [] and not left out, so the saved text has the same keys whatever
  // the record holds.
  EXPECT_EQ(encodeHostChangeRecord({}, false),
            R"({"pinned":[],"laneRules":[],"laneCleanupPending":false,"dnsBackup":false,"dnsHolds":[],)"
            R"("dnsBackstops":[],"resolvedLinks":[]})");

  auto stored = readHostChangeRecord(encodeHostChangeRecord(record, false));
  EXPECT_EQ(stored.pinned, (std::vector<std::string>{"203.0.113.9", "203.0.113.1"}));
  EXPECT_EQ(stored.laneRules, (std::vector<std::string>{"198.51.100.2>203.0.113.5"}));
  EXPECT_EQ(stored.resolvedLinks, (std::vector<std::string>{"eth0 llmnr yes"}));

  // Damage is contained: a wrong entry is skipped within its list, and a value that is no list
  // empties that field alone.
  auto lenient = readHostChangeRecord(
      R"({"pinned":["203.0.113.1",7,null],"laneRules":"x","resolvedLinks":[1,"eth1 mdns no"]})");
  EXPECT_EQ(lenient.pinned, (std::vector<std::string>{"203.0.113.1"}));
  EXPECT_TRUE(lenient.laneRules.empty());
  EXPECT_EQ(lenient.resolvedLinks, (std::vector<std::string>{"eth1 mdns no"}));
  // If the text as a whole is not a JSON object the record is empty, without an exception. The
  // cut-off text shows that its readable address is not rescued.
  for (const char* broken : {"", "[]", "{\"pinned\":[\"203.0.113.1\"", "null"}) {
    auto empty = readHostChangeRecord(broken);
    EXPECT_TRUE(empty.pinned.empty() && empty.laneRules.empty()) << broken;
  }
}

// The answer is true in two cases: ipv4 is there without ipv6, or the disable switch reads 1. Each
// step adds to the same tree, so their order matters.
TEST(Ipv6Presence, NoIpv6OnlyWhenSure) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  std::string net = tmp.path() + "/net";
  // With ipv4 missing as well, the absence of ipv6 proves nothing about the host.
  EXPECT_FALSE(noIpv6(net)) << "no ipv4 folder: not sure";
  fs::create_directories(net + "/ipv4");
  EXPECT_TRUE(noIpv6(net)) << "ipv4 without ipv6";
  fs::create_directories(net + "/ipv6/conf/all");
  EXPECT_FALSE(noIpv6(net)) << "ipv6 without a disable switch";
  // The unnamed stream closes at the end of the statement, so the text is in the file before
  // noIpv6 reads it.
  std::ofstream(net + "/ipv6/conf/all/disable_ipv6") << "0\n";
  EXPECT_FALSE(noIpv6(net));
  // Opening the file again replaces the 0. The blank before the 1 and the line break after it must
  // not hide the value.
  std::ofstream(net + "/ipv6/conf/all/disable_ipv6") << " 1\n";
  EXPECT_TRUE(noIpv6(net));
}

}  // namespace
}  // namespace qb::helper
