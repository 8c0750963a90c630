/*
 * Turns JSON records into diagnostics entries and runs them through the page's text functions, to
 * check what a user sees when a stored record is incomplete, out of range or full of unknown
 * names. diskEntry parses the record, and diskEntryLines collects the resulting lines in a fixed
 * order, English first and then Romanian. The tests pick lines by index, so a change in that order
 * or an extra line shifts their expectations.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "app/ui/diagnostics/diag_format.hpp"

namespace qb::app {
namespace {

// Every line the page shows of one entry, in both languages.
std::vector<std::string> diskEntryLines(const DiagnosticsEntry& e) {
  // Order within a language: network, transport, session, endpoint, UDP, errors, then the three
  // MTU lines. Lines without data are left out and not replaced by an empty string, so later
  // indexes move up.
  std::vector<std::string> lines;
  for (const AppLocalizations* texts : {&lookupAppLocalizations("en"), &lookupAppLocalizations("ro")}) {
    lines.push_back(networkLabel(*texts, e.fingerprint, e.link));
    if (e.transport) lines.push_back(transportMethodLabel(*texts, *e.transport));
    if (e.session) lines.push_back(sessionLine(*texts, *e.session));
    for (const auto& line : {endpointLine(e), udpLine(*texts, e), diagErrorsLine(*texts, e.errors)})
      if (line) lines.push_back(*line);
    if (const auto mtu = diagMtuLines(*texts, e))
      lines.insert(lines.end(), {mtu->server, mtu->tunnel, mtu->accel});
  }
  return lines;
}

DiagnosticsEntry diskEntry(std::string_view json) {
  // Throws if the text is not valid JSON or its top level is not an object, which fails the test
  // that passed it.
  return DiagnosticsEntry::fromJson(boost::json::parse(json).as_object());
}

TEST(DiagDiskEntries, RecordsWithMissingOrBadFieldsGiveFallbacks) {
  const DiagnosticsEntry bare = diskEntry(R"({"time": "2026-06-01T12:00:00.000Z"})");
  EXPECT_EQ(diskEntryLines(bare), (std::vector<std::string>{"Unknown network", "Rețea necunoscută"}));

  const DiagnosticsEntry bad = diskEntry(R"({"time": "2026-06-01T12:00:00.000Z", "serverId": "buc-1",
      "transport": "udp", "lane": "direct", "endpoint": "x", "handshakeMs": -1, "endpointTcpMs": 30,
      "pathToServerMtu": -5, "udpWatchedS": -100, "profile": {"mtu": 99999},
      "session": {"durationS": -5, "peakDown": 1e308, "peakUp": -2, "stalls": -3},
      "sizes": {"state": "negotiated", "carriers": {"rudp": {"carrier": "bulk-udp", "pUp": 1400,
                "state": "sssssssssssssssssssssssssssssssssssssssssssssssss"}}}})");
  const auto en = diskEntryLines(bad);
  ASSERT_EQ(en.size(), 14u);  // seven lines in each language
  EXPECT_EQ(en[2], "Session: peak ↓ 1000000 / ↑ 0.0 Mbps · 0 stalls · 0 m");
  EXPECT_EQ(en[3], "direct · tcp 30 ms");
  // The overlong state names no search and no black hole: no marks.
  EXPECT_EQ(en[4], "MTU to the server: 1400 ↑ / – ↓");
  EXPECT_EQ(en[5], "Tunnel MTU: 1500");
  EXPECT_EQ(en[6], "MTU over R-UDP: not negotiated");
}

TEST(DiagDiskEntries, UnknownNamesAndAddressesNeverShow) {
  // Addresses and host names sit in several fields at once, together with words that no enum
  // knows. Without a session or a UDP line, the endpoint is at index 2 and the errors at index 3.
  const DiagnosticsEntry odd =
      diskEntry(R"({"time": "2026-06-01T12:00:00.000Z", "serverId": "vpn.example.org",
      "transport": "quantum.example.net", "lane": "10.0.0.1", "endpointKind": "teleport", "link": "satellite",
      "endpoint": "[2001:db8::1]:443", "handshakeMs": 70,
      "fingerprint": {"transport": "carrier-pigeon", "publicPrefix": "203.0.113.0/24", "proxy": true},
      "errors": ["dial 203.0.113.5:443: timeout", "resolve edge-7.example.com failed"]})");
  const auto lines = diskEntryLines(odd);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Unknown network · via proxy");
  EXPECT_EQ(lines[1], "?");
  EXPECT_EQ(lines[2], "? · hs 70 ms");
  EXPECT_EQ(lines[3], "Errors: dial …: timeout, resolve … failed");
  // Covers the Romanian lines too, which the index checks above do not reach.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("example"), std::string::npos) << line;
    EXPECT_EQ(line.find("203.0"), std::string::npos) << line;
    EXPECT_EQ(line.find("10.0.0.1"), std::string::npos) << line;
    EXPECT_EQ(line.find("2001:"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qb::app
