/*
 * Checks the text parsers behind link samples and the sample type itself. The parsers pick the
 * default interface from a route table, level and noise from the wireless table, and rates, band,
 * width and generation from iw output, leaving out what they can't read. A sample is then built
 * from such a map, which checks ranges, derives the signal-to-noise ratio and a three-way poor
 * verdict, and writes the JSON form and the log line.
 */
#include "qb_core/stats/link_quality.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace qb {

namespace testing {
// The pairs of a sample's log line, which only the line itself writes.
struct LinkSampleTestView {
  static std::vector<std::string> pairs(const LinkSample& sample) { return sample._pairs(); }
};
}  // namespace testing

namespace {

using namespace std::chrono_literals;

// Serialized objects keep their insertion order, so the expected strings also fix the order of the
// keys.
std::string json(const boost::json::object& o) { return boost::json::serialize(o); }

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A default route has destination 00000000; 0001A8C0 is an ordinary one and is passed over. The
// first line is dropped whatever it holds, so a table without its header would lose a route.
// lotus0 is accepted although the broad tunnel rule for interface names matches lotus, so that
// rule can't be used here.
TEST(LinkQuality, DefaultInterfaceFromTheRouteTable) {
  struct Case {
    const char* what;
    std::string table;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"header only", kRouteHeader, std::nullopt},
      {"tunnel names are passed over",
       std::string(kRouteHeader) + "tun0\t00000000\t00000000\t0001\n wlan0\t00000000\t0101A8C0\t0003\n",
       "wlan0"},
      {"short lines are skipped, not the default",
       std::string(kRouteHeader) +
           "00000000\neth0\t0001A8C0\t00000000\t0001\neth0\t00000000\t0101A8C0\t0003\n",
       "eth0"},
      {"loopback, bridges and veth are not links",
       std::string(kRouteHeader) + "lo\t00000000\nveth3\t00000000\nvirbr0\t00000000\n", std::nullopt},
      {"lo and a word is a name", std::string(kRouteHeader) + "lotus0\t00000000\n", "lotus0"},
      {"the header is never a route", "eth9 00000000 header\n", std::nullopt},
      {"CRLF lines", std::string(kRouteHeader) + "enp3s0\t00000000\t0101A8C0\r\n", "enp3s0"},
  };
  for (const auto& c : cases) EXPECT_EQ(linuxDefaultInterface(c.table), c.want) << c.what;
}

// After the name come status, link, level and noise, and the level and noise are checked
// separately: a noise of -256 or a level of 0 is left out while the other stays. Numbers may end
// in a dot, and -1e400, too large for a double, counts as no number.
TEST(LinkQuality, WirelessTableLevelAndNoise) {
  const std::string header =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
  struct Case {
    const char* what;
    std::string table;
    std::string want;
  } cases[] = {
      {"out-of-range noise",
       header + " wlan0: 0000   54.  -56.  -256        0      0      0      0      0        0\n",
       R"({"rssi":-56})"},
      {"both in range", header + "wlp2s0: 0000   70.  -40.  -95.  0 0 0 0 0 0\nwlan0: 0000 1. -20. -30.\n",
       R"({"rssi":-20,"noise":-30})"},
      {"no line for the interface", header + "wlan1: 0000 54. -56. -95.\n", "{}"},
      {"fewer than four columns", header + "wlan0: 0000 54. -56.\n", "{}"},
      {"level out of range, noise kept", header + "wlan0: 0000 54. 0. -95.\n", R"({"noise":-95})"},
      {"not numbers", header + "wlan0: 0000 54. x -1e400\n", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(parseProcNetWireless(c.table, "wlan0")), c.want) << c.what;
}

// Rates are cut to whole MBit/s (866.7 to 866). The generation comes from the word before the
// index: MCS is n, VHT-MCS ac, HE-MCS ax, EHT-MCS be. Since MCS is part of all four, whole words
// have to be compared. Band 6 starts at 5925 MHz, and 2500 and 7200 lie outside the bands. Width
// and generation are read from tx lines only, and a later tx line can fill in what an earlier one
// lacked.
TEST(LinkQuality, IwLinkFigures) {
  struct Case {
    const char* what;
    std::string output;
    std::string want;
  } cases[] = {
      {"VHT on 5 GHz",
       "Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: home\n\tfreq: 5180\n\tsignal: -48 dBm\n"
       "\trx bitrate: 780.0 MBit/s VHT-MCS 8 80MHz short GI VHT-NSS 2\n"
       "\ttx bitrate: 866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2\n",
       R"({"rssi":-48,"tx":866,"rx":780,"band":5,"width":80,"phy":"ac"})"},
      {"HT on 2.4 GHz", "\tfreq: 2437\n\ttx bitrate: 144.4 MBit/s MCS 15 40MHz short GI\n",
       R"({"tx":144,"band":2,"width":40,"phy":"n"})"},
      {"HE", "\ttx bitrate: 1200.9 MBit/s 160MHz HE-MCS 11 HE-NSS 2 HE-GI 0\n",
       R"({"tx":1200,"width":160,"phy":"ax"})"},
      {"EHT at 320 MHz on 6 GHz", "\tfreq: 5925.0\n\ttx bitrate: 5764.7 MBit/s 320MHz EHT-MCS 13 EHT-NSS 2\n",
       R"({"tx":5764,"band":6,"width":320,"phy":"be"})"},
      {"5924 MHz is still band 5", "freq: 5924\n", R"({"band":5})"},
      {"no band outside the bands", "freq: 2500\nfreq: 7200\n", "{}"},
      {"legacy rate has no generation", "\ttx bitrate: 54.0 MBit/s\n", R"({"tx":54})"},
      {"width and generation only on the tx line", "\trx bitrate: 780.0 MBit/s VHT-MCS 8 80MHz\n",
       R"({"rx":780})"},
      {"a later tx line can give the width", "\ttx bitrate: 6.0 MBit/s\n\ttx bitrate: 6.0 MBit/s 20MHz\n",
       R"({"tx":6,"width":20})"},
      {"not connected", "Not connected.\n", "{}"},
      {"a word ending in the width is no width", "\ttx bitrate: 1 MBit/s x20MHz\n", R"({"tx":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(parseIwLink(c.output)), c.want) << c.what;
}

// Unlike the iw parser, this rounds. The ratio is taken after rounding: -60.5 and -90.4 become -61
// and -90, which gives 29, where the raw difference of 29.9 would have given 30. Values out of
// range vanish without an error, and so do figures of another kind, such as rssi on a cellular
// link. Flags accept 0, 1, "1" and "true", but not 2.
TEST(LinkQuality, SampleFromAProbeMap) {
  const LinkSample::Time at{1'700'000'000'123'456us};
  struct Case {
    const char* what;
    const char* map;
    std::string wantPairs;
  } cases[] = {
      {"values are read leniently", R"({"kind":" WIFI ","rssi":"-60","band":4,"width":80.4,"phy":"AC"})",
       "kind=wifi rssi=-60 width=80 phy=ac"},
      {"halves round away from zero", R"({"kind":"wifi","rssi":-60.5,"noise":-90.4,"tx":0.5})",
       "kind=wifi rssi=-61 noise=-90 snr=29 tx=1"},
      {"out of range and wrong types",
       R"({"kind":"wifi","rssi":0,"noise":-121,"quality":"x","ch":234,"phy":"z"})", "kind=wifi"},
      {"radio figures only for cellular",
       R"({"kind":"cellular","rssi":-70,"radio":"LTE","level":3,"rsrp":-100,"rsrq":-12,"sinr":13})",
       "kind=cellular radio=lte level=3 rsrp=-100 rsrq=-12 sinr=13"},
      {"no kind", R"({"rssi":-50})", "kind=other"},
      {"unknown kind", R"({"kind":"satellite"})", "kind=other"},
      {"flags for every kind",
       R"({"kind":"ethernet","validated":"true","metered":0,"expensive":"1","constrained":2})",
       "kind=ethernet validated=1 metered=0 expensive=1"},
  };
  for (const auto& c : cases) {
    auto sample = LinkSample::fromMap(boost::json::parse(c.map).as_object(), at);
    std::string pairs;
    for (const auto& p : testing::LinkSampleTestView::pairs(sample)) pairs += (pairs.empty() ? "" : " ") + p;
    EXPECT_EQ(pairs, c.wantPairs) << c.what;
    // The time comes from the caller, not from the map.
    EXPECT_EQ(sample.at, at);
  }
}

// The ratio is rssi minus noise, -80 + 95 = 15; a noise above the signal gives none instead of
// -10. One bad figure is enough for poor: cellular level 1 outweighs an rsrp of -90. Without
// figures, Wi-Fi and cellular are unknown, while ethernet is never poor for lack of them.
TEST(LinkQuality, SnrAndPoor) {
  struct Case {
    const char* map;
    std::optional<int> snr;
    LinkPoor poor;
  } cases[] = {
      {R"({"kind":"wifi","rssi":-80,"noise":-95})", 15, LinkPoor::yes},
      {R"({"kind":"wifi","rssi":-60,"noise":-50})", std::nullopt, LinkPoor::no},
      {R"({"kind":"wifi","rssi":-75})", std::nullopt, LinkPoor::no},
      {R"({"kind":"wifi","quality":49})", std::nullopt, LinkPoor::yes},
      {R"({"kind":"wifi"})", std::nullopt, LinkPoor::unknown},
      {R"({"kind":"cellular","level":1,"rsrp":-90})", std::nullopt, LinkPoor::yes},
      {R"({"kind":"cellular","rsrp":-111})", std::nullopt, LinkPoor::yes},
      {R"({"kind":"cellular"})", std::nullopt, LinkPoor::unknown},
      {R"({"kind":"ethernet"})", std::nullopt, LinkPoor::no},
      {R"({"kind":"none"})", std::nullopt, LinkPoor::unknown},
      {R"({})", std::nullopt, LinkPoor::unknown},
  };
  for (const auto& c : cases) {
    // The verdict doesn't depend on the time, so the epoch will do.
    auto sample = LinkSample::fromMap(boost::json::parse(c.map).as_object(), {});
    EXPECT_EQ(sample.snr(), c.snr) << c.map;
    EXPECT_EQ(sample.poor(), c.poor) << c.map;
  }
}

// Fractions of a second take six digits, or three when the microseconds are whole milliseconds. In
// JSON poor is a string because it has a third value, na, next to 0 and 1.
TEST(LinkQuality, JsonFormAndLogLine) {
  auto map = boost::json::parse(
                 R"({"kind":"wifi","rssi":-61,"noise":-95,"tx":866,"rx":780,"band":5,"width":80,"phy":"ac"})")
                 .as_object();
  auto sample = LinkSample::fromMap(map, LinkSample::Time{1'700'000'000'123'456us});
  EXPECT_EQ(json(sample.toJson()),
            R"({"at":"2023-11-14T22:13:20.123456Z","kind":"wifi","rssi":-61,"noise":-95,"snr":34,"tx":866,)"
            R"("rx":780,"band":5,"width":80,"phy":"ac","poor":"0"})");
  EXPECT_EQ(
      sample.logLine(LinkEvent::periodic),
      "link at=periodic kind=wifi rssi=-61 noise=-95 snr=34 tx=866 rx=780 band=5 width=80 phy=ac poor=0");
  EXPECT_EQ(sample.logLine(LinkEvent::loss, -5s).substr(0, 23), "link at=loss kind=wifi ");
  // A negative age, as when the wall clock steps back, is written as 0, and 61.9 s is cut to 61.
  // The age stands just before poor and is left out when none is passed.
  EXPECT_NE(sample.logLine(LinkEvent::loss, -5s).find(" age=0 poor=0"), std::string::npos);
  EXPECT_NE(sample.logLine(LinkEvent::network, 61'900ms).find(" age=61 poor=0"), std::string::npos);

  auto none = LinkSample::fromMap(boost::json::parse(R"({"kind":"none"})").as_object(),
                                  LinkSample::Time{1'700'000'000'123'000us});
  EXPECT_EQ(json(none.toJson()), R"({"at":"2023-11-14T22:13:20.123Z","kind":"none","poor":"na"})");
  EXPECT_EQ(none.logLine(LinkEvent::snapshot), "link at=snapshot kind=none poor=na");
}

}  // namespace
}  // namespace qb
