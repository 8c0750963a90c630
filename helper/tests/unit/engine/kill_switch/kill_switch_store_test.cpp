/*
 * Pins the JSON text of a kill switch intent in both directions. A table of intents must be
 * written as exact strings and read back as equal values, a table of documents must be refused
 * with fixed messages, and the remaining tests show which damaged parts are dropped while the rest
 * of the intent stands. Values are built in memory by two small helpers, one for intents and one
 * for parsing, so the tests share no state and touch no file.
 */
#include "helper/engine/kill_switch/kill_switch_store.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

// Leaving hosts out gives an empty map, which the written form shows by having no "hosts" key at
// all.
KillSwitchIntent intentWithRules(KillSwitchRules rules,
                                 std::map<std::string, std::vector<std::string>> hosts = {}) {
  return KillSwitchIntent{std::move(rules), std::move(hosts)};
}

// Text that is not JSON throws from the parser and does not reach fromJson, so the refusal cases
// have to be well-formed JSON with the wrong content.
KillSwitchIntent intentFromText(const std::string& text) {
  return KillSwitchIntent::fromJson(boost::json::parse(text));
}

// The text is compared as a string, so the order of keys and the absence of spaces count as much
// as the values.
struct IntentTextCase {
  const char* name;
  KillSwitchIntent intent;
  const char* text;
};

TEST(KillSwitchIntentJson, WritesKeysInOrderWithSortedSetsAndLeavesEmptyPartsOut) {
  const IntentTextCase cases[] = {
      {"no addresses, hosts or lane", intentWithRules({"vpn_vpn", {}, std::nullopt}),
       R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":[]})"},
      {"addresses sorted as text",
       intentWithRules({"vpn_vpn", {"203.0.113.9", "198.51.100.7", "2001:db8::1"}, {}}),
       R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":["198.51.100.7","2001:db8::1","203.0.113.9"]})"},
      {"hosts keep their resolution order",
       intentWithRules({"vpn_vpn", {"198.51.100.1"}, {}}, {{"b.example.net", {"203.0.113.2", "198.51.100.1"}},
                                                           {"a.example.net", {"192.0.2.5"}}}),
       R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":["198.51.100.1"],)"
       R"("hosts":{"a.example.net":["192.0.2.5"],"b.example.net":["203.0.113.2","198.51.100.1"]}})"},
      {"lane without a program, ports as numbers",
       intentWithRules(
           {"vpn_vpn", {}, LaneAllow{{"203.0.113.7", "192.0.2.1"}, {8443, 443, 80}, std::nullopt}}),
       R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":[],)"
       R"("lane":{"ips":["192.0.2.1","203.0.113.7"],"ports":[80,443,8443]}})"},
      {"hosts before lane, program last",
       intentWithRules(
           {"tun0", {"192.0.2.9"}, LaneAllow{{"192.0.2.1"}, {443}, "/usr/libexec/quillbarrow-helper"}},
           {{"x.example.net", {"192.0.2.9"}}}),
       R"({"version":1,"tunnelInterface":"tun0","allowedIps":["192.0.2.9"],"hosts":{"x.example.net":["192.0.2.9"]},)"
       R"("lane":{"ips":["192.0.2.1"],"ports":[443],"program":"/usr/libexec/quillbarrow-helper"}})"},
      {"the door last, its ports as numbers",
       intentWithRules({"vpn_vpn",
                        {"192.0.2.1"},
                        std::nullopt,
                        ServerDoor{{{"192.0.2.1", {992, 443}}}, true, false, true, {}}}),
       R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":["192.0.2.1"],)"
       R"("door":{"tcp":{"192.0.2.1":[443,992]},"udp":true,"dns":false,"icmp":true}})"},
      {"the door's UDP ports after its UDP flag",
       intentWithRules({"vpn_vpn",
                        {"192.0.2.1"},
                        std::nullopt,
                        ServerDoor{{{"192.0.2.1", {443}}}, true, false, false, {5004, 1194}}}),
       R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":["192.0.2.1"],)"
       R"("door":{"tcp":{"192.0.2.1":[443]},"udp":true,"udpPorts":[1194,5004],"dns":false,"icmp":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing pins the format; parsing the same text back shows that nothing written is lost and
    // that a left-out lane, host map or door returns as empty.
    EXPECT_EQ(json::write(c.intent.toJson()), c.text);
    EXPECT_EQ(intentFromText(c.text), c.intent);
  }
}

TEST(KillSwitchIntentJson, RefusesWhatCannotBeABlockWithItsMessage) {
  // The version has to be the number 1: a missing one, 2 and the string "1" get the same message.
  // "addresses missing" covers both the lane's ips and allowedIps, so the message alone does not
  // tell which list was at fault. The last case has two faults and shows that the tunnel interface
  // is checked before the lane.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"([{"version":1,"tunnelInterface":"vpn_vpn","allowedIps":[]}])", "unknown kill switch state"},
      {R"("version")", "unknown kill switch state"},
      {R"({"version":2,"tunnelInterface":"vpn_vpn","allowedIps":[]})", "unknown kill switch state"},
      {R"({"version":"1","tunnelInterface":"vpn_vpn","allowedIps":[]})", "unknown kill switch state"},
      {R"({"tunnelInterface":"vpn_vpn","allowedIps":[]})", "unknown kill switch state"},
      {R"({"version":1,"allowedIps":[]})", "no tunnel interface"},
      {R"({"version":1,"tunnelInterface":"","allowedIps":[]})", "no tunnel interface"},
      {R"({"version":1,"tunnelInterface":7,"allowedIps":[]})", "no tunnel interface"},
      {R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":[],"lane":{"ips":[]}})",
       "lane ports missing"},
      {R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":[],"lane":{"ips":[],"ports":443}})",
       "lane ports missing"},
      {R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":[],"lane":{"ports":[443]}})",
       "addresses missing"},
      {R"({"version":1,"tunnelInterface":"vpn_vpn"})", "addresses missing"},
      {R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":"192.0.2.1"})", "addresses missing"},
      {R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":null})", "addresses missing"},
      // The checks run in a fixed order: the lane before the allowed addresses.
      {R"({"version":1,"tunnelInterface":"vpn_vpn","lane":{"ips":[]}})", "lane ports missing"},
      {R"({"version":1,"lane":{"ips":[]}})", "no tunnel interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The failure after the call is reached if nothing is thrown. An exception of another type is
    // not caught here and fails the test as well.
    try {
      intentFromText(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const KillSwitchIntentFormatError& e) {
      // Compares the characters; EXPECT_EQ on two C strings would compare their pointers.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(KillSwitchIntentJson, DropsAddressesPortsAndHostsThatDoNotParse) {
  const auto intent = intentFromText(R"({"version":1,"tunnelInterface":"vpn_vpn",
    "allowedIps":["198.51.100.7","not an address","999.1.1.1",5,null,"2001:db8::1"," 192.0.2.1","192.0.2.8\u0000x"],
    "hosts":{"good.example.net":["203.0.113.2","bogus","192.0.2.8\u0000","2001:db8::2","192.0.2.3"],
             "v6only.example.net":["2001:db8::3"],
             "notalist.example.net":"192.0.2.4",
             "empty.example.net":[]},
    "lane":{"ips":["192.0.2.1","edge.example.net"],"ports":[0,443,70000,"8443",-1,true,null],"program":42}})");
  // Two of the eight entries survive. A bad entry costs just itself, while an allowedIps that is
  // missing or no list refuses the whole intent.
  EXPECT_EQ(intent.rules.allowedIps, (std::set<std::string>{"198.51.100.7", "2001:db8::1"}));
  // Hosts keep IPv4 addresses here: 2001:db8::2 is dropped although allowedIps takes IPv6. The
  // survivors stay in their order, and a host left without an address, like the other three, goes
  // altogether.
  const std::map<std::string, std::vector<std::string>> hosts{
      {"good.example.net", {"203.0.113.2", "192.0.2.3"}}};
  EXPECT_EQ(intent.hosts, hosts);
  ASSERT_TRUE(intent.rules.lane.has_value());
  EXPECT_EQ(intent.rules.lane->ips, (std::set<std::string>{"192.0.2.1"}));
  // 0, 70000 and -1 are out of range, and "8443", true and null are no numbers.
  EXPECT_EQ(intent.rules.lane->ports, (std::set<int>{443}));
  // A program that is no string is left out; the lane itself still stands.
  EXPECT_FALSE(intent.rules.lane->program.has_value());

  // A door's ports of something that is no address, and ports out of range,
  // are dropped; flags of the wrong type are off.
  const auto doored = intentFromText(R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":["192.0.2.1"],
    "door":{"tcp":{"192.0.2.1":[443,0,"53",70000],"x.example.net":[443],"2001:db8::1":"443"},"udp":"yes","dns":true}})");
  ASSERT_TRUE(doored.rules.door.has_value());
  const std::map<std::string, std::set<int>> ports{{"192.0.2.1", {443}}};
  // A key that is no address and a port list that is no list leave no entry behind, not even one
  // with an empty set.
  EXPECT_EQ(doored.rules.door->tcpPorts, ports);
  EXPECT_FALSE(doored.rules.door->udp);
  EXPECT_TRUE(doored.rules.door->dns);
  // The text has no "icmp" key: a missing flag is off too.
  EXPECT_FALSE(doored.rules.door->icmp);

  // UDP ports out of range, not numbers, port 53 (the DNS carrier's) and
  // those past the set's size are dropped.
  std::string many;
  // Adds 20 valid ports behind 5004, which makes 21 candidates, more than the set takes.
  for (int port = 40000; port < 40020; ++port) many += "," + std::to_string(port);
  const auto udpDoor = intentFromText(R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":["192.0.2.1"],
    "door":{"tcp":{},"udp":true,"udpPorts":[0,53,"1194",70000,-5,5004)" +
                                      many + "]}}");
  ASSERT_TRUE(udpDoor.rules.door.has_value());
  EXPECT_EQ(udpDoor.rules.door->udpPorts.size(), kDoorUdpPortsMax);
  EXPECT_TRUE(udpDoor.rules.door->udpPorts.contains(5004));
  EXPECT_FALSE(udpDoor.rules.door->udpPorts.contains(53) || udpDoor.rules.door->udpPorts.contains(1194));
  // Ports are taken in the order of the text until the set is full: 5004 and 40000 to 40014 are 16
  // ports, so 40015 and later ones find no room.
  EXPECT_EQ(*udpDoor.rules.door->udpPorts.rbegin(), 40014);
}

// A lane of the wrong type counts as absent, but a lane that is an object without its ports
// refuses the intent, as the refusal table shows.
TEST(KillSwitchIntentJson, ALaneOrHostsOfTheWrongShapeMeanNone) {
  for (const char* extra :
       {R"("lane":null,"hosts":null)", R"("lane":[],"hosts":[])", R"("lane":"x","hosts":"x")"}) {
    SCOPED_TRACE(extra);
    const auto intent = intentFromText(
        std::string(R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":[],)") + extra + "}");
    EXPECT_FALSE(intent.rules.lane.has_value());
    EXPECT_TRUE(intent.hosts.empty());
    // An intent of an older helper: its addresses are still let through.
    EXPECT_FALSE(intent.rules.door.has_value());
  }
}

}  // namespace
}  // namespace qb::helper
