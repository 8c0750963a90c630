/*
 * Checks how the text of a vpncmd account status becomes a SessionInfo, and how the Qb rows become
 * a sizes map for JSON. parseSessionInfo reads the ordinary rows, parseQbSizeRows takes rows
 * already split into names and values, and toSizesMap picks what is reported. Unreadable input
 * mostly ends as an absent value, so many tests compare with nullopt. The last test uses a
 * session's duplex state and transport to explain why half duplex was not reached.
 */
#include "helper/softether/session_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helper/tests/unit/softether/softether_test_support.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

// Puts the connection message and the "Item,Value" header in front of the rows; without that
// header parseSessionInfo returns nothing, even for a valid row.
std::string status(const std::string& rows) {
  return "Connected to VPN Client \"localhost\".\n\nItem,Value\n" + rows;
}

TEST(SessionInfo, RecordedStatusOfTheRealClient) {
  auto info = parseSessionInfo(fixture("account_status_connected.csv"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->tcpConnections, 2);
  EXPECT_EQ(info->maxTcpConnections, 2);
  EXPECT_EQ(info->halfDuplexActive, false);
  EXPECT_EQ(info->udpAccelerationSupported, true);
  EXPECT_EQ(info->udpAccelerationActive, false);
  EXPECT_EQ(info->transport, "tcp");
  EXPECT_EQ(info->ipv6Underlay, false);
  EXPECT_EQ(info->outgoingDataSize, 1518);
  EXPECT_EQ(info->incomingDataSize, 784);
  // The recording holds no Qb size rows, which gives no value here rather than an empty set of
  // rows.
  EXPECT_FALSE(info->sizeRows.has_value());
  EXPECT_TRUE(info->bufferSizes.empty());
  EXPECT_FALSE(info->sniOmitted);
  EXPECT_EQ(info->toString(), "SessionInfo(2 conn, udp false, transport tcp)");
  // The error answer of a setting that is not connected has no header.
  EXPECT_FALSE(parseSessionInfo(fixture("account_status_offline.txt")).has_value());
}

TEST(SessionInfo, RowReadings) {
  EXPECT_FALSE(parseSessionInfo("Number of TCP Connections,2\n").has_value());
  // One odd row per rule: an empty number stays absent, the quoted "12,345,678 bytes" loses its
  // commas and unit, and words other than yes or no give no flag. Buffer sizes of 0 and -5 are
  // dropped while " 65536 " is trimmed and kept. A line without a comma does no harm to the rest.
  auto info = parseSessionInfo(
      status("Number of TCP Connections,\nOutgoing Data Size,\"12,345,678 bytes\"\n"
             "UDP Acceleration is Active,Maybe\nUDP Acceleration is Supported,perhaps\n"
             "Half Duplex TCP Connection Mode,Yes (Half Duplex Mode)\n"
             "Physical Underlay Protocol,Standard TCP/IP (IPv6)\n"
             "QbRudpRxBuf,0\nQbRudpTxBuf,-5\nQbAccelRxBuf, 65536 \nQbTlsSni, omitted \nOnlyOne\n"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->tcpConnections, std::nullopt);
  EXPECT_EQ(info->outgoingDataSize, 12345678);
  EXPECT_EQ(info->udpAccelerationActive, std::nullopt);
  EXPECT_EQ(info->udpAccelerationSupported, std::nullopt);
  EXPECT_EQ(info->halfDuplexActive, true);
  EXPECT_EQ(info->transport, "tcp");
  EXPECT_EQ(info->ipv6Underlay, true);
  EXPECT_EQ(info->bufferSizes, (std::map<std::string, long long>{{"accelRxBufBytes", 65536}}));
  EXPECT_TRUE(info->sniOmitted);

  // An unreadable repeat does not erase the earlier Yes. An underlay text that names no IP version
  // leaves ipv6Underlay absent instead of false.
  auto later =
      parseSessionInfo(status("UDP Acceleration is Active,Yes\nUDP Acceleration is Active,odd\n"
                              "Physical Underlay Protocol,SoftEther over DNS (x)\n"));
  EXPECT_EQ(later->udpAccelerationActive, true);
  EXPECT_EQ(later->transport, "dns");
  EXPECT_EQ(later->ipv6Underlay, std::nullopt);

  struct Case {
    std::string text;
    std::optional<std::string> transport;
  };
  std::vector<Case> cases{
      {"Standard TCP/IP (IPv4)", "tcp"}, {"VPN Azure relay", "tcp"}, {"x over ICMP", "icmp"},
      {"NAT-T over UDP", "udp"},         {"y over DNS", "dns"},      {"carrier pigeon", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(transportFromUnderlay(c.text), c.transport) << c.text;
}

// Raw rows as a full negotiation gives them; tests change a copy to try one difference at a time.
// The blanks around "negotiated" check trimming.
CustomRows negotiatedRows() {
  return {{"QbSize", " negotiated "},
          {"QbMtuMode", "auto"},
          {"QbTunMtu", "1400"},
          {"QbInnerMtu", "up=1300 stream=1380"},
          {"QbDatagramLimit", "bulk-dns=1200 bulk-udp=1350 accel=1380 other=1"},
          {"QbDownAcked", "accel=1370 bulk-icmp=900"},
          {"QbServerPStart", "1280"},
          {"QbCounters", "searches=3 inconclusive=1 black_holes=2 rejected=0"},
          {"QbCarrierState", "accel=confirmed bulk-dns=searching bulk-udp=confirmed"},
          {"QbStreamConfirmed", "yes"},
          {"QbDf", "accel=honoured bulk-dns=ignored"},
          {"QbFragReport", "accel=trusted bulk-dns=bogus"},
          {"QbFragPending", "bulk-dns=yes accel=no"}};
}

TEST(SessionInfo, SizesMap) {
  auto rows = parseQbSizeRows(negotiatedRows());
  ASSERT_TRUE(rows.has_value());
  // The tun size of 1400 is above the upward size of 1300.
  EXPECT_TRUE(rows->tunAboveEup());
  // The map carries bulk-dns as "rudp" with 1200 and accel as "udp" with 1380. The unknown report
  // "bogus" and a pending "no" are left out, and so is the confirmed state of accel, since no
  // predicate vouches for it.
  EXPECT_EQ(
      json::write(rows->toSizesMap()),
      R"({"v":1,"state":"negotiated","mode":"auto","tun":1400,"eUp":1300,"streamMax":1380,"pStartDown":1280,)"
      R"("streamConfirmed":true,"tunAboveEup":true,"carriers":{"rudp":{"carrier":"bulk-dns","pUp":1200,)"
      R"("state":"searching","df":false,"fragPending":true},"udp":{"carrier":"accel","pUp":1380,"pDownSeen":1370,)"
      R"("df":true,"fragReport":"trusted"}},"searches":3,"blackHoles":2,"inconclusive":1,"rejected":0})");
  // With a predicate that accepts accel, its confirmed state does appear.
  auto worthy = rows->toSizesMap([](const std::string& c) { return c == "accel"; });
  EXPECT_EQ(json::write(worthy.at("carriers").at("udp").at("state")), "\"confirmed\"");

  // Both variants below keep 1400 above 1300 and still give false, so the sizes alone don't
  // decide: manual mode rules it out, and so does a single search that was inconclusive.
  auto manual = negotiatedRows();
  manual["QbMtuMode"] = "manual";
  EXPECT_FALSE(parseQbSizeRows(manual)->tunAboveEup());
  auto noSearch = negotiatedRows();
  noSearch["QbCounters"] = "searches=1 inconclusive=1";
  EXPECT_FALSE(parseQbSizeRows(noSearch)->tunAboveEup());

  // Only a negotiated state reports sizes; for refused, the mode and the tun size are ignored. An
  // unknown word reads as notAsked, but a blank one counts as no row at all.
  CustomRows refused{{"QbSize", "refused"}, {"QbMtuMode", "weird"}, {"QbTunMtu", "1400"}};
  EXPECT_EQ(json::write(parseQbSizeRows(refused)->toSizesMap()), R"({"v":1,"state":"refused"})");
  EXPECT_EQ(json::write(parseQbSizeRows({{"QbSize", "odd"}})->toSizesMap()), R"({"v":1,"state":"notAsked"})");
  EXPECT_FALSE(parseQbSizeRows({{"QbSize", "  "}}).has_value());
  EXPECT_FALSE(parseQbSizeRows({}).has_value());
  EXPECT_EQ(rows->toString(),
            "QbSizeRows(negotiated, tun 1400, up 1300, limits {bulk-dns: 1200, bulk-udp: 1350, accel: 1380, "
            "other: 1})");
}

// The false flag gives engineLimit without needing a session. Otherwise the session must report
// full duplex: that is serverRefused, or lane when the transport is udp. An unknown duplex state
// gives no reason, and with one connection half duplex isn't expected, so nothing deviates.
TEST(SessionInfo, HalfDuplexDeviation) {
  TuningProfile half;
  half.halfConnection = true;
  half.maxConnections = 4;
  SessionInfo full;
  full.halfDuplexActive = false;
  SessionInfo overUdp = full;
  overUdp.transport = "udp";
  SessionInfo unknown;
  EXPECT_EQ(accountHalfDeviation(half, false, std::nullopt), DeviationReason::engineLimit);
  EXPECT_EQ(accountHalfDeviation(half, true, full), DeviationReason::serverRefused);
  EXPECT_EQ(accountHalfDeviation(half, true, overUdp), DeviationReason::lane);
  EXPECT_EQ(accountHalfDeviation(half, true, unknown), std::nullopt);
  EXPECT_EQ(accountHalfDeviation(half, true, std::nullopt), std::nullopt);
  TuningProfile single = half;
  single.maxConnections = 1;
  EXPECT_EQ(accountHalfDeviation(single, false, full), std::nullopt);
}

}  // namespace
}  // namespace qb::helper
