/*
 * Checks the rules that turn a connect request's JSON into settings a run can use. Tuning knobs
 * become a bounded profile, transport names become a bit mask, and mask, TCP-only flag and client
 * ability combine into the session's transports. Most tests are tables whose rows name their input
 * in the failure trace, so a new rule is usually a new row. The mask bits are shared between
 * tests: tcp 1, rudp.udp 2, rudp.dns 4, rudp.icmp 8.
 */
#include "helper/engine/policy/request_tuning.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace qb::helper {
namespace {

namespace bj = boost::json;

const std::optional<int> kNone = std::nullopt;

// A profile exists once the object holds a known knob, even one with an unusable value: a text MTU
// still gives a profile, with the default 1400. Key fields run maxConnections, halfConnection,
// udpAcceleration, interval, disconnect span, compression, MTU, qos. Out-of-range numbers are
// clamped, so 18446744073709551615 connections become 32 and a span of 500 becomes 120. A
// maxConnections of -0.5 truncates to 0 and rises to 1, and the second field then reads 0. Through
// a proxy udpAcceleration stays 0 although the JSON asks for it.
TEST(RequestTuning, ParseTuningReadsKnobsLenientlyWithTheWiderTunnelMtu) {
  struct Case {
    std::string json;
    bool proxied;
    std::optional<std::string> key;  // none: no profile
  };
  const std::vector<Case> cases = {
      {R"({"other": 1})", false, std::nullopt},
      {R"({})", false, std::nullopt},
      {R"([{"mtu": 1400}])", false, std::nullopt},
      {R"("mtu")", false, std::nullopt},
      // The tunnel MTU may lie below a profile's own lower bound.
      {R"({"mtu": 520})", false, "8/1/1/1/0/0/520/1"},
      {R"({"mtu": 9000.7})", false, "8/1/1/1/0/0/1500/1"},
      {R"({"mtu": 499.9})", false, "8/1/1/1/0/0/500/1"},
      {R"({"mtu": 1e300})", false, "8/1/1/1/0/0/1500/1"},
      {R"({"mtu": -1e300})", false, "8/1/1/1/0/0/500/1"},
      {R"({"mtu": "1300"})", false, "8/1/1/1/0/0/1400/1"},
      // Integer knobs: numbers truncated toward zero, texts the default.
      {R"({"maxConnections": "4"})", false, "8/1/1/1/0/0/1400/1"},
      {R"({"maxConnections": 4.9})", false, "4/1/1/1/0/0/1400/1"},
      {R"({"maxConnections": -0.5, "additionalConnectionIntervalSec": 10.99})", false, "1/0/1/10/0/0/1400/1"},
      {R"({"maxConnections": 18446744073709551615, "connectionDisconnectSpanSec": 500})", false,
       "32/1/1/1/120/0/1400/1"},
      // Boolean knobs: only booleans count.
      {R"({"halfConnection": 0, "compression": "yes", "qos": false})", false, "8/1/1/1/0/0/1400/0"},
      {R"({"udpAcceleration": true, "compression": true})", true, "8/1/0/1/0/1/1400/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const bj::value v = bj::parse(c.json);
    const auto profile = parseTuning(&v, c.proxied);
    // Stops the test on a mismatch, because the next step dereferences c.key and that is valid
    // only when both sides hold a value.
    ASSERT_EQ(profile.has_value(), c.key.has_value());
    if (profile) {
      EXPECT_EQ(profile->key(), *c.key);
    }
  }
  EXPECT_EQ(parseTuning(nullptr, false), std::nullopt);
}

// The input is 64 bits wide and the result an int, so the bounds must apply before narrowing:
// INT64_MAX cut down to int would be -1 and come out as 500 instead of 1500.
TEST(RequestTuning, ClampTunnelMtu) {
  for (auto [in, out] : std::vector<std::pair<std::int64_t, int>>{{499, 500},
                                                                  {500, 500},
                                                                  {576, 576},
                                                                  {1500, 1500},
                                                                  {1501, 1500},
                                                                  {INT64_MIN, 500},
                                                                  {INT64_MAX, 1500}})
    EXPECT_EQ(clampTunnelMtu(in), out) << in;
}

TEST(RequestTuning, TransportSelectionOfARequest) {
  ConnectRequest plain;
  ConnectRequest proxied;
  proxied.proxy = ProxyConfig("proxy.lan", 3128);
  ConnectRequest cdn;
  cdn.transport = "cdnws";
  struct Case {
    // Points at the requests declared above, which must outlive the table.
    const ConnectRequest* request;
    std::string params;
    std::optional<int> mask;
  };
  const std::vector<Case> cases = {
      {&plain, R"({"transport": "rudp.dns"})", 4},
      {&plain, R"({"transport": "tcp", "transports": ["rudp.icmp"]})", 1},
      {&plain, R"({"transport": "nope", "transports": ["rudp.icmp", 2, null, "rudp.udp"]})", 10},
      {&plain, R"({"transports": ["tcp", "rudp.udp", "bogus"]})", 3},
      // Names are the request's own, as written.
      {&plain, R"({"transports": ["TCP", "udp"]})", kNone},
      // All four, like none, is no selection.
      {&plain, R"({"transports": ["tcp", "rudp.udp", "rudp.dns", "rudp.icmp"]})", kNone},
      {&plain, R"({"transports": "tcp"})", kNone},
      {&plain, R"({})", kNone},
      {&proxied, R"({"transport": "tcp", "transports": ["rudp.dns"]})", kNone},
      {&cdn, R"({"transports": ["rudp.dns"]})", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(qbTransportsFor(*c.request, bj::parse(c.params).as_object()), c.mask);
  }
}

// With a selectable client the race is the mask limited to 13 (tcp 1, dns 4, icmp 8), and no mask
// counts as all of them: 7 gives 5, and 2 gives 0 because rudp.udp does not race. Without
// selection the race is TCP alone, 1, even for mask 6.
TEST(RequestTuning, RaceBitsAndLogNames) {
  struct Case {
    std::optional<int> transports;
    bool selectable;
    int race;
  };
  const std::vector<Case> cases = {
      {kNone, true, 13}, {2, true, 0}, {6, false, 1}, {15, true, 13}, {7, true, 5}, {kNone, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transports.value_or(-1));
    EXPECT_EQ(natFreeRace(c.transports, c.selectable), c.race);
  }

  EXPECT_EQ(qbTransportNames(0), "");
  EXPECT_EQ(qbTransportNames(13), "tcp,dns,icmp");
  EXPECT_EQ(qbTransportNames(15), "tcp,udp,dns,icmp");
  // Bits outside the four known transports add no name.
  EXPECT_EQ(qbTransportNames(8 | 16 | 64), "icmp");
  // Log names drop the part up to the dot. For "tcp" find returns npos, and npos + 1 wraps to 0,
  // so the whole name is kept.
  for (std::string_view name : {"tcp", "rudp.udp", "rudp.dns", "rudp.icmp"})
    EXPECT_EQ(qbTransportNames(qbTransportBit(name)), name.substr(name.find('.') + 1));
  // The short log name is not a request name, so it maps to no bit.
  EXPECT_EQ(qbTransportBit("udp"), 0);
  EXPECT_EQ(qbTransportBit(""), 0);
}

// True needs an array that holds tcp, in either letter case, and neither DNS nor ICMP. UDP entries
// and non-strings are ignored, but a list with UDP alone stays false because tcp is missing.
TEST(RequestTuning, TcpOnlyWhenTheRaceWouldHoldTcpAlone) {
  ConnectRequest plain;
  ConnectRequest restricted;
  restricted.restricted = true;
  struct Case {
    std::string transports;
    bool tcpOnly;
  };
  const std::vector<Case> cases = {
      {R"(["tcp"])", true},
      {R"(["TCP"])", true},
      {R"(["tcp", "dns"])", false},
      {R"(["tcp", "ICMP"])", false},
      // The request names of the DNS and ICMP transports count as well.
      {R"(["tcp", "rudp.dns"])", false},
      {R"(["tcp", "rudp.icmp"])", false},
      // R-UDP over UDP never joins the race.
      {R"(["tcp", "rudp.udp", "udp"])", true},
      {R"(["tcp", 4, null])", true},
      {R"(["udp"])", false},
      {R"([])", false},
      {R"("tcp")", false},
      {R"({"tcp": true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transports);
    const bj::value v = bj::parse(c.transports);
    EXPECT_EQ(tcpOnlyFromTransports(&v), c.tcpOnly);
    EXPECT_EQ(tcpOnlyFor(plain, &v), c.tcpOnly);
    // A restricted request overrides the list, even one that names TCP alone.
    EXPECT_FALSE(tcpOnlyFor(restricted, &v));
  }
  EXPECT_FALSE(tcpOnlyFor(plain, nullptr));
}

// The order of the steps decides the second row: if mask 1 were turned into TCP-only before the
// client check, a client without selection would end up TCP-only instead of unrestricted. An
// explicit tcpOnly survives the dropped mask, and on a selectable client it clears a mask such as
// 5.
TEST(RequestTuning, SessionTransportRules) {
  struct Case {
    std::optional<int> transports;
    bool tcpOnly;
    bool selectable;
    SessionTransports session;
  };
  const std::vector<Case> cases = {
      // TCP alone becomes a TCP-only session without a selection.
      {1, false, true, {kNone, true}},
      // A client without transport selection drops the mask first.
      {1, false, false, {kNone, false}},
      {5, false, false, {kNone, false}},
      {5, true, false, {kNone, true}},
      {5, true, true, {kNone, true}},
      {5, false, true, {5, false}},
      {kNone, false, true, {kNone, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.transports.value_or(-1) << " " << c.tcpOnly << " " << c.selectable);
    EXPECT_EQ(sessionTransports(c.transports, c.tcpOnly, c.selectable), c.session);
  }
}

}  // namespace
}  // namespace qb::helper
