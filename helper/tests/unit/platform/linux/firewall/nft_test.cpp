/*
 * Checks the nftables rule sets of the kill switch and of the management-port guard, first as text
 * and then through the classes that load them. The expected kill-switch text is put together from
 * shared pieces, so an intended change to a rule is made in those pieces and in the one test that
 * spells out everything. NftKillSwitch and NftRpcGuard run over a scripted command runner that
 * records the command lines, with their files in a temporary directory, so no real nft is called.
 * Invalid rules from one shared list go to both the builder and apply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "helper/platform/linux/firewall/nft_kill_switch.hpp"
#include "helper/platform/linux/firewall/nft_rpc_guard.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// ---- a scripted runner ----

using testing::FakeRun;
using testing::readText;

// The kill switch and the guard only run nft; a child started here is a fault.
std::shared_ptr<testing::FakeCommandRunner> nftRunner() {
  auto runner = std::make_shared<testing::FakeCommandRunner>();
  runner->startFails = true;
  return runner;
}

CommandResult result(int exitCode, std::string out = {}, std::string err = {}) {
  CommandResult r;
  r.exitCode = exitCode;
  r.output = std::move(out);
  r.errorOutput = std::move(err);
  return r;
}
// A run stopped at its time limit has no output at all, so a message about it must come from the
// caller and not from nft.
CommandResult timedOut() {
  CommandResult r;
  r.exitCode = -1;
  r.timedOut = true;
  return r;
}

struct TempDir : ::qb::testing::TempDir {
  TempDir() : ::qb::testing::TempDir("qb-nft") {}
};

// The last item gets a line break too, so the pieces can be joined without adding any.
std::string lines(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& l : items) text += l + "\n";
  return text;
}

// ---- the kill-switch rule set ----

const std::string kHead =
    "table inet quillbarrow {\n"
    "  chain output {\n"
    "    type filter hook output priority -10; policy drop;\n"
    "  }\n"
    "  chain forward {\n"
    "    type filter hook forward priority -10; policy drop;\n"
    "  }\n"
    "}\n"
    "flush table inet quillbarrow\n"
    "table inet quillbarrow {\n"
    "  chain output {\n"
    "    type filter hook output priority -10; policy drop;\n"
    "    oifname \"lo\" accept\n"
    "    oifname \"vpn_vpn\" accept\n";
const std::string kDhcpDns =
    "    udp sport 68 udp dport 67 accept\n"
    "    meta l4proto { tcp, udp } th dport 53 drop\n";
// These lines close both chains. IPv6 that got this far is rejected with an answer, so a program
// fails at once instead of waiting for a timeout; IPv4 that matched nothing falls to the chain's
// drop policy without one.
const std::string kRanges =
    "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
    "224.0.0.0/4, 255.255.255.255 } "
    "accept\n"
    "    ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept\n"
    "    meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
    "    meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n";
// The forward chain, with the lines that depend on the input.
std::string forward(const std::string& tunnel = "vpn_vpn", const std::string& allowed = "",
                    const std::string& lane = "") {
  // Forwarded traffic gets no loopback or DHCP lines. The allowed addresses come before the lane,
  // and the lane has only its established line here: a forwarded packet has no local socket whose
  // user could be matched.
  return "  chain forward {\n"
         "    type filter hook forward priority -10; policy drop;\n"
         "    oifname \"" +
         tunnel + "\" accept\n" + "    meta l4proto { tcp, udp } th dport 53 drop\n" + allowed + lane +
         kRanges + "  }\n";
}
// The end of the output chain, the forward chain and the table's end.
std::string tail(const std::string& forwardChain = forward()) {
  // Begins inside the output chain and closes it, so the caller supplies everything that comes
  // before the fixed ranges.
  return kRanges + "  }\n" + forwardChain + "}\n";
}

TEST(NftRuleset, WholeTextForMixedAllowedAddressesIsExact) {
  EXPECT_EQ(buildNftRuleset({"20.0.0.1", "100.64.0.1", "2001:db8::1"}, std::nullopt, "vpn_vpn"),
            "table inet quillbarrow {\n"
            "  chain output {\n"
            "    type filter hook output priority -10; policy drop;\n"
            "  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority -10; policy drop;\n"
            "  }\n"
            "}\n"
            "flush table inet quillbarrow\n"
            "table inet quillbarrow {\n"
            "  chain output {\n"
            "    type filter hook output priority -10; policy drop;\n"
            "    oifname \"lo\" accept\n"
            "    oifname \"vpn_vpn\" accept\n"
            "    udp sport 68 udp dport 67 accept\n"
            "    meta l4proto { tcp, udp } th dport 53 drop\n"
            "    ip daddr { 100.64.0.1, 20.0.0.1 } accept\n"
            "    ip6 daddr { 2001:db8::1 } accept\n"
            "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
            "169.254.0.0/16, 224.0.0.0/4, "
            "255.255.255.255 } accept\n"
            "    ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept\n"
            "    meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
            "    meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
            "  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority -10; policy drop;\n"
            "    oifname \"vpn_vpn\" accept\n"
            "    meta l4proto { tcp, udp } th dport 53 drop\n"
            "    ip daddr { 100.64.0.1, 20.0.0.1 } accept\n"
            "    ip6 daddr { 2001:db8::1 } accept\n"
            "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
            "169.254.0.0/16, 224.0.0.0/4, "
            "255.255.255.255 } accept\n"
            "    ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept\n"
            "    meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
            "    meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
            "  }\n"
            "}\n");
}

TEST(NftRuleset, OptionalLinesAndLaneException) {
  struct Case {
    std::string name;
    std::set<std::string> allowed;
    std::optional<LaneAllow> lane;
    std::string tunnel;
    std::string expected;
  };
  // The ports are given as 8443, 443 and must come out sorted. The output chain uses this match
  // twice, once for user 0 and once for established connections.
  const std::string lane9 = "    ip daddr { 104.16.0.9 } tcp dport { 443, 8443 }";
  // Sets are sorted as text, hence 2001:db8::10 before 2001:db8::2. A lane needs both an address
  // and a port: with either missing it adds no line, as a match without ports would open the
  // address entirely. The last row uses the longest name Linux allows for an interface, 15
  // characters, and cuts kHead before its tunnel line to put that name in.
  const std::vector<Case> cases = {
      {"no allowed addresses", {}, std::nullopt, "vpn_vpn", kHead + kDhcpDns + tail()},
      {"IPv6 only",
       {"2001:db8::2", "2001:db8::10"},
       std::nullopt,
       "vpn_vpn",
       kHead + kDhcpDns + "    ip6 daddr { 2001:db8::10, 2001:db8::2 } accept\n" +
           tail(forward("vpn_vpn", "    ip6 daddr { 2001:db8::10, 2001:db8::2 } accept\n"))},
      {"lane with one IPv4 address and two ports",
       {},
       LaneAllow{{"104.16.0.9"}, {8443, 443}, "/usr/sbin/quillbarrow-helper"},
       "vpn_vpn",
       kHead + kDhcpDns + lane9 + " meta skuid 0 accept\n" + lane9 + " ct state established accept\n" +
           tail(forward("vpn_vpn", "", lane9 + " ct state established accept\n"))},
      {"lane addresses without ports",
       {},
       LaneAllow{{"104.16.0.9"}, {}, {}},
       "vpn_vpn",
       kHead + kDhcpDns + tail()},
      {"lane ports without addresses", {}, LaneAllow{{}, {443}, {}}, "vpn_vpn", kHead + kDhcpDns + tail()},
      {"lane of both families, one port in braces",
       {"198.51.100.7"},
       LaneAllow{{"104.16.0.9", "2606:4700::6810:9", "104.16.0.10"}, {443}, {}},
       "wg-0.x",
       lines({"table inet quillbarrow {", "  chain output {",
              "    type filter hook output priority -10; policy drop;", "  }", "  chain forward {",
              "    type filter hook forward priority -10; policy drop;", "  }", "}",
              "flush table inet quillbarrow", "table inet quillbarrow {", "  chain output {",
              "    type filter hook output priority -10; policy drop;", "    oifname \"lo\" accept",
              "    oifname \"wg-0.x\" accept"}) +
           kDhcpDns +
           lines({"    ip daddr { 198.51.100.7 } accept",
                  "    ip daddr { 104.16.0.10, 104.16.0.9 } tcp dport { 443 } "
                  "meta skuid 0 accept",
                  "    ip daddr { 104.16.0.10, 104.16.0.9 } tcp dport { 443 } "
                  "ct state established accept",
                  "    ip6 daddr { 2606:4700::6810:9 } tcp dport { 443 } meta "
                  "skuid 0 accept",
                  "    ip6 daddr { 2606:4700::6810:9 } tcp dport { 443 } ct "
                  "state established accept"}) +
           tail(forward("wg-0.x", "    ip daddr { 198.51.100.7 } accept\n",
                        lines({"    ip daddr { 104.16.0.10, 104.16.0.9 } tcp dport { 443 } "
                               "ct state established accept",
                               "    ip6 daddr { 2606:4700::6810:9 } tcp dport { 443 } ct "
                               "state established accept"})))},
      {"a lane of IPv6 only has no IPv4 lane lines",
       {},
       LaneAllow{{"2606:4700::1"}, {1, 65535}, {}},
       "vpn_vpn",
       kHead + kDhcpDns +
           lines({"    ip6 daddr { 2606:4700::1 } tcp dport { 1, 65535 } meta "
                  "skuid 0 accept",
                  "    ip6 daddr { 2606:4700::1 } tcp dport { 1, 65535 } ct "
                  "state established accept"}) +
           tail(forward(
               "vpn_vpn", "",
               "    ip6 daddr { 2606:4700::1 } tcp dport { 1, 65535 } ct state established accept\n"))},
      {"fifteen-character interface name",
       {},
       std::nullopt,
       "abcdefghijklmno",
       kHead.substr(0, kHead.find("    oifname \"vpn_vpn\"")) + "    oifname \"abcdefghijklmno\" accept\n" +
           kDhcpDns + tail(forward("abcdefghijklmno"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildNftRuleset(c.allowed, c.lane, c.tunnel), c.expected) << c.name;
  }
}

// A rule set with the session's door: only its own transport reaches the
// servers' addresses, and only from the VPN client (user 0); nothing the host
// forwards reaches them.
TEST(NftRuleset, TheDoorLetsOnlyTheSessionsTransportReachTheServers) {
  struct Case {
    std::string name;
    ServerDoor door;
    std::string beforeDrop;     // the output chain's lines before the port-53 drop
    std::string afterDrop;      // its lines after the drop (the forward chain has none)
    std::string udpPorts = "";  // the elements of the door's port set
  };
  const std::set<std::string> allowed{"192.0.2.1", "198.51.100.7", "2001:db8::1"};
  // Twenty ports, 30000 to 30019, are more than the set takes. Its size of 17 leaves room for 16
  // single ports beside the range 40000-44999, so the lowest sixteen are kept and 30016 to 30019
  // fall away.
  std::set<int> manyPorts;
  for (int port = 30000; port < 30020; ++port) manyPorts.insert(port);
  // With a door the allowed addresses get no general accept line; what passes is named by address,
  // port and user. In the first row the UDP ports 5004, 1194, 53 and 40001 become 1194 and 5004:
  // 53 is left out, and 40001 already lies in the range. TCP uses pairs of address and port, so a
  // port given for one server does not open on another. Port 53 rules must stand before the DNS
  // drop to have any effect.
  const std::vector<Case> cases = {
      {"TCP ports per address and UDP to the session's ports",
       ServerDoor{{{"192.0.2.1", {992, 443}}, {"2001:db8::1", {443}}, {"203.0.113.9", {443}}},
                  true,
                  false,
                  false,
                  {5004, 1194, 53, 40001}},
       "",
       lines({"    ip daddr . tcp dport { 192.0.2.1 . 443, 192.0.2.1 . 992 } meta skuid 0 accept",
              "    ip daddr { 192.0.2.1, 198.51.100.7 } udp dport @door_udp_ports meta skuid 0 accept",
              "    ip6 daddr . tcp dport { 2001:db8::1 . 443 } meta skuid 0 accept",
              "    ip6 daddr { 2001:db8::1 } udp dport @door_udp_ports meta skuid 0 accept"}),
       "1194, 5004, 40000-44999"},
      {"UDP before any port is known", ServerDoor{{}, true, false, false, {}}, "",
       lines({"    ip daddr { 192.0.2.1, 198.51.100.7 } udp dport @door_udp_ports meta skuid 0 accept",
              "    ip6 daddr { 2001:db8::1 } udp dport @door_udp_ports meta skuid 0 accept"}),
       "40000-44999"},
      {"more UDP ports than the set holds", ServerDoor{{}, true, false, false, manyPorts}, "",
       lines({"    ip daddr { 192.0.2.1, 198.51.100.7 } udp dport @door_udp_ports meta skuid 0 accept",
              "    ip6 daddr { 2001:db8::1 } udp dport @door_udp_ports meta skuid 0 accept"}),
       "30000, 30001, 30002, 30003, 30004, 30005, 30006, 30007, 30008, 30009, 30010, 30011, 30012, 30013, "
       "30014, 30015, 40000-44999"},
      {"UDP ports without the UDP carrier", ServerDoor{{}, false, false, false, {1194}}, "", ""},
      {"a proxy's port alone", ServerDoor{{{"198.51.100.7", {3128}}}, false, false, false, {}}, "",
       lines({"    ip daddr . tcp dport { 198.51.100.7 . 3128 } meta skuid 0 accept"})},
      {"port 53 and the DNS and ICMP carriers", ServerDoor{{{"192.0.2.1", {53, 443}}}, false, true, true, {}},
       lines({"    ip daddr . tcp dport { 192.0.2.1 . 53 } meta skuid 0 accept",
              "    ip daddr { 192.0.2.1, 198.51.100.7 } udp dport 53 meta skuid 0 accept",
              "    ip6 daddr { 2001:db8::1 } udp dport 53 meta skuid 0 accept"}),
       lines({"    ip daddr . tcp dport { 192.0.2.1 . 443 } meta skuid 0 accept",
              "    ip daddr { 192.0.2.1, 198.51.100.7 } icmp type echo-request meta skuid 0 accept",
              "    ip6 daddr { 2001:db8::1 } icmpv6 type echo-request meta skuid 0 accept"})},
      {"no transport at all", ServerDoor{}, "", ""},
  };
  // The door's port set comes first in both table blocks, filled in the second.
  auto withSet = [](const std::string& udpPorts) {
    // The declaring block has the set without elements and the filling block has it with them. An
    // empty port list leaves the set empty in both, so ports can still be added later.
    const std::string open = "table inet quillbarrow {\n";
    const std::string set = "  set door_udp_ports { type inet_service; flags interval; size 17;";
    std::string head = kHead;
    // Searching from position 1 skips the opening at the very start and finds the second block.
    const auto second = head.find(open, 1);
    // The later block is changed first; inserting into the earlier one would shift the position
    // just found.
    head.insert(second + open.size(),
                set + (udpPorts.empty() ? "" : " elements = { " + udpPorts + " };") + " }\n");
    head.insert(open.size(), set + " }\n");
    return head;
  };
  for (const auto& c : cases) {
    // The DHCP and DNS lines are split here, since the door's port 53 lines belong between them.
    // The forward chain is the plain one in all rows: a door opens nothing for forwarded traffic.
    const std::string expected = withSet(c.udpPorts) + "    udp sport 68 udp dport 67 accept\n" +
                                 c.beforeDrop + "    meta l4proto { tcp, udp } th dport 53 drop\n" +
                                 c.afterDrop + tail(forward("vpn_vpn"));
    EXPECT_EQ(buildNftRuleset(KillSwitchRules{"vpn_vpn", allowed, std::nullopt, c.door}), expected) << c.name;
  }
  try {
    buildNftRuleset(KillSwitchRules{"vpn_vpn", allowed, std::nullopt,
                                    ServerDoor{{{"192.0.2.1", {0}}}, false, false, false, {}}});
    ADD_FAILURE() << "port 0 in the door: no error";
  } catch (const NftRuleArgumentError& e) {
    EXPECT_EQ(e.argumentName(), "door.tcpPorts");
  }
  try {
    buildNftRuleset(
        KillSwitchRules{"vpn_vpn", allowed, std::nullopt, ServerDoor{{}, true, false, false, {70000}}});
    ADD_FAILURE() << "UDP port 70000 in the door: no error";
  } catch (const NftRuleArgumentError& e) {
    EXPECT_EQ(e.argumentName(), "door.udpPorts");
  }
}

// One invalid input together with the error it must cause. The builder test checks the name and
// the message; the apply test reuses the rules to show that nothing was run or written.
struct BadRules {
  std::string name;
  KillSwitchRules rules;
  std::string argument;  // which input is named
  std::string detail;    // a part of the message
};

std::vector<BadRules> badRules() {
  // Takes its arguments in the order of the three-argument builder and moves them into the struct,
  // whose tunnel comes first. No door is set.
  auto rules = [](std::set<std::string> allowed, std::optional<LaneAllow> lane, std::string tunnel) {
    return KillSwitchRules{std::move(tunnel), std::move(allowed), std::move(lane)};
  };
  // A valid lane, so that the rows using it can fail only on the interface name.
  LaneAllow goodLane{{"104.16.0.9"}, {443}, {}};
  // These values are pasted into rule text, so anything beyond a plain address or interface name
  // would change the rules themselves. The last two rows have several faults at once and fix the
  // order of the checks: allowed addresses, then the lane, then the interface.
  return {
      {"short IPv4", rules({"1.2.3"}, {}, "vpn_vpn"), "allowedIps", "not an IP address: \"1.2.3\""},
      {"host name", rules({"example.com"}, {}, "vpn_vpn"), "allowedIps", "not an IP address"},
      {"prefix, not an address", rules({"10.0.0.0/8"}, {}, "vpn_vpn"), "allowedIps", "not an IP address"},
      {"IPv6 with a zone", rules({"fe80::1%eth0"}, {}, "vpn_vpn"), "allowedIps", "not an IP address"},
      {"rule text smuggled in an address", rules({"1.2.3.4 } accept\n    accept #"}, {}, "vpn_vpn"),
       "allowedIps", "not an IP address"},
      {"empty address", rules({""}, {}, "vpn_vpn"), "allowedIps", "not an IP address"},
      // inet_pton would stop at the NUL and accept the address before it.
      {"rule text behind a NUL", rules({std::string("192.0.2.1") + '\0' + " } accept"}, {}, "vpn_vpn"),
       "allowedIps", "not an IP address"},
      {"lane address with a NUL",
       rules({}, LaneAllow{{std::string("2001:db8::1") + '\0' + "x"}, {443}, {}}, "vpn_vpn"), "lane.ips",
       "not an IP address"},
      {"bad lane address", rules({}, LaneAllow{{"edge.example"}, {443}, {}}, "vpn_vpn"), "lane.ips",
       "not an IP address: \"edge.example\""},
      {"lane port 0", rules({}, LaneAllow{{"104.16.0.9"}, {0, 443}, {}}, "vpn_vpn"), "lane.ports", ": 0"},
      {"lane port 70000", rules({}, LaneAllow{{"104.16.0.9"}, {443, 70000}, {}}, "vpn_vpn"), "lane.ports",
       ": 70000"},
      {"interface with a blank", rules({}, goodLane, "vpn vpn"), "tunnelInterface", "\"vpn vpn\""},
      {"interface of 16 characters", rules({}, goodLane, "abcdefghijklmnop"), "tunnelInterface",
       "not an interface name"},
      {"empty interface", rules({}, goodLane, ""), "tunnelInterface", "not an interface name"},
      {"interface with a quote", rules({}, goodLane, "vpn\"; drop"), "tunnelInterface",
       "not an interface name"},
      {"addresses are checked first", rules({"nope"}, LaneAllow{{"104.16.0.9"}, {0}, {}}, "bad name"),
       "allowedIps", "\"nope\""},
      {"then the lane", rules({"192.0.2.1"}, LaneAllow{{"104.16.0.9"}, {0}, {}}, "bad name"), "lane.ports",
       ": 0"},
  };
}

TEST(NftRuleset, InvalidInputNamesTheInputAndProducesNoText) {
  for (const auto& c : badRules()) {
    try {
      // Only the three-argument form is called, which is enough because none of the rows has a
      // door.
      buildNftRuleset(c.rules.allowedIps, c.rules.lane, c.rules.tunnelInterface);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const NftRuleArgumentError& e) {
      EXPECT_EQ(e.argumentName(), c.argument) << c.name;
      EXPECT_THAT(e.what(), HasSubstr("(" + c.argument + ")")) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.detail)) << c.name;
    }
  }
}

// ---- the guard rule set ----

TEST(GuardRuleset, PortsAreUniqueSortedAndBareWhenAlone) {
  // Builds the expected text around a port expression, which is a bare number for one port and a
  // braced list for several. The guard's chain has priority -20 and so runs before the kill switch
  // at -10. Its policy is accept: it only rejects loopback connections to the guarded ports from
  // users other than 0.
  auto guard = [](const std::string& ports) {
    return lines({"table inet quillbarrow_guard {", "  chain output {",
                  "    type filter hook output priority -20; policy accept;", "  }", "}",
                  "flush table inet quillbarrow_guard", "table inet quillbarrow_guard {", "  chain output {",
                  "    type filter hook output priority -20; policy accept;",
                  "    ip daddr 127.0.0.0/8 tcp dport " + ports + " meta skuid != 0 reject with tcp reset",
                  "    ip6 daddr ::1 tcp dport " + ports + " meta skuid != 0 reject with tcp reset", "  }",
                  "}"});
  };
  struct Case {
    std::vector<int> extra;
    int management;
    std::string ports;
  };
  // The management port is merged with the extra ones: 41234, 80, 41234 and 9930 become 80, 9930,
  // 41234. The order is numeric; as text 41234 would come first. An extra port equal to the
  // management port leaves a single bare number.
  const std::vector<Case> cases = {
      {{}, 9930, "9930"},
      {{41234}, 9930, "{ 9930, 41234 }"},
      {{9930}, 9930, "9930"},
      {{41234, 80, 41234, 9930}, 9930, "{ 80, 9930, 41234 }"},
      // A client build that listens elsewhere has that port guarded instead.
      {{}, 9931, "9931"},
      {{41234}, 9931, "{ 9931, 41234 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildGuardRuleset(c.extra, c.management), guard(c.ports)) << c.ports;

  // The table and its hooked chain are declared, flushed and filled in one
  // transaction, as the kill switch does: never deleted, so a reload leaves
  // no moment without the rules.
  EXPECT_EQ(buildGuardRuleset({}),
            "table inet quillbarrow_guard {\n"
            "  chain output {\n"
            "    type filter hook output priority -20; policy accept;\n"
            "  }\n"
            "}\n"
            "flush table inet quillbarrow_guard\n"
            "table inet quillbarrow_guard {\n"
            "  chain output {\n"
            "    type filter hook output priority -20; policy accept;\n"
            "    ip daddr 127.0.0.0/8 tcp dport 9930 meta skuid != 0 reject with tcp "
            "reset\n"
            "    ip6 daddr ::1 tcp dport 9930 meta skuid != 0 reject with tcp reset\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(buildGuardRuleset({}).find("delete"), std::string::npos);

  // These lie just outside the valid range of 1 to 65535. Both inputs are tested, since either one
  // ends up in the rule text.
  for (int bad : {0, -1, 65536}) {
    EXPECT_THROW(buildGuardRuleset({bad}), NftRuleArgumentError) << bad;
    EXPECT_THROW(buildGuardRuleset({}, bad), NftRuleArgumentError) << bad;
  }
}

// ---- the kill switch over a scripted nft ----

class NftKillSwitchTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  TempDir dir;
  std::shared_ptr<testing::FakeCommandRunner> runner = nftRunner();
  // Both directories lie inside the temporary one, so the files the classes write vanish with the
  // test. The kill switch is built from the runner and these paths, so they must be declared
  // before it.
  LinuxPaths paths = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
  NftKillSwitch killSwitch{runner, paths};
  KillSwitchRules rules{"vpn_vpn", {"203.0.113.7"}, std::nullopt};

  // Answers `nft list table` with `listing` and lets every other run succeed.
  void listTableAs(CommandResult listing) {
    // The listing is copied into the function because the runner keeps it after this call has
    // returned.
    runner->otherwise([listing](const FakeRun& r) {
      return r.line() == "nft list table inet quillbarrow" ? listing : CommandResult{};
    });
  }
};

// This is how nft itself prints the table: with tabs, and with the priority as "filter - 10" where
// the rule file says -10. The state therefore cannot be found by comparing a listing with the text
// that was loaded.
const char* kLoaded =
    "table inet quillbarrow {\n\tchain output {\n\t\ttype "
    "filter hook output priority filter - 10; policy "
    "drop;\n\t}\n\tchain forward {\n\t\ttype "
    "filter hook forward priority filter - 10; policy "
    "drop;\n\t}\n}\n";
// A table of an older helper, or one whose forward chain was deleted by hand.
const char* kOutputOnly =
    "table inet quillbarrow {\n\tchain output {\n\t\ttype "
    "filter hook output priority filter - 10; policy "
    "drop;\n\t}\n}\n";
const char* kNoDrop =
    "table inet quillbarrow {\n\tchain output {\n\t\ttype "
    "filter hook output priority filter - 10; policy "
    "accept;\n\t}\n}\n";
// The error for a table that does not exist. The exit code alone cannot tell this from other
// failures, so the state needs a second question.
const char* kMissing =
    "Error: No such file or directory\nlist table inet "
    "quillbarrow\n                ^^^^^\n";

TEST_F(NftKillSwitchTest, StateReadings) {
  struct Case {
    std::string name;
    CommandResult table;
    std::optional<CommandResult> tables;  // none: `nft list tables` must not run
    KillSwitchState expected;
  };
  // Off needs two answers: listing our table fails, and the list of all tables succeeds without
  // naming it. Anything less certain is unknown, so a failing nft is not mistaken for a missing
  // block. The guard's table name begins with ours, so the names must be compared as whole lines,
  // with trailing blanks removed. Partial means that the table is there but does not hold both
  // output and forwarded traffic.
  const std::vector<Case> cases = {
      {"drop policy", result(0, kLoaded), std::nullopt, KillSwitchState::on},
      {"table without drop policy", result(0, kNoDrop), std::nullopt, KillSwitchState::partial},
      {"forwarded traffic not held", result(0, kOutputOnly), std::nullopt, KillSwitchState::partial},
      {"listing without our table", result(0, "something else\n"), std::nullopt, KillSwitchState::unknown},
      {"list killed at its limit", timedOut(), std::nullopt, KillSwitchState::unknown},
      {"only the guard table", result(1, "", kMissing), result(0, "table inet quillbarrow_guard\n"),
       KillSwitchState::off},
      {"no tables at all", result(1, "", kMissing), result(0, ""), KillSwitchState::off},
      {"tables list ours after all", result(1, "", kMissing),
       result(0, "table ip nat\ntable inet quillbarrow\n"), KillSwitchState::unknown},
      {"ours with trailing blanks", result(1, "", kMissing), result(0, "table inet quillbarrow \t\n"),
       KillSwitchState::unknown},
      {"tables failing", result(1, "", kMissing), result(1, "", "Error: Operation not permitted"),
       KillSwitchState::unknown},
      {"tables killed at its limit", result(1, "", kMissing), timedOut(), KillSwitchState::unknown},
      {"nft missing", result(127, "", "No such file or directory"),
       result(127, "", "No such file or directory"), KillSwitchState::unknown},
  };
  for (const auto& c : cases) {
    runner->runs.clear();
    // Capturing the case by reference works because the handler is replaced in the next round and
    // again after the loop. A command the case does not foresee is reported with its full line.
    runner->otherwise([&c](const FakeRun& r) {
      if (r.line() == "nft list table inet quillbarrow") return c.table;
      if (r.line() == "nft list tables" && c.tables) return *c.tables;
      ADD_FAILURE() << c.name << ": unexpected " << r.line();
      return result(1);
    });
    EXPECT_EQ(runFor(io, killSwitch.state(), 5s), c.expected) << c.name;
    // The second command may run only when the first one failed; a timed-out listing ends the
    // check at once.
    ASSERT_EQ(runner->runs.size(), c.tables ? 2u : 1u) << c.name;
    for (const auto& r : runner->runs) EXPECT_EQ(r->options.timeout, 5s) << c.name << ": " << r->line();
  }

  // The return type has to be written out: a function that only throws would otherwise be taken to
  // return nothing and would not fit the runner.
  runner->otherwise([](const FakeRun&) -> CommandResult { throw std::runtime_error("pipe2 failed"); });
  EXPECT_EQ(runFor(io, killSwitch.state(), 5s), KillSwitchState::unknown) << "an error of the runner";
}

TEST_F(NftKillSwitchTest, ApplyWritesTheRulesetLoadsItAndChecksTheBlock) {
  listTableAs(result(0, kLoaded));
  runFor(io, killSwitch.apply(rules), 5s);
  // The order is part of the contract: the directory is closed to other users, the rule set is
  // loaded from it, and the table is then listed, because a successful exit of nft alone does not
  // count as proof of the block.
  EXPECT_THAT(runner->lines(),
              ElementsAre("chmod 700 " + paths.privateDir, "nft -f " + paths.privateDir + "/killswitch.nft",
                          "nft list table inet quillbarrow"));
  EXPECT_EQ(readText(paths.nftFile()), buildNftRuleset(rules.allowedIps, rules.lane, rules.tunnelInterface));

  // A second apply writes the new rule set over the old one.
  KillSwitchRules other{"vpn_vpn", {"2001:db8::9"}, LaneAllow{{"104.16.0.9"}, {443}, {}}};
  runFor(io, killSwitch.apply(other), 5s);
  EXPECT_EQ(readText(paths.nftFile()), buildNftRuleset(other.allowedIps, other.lane, other.tunnelInterface));

  // A state nft cannot tell after a successful load is accepted.
  listTableAs(timedOut());
  runFor(io, killSwitch.apply(rules), 5s);
}

TEST_F(NftKillSwitchTest, ApplyFailures) {
  struct Case {
    std::string name;
    // Chosen per case and called for each command of the apply, so one function answers for chmod,
    // the load and the listings.
    std::function<CommandResult(const FakeRun&)> answer;
    std::string message;
  };
  auto loadFails = [](CommandResult r) {
    // Only the load fails. The chmod before it has 700 as its first argument and gets the default
    // result, which counts as success.
    return [r](const FakeRun& run) { return run.args[0] == "-f" ? r : CommandResult{}; };
  };
  // Here the load succeeds and the check after it gets these answers. The list of all tables
  // matters only when the listing of our own table has failed.
  auto listsAs = [](CommandResult table, CommandResult tables) {
    return [table, tables](const FakeRun& run) {
      if (run.line() == "nft list table inet quillbarrow") return table;
      if (run.line() == "nft list tables") return tables;
      return CommandResult{};
    };
  };
  // Error output is trimmed before it goes into the message, as the first row shows with its
  // blanks and empty line. A load stopped at its limit has no output, so its message ends after
  // the colon. In the last two rows nft reported success, but the check found the state off or
  // partial; only a state that cannot be told passes.
  const std::vector<Case> cases = {
      {"nft refuses the load",
       loadFails(result(1, "", "  /run/private/killswitch.nft:8:19-22: Error: syntax error\n\n")),
       "nft failed: /run/private/killswitch.nft:8:19-22: Error: syntax error"},
      {"nft missing", loadFails(result(127, "", "No such file or directory")),
       "nft failed: No such file or directory"},
      {"nft killed at its limit", loadFails(timedOut()), "nft failed: "},
      {"no table after the load",
       listsAs(result(1, "", kMissing), result(0, "table inet quillbarrow_guard\n")),
       "nft loaded the rule set but the block is not there (no table)"},
      {"no drop policy after the load", listsAs(result(0, kNoDrop), {}),
       "nft loaded the rule set but the block is not there (no drop policy)"},
  };
  for (const auto& c : cases) {
    runner->otherwise(c.answer);
    try {
      runFor(io, killSwitch.apply(rules), 5s);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const KillSwitchException& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
      EXPECT_EQ(e.toString(), "KillSwitchException(" + c.message + ")") << c.name;
    }
  }
}

TEST_F(NftKillSwitchTest, InvalidRulesFailBeforeNftRunsOrAnythingIsWritten) {
  // The rule text is built before anything else can take effect, so the error is the builder's own
  // type and not a KillSwitchException. An earlier rule set, if one were loaded, would stay as it
  // is.
  for (const auto& c : badRules()) {
    runner->runs.clear();
    EXPECT_THROW(runFor(io, killSwitch.apply(c.rules), 5s), NftRuleArgumentError) << c.name;
    EXPECT_THAT(runner->lines("nft"), ElementsAre()) << c.name;
    EXPECT_FALSE(fs::exists(paths.nftFile())) << c.name;
  }
}

// A port the session learns goes into the door's set of the table in place:
// one nft call, no new rule set.
TEST_F(NftKillSwitchTest, OpenDoorUdpPortsAddsToTheSetInPlace) {
  runner->otherwise([](const FakeRun&) { return result(0); });
  // 40001 belongs to the range 40000-44999, which is in the set from the start, so only 1194 and
  // 5004 are added, in sorted order.
  runFor(io, killSwitch.openDoorUdpPorts({5004, 1194, 40001}), 5s);
  // Nothing, or only ports of the acceleration range (they pass already): no call.
  runFor(io, killSwitch.openDoorUdpPorts({}), 5s);
  runFor(io, killSwitch.openDoorUdpPorts({40000, 44999}), 5s);
  // One line for all three calls shows that the last two ran nothing.
  EXPECT_THAT(runner->lines(), ElementsAre("nft add element inet quillbarrow door_udp_ports { 1194, 5004 }"));
  EXPECT_FALSE(fs::exists(paths.nftFile())) << "no rule set written";

  runner->runs.clear();
  runner->otherwise(
      [](const FakeRun&) { return result(1, "", "Error: Could not process rule: No space left\n"); });
  try {
    runFor(io, killSwitch.openDoorUdpPorts({4500}), 5s);
    ADD_FAILURE() << "a refused add: no error";
  } catch (const KillSwitchException& e) {
    EXPECT_EQ(e.message(), "nft failed: Error: Could not process rule: No space left");
  }
  // Port 53 is refused here with an error, whereas the rule-set builder silently leaves it out of
  // the same set. The check comes before the first command, as the empty list of runs shows.
  for (int bad : {0, 53, 65536}) {
    runner->runs.clear();
    try {
      runFor(io, killSwitch.openDoorUdpPorts({bad}), 5s);
      ADD_FAILURE() << bad << ": no error";
    } catch (const NftRuleArgumentError& e) {
      EXPECT_EQ(e.argumentName(), "ports") << bad;
    }
    EXPECT_TRUE(runner->runs.empty()) << bad << ": nft ran";
  }
}

TEST_F(NftKillSwitchTest, RemoveCountsOnlyADeletedOrMissingTableAsDone) {
  struct Case {
    std::string name;
    CommandResult deleted;
    std::optional<std::string> error;  // none: remove completes
  };
  // The words "No such file or directory" occur in two rows with opposite meaning. From nft with
  // exit code 1 they say that the table is gone, which is what remove wants. With exit code 127
  // they come from the runner and say that nft could not be started, so the table may still be
  // there and remove has to fail.
  const std::vector<Case> cases = {
      {"deleted", result(0), std::nullopt},
      {"already gone",
       result(1, "",
              "Error: Could not process rule: No such file or "
              "directory\ndelete table inet quillbarrow\n"),
       std::nullopt},
      {"refused", result(1, "", "Error: Could not process rule: Operation not permitted\n"),
       "nft failed: Error: Could not process rule: Operation not permitted"},
      {"nft missing (the runner's own message)", result(127, "", "No such file or directory"),
       "nft failed: No such file or directory"},
      {"killed at its limit", timedOut(), "nft failed: nft timed out"},
  };
  for (const auto& c : cases) {
    runner->runs.clear();
    // Made anew in each round, because the round before has deleted the file.
    fs::create_directories(paths.privateDir);
    std::ofstream(paths.nftFile()) << "old rules\n";
    runner->otherwise([&c](const FakeRun&) { return c.deleted; });
    try {
      runFor(io, killSwitch.remove(), 5s);
      // Reached only when remove did not throw, so a case that expects an error fails here.
      EXPECT_FALSE(c.error) << c.name << ": no error";
    } catch (const KillSwitchException& e) {
      // A case without an expected error compares with "(none)", so an unexpected exception fails
      // and shows its message.
      EXPECT_EQ(e.message(), c.error.value_or("(none)")) << c.name;
    }
    EXPECT_THAT(runner->lines(), ElementsAre("nft delete table inet quillbarrow")) << c.name;
    EXPECT_FALSE(fs::exists(paths.nftFile())) << c.name << ": the file goes in every case";
  }

  // Without a file and without a table there is nothing to do and nothing
  // fails.
  runner->otherwise([](const FakeRun&) { return result(1, "", "Error: No such file or directory"); });
  // The file is already gone from the last round and nft reports no table; remove and prepare must
  // both accept that.
  runFor(io, killSwitch.remove(), 5s);
  runFor(io, killSwitch.prepare(), 5s);
}

// A runner whose every run fails with an error of its own, as one that
// cannot make a pipe or a process does.
class ThrowingRunner : public CommandRunner {
 public:
  boost::asio::awaitable<CommandResult> run(std::string, std::vector<std::string>, RunOptions) override {
    throw std::system_error(EMFILE, std::generic_category(), "pipe");
    // Not reached, but it makes this function a coroutine, so the exception appears when the
    // caller awaits the result and not at the call itself.
    co_return CommandResult{};
  }
  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string, std::vector<std::string>,
                                                                LineHandler, StartOptions) override {
    throw std::system_error(EMFILE, std::generic_category(), "pipe");
    co_return nullptr;
  }
};

TEST_F(NftKillSwitchTest, RemoveRaisesOnlyItsOwnErrorWhateverFailed) {
  // A second kill switch on the fixture's paths, because the fixture's own one is tied to the
  // scripted runner.
  NftKillSwitch failing{std::make_shared<ThrowingRunner>(), paths};
  fs::create_directories(paths.privateDir);
  std::ofstream(paths.nftFile()) << "old rules\n";
  try {
    runFor(io, failing.remove(), 5s);
    ADD_FAILURE() << "no error";
  } catch (const KillSwitchException& e) {
    // The system error is turned into the class's own exception with its text kept, so callers
    // need to catch only one type. The rule file is deleted even though nft could not be started.
    EXPECT_EQ(e.message(), "nft failed: pipe: Too many open files");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a KillSwitchException: " << e.what();
  }
  EXPECT_FALSE(fs::exists(paths.nftFile()));
}

// ---- the management-port guard over a scripted nft ----

class NftRpcGuardTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  TempDir dir;
  std::shared_ptr<testing::FakeCommandRunner> runner = nftRunner();
  LinuxPaths paths = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
  testing::LogCapture log;

  // Built on demand and not as a member, so a test can change the paths first and choose whether a
  // missing guard is tolerated. The log belongs to the fixture and collects the lines of all
  // guards made in a test.
  NftRpcGuard guard(bool allowNoGuard = false) { return NftRpcGuard(runner, paths, log.log(), allowNoGuard); }
  std::string guardText() const { return readText(paths.privateDir + "/guard.nft"); }
};

TEST_F(NftRpcGuardTest, InstallWritesAndLoadsTheGuard) {
  auto g = guard();
  runFor(io, g.install(), 5s);
  EXPECT_THAT(runner->lines(), ElementsAre("nft -f " + paths.privateDir + "/guard.nft"));
  EXPECT_EQ(g.guardFile(), paths.privateDir + "/guard.nft");
  EXPECT_EQ(guardText(), buildGuardRuleset({}));
  // A successful install is silent, so a logged line always points to a problem in these tests.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NftRpcGuardTest, InstallFailures) {
  struct Case {
    std::string name;
    CommandResult loaded;
    // When set, the private directory is placed below a regular file, so creating it fails for any
    // user, root included. Taking away permissions would not stop root.
    bool breakDirectory;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nft refuses", result(1, "", "\nError: Could not process rule: Operation not supported\n"), false,
       "could not restrict the vpnclient management port: Error: Could not "
       "process rule: Operation not "
       "supported"},
      {"nft killed at its limit", timedOut(), false,
       "could not restrict the vpnclient management port: nft timed out"},
      {"the directory cannot be made", result(0), true, "could not install the management port guard: "},
  };
  // The same failures run in both modes: one raises the error, the other completes and logs that
  // message as a warning.
  for (bool allowNoGuard : {false, true}) {
    for (const auto& c : cases) {
      TempDir other;
      if (c.breakDirectory) {
        std::ofstream(other.path() + "/file") << "x";
        paths.privateDir = other.path() + "/file/private";
      } else {
        paths.privateDir = other.path() + "/private";
      }
      runner->otherwise([&c](const FakeRun&) { return c.loaded; });
      log.clear();
      auto g = guard(allowNoGuard);
      std::string name = c.name + (allowNoGuard ? " (allowed)" : "");
      if (!allowNoGuard) {
        try {
          runFor(io, g.install(), 5s);
          ADD_FAILURE() << name << ": no error";
        } catch (const RpcGuardException& e) {
          // Only the beginning is compared, since the directory error goes on with text from the
          // system.
          EXPECT_EQ(e.message().substr(0, c.message.size()), c.message) << name;
          EXPECT_EQ(e.toString(), "RpcGuardException(" + e.message() + ")");
        }
        EXPECT_TRUE(log.lines().empty()) << name;
      } else {
        runFor(io, g.install(), 5s);
        // Exactly one warning, ending with the name of the setting that let the helper go on, so
        // the log shows both what failed and why it was not fatal.
        ASSERT_EQ(log.lines().size(), 1u) << name;
        EXPECT_TRUE(log.hasPrefix(LogLevel::warn, c.message)) << name;
        EXPECT_THAT(log.lines()[0].text, ::testing::EndsWith(" (continuing: QUILLBARROW_ALLOW_NO_RPC_GUARD)"))
            << name;
      }
    }
  }
}

TEST_F(NftRpcGuardTest, EnsureReinstallsOnlyAMissingOrEmptiedGuard) {
  const std::string listed =
      "table inet quillbarrow_guard {\n\tchain output {\n\t\ttype filter hook "
      "output priority filter - 20; "
      "policy accept;\n\t\tip daddr 127.0.0.0/8 tcp dport 9930 meta skuid != 0 "
      "reject with tcp reset\n\t}\n}\n";
  // The table and its chain exist but hold no rules. With an accept policy this lets everything
  // through, so finding the table is not enough to call the guard present.
  const std::string emptied =
      "table inet quillbarrow_guard {\n\tchain output {\n\t\ttype filter hook "
      "output priority filter - 20; "
      "policy accept;\n\t}\n}\n";
  struct Case {
    std::string name;
    CommandResult list;
    bool reinstalls;
  };
  // A listing that timed out leads to a reinstall, unlike in the kill switch, where it only makes
  // the state unknown. Loading again replaces the rules in one transaction, so a needless
  // reinstall ends with the same rules in place.
  const std::vector<Case> cases = {
      {"present", result(0, listed), false},
      {"present without its rules", result(0, emptied), true},
      {"missing", result(1, "", "Error: No such file or directory"), true},
      {"list killed at its limit", timedOut(), true},
  };
  for (const auto& c : cases) {
    runner->runs.clear();
    log.clear();
    // Only the listing gets the case's answer; the load that may follow succeeds.
    runner->otherwise([&c](const FakeRun& r) { return r.args[0] == "list" ? c.list : CommandResult{}; });
    auto g = guard();
    runFor(io, g.ensure(), 5s);
    std::vector<std::string> expected{"nft list table inet quillbarrow_guard"};
    if (c.reinstalls) expected.push_back("nft -f " + paths.privateDir + "/guard.nft");
    EXPECT_EQ(runner->lines(), expected) << c.name;
    if (c.reinstalls) {
      EXPECT_EQ(log.lines(),
                (std::vector<testing::LogCapture::Line>{
                    {LogLevel::warn, "the management port guard is missing; installing it again"}}))
          << c.name;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.name;
    }
  }

  // A reinstall that fails is the install's failure.
  runner->otherwise(
      [](const FakeRun& r) { return r.args[0] == "list" ? result(1) : result(1, "", "Error: nope"); });
  auto g = guard();
  EXPECT_THROW(runFor(io, g.ensure(), 5s), RpcGuardException);
}

TEST_F(NftRpcGuardTest, BridgePortJoinsAndLeavesTheGuard) {
  auto g = guard();
  // Setting the port installs the guard at once: the file already holds both the management port
  // and the bridge port, without a separate install call.
  runFor(io, g.setBridgePort(41234), 5s);
  EXPECT_EQ(g.bridgePort(), 41234);
  EXPECT_EQ(guardText(), buildGuardRuleset({41234}));
  EXPECT_THAT(guardText(), HasSubstr("tcp dport { 9930, 41234 } meta skuid != 0"));

  // Ensure reinstalls with the recorded port.
  runner->otherwise([](const FakeRun& r) { return r.args[0] == "list" ? result(1) : CommandResult{}; });
  // The old content has to be replaced, which proves that ensure builds the rules from the
  // recorded port and does not just load the file again.
  std::ofstream(g.guardFile()) << "stale";
  runFor(io, g.ensure(), 5s);
  EXPECT_EQ(guardText(), buildGuardRuleset({41234}));

  runFor(io, g.setBridgePort(std::nullopt), 5s);
  EXPECT_EQ(g.bridgePort(), std::nullopt);
  EXPECT_EQ(guardText(), buildGuardRuleset({}));

  // A port that cannot be a port is refused and not kept.
  runner->runs.clear();
  for (int bad : {0, 65536}) {
    // The port is checked before it is recorded. Otherwise a later ensure would try to build a
    // guard from it and fail again and again.
    EXPECT_THROW(runFor(io, g.setBridgePort(bad), 5s), NftRuleArgumentError) << bad;
  }
  EXPECT_EQ(g.bridgePort(), std::nullopt);
  EXPECT_TRUE(runner->runs.empty());
}

TEST_F(NftRpcGuardTest, RemoveDeletesTheTableKeepsTheFileAndNeverFails) {
  auto g = guard();
  // Writes the guard file whose survival is checked at the end.
  runFor(io, g.install(), 5s);
  // All three outcomes end the same way: one delete command and no exception. The kill switch
  // differs here, as its remove reports a refused or timed-out delete.
  for (auto answer : {result(0), result(1, "", "Error: No such file or directory"), timedOut()}) {
    runner->runs.clear();
    runner->otherwise([answer](const FakeRun&) { return answer; });
    runFor(io, g.remove(), 5s);
    EXPECT_THAT(runner->lines(), ElementsAre("nft delete table inet quillbarrow_guard"));
  }
  // Even an exception from the runner itself must not come out of remove.
  runner->otherwise([](const FakeRun&) -> CommandResult { throw std::runtime_error("pipe2 failed"); });
  runFor(io, g.remove(), 5s);
  EXPECT_TRUE(fs::exists(g.guardFile()));
}

}  // namespace
}  // namespace qb::helper
