/*
 * Checks how the tool turns helper data into text: the full status line, the line for a first
 * connect, and the plain form of arbitrary JSON answers. Status values are parsed from JSON maps
 * first, so missing keys pass through the same parser as a helper's answer. No helper, socket or
 * event loop takes part.
 */
#include "helper/tool/status_line.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::helper::qbctl {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The text must be a JSON object; keys left out of it become the null or 0 parts of the line.
VpnStatus statusLineStatus(std::string_view json) { return VpnStatus::fromMap(bj::parse(json).as_object()); }

TEST(QbctlStatusLine, StatusLinesTable) {
  // The since time is printed in local time, so the zone has to be fixed. 1772359200123 is
  // 10:00:00.123 UTC, printed as 12:00:00.123 in Bucharest in winter, while at= stays in raw
  // milliseconds.
  qb::testing::TimeZoneScope zone(qb::testing::kBucharestTz);
  struct Case {
    std::string map;
    std::string line;
  } cases[] = {
      // A helper with no session.
      {R"({"state":"disconnected"})",
       "disconnected server=null since=null in=0 out=0 at=null conns=null udp=null err=null"},
      {R"({"state":"connected","serverId":"buc-1","connectedSince":1772359200123,"bytesIn":10,"bytesOut":20,)"
       R"("sampledAt":1772359260000,"connections":2,"udpActive":true})",
       "connected server=buc-1 since=2026-03-01T12:00:00.123 in=10 out=20 at=1772359260000 conns=2 udp=true "
       "err=null"},
      {R"({"state":"error","errorCode":"auth_failed","errorMessage":"bad password","killSwitchHeld":true,)"
       R"("needsReconnect":true,"udpActive":false})",
       "error server=null since=null in=0 out=0 at=null conns=null udp=false err=auth_failed held=1 "
       "needsReconnect=1 msg=bad password"},
  };
  // The held, needsReconnect and msg parts appear only in the row that sets them; the other lines
  // end after err.
  for (const auto& c : cases) EXPECT_EQ(fmt(statusLineStatus(c.map)), c.line);
}

TEST(QbctlStatusLine, FirstConnectedLineHasOneDecimalOfSeconds) {
  auto connected = statusLineStatus(
      R"({"state":"connected","serverId":"buc-2","transport":"tcp","connectionsLimit":8,"connections":2})");
  // 4249 ms is printed as 4.2 s; the remaining 49 ms are dropped from the text.
  EXPECT_EQ(firstConnectedLine(connected, 4249ms),
            "connected after 4.2 s: server=buc-2 transport=tcp connectionsLimit=8 conns=2 err=null");
  auto failed = statusLineStatus(R"({"state":"error","errorCode":"server_unreachable"})");
  EXPECT_EQ(firstConnectedLine(failed, 0ms),
            "error after 0.0 s: server=null transport=null connectionsLimit=null conns=null "
            "err=server_unreachable");
}

// Strings lose their quotes and keys are written bare, at nested levels too, so the result is
// meant for reading and cannot be parsed back as JSON.
TEST(QbctlStatusLine, PlainTextOfAnswers) {
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"1400", "1400"},
      {"1.5", "1.5"},
      {R"("ok")", "ok"},
      {R"({"ok":true,"mtu":1400,"host":"1.1.1.1","tags":["a",null,{}],"none":null})",
       "{ok: true, mtu: 1400, host: 1.1.1.1, tags: [a, null, {}], none: null}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(bj::parse(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace qb::helper::qbctl
