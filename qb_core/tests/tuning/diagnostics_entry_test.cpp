/*
 * Pins how a DiagnosticsEntry is read from JSON, written back and copied. Most tests go through
 * readText, which parses a literal and hands the object to fromJson; fullEntry supplies a filled
 * record for the round trip and for copyWith. Reading has two levels of strictness: a mistyped
 * core value fails the whole read, while a bad value under a checked optional key only leaves that
 * key unset. Writing has two as well, since some keys appear as null when unset and others are
 * left out. Expected JSON is compared as text, so key order is part of the contract.
 */
#include "qb_core/tuning/diagnostics_entry.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "qb_core/testing/time_zone_scope.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using Millis = std::chrono::milliseconds;

// The literal must parse, because the result is dereferenced without a check.
MillisTime at(std::string_view iso) { return *parseIsoTime(iso); }

DiagnosticsEntry readText(std::string_view text) {
  return DiagnosticsEntry::fromJson(boost::json::parse(text).as_object());
}

// Gives the optional fields values, among them some that are deliberately false, so that a key
// lost in writing or reading makes the round trip compare unequal.
DiagnosticsEntry fullEntry() {
  DiagnosticsEntry e;
  e.time = at("2026-03-29T00:30:00.250Z");
  e.fingerprint = NetworkFingerprint{Transport::wifi, "203.0.113.0/24", false};
  // UDP is off here in an automatic record on the direct lane, the very shape that the repair of
  // legacy records would switch back on. Markers set further down, such as the schema, keep the
  // false through the round trip.
  e.profile = TuningProfile{.maxConnections = 4, .udpAcceleration = false, .mtu = 1380};
  e.automatic = true;
  e.explored = true;
  e.serverId = "buc-1";
  e.latency = Millis(35);
  e.downMbps = 48.5;
  e.upMbps = 12.25;
  e.connections = 4;
  e.probe = ConnectionProbeResult(8, {Millis(30), Millis(12)});
  e.errors = {"server_unreachable", "window_ended"};
  e.failed = true;
  e.reconnects = 2;
  e.reconnectCauses = {"network_changed", "sleep"};
  e.mtu = 1372;
  e.mtuTested = true;
  e.proxyFallback = "proxy_failed";
  e.port = 443;
  // A port without a time is a probe that got no answer; it is written as null and must not
  // disappear from the list.
  e.portProbes = {{443, Millis(35)}, {80, std::nullopt}, {992, Millis(120)}};
  e.cpuAvg = 22.5;
  e.cpuMax = 80;
  e.transport = "relay";
  e.endpoint = "198.51.100.7";
  e.endpointKind = EndpointKind::directIp;
  e.endpointTcpMs = 18;
  e.handshakeMs = 420;
  e.lane = "direct";
  e.proxySource = "pac";
  e.errorClass = ErrorClass::route;
  e.pathToServerMtu = 1492;
  e.mtuEmergency = true;
  e.mtuBound = true;
  e.session =
      SessionStats{.durationS = 600, .peakDown = 60, .capacityMbps = 60, .rttMedianMs = 30, .stalls = 1};
  e.udpActiveSeen = true;
  e.dist = "website";
  e.udpWatchedS = 90;
  e.udpDemoted = true;
  e.killSwitchForced = true;
  e.duringSetup = true;
  // Holds a character outside ASCII, so the round trip covers that as well.
  e.tunerWhy = "best 4\u00d7 half score 30.0";
  e.measuredOverUdp = false;
  e.link = Transport::cellular;
  e.metered = true;
  e.planLimitMbps = 100;
  // Must be lower-case hexadecimal to survive reading; the checked-values test shows the same
  // digits with capitals being dropped.
  e.accountScope = "0123456789abcdef0123456789abcdef";
  e.effective.emplace();
  e.effective->grantedConnections = 4;
  e.effective->udpActive = false;
  e.flows = 8;
  e.policyRevision = 3;
  e.speedSource = "experiment";
  e.referenceProfile = true;
  e.sizes = EntrySizes{.tun = 1400, .udpSeen = true};
  e.schema = 2;
  return e;
}

TEST(DiagnosticsEntry, RoundTripsEveryValue) {
  const DiagnosticsEntry e = fullEntry();
  const std::string text = json::write(e.toJson());
  EXPECT_EQ(readText(text), e) << text;
  // Writes in a fixed order, times in UTC, durations in whole milliseconds.
  EXPECT_TRUE(text.starts_with(R"({"time":"2026-03-29T00:30:00.250Z","fingerprint":{)")) << text;
  EXPECT_NE(text.find(R"("latencyMs":35,)"), std::string::npos);
  // The ports keep the order of the list and are not sorted by number, which would put 80 first.
  EXPECT_NE(text.find(R"("portProbesMs":{"443":35,"80":null,"992":120})"), std::string::npos);
  EXPECT_NE(text.find(R"("referenceProfile":true,"reconnectCauses":["network_changed","sleep"],"sizes")"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"schema":2})")) << text;
}

// Stored times may carry any of the offsets shown, but they name one instant: 03:30+02:00 is
// written as 01:30Z. In spring the local reading jumps from 01:30 to 03:30 within one hour of real
// time. In autumn 02:30 occurs twice, and only the offset, +02:00 and then +01:00, tells the two
// apart.
TEST(DiagnosticsEntry, TimeIsShownLocallyAndWrittenInUtcAcrossADaylightSavingChange) {
  qb::testing::TimeZoneScope zone("Europe/Berlin");  // clocks go forward at 01:00 UTC on 2026-03-29
  struct Case {
    const char* stored;
    const char* local;
    const char* written;
  } cases[] = {
      {"2026-03-29T00:30:00.000Z", "2026-03-29T01:30:00.000+01:00", "2026-03-29T00:30:00.000Z"},
      {"2026-03-29T01:30:00.000Z", "2026-03-29T03:30:00.000+02:00", "2026-03-29T01:30:00.000Z"},
      {"2026-03-29T03:30:00+02:00", "2026-03-29T03:30:00.000+02:00", "2026-03-29T01:30:00.000Z"},
      {"2026-10-25T00:30:00.000Z", "2026-10-25T02:30:00.000+02:00", "2026-10-25T00:30:00.000Z"},
      {"2026-10-25T01:30:00.000Z", "2026-10-25T02:30:00.000+01:00", "2026-10-25T01:30:00.000Z"},
  };
  for (const auto& c : cases) {
    boost::json::object map;
    map["time"] = c.stored;
    DiagnosticsEntry e = DiagnosticsEntry::fromJson(map);
    EXPECT_EQ(e.localTime(), c.local) << c.stored;
    EXPECT_EQ(e.toJson()["time"].as_string(), c.written) << c.stored;
  }
  // The two records an hour apart stay apart and in order although their
  // local clock readings repeat.
  auto before = readText(R"({"time": "2026-10-25T00:30:00Z"})");
  auto after = readText(R"({"time": "2026-10-25T01:30:00Z"})");
  // Compares the instants, not the local texts, since both records would show 02:30.
  EXPECT_LT(before.time, after.time);
}

// An empty object must equal a default-constructed entry, and the text pins which keys are written
// even when unset. Later keys such as schema or udpWatchedS are missing from it on purpose.
TEST(DiagnosticsEntry, EmptyMapReadsAsDefaults) {
  DiagnosticsEntry e = readText("{}");
  EXPECT_EQ(e, DiagnosticsEntry{});
  EXPECT_EQ(e.time, MillisTime{});
  EXPECT_EQ(json::write(e.toJson()),
            R"({"time":"1970-01-01T00:00:00.000Z",)"
            R"("fingerprint":{"transport":"unknown","publicPrefix":null,"proxy":false},)"
            R"("profile":{"maxConnections":8,"halfConnection":true,"udpAcceleration":true,)"
            R"("additionalConnectionIntervalSec":1,"connectionDisconnectSpanSec":0,"compression":false,)"
            R"("mtu":1400,"qos":true},"auto":true,"explored":false,"serverId":null,"latencyMs":null,)"
            R"("downMbps":null,"upMbps":null,"connections":null,"probe":null,"errors":[],"failed":false,)"
            R"("reconnects":0,"mtu":null,"mtuTested":false,"proxyFallback":null,"port":null,)"
            R"("portProbesMs":{},"cpuAvg":null,"cpuMax":null,"transport":null})");
  // Unparsable times and other non-maps fall back too.
  EXPECT_EQ(readText(R"({"time": "yesterday", "fingerprint": 3, "profile": [], "probe": 5})"),
            DiagnosticsEntry{});
}

// An old record that says UDP was off is read as UDP on, unless something explains the false. Each
// case adds one such reason to the same base: a valid schema or policy revision, a manual session,
// a demotion, a reference profile, another lane or a proxied network. A missing lane counts like
// the direct one.
TEST(DiagnosticsEntry, LegacyUdpRepairOnlyForPlainDirectAutomaticRecords) {
  // Has no braces of its own, so each case can append its key before closing the object.
  const std::string base = R"("profile": {"udpAcceleration": false}, "lane": "direct")";
  struct Case {
    std::string json;
    bool udpAfterRead;
  } cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(, "schema": 2})", false},
      {"{" + base + R"(, "schema": 1})", true},  // an invalid schema counts as absent
      {"{" + base + R"(, "policyRevision": 4})", false},
      {"{" + base + R"(, "auto": false})", false},
      {"{" + base + R"(, "auto": "false"})", true},  // only the boolean false is manual
      {"{" + base + R"(, "udpDemoted": true})", false},
      {"{" + base + R"(, "referenceProfile": true})", false},
      {R"({"profile": {"udpAcceleration": false}, "lane": "proxy"})", false},
      {R"({"profile": {"udpAcceleration": false}, "lane": "cdn"})", false},
      {R"({"profile": {"udpAcceleration": false}})", true},
      {R"({"profile": {"udpAcceleration": false}, "fingerprint": {"proxy": true}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readText(c.json).profile.udpAcceleration, c.udpAfterRead) << c.json;
}

// A bad value costs only its own key: endpointKind is read correctly in the middle of a dozen
// rejected neighbours.
TEST(DiagnosticsEntry, CheckedOptionalValues) {
  auto e = readText(R"({"flows": 4, "schema": 1, "planLimitMbps": 0, "policyRevision": 0,
                        "accountScope": "0123456789ABCDEF0123456789abcdef", "speedSource": "Experiment",
                        "dist": "", "measuredOverUdp": "true", "metered": 1, "link": "wifi5",
                        "endpointKind": "relay", "errorClass": 2, "lane": 7, "tunerWhy": false})");
  // The number of flows is checked against particular values and not just a range: 1 and 8 are
  // accepted, 4 and 9 are not.
  EXPECT_EQ(e.flows, std::nullopt);
  EXPECT_EQ(e.schema, std::nullopt);
  EXPECT_EQ(e.planLimitMbps, std::nullopt);
  EXPECT_EQ(e.policyRevision, std::nullopt);
  EXPECT_EQ(e.accountScope, std::nullopt);
  EXPECT_EQ(e.speedSource, std::nullopt);
  EXPECT_EQ(e.dist, std::nullopt);
  EXPECT_EQ(e.measuredOverUdp, std::nullopt);
  EXPECT_EQ(e.metered, std::nullopt);
  EXPECT_EQ(e.link, std::nullopt);
  EXPECT_EQ(e.endpointKind, EndpointKind::relay);
  EXPECT_EQ(e.errorClass, std::nullopt);
  EXPECT_EQ(e.lane, std::nullopt);
  EXPECT_EQ(e.tunerWhy, std::nullopt);

  // Whole numbers written as 8.0 or 2.0 are accepted as integers. The policy revision is 2^53 - 1,
  // the top of the range in which a double holds every integer exactly.
  auto f = readText(R"({"flows": 8.0, "schema": 2.0, "planLimitMbps": 0.5, "policyRevision": 9007199254740991,
                        "latencyMs": "35", "pathToServerMtu": 1492.9, "connections": 3.7})");
  EXPECT_EQ(f.flows, 8);
  EXPECT_EQ(f.schema, 2);
  EXPECT_EQ(f.planLimitMbps, 0.5);
  EXPECT_EQ(f.policyRevision, 9007199254740991);
  // A latency given as text reads as unset, whereas connections given as text makes the read
  // throw.
  EXPECT_EQ(f.latency, std::nullopt);
  // Fractions are cut off, not rounded: 1492.9 becomes 1492 and, below, 3.7 becomes 3.
  EXPECT_EQ(f.pathToServerMtu, 1492);
  EXPECT_EQ(f.connections, 3);
  EXPECT_EQ(readText(R"({"flows": 1})").flows, 1);
  EXPECT_EQ(readText(R"({"flows": 9})").flows, std::nullopt);
}

// Three steps in a fixed order: drop unknown entries, keep the first eight, then remove repeats.
// The match is exact, so "SLEEP" and " sleep" are dropped and take up no place. Removing repeats
// before the cut would let mtu and dns_failed in.
TEST(DiagnosticsEntry, ReconnectCausesKeepTheFirstEightWithoutRepeats) {
  auto e = readText(R"({"reconnectCauses": ["sleep", "SLEEP", "network_changed", "sleep", " sleep", 5,
      "engine_crash", "network_changed", "user", "bogus", "unknown", "sleep", "mtu", "dns_failed"]})");
  // Kept before the cut: sleep, network_changed, sleep, engine_crash,
  // network_changed, user, unknown, sleep; mtu and dns_failed come too late.
  EXPECT_EQ(e.reconnectCauses,
            (std::vector<std::string>{"sleep", "network_changed", "engine_crash", "user", "unknown"}));

  auto ten = readText(R"({"reconnectCauses": ["user", "sleep", "mtu", "update", "killswitch", "dns_failed",
      "tls_failed", "os_revoked", "network_lost", "server_closed"]})");
  // Ten different valid causes lose only the last two, so the eighth, os_revoked, ends the list.
  EXPECT_EQ(ten.reconnectCauses.size(), 8u);
  EXPECT_EQ(ten.reconnectCauses.back(), "os_revoked");
}

// The key decides whether an entry exists, the value only whether it has a time. "https" is no
// port number and vanishes; 80 with the time "fast" stays as a probe without an answer.
TEST(DiagnosticsEntry, PortProbesSkipBadKeysAndNullBadTimes) {
  auto e = readText(R"({"portProbesMs": {"443": 35, "https": 10, "80": "fast", "992": 12.9}})");
  EXPECT_EQ(e.portProbes,
            (DiagnosticsEntry::PortProbes{{443, Millis(35)}, {80, std::nullopt}, {992, Millis(12)}}));
  // A container of the wrong type gives an empty list here, unlike errors, where a plain string
  // makes the read throw.
  EXPECT_TRUE(readText(R"({"portProbesMs": [1, 2]})").portProbes.empty());
  EXPECT_TRUE(readText(R"({"errors": [1, "a", null, "b"]})").errors == (std::vector<std::string>{"a", "b"}));
}

// What fails is a wrong type, not odd content: the time 5 throws, while the time "yesterday" falls
// back to the default. A probe that is no object is ignored too, but a mistyped value inside a
// real probe object throws.
TEST(DiagnosticsEntry, MistypedCoreValuesFailTheRead) {
  for (const char* text : {
           R"({"time": 5})",
           R"({"serverId": 12})",
           R"({"proxyFallback": true})",
           R"({"transport": {}})",
           R"({"downMbps": "40"})",
           R"({"connections": "4"})",
           R"({"reconnects": true})",
           R"({"udpWatchedS": "90"})",
           R"({"errors": "server_unreachable"})",
           R"({"reconnectCauses": {}})",
           R"({"fingerprint": {"publicPrefix": 5}})",
           R"({"probe": {"attempted": "8"}})",
       }) {
    EXPECT_THROW(readText(text), std::invalid_argument) << text;
  }
  // Null counts as absent for these keys.
  EXPECT_NO_THROW(readText(R"({"time": null, "serverId": null, "downMbps": null, "errors": null})"));
}

TEST(DiagnosticsEntry, LeavesOutUnsetOptionalValues) {
  DiagnosticsEntry e;
  // Zero and false are the same as unset for these two keys, so neither may appear in the output.
  e.udpWatchedS = 0;
  e.mtuEmergency = false;
  const boost::json::object map = e.toJson();
  for (const char* key : {"udpWatchedS", "mtuEmergency", "reconnectCauses", "session", "endpoint", "dist",
                          "measuredOverUdp", "schema", "udpDemoted", "link"})
    EXPECT_FALSE(map.contains(key)) << key;
  EXPECT_TRUE(map.at("serverId").is_null());
  EXPECT_TRUE(map.at("probe").is_null());

  e.udpWatchedS = -3;  // not above 0
  EXPECT_FALSE(e.toJson().contains("udpWatchedS"));
  // An optional flag differs from the plain ones above: false is an answer here, and leaving it
  // out would read back as unknown.
  e.measuredOverUdp = false;  // a known false is written
  EXPECT_FALSE(e.toJson().at("measuredOverUdp").as_bool());
}

TEST(DiagnosticsEntry, CopyWithKeepsWhatIsNotGivenAndClearsOnlyLinkAndMetered) {
  DiagnosticsEntry e = fullEntry();
  // For ordinary fields nullopt means not given, so the old values stay. C++20 wants designators
  // in declaration order, which is why lane comes before serverId.
  DiagnosticsEntry same = e.copyWith({.lane = std::nullopt, .serverId = std::nullopt});
  EXPECT_EQ(same, e);

  DiagnosticsEntry changed = e.copyWith({.downMbps = 90.0, .lane = "cdn", .reconnects = 5});
  EXPECT_EQ(changed.downMbps, 90.0);
  EXPECT_EQ(changed.lane, "cdn");
  EXPECT_EQ(changed.reconnects, 5);
  EXPECT_EQ(changed.time, e.time);
  EXPECT_EQ(changed.tunerWhy, e.tunerWhy);

  // An empty optional of the value's own type counts as given, and so clears the field. Link and
  // metered need this third state because unknown is a real value for them.
  DiagnosticsEntry cleared =
      e.copyWith({.link = std::optional<Transport>(), .metered = std::optional<bool>()});
  EXPECT_EQ(cleared.link, std::nullopt);
  EXPECT_EQ(cleared.metered, std::nullopt);
  DiagnosticsEntry relinked = cleared.copyWith({.link = Transport::ethernet, .metered = false});
  EXPECT_EQ(relinked.link, Transport::ethernet);
  EXPECT_EQ(relinked.metered, false);
}

}  // namespace
}  // namespace qb
