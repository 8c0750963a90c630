/*
 * Checks how the peer ports of root's connected UDP sockets are read out of the kernel's socket
 * tables. One test passes table text and addresses already in the tables' hex form straight to the
 * parser; the other writes udp and udp6 files into a temporary folder and starts from plain
 * addresses, so the conversion, both files and the parser work together. The two share one IPv4
 * table, so changing a row there can change the expected ports in both.
 */
#include "helper/platform/linux/net/proc_net_udp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

// What the kernel writes, little-endian host: 192.0.2.1 is "010200C0".
// Rows: root's socket connected to 192.0.2.1:5004 (0x138C), root's
// unconnected one, user 1000's to 192.0.2.1:4500, root's to another host
// (198.51.100.9:1194), root's to 192.0.2.1:1194 (0x04AA), a torn line, and
// one whose port is not hex.
constexpr const char* kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
    "pointer drops\n"
    "  120: 0F02000A:A1B2 010200C0:138C 01 00000000:00000000 00:00000000 00000000     0        0 40001 2 "
    "0000000000000000 0\n"
    "  121: 00000000:D431 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 40002 2 "
    "0000000000000000 0\n"
    "  122: 0F02000A:A1B3 010200C0:1194 01 00000000:00000000 00:00000000 00000000  1000        0 40003 2 "
    "0000000000000000 0\n"
    "  123: 0F02000A:A1B4 096433C6:04AA 01 00000000:00000000 00:00000000 00000000     0        0 40004 2 "
    "0000000000000000 0\n"
    "  124: 0F02000A:A1B5 010200c0:04AA 01 00000000:00000000 00:00000000 00000000     0        0 40005 2 "
    "0000000000000000 0\n"
    "  125: 0F02000A:A1B6 010200C0:\n"
    "  126: 0F02000A:A1B7 010200C0:12G4 01 00000000:00000000 00:00000000 00000000     0        0 40007 2 "
    "0000000000000000 0\n";

TEST(ProcNetUdp, OnlyRootsSocketsConnectedToTheServersAddressesGiveTheirPorts) {
  ASSERT_EQ(procNetAddress("192.0.2.1"), "010200C0");
  // 0x138C is 5004 and 0x04AA is 1194, the latter from a row whose address has a lower-case digit,
  // so hex digits match in either case. Port 4500 (0x1194) stays out because its uid is 1000, and
  // the two broken rows are skipped without losing the good ones.
  EXPECT_EQ(udpPeerPorts(kUdp, {"010200C0"}), (std::set<int>{1194, 5004}));
  EXPECT_EQ(udpPeerPorts(kUdp, {"096433C6"}), (std::set<int>{1194}));
  EXPECT_TRUE(udpPeerPorts(kUdp, {}).empty());
  EXPECT_TRUE(udpPeerPorts("", {"010200C0"}).empty());
  for (const char* bad : {"", "192.0.2", "not an address", "2001:db8::zz"})
    EXPECT_EQ(procNetAddress(bad), "") << bad;
}

TEST(ProcNetUdp, BothTablesAreReadAndAnIpv4PeerOfADualStackSocketCounts) {
  ::qb::testing::TempDir dir("qb-udp");
  const std::string procNet = dir.path();
  std::ofstream(procNet + "/udp") << kUdp;
  // 2001:db8::1 port 0x1F90, and ::ffff:192.0.2.1 port 0x0FA0 from a
  // dual-stack socket.
  const std::string v6 = procNetAddress("2001:db8::1");
  const std::string mapped = procNetAddress("::ffff:192.0.2.1");
  // A full IPv6 address is 16 bytes, so 32 hex digits; with an empty result the rows below would
  // be malformed.
  ASSERT_EQ(v6.size(), 32u);
  std::ofstream(procNet + "/udp6")
      << "  sl  local_address                         remote_address                        st tx_queue "
         "rx_queue "
         "tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      << "   10: 00000000000000000000000000000000:A000 " << v6
      << ":1F90 01 00000000:00000000 00:00000000 00000000     0        0 50001 2 0000000000000000 0\n"
      << "   11: 00000000000000000000000000000000:A001 " << mapped
      << ":0FA0 01 00000000:00000000 00:00000000 00000000     0        0 50002 2 0000000000000000 0\n";
  // 4000 is 0x0FA0 from the mapped row of udp6, merged with the two ports that udp gives.
  EXPECT_EQ(readUdpPeerPorts(procNet, {"192.0.2.1"}), (std::set<int>{1194, 4000, 5004}));
  EXPECT_EQ(readUdpPeerPorts(procNet, {"2001:db8::1"}), (std::set<int>{8080}));
  EXPECT_TRUE(readUdpPeerPorts(procNet + "/missing", {"192.0.2.1"}).empty());
}

}  // namespace
}  // namespace qb::helper
