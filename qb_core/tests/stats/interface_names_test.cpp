/*
 * Checks how interface names map to a transport, which names count as tunnels, and how a set of
 * names becomes one comparable key. Two tunnel rules exist side by side: a broad one, and a
 * narrower one that decides what the key leaves out.
 */
#include "qb_core/stats/interface_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

// Names are trimmed and compared without regard to case. The order of the list doesn't matter: the
// best kind present wins, and tunnel or unrecognised names add nothing. en0 is Wi-Fi while en1 is
// Ethernet, so the digit matters.
TEST(InterfaceNames, ClassifyTransport) {
  struct Case {
    std::vector<std::string> names;
    Transport want;
  } cases[] = {
      {{}, Transport::unknown},
      {{" wlan0 "}, Transport::wifi},
      {{"enp3s0", "wlp2s0"}, Transport::wifi},   // Wi-Fi wins over Ethernet
      {{"wwan0", "eth0"}, Transport::ethernet},  // Ethernet wins over cellular
      {{"wwan0"}, Transport::cellular},
      {{"en0"}, Transport::wifi},
      {{"en1"}, Transport::ethernet},
      {{"tun0", "ppp0", "lo", "veth1", "ap1", ""}, Transport::unknown},
      {{"xyz0"}, Transport::unknown},
      {{"ETH0"}, Transport::ethernet},
  };
  for (const auto& c : cases) {
    // The rows have no name of their own, so the joined interface names identify a failing one.
    std::string label;
    for (const auto& n : c.names) label += n + ",";
    EXPECT_EQ(classifyTransport(c.names), c.want) << label;
  }
}

// The two rules differ on lotus and ppp0: the broad one takes both, the key rule takes neither.
// For the ap prefix a digit counts (ap1) and a letter doesn't (apx).
TEST(InterfaceNames, TunnelPatterns) {
  struct Case {
    const char* name;
    bool tunnel;
    bool tunnelKey;
  } cases[] = {
      {"lo", true, true},    {"lo0", true, true},     {"loopback", true, true}, {"lotus", true, false},
      {"ppp0", true, false}, {" TUN0", true, true},   {"wg-home", true, true},  {"ap1", true, true},
      {"apx", false, false}, {"docker0", true, true}, {"eth0", false, false},   {"wlan0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTunnelInterfaceName(c.name), c.tunnel) << c.name;
    EXPECT_EQ(isTunnelKeyInterfaceName(c.name), c.tunnelKey) << c.name;
  }
}

// The kept names are sorted before joining, so the same set gives the same key in whatever order
// the system lists it. lowpan0 stays although it starts with lo.
TEST(InterfaceNames, InterfaceSetKeyLeavesOutOnlyTunnelKeyNames) {
  const std::vector<std::string> names{"wlp2s0", "lo", "ppp0", "lo0", "lowpan0", "docker0", "enp3s0"};
  EXPECT_EQ(interfaceSetKey(names), "enp3s0,lowpan0,ppp0,wlp2s0");
  EXPECT_EQ(interfaceSetKey(std::vector<std::string>{}), "");
  // Loopback, container and bridge names beside a Wi-Fi card: Wi-Fi.
  EXPECT_EQ(classifyTransport(std::vector<std::string>{"lo", "docker0", "virbr0", "wlp2s0"}),
            Transport::wifi);
}

// The result depends on the machine running the test, so only a property that holds on each host
// is checked.
TEST(InterfaceNames, ActiveNamesOfThisHostLeaveOutLoopback) {
  for (const auto& name : listActiveInterfaceNames()) EXPECT_NE(name, "lo");
}

}  // namespace
}  // namespace qb
