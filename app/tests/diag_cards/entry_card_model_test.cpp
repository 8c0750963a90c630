// The session card of the diagnostics history: its header, the order of
// its lines, the result (failed, not measured or the speed chips), the
// transport, CPU, MTU and error lines, and records read back from disk with
// broken values, which never show an address.

#include "app/ui/diagnostics/entry_card_model.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/tests/diag_cards/diag_card_rows.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::app::testing {
namespace {

// Checks how one stored diagnostics entry becomes a card: a time, a mode heading and a list of
// rows found by key. Most tests start from a small valid entry, set the fields under test, build
// the view and read rows back through the shared row helpers. Others parse JSON records first, so
// that the reading of stored values and the display are checked together. The expected texts are
// literal, which makes rounding, separators, plural forms and masking part of what is tested.
const AppLocalizationsEn kEntryEn;
const AppLocalizationsRo kEntryRo;

// The server list that labels are looked up in. The id "fra-9" used by some cases is left out on
// purpose, to show a card whose server is unknown.
const std::vector<VpnServer> kEntryServers{{"buc-1", "one.example", 443, "Romania 1", std::nullopt},
                                           {"buc-2", "two.example", 443, "Romania 2", std::nullopt}};

// A fixed time and a server are all that is set, so a row that depends on another field appears
// only after the test sets that field. Passing "fra-9" gives an entry without a label.
DiagnosticsEntry entryOn(const char* serverId = "buc-1") {
  DiagnosticsEntry e;
  e.time = MillisTime(std::chrono::milliseconds(1'780'000'000'000));  // 2026-05-28 20:26:40 UTC
  e.serverId = serverId;
  return e;
}

// The text must be well-formed JSON, since the parser throws on a syntax error. Broken records in
// these tests are therefore broken in their values, not in their syntax.
DiagnosticsEntry entryFromDisk(const char* json) {
  return DiagnosticsEntry::fromJson(boost::json::parse(json).as_object());
}

// An absent row reads "(none)", so a comparison fails with a readable message and no empty
// optional is dereferenced. This covers the row's own text; the speed chips sit in `metrics` and
// are checked apart.
std::string entryRowText(const EntryCardView& view, const std::string& key) {
  const auto row = rowOf(view.rows, key);
  return row ? row->text : "(none)";
}

// `explored` wins over `automatic`: with either value of `automatic` the heading says that new
// settings are being tried. Otherwise `automatic` picks between Automatic and Manual. The server
// label follows after a separator, and both go when the id is not in the list.
TEST(EntryCardModel, HeaderNamesTheModeAndTheServerWhenTheListHoldsIt) {
  // The card prints local time. Pinning the zone to UTC makes the fixed time read 20:26 wherever
  // the test runs.
  const qb::testing::TimeZoneScope utc("UTC0");
  struct Case {
    bool explored, automatic;
    const char* serverId;
    const AppLocalizations* texts;
    const char* mode;
  };
  const Case cases[] = {
      {true, true, "buc-1", &kEntryEn, "Trying new settings · Romania 1"},
      {false, true, "buc-2", &kEntryEn, "Automatic · Romania 2"},
      {false, false, "buc-1", &kEntryEn, "Manual · Romania 1"},
      {false, false, "buc-1", &kEntryRo, "Manual · Romania 1"},
      {false, true, "buc-1", &kEntryRo, "Automat · Romania 1"},
      {true, false, "buc-1", &kEntryRo, "Setări noi în probă · Romania 1"},
      // In neither list: no label, in the header and the transport alike.
      {false, true, "fra-9", &kEntryEn, "Automatic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    DiagnosticsEntry e = entryOn(c.serverId);
    e.explored = c.explored;
    e.automatic = c.automatic;
    // Set so that the transport row exists and its server label can be compared with the header's.
    e.transport = "tcp";
    const EntryCardView view = entryCardView(*c.texts, e, kEntryServers, false);
    EXPECT_EQ(view.time, "28.05.2026 20:26");
    EXPECT_EQ(view.mode, c.mode);
    const bool known = std::string(c.serverId) != "fra-9";
    EXPECT_EQ(entryRowText(view, "diagTransport").find("Romania") != std::string::npos, known);
  }
}

// Compares whole key lists, so an extra or lost row fails as well as a wrong order. The bare entry
// shows which rows stand without any optional fact; the full one adds the rest around them.
TEST(EntryCardModel, LinesComeInTheirOrderAndOnlyWhenTheirFactIsSet) {
  // No server, no sizes, no effective profile: no MTU lines either.
  DiagnosticsEntry bare = entryOn();
  bare.serverId.reset();
  EXPECT_EQ(rowKeys(entryCardView(kEntryEn, bare, kEntryServers, true).rows),
            (std::vector<std::string>{"diagNetwork", "diagProfile", "(gap)", "diagResult"}));

  DiagnosticsEntry full = entryOn();
  full.tunerWhy = "learned on this network";
  full.endpoint = "one.example";
  full.lane = "direct";
  full.endpointTcpMs = 35;
  // An error class adds its chip but does not by itself make the result a failure: the speed row
  // is still expected below.
  full.errorClass = ErrorClass::capacity;
  full.duringSetup = true;
  // One measured speed is enough to replace `diagResult` with `diagMetrics` in the list.
  full.downMbps = 90.0;
  // Even session statistics with default values produce the session row; it is their presence that
  // counts.
  full.session = SessionStats{};
  full.connections = 8;
  full.transport = "tcp";
  full.killSwitchForced = true;
  full.cpuAvg = 12.4;
  // Being set is what brings the row. The value is an address, so the text only says that the
  // proxy failed.
  full.proxyFallback = "proxy.example:3128";
  full.mtuTested = true;
  full.mtu = 1372;
  full.pathToServerMtu = 1500;
  full.errors = {"timeout"};
  const EntryCardView view = entryCardView(kEntryEn, full, kEntryServers, true);
  EXPECT_EQ(
      rowKeys(view.rows),
      (std::vector<std::string>{
          "diagNetwork",  "diagProfile",       "diagMtuServer",   "diagMtuTunnel",   "diagMtuAccel",
          "diagTunerWhy", "diagEndpoint",      "diagErrorClass",  "diagDuringSetup", "(gap)",
          "diagMetrics",  "diagSession",       "diagConnections", "diagTransport",   "diagKillSwitchForced",
          "diagCpu",      "diagProxyFallback", "diagMtu",         "diagPathMtu",     "diagErrors"}));
  const auto chip = rowOf(view.rows, "diagErrorClass");
  EXPECT_EQ(chip->kind, CardRowKind::errorChip);
  EXPECT_EQ(chip->text, "capacity");
  EXPECT_EQ(rowOf(view.rows, "diagDuringSetup")->tone, CardTone::accent);
  EXPECT_EQ(entryRowText(view, "diagKillSwitchForced"), "Kill switch turned on automatically for WSS CDN");
  const auto fellBack = rowOf(view.rows, "diagProxyFallback");
  EXPECT_EQ(fellBack->text, "Direct, the proxy failed");
  EXPECT_EQ(fellBack->tone, CardTone::accent);
  // The proxy's own address is never the text.
  EXPECT_EQ(allRowText(view.rows).find("proxy.example"), std::string::npos);
}

// A result is either one line or a set of chips. Failure comes first and hides stored speeds; it
// is taken from the flag or from 3 reconnects, while 2 still keep the speeds. Without a failure, a
// single measured figure is enough for chips. 93.14 prints as "93.1 Mbps" and 100.4 as "100 Mbps".
TEST(EntryCardModel, ResultIsFailedNotMeasuredOrTheMeasuredChips) {
  struct Case {
    const char* name;
    bool failed;
    std::int64_t reconnects;
    std::optional<double> down, up;
    std::optional<std::chrono::milliseconds> latency;
    std::string result;  // diagResult's text, or "" for the chips
    std::vector<MetricItem> chips;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"2 reconnects keep the speeds",
       false,
       2,
       93.14,
       40.0,
       milliseconds(35),
       "",
       {{MetricIcon::down, "93.1 Mbps"}, {MetricIcon::up, "40.0 Mbps"}, {MetricIcon::timer, "35 ms"}}},
      {"3 reconnects count as failed", false, 3, 93.14, 40.0, milliseconds(35), "Connection failed", {}},
      {"failed hides stored speeds", true, 0, 93.14, 40.0, std::nullopt, "Connection failed", {}},
      {"nothing measured", false, 0, std::nullopt, std::nullopt, std::nullopt, "Speed not measured", {}},
      {"only an upload", false, 1, std::nullopt, 100.4, std::nullopt, "", {{MetricIcon::up, "100 Mbps"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsEntry e = entryOn();
    e.failed = c.failed;
    e.reconnects = c.reconnects;
    e.downMbps = c.down;
    e.upMbps = c.up;
    e.latency = c.latency;
    const EntryCardView view = entryCardView(kEntryEn, e, kEntryServers, false);
    const auto result = rowOf(view.rows, "diagResult");
    const auto chips = rowOf(view.rows, "diagMetrics");
    // Both branches also require the other row to be absent, so a card can't show a failure and
    // speeds together.
    if (c.result.empty()) {
      ASSERT_TRUE(chips);
      EXPECT_FALSE(result);
      EXPECT_EQ(chips->metrics, c.chips);
    } else {
      ASSERT_TRUE(result);
      EXPECT_FALSE(chips);
      EXPECT_EQ(result->text, c.result);
    }
  }
  DiagnosticsEntry failed = entryOn();
  failed.failed = true;
  // `rowOf` returns a copy, so the row outlives the temporary view it was taken from.
  const auto row = rowOf(entryCardView(kEntryEn, failed, kEntryServers, false).rows, "diagResult");
  EXPECT_EQ(row->tone, CardTone::error);
  EXPECT_TRUE(row->strong);
}

// The fraction is cut, not rounded: 42.9 gives 42, where rounding would give 43. The latency alone
// also counts as a measurement, so the chips replace the "not measured" line.
TEST(EntryCardModel, ALatencyReadFromDiskIsShownInWholeMilliseconds) {
  const DiagnosticsEntry e = entryFromDisk(R"({"time": "2026-05-28T20:26:40.000Z", "latencyMs": 42.9})");
  const auto chips = rowOf(entryCardView(kEntryEn, e, kEntryServers, false).rows, "diagMetrics");
  ASSERT_TRUE(chips);
  EXPECT_EQ(chips->metrics, (std::vector<MetricItem>{{MetricIcon::timer, "42 ms"}}));
}

// Seeing UDP active is not enough for the suffix: the cdnws and relay cases set `udpSeen` too and
// must stay without it, while tcp and udp get it. For an unknown server the label goes together
// with its separator.
TEST(EntryCardModel, TransportLineAddsUdpAccelerationOnlyWhereItCanRun) {
  struct Case {
    const char* transport;
    bool udpSeen;
    const char* serverId;
    std::string line;
  };
  const Case cases[] = {
      {"cdnws", true, "buc-1", "Transport: Romania 1 · WSS CDN"},
      {"relay", true, "buc-1", "Transport: Romania 1 · Cloud Relay"},
      {"tcp", true, "buc-1", "Transport: Romania 1 · TCP + UDP acceleration"},
      {"udp", true, "buc-2", "Transport: Romania 2 · UDP (R-UDP) + UDP acceleration"},
      {"tcp", false, "fra-9", "Transport: TCP"},
      {"icmp", false, "buc-1", "Transport: Romania 1 · ICMP (ping)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DiagnosticsEntry e = entryOn(c.serverId);
    e.transport = c.transport;
    e.udpActiveSeen = c.udpSeen;
    EXPECT_EQ(entryRowText(entryCardView(kEntryEn, e, kEntryServers, false), "diagTransport"), c.line);
  }
  DiagnosticsEntry ro = entryOn();
  ro.transport = "tcp";
  ro.udpActiveSeen = true;
  EXPECT_EQ(entryRowText(entryCardView(kEntryRo, ro, kEntryServers, false), "diagTransport"),
            "Transport: Romania 1 · TCP + Accelerare UDP");
}

// Halves round up, so 12.5 gives 13, while 30.49 gives 30. Figures are held to 0 to 100, so -3
// shows 0 and 250 shows 100. Without a peak the average stands in for it, but a peak that is NaN
// shows a dash, and the other figure is left as it is.
TEST(EntryCardModel, CpuLineRoundsAndClampsBothFigures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double avg;
    std::optional<double> peak;
    const AppLocalizations* texts;
    const char* line;
  };
  const Case cases[] = {
      {12.4, std::nullopt, &kEntryEn, "Tunnel CPU: 12 % average, 12 % peak"},
      {12.5, 30.49, &kEntryEn, "Tunnel CPU: 13 % average, 30 % peak"},
      {12.4, std::nullopt, &kEntryRo, "CPU tunel: 12 % medie, 12 % maxim"},
      {-3.0, 250.0, &kEntryEn, "Tunnel CPU: 0 % average, 100 % peak"},
      {nan, 40.0, &kEntryEn, "Tunnel CPU: — % average, 40 % peak"},
      {20.0, nan, &kEntryEn, "Tunnel CPU: 20 % average, — % peak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DiagnosticsEntry e = entryOn();
    e.cpuAvg = c.avg;
    e.cpuMax = c.peak;
    EXPECT_EQ(entryRowText(entryCardView(*c.texts, e, kEntryServers, false), "diagCpu"), c.line);
  }
}

// The button needs both a measured size and a card that offers the action, which is the last
// argument of `entryCardView`. If either is absent the row stays plain text, with an empty action
// text and key.
TEST(EntryCardModel, UseAsMtuButtonStandsOnlyBesideAMeasuredMtuOfTheCardWithTheAction) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> mtu;
    bool hasAction;
    CardRowKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"measured, with the action", 1372, true, CardRowKind::textAction,
       "Through the tunnel: 1372-byte packets reached the server"},
      {"measured, no action", 1372, false, CardRowKind::text,
       "Through the tunnel: 1372-byte packets reached the server"},
      {"not measured, with the action", std::nullopt, true, CardRowKind::text,
       "Packet size through the tunnel could not be measured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsEntry e = entryOn();
    e.mtuTested = true;
    e.mtu = c.mtu;
    const auto row = rowOf(entryCardView(kEntryEn, e, kEntryServers, c.hasAction).rows, "diagMtu");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, c.kind);
    EXPECT_EQ(row->text, c.text);
    const bool button = c.kind == CardRowKind::textAction;
    EXPECT_EQ(row->actionText, button ? "Use as tunnel MTU" : "");
    EXPECT_EQ(row->actionKey, button ? "useAsTunnelMtu" : "");
  }
  // A size without the tested flag gives no row at all, even on a card with the action.
  DiagnosticsEntry untested = entryOn();
  untested.mtu = 1400;
  EXPECT_FALSE(rowOf(entryCardView(kEntryEn, untested, kEntryServers, true).rows, "diagMtu"));
}

// The two facts are independent: either can stand alone, and together they share one row joined by
// a separator. The emergency note turns the whole row to the accent tone, the path part included.
TEST(EntryCardModel, PathLineJoinsThePathMtuAndTheEmergencyNote) {
  struct Case {
    std::optional<std::int64_t> path;
    bool emergency;
    std::optional<std::string> line;
    CardTone tone;
  };
  const Case cases[] = {
      {std::nullopt, true, "emergency MTU (below 1280)", CardTone::accent},
      {1500, true,
       "Path to the server (outside the tunnel): 1500-byte packets pass · emergency MTU (below 1280)",
       CardTone::accent},
      {1500, false, "Path to the server (outside the tunnel): 1500-byte packets pass", CardTone::secondary},
      {std::nullopt, false, std::nullopt, CardTone::secondary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.value_or("(none)"));
    DiagnosticsEntry e = entryOn();
    e.pathToServerMtu = c.path;
    e.mtuEmergency = c.emergency;
    const auto row = rowOf(entryCardView(kEntryEn, e, kEntryServers, false).rows, "diagPathMtu");
    // Presence is checked first; the case without a line then skips the text and tone checks,
    // which would dereference an empty row.
    ASSERT_EQ(row.has_value(), c.line.has_value());
    if (!row) continue;
    EXPECT_EQ(row->text, *c.line);
    EXPECT_EQ(row->tone, c.tone);
  }
}

// Romanian has three forms: 1 takes the singular, 2 the plain plural, and 20 adds "de". The last
// two digits decide for larger numbers, so 101 ends in 01 and goes without "de" again.
TEST(EntryCardModel, ConnectionsAreCountedInTheLanguagesPluralForms) {
  struct Case {
    std::int64_t n;
    const AppLocalizations* texts;
    const char* line;
  };
  const Case cases[] = {
      {1, &kEntryEn, "1 connection"}, {8, &kEntryEn, "8 connections"},    {1, &kEntryRo, "1 conexiune"},
      {2, &kEntryRo, "2 conexiuni"},  {20, &kEntryRo, "20 de conexiuni"}, {101, &kEntryRo, "101 conexiuni"},
  };
  for (const auto& c : cases) {
    DiagnosticsEntry e = entryOn();
    e.connections = c.n;
    EXPECT_EQ(entryRowText(entryCardView(*c.texts, e, kEntryServers, false), "diagConnections"), c.line);
  }
}

// The address and its port become one ellipsis and the words around them stay, so the message can
// still be understood.
TEST(EntryCardModel, ErrorsAreMaskedAndShownInTheErrorColour) {
  DiagnosticsEntry e = entryOn();
  e.errors = {"connect 10.1.2.3:443 refused"};
  const auto row = rowOf(entryCardView(kEntryEn, e, kEntryServers, false).rows, "diagErrors");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text, "Errors: connect … refused");
  EXPECT_EQ(row->tone, CardTone::error);
}

// Reading such a record must still give an entry that can be drawn. Addresses are planted in the
// transport, the tuner's reason, the endpoint and the errors, and the finished card is searched
// for them in both languages.
TEST(EntryCardModel, BrokenRecordsFromDiskShowNoAddressAndNoImpossibleFigure) {
  const char* records[] = {
      // Negative and huge figures, a transport that is an address, an
      // address in the tuner's reason and in the errors.
      R"({"time": "2026-05-28T20:26:40.000Z", "serverId": "buc-1", "downMbps": -5, "upMbps": 1e300,
          "latencyMs": -3, "connections": -2, "reconnects": -1, "transport": "10.9.8.7:443",
          "tunerWhy": "kept 192.168.1.20 as the gateway", "endpoint": "203.0.113.9", "endpointKind": "direct",
          "lane": "direct", "errors": ["dial [2001:db8::1]:443 failed", "vpn.node-3.example.net:992 reset"],
          "pathToServerMtu": 1500, "mtuTested": true})",
      // Nearly nothing: no server, no profile, no fingerprint.
      R"({"time": "not a time"})",
  };
  // Some entries are fragments, such as "2001:db8" and a host name without its first label, so
  // that an address masked only in part is found too.
  const char* addresses[] = {"10.9.8.7", "192.168.1.20", "203.0.113.9", "2001:db8", "node-3.example.net"};
  for (const char* json : records) {
    const DiagnosticsEntry e = entryFromDisk(json);
    for (const AppLocalizations* texts :
         {static_cast<const AppLocalizations*>(&kEntryEn), static_cast<const AppLocalizations*>(&kEntryRo)}) {
      const EntryCardView view = entryCardView(*texts, e, kEntryServers, true);
      // Joins the header with the texts of rows, buttons and chips, so that one search covers them
      // together.
      const std::string all = view.time + "\n" + view.mode + "\n" + allRowText(view.rows);
      for (const char* address : addresses)
        EXPECT_EQ(all.find(address), std::string::npos) << address << "\n" << all;
    }
  }
  const EntryCardView view = entryCardView(kEntryEn, entryFromDisk(records[0]), kEntryServers, true);
  const auto chips = rowOf(view.rows, "diagMetrics");
  ASSERT_TRUE(chips);
  // Each bad figure has its own outcome: -5 is raised to 0.0, 1e300 is capped at 1000000, and a
  // negative latency shows a dash. The chips appearing at all also shows that -1 reconnects does
  // not count as a failure.
  EXPECT_EQ(chips->metrics, (std::vector<MetricItem>{{MetricIcon::down, "0.0 Mbps"},
                                                     {MetricIcon::up, "1000000 Mbps"},
                                                     {MetricIcon::timer, "— ms"}}));
  // A negative count drops the row instead of printing "-2 connections".
  EXPECT_FALSE(rowOf(view.rows, "diagConnections"));
}

// With no directory to read, labels must still be found for entries on the built-in servers. The
// list is compared in order, so adding or reordering a built-in server changes this expectation.
TEST(EntryCardModel, WithoutADirectoryTheBuiltInServersNameTheEntries) {
  std::vector<std::string> ids;
  for (const auto& server : entryCardServers(std::nullopt)) ids.push_back(server.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"buc-1", "buc-2"}));
}

}  // namespace
}  // namespace qb::app::testing
