/*
 * Checks how knowledge about networks is read from JSON, aged, changed by recorded events and
 * written back. Tests of reading build JSON text with dates relative to kMemoryNow, pass it in and
 * look at what survived; tests of recording start from an empty EndpointMemory, call the record
 * methods and inspect the result or its JSON. Ages are measured against a time passed in, so the
 * expected results do not depend on the day of the run. Tests that depend on the local day band
 * hold a FixedZone to their end, because it changes TZ for the whole process and puts it back on
 * destruction.
 */
#include "qb_core/ranking/endpoint_memory.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <ctime>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

namespace bj = boost::json;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

// The text must be a valid ISO time, with Z or an offset such as +02:00: the parsed optional is
// dereferenced without a check.
MemoryTime at(const char* iso) { return *parseIsoTime(iso); }
const MemoryTime kMemoryNow = at("2026-12-17T12:00:00Z");
std::string iso(MemoryTime t) { return formatIsoUtc(t); }

const ServerEndpoint kEndpoint{"buc-1", "192.0.2.1", "one.vpn.test", EndpointKind::directIp};
constexpr const char* kNet = "wifi|203.0.113.0/24|direct";

// Local time in a fixed zone two hours east of UTC, with no summer time.
class FixedZone {
 public:
  // POSIX zone strings give the hours to add to local time to reach UTC, so "EET-2" lies east of
  // it: 15:00 UTC is 17:00 local. The old value is copied before setenv, which may invalidate the
  // text getenv points to, and tzset makes the C library take up the change.
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) _old = tz;
    setenv("TZ", "EET-2", 1);
    tzset();
  }
  ~FixedZone() {
    if (_old)
      setenv("TZ", _old->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, so that the destructor removes the variable again instead of
  // leaving it set to an empty string.
  std::optional<std::string> _old;
};

EndpointMemory read(const std::string& text, MemoryTime now = kMemoryNow) {
  return EndpointMemory::fromJson(bj::parse(text), now);
}

// One network with one fresh stat, so that its flags are kept.
std::string withFlags(const std::string& flags) {
  // The argument is the JSON text of the whole flags object. The stat is one day old, far inside
  // its ninety days, so a flag that is missing after reading was dropped for its own sake and not
  // together with its network.
  return R"({"net": {"s": {"d": {"ok": 1, "fail": 0, "lastOk": ")" + iso(kMemoryNow - days(1)) +
         R"(", "lastFail": null}}, "flags": )" + flags + "}}";
}

TEST(EndpointMemory, StatsExpireNinetyDaysAfterLastSeen) {
  // One minute past the limit; the "edge" dial below is exactly ninety days old and must still be
  // kept.
  const std::string old = iso(kMemoryNow - days(90) - minutes(1));
  // "never" has successes but no date, so nothing shows its age and it goes. "tcp" stays through
  // lastTcp alone, and a date in the future counts as fresh. "~knownIps" is not taken for a
  // network even with a fresh dial inside, nor is "bad", whose value is no object.
  EndpointMemory m = read(R"({"net": {
      "s1": {"gone": {"ok": 3, "lastOk": ")" +
                          old + R"(", "lastFail": ")" + old + R"(", "lastTcp": ")" + old + R"("},
             "never": {"ok": 3}},
      "s2": {"tcp": {"ok": 4, "fail": 2, "lastOk": null, "lastTcp": ")" +
                          iso(kMemoryNow - days(10)) + R"("},
             "edge": {"lastFail": ")" +
                          iso(kMemoryNow - days(90)) + R"("},
             "future": {"lastOk": ")" +
                          iso(kMemoryNow + days(3)) + R"("}}},
    "~knownIps": {"s": {"d": {"lastOk": ")" +
                          iso(kMemoryNow) + R"("}}}, "bad": 5})");
  ASSERT_EQ(m.stats().size(), 1u);
  const auto& servers = m.stats().at("net");
  EXPECT_FALSE(servers.contains("s1"));  // a server without kept dials goes
  ASSERT_TRUE(servers.contains("s2"));
  // These are "tcp", "edge" and "future".
  EXPECT_EQ(servers.at("s2").size(), 3u);
  EXPECT_EQ(servers.at("s2").at("tcp").ok, 4);
  EXPECT_EQ(servers.at("s2").at("tcp").fail, 2);
}

TEST(EndpointMemory, FlagsNeedSomethingDatedToStay) {
  // relayRequired has no time of its own, so without a dated stat beside it nothing says how old
  // it is; the whole network is dropped and the memory writes an empty object.
  EndpointMemory alone = read(R"({"net": {"flags": {"relayRequired": true}}})");
  EXPECT_EQ(alone.peekFlags("net"), nullptr);
  EXPECT_EQ(alone.toJson(), bj::object());

  // The same flag stays once a fresh stat stands next to it. A fractional streak is cut, not
  // rounded: 4.7 reads as 4.
  EndpointMemory kept = read(withFlags(R"({"relayRequired": true, "failedDirectStreak": 4.7})"));
  ASSERT_NE(kept.peekFlags("net"), nullptr);
  EXPECT_TRUE(kept.peekFlags("net")->relayRequired);
  EXPECT_EQ(kept.peekFlags("net")->failedDirectStreak, 4);
}

TEST(EndpointMemory, MtuKnowledgeAgesAndNeedsItsTimes) {
  const std::string fresh = iso(kMemoryNow - days(5));
  const std::string stale = iso(kMemoryNow - days(91));
  struct Case {
    std::string flags;
    bool mtuKept;
  };
  // A value counts only with a fresh time of its own group: noTrialUntil is a date too, but does
  // not vouch for nextTrial, while pmtuSuspiciousAt in the last row does keep its knowledge. 499
  // and 1501 are refused for their size although their time is fresh.
  const Case cases[] = {
      {R"({"maxMtu": 1400, "maxMtuVerifiedAt": ")" + fresh + R"("})", true},
      {R"({"maxMtu": 1400})", false},  // no time: dropped at once
      {R"({"maxMtu": 1501, "maxMtuVerifiedAt": ")" + fresh + R"("})", false},
      {R"({"maxMtu": 499, "maxMtuVerifiedAt": ")" + fresh + R"("})", false},
      {R"({"measuredMax": 1300, "measuredAt": ")" + stale + R"(", "maxMtu": 1400, "maxMtuVerifiedAt": ")" +
           stale + R"("})",
       false},
      {R"({"mtuHostile": true})", false},
      {R"({"nextTrial": 1380, "noTrialUntil": ")" + fresh + R"("})", false},
      {R"({"pmtuSuspicious": true, "pmtuSuspiciousAt": ")" + fresh + R"(", "nextTrial": 1380})", true},
  };
  for (const auto& c : cases) {
    EndpointMemory m = read(withFlags(c.flags));
    // Null when reading left no flags worth keeping, which counts here as no MTU knowledge.
    const NetworkFlags* f = m.peekFlags("net");
    EXPECT_EQ(f && f->hasMtu(), c.mtuKept) << c.flags;
  }
  // The newest MTU time decides for all of them.
  EndpointMemory m = read(withFlags(R"({"measuredMax": 1300, "measuredAt": ")" + stale +
                                    R"(", "maxMtu": 1400, "maxMtuVerifiedAt": ")" + fresh + R"("})"));
  // measuredAt is 91 days old and would be too old alone; maxMtuVerifiedAt, five days old, carries
  // measuredMax along with it.
  EXPECT_EQ(m.peekFlags("net")->measuredMax, 1300);
}

TEST(EndpointMemory, RestrictedRoutesAndNoSni) {
  const std::string learnt = iso(kMemoryNow - days(2));
  // The port is inserted as raw JSON text, so that a case can pass 443.0, which parses as a double
  // and is refused even though its value is whole.
  const auto route = [&](std::string mode, std::string port, std::string extra = "") {
    return bj::parse(R"({"mode": ")" + mode + R"(", "serverId": "buc-1", "port": )" + port + R"(, "at": ")" +
                     learnt + "\"" + extra + "}");
  };
  EXPECT_TRUE(RestrictedRoute::fromJson(route("restricted", "443")));
  EXPECT_FALSE(RestrictedRoute::fromJson(route("normal", "443")));
  EXPECT_FALSE(RestrictedRoute::fromJson(route("restricted", "443.0")));
  EXPECT_FALSE(RestrictedRoute::fromJson(route("restricted", "0")));
  // The cdnws transport is refused without a cdnHost; the next case adds one and is accepted.
  EXPECT_FALSE(RestrictedRoute::fromJson(route("restricted", "443", R"(, "transport": "cdnws")")));
  // An empty proxy reads as no proxy, and the missing dial reads as an empty string; neither makes
  // the route invalid.
  auto cdn = RestrictedRoute::fromJson(route(
      "restrictedCaptivePortal", "443", R"(, "transport": "cdnws", "cdnHost": "cdn.test", "proxy": "")"));
  ASSERT_TRUE(cdn);
  EXPECT_TRUE(cdn->isCdn());
  EXPECT_FALSE(cdn->proxy);
  EXPECT_EQ(cdn->dial, "");

  const auto restricted = [](MemoryTime learnt) {
    return R"({"restricted": {"mode": "restrictedViaProxy", "serverId": "buc-2", "dial": "x.test", "port": 8443, "at": ")" +
           iso(learnt) + R"("}})";
  };
  // Routes live for a shorter time than stats: 29 days is kept, 31 is not. A route dated even one
  // minute ahead is dropped, whereas a stat from the future is kept.
  EXPECT_TRUE(read(withFlags(restricted(kMemoryNow - days(29)))).hasRestricted());
  EXPECT_FALSE(read(withFlags(restricted(kMemoryNow - days(31)))).hasRestricted());
  EXPECT_FALSE(read(withFlags(restricted(kMemoryNow + minutes(1)))).hasRestricted());
  // A route alone keeps its network.
  EXPECT_TRUE(read(R"({"net": {"flags": )" + restricted(kMemoryNow - days(1)) + "}}").hasRestricted());

  // noSniAt lasts as long as a stat, but like a route it is refused when dated in the future. It
  // is the only flag set here, so once it is dropped no flags remain and peekFlags gives null
  // although the network's stat is still there.
  EXPECT_TRUE(
      read(withFlags(R"({"noSniAt": ")" + iso(kMemoryNow - days(89)) + R"("})")).peekFlags("net")->noSniAt);
  EXPECT_EQ(read(withFlags(R"({"noSniAt": ")" + iso(kMemoryNow - days(91)) + R"("})")).peekFlags("net"),
            nullptr);
  EXPECT_EQ(read(withFlags(R"({"noSniAt": ")" + iso(kMemoryNow + hours(1)) + R"("})")).peekFlags("net"),
            nullptr);
}

TEST(EndpointMemory, BandCountsHalveEveryThreeWeeks) {
  FixedZone zone;
  // At 21 days every count is halved: ok 4 becomes 2, capacity 1, congested 0.5, together 3.5. The
  // 0.09 under "late" becomes 0.045 and falls below 0.05, so that cell goes. "dusk" and "holiday"
  // name no band or day type, and their counts must not show up in the total.
  const std::string text = R"({"net": {"bands": {"_at": ")" + iso(kMemoryNow - days(21)) + R"(",
      "buc-1": {"weekday": {"work": {"ok": 4, "capacity": 2, "fail": 0, "congested": 1},
                            "late": {"ok": 0.09}, "dusk": {"ok": 5}},
                "holiday": {"work": {"ok": 5}}},
      "buc-2": {"weekend": {"night": {"fail": 0.08}}}}}})";
  EndpointMemory m = read(text);
  ASSERT_EQ(m.bands().size(), 1u);
  const ServerBands& b = m.bands().at("net");
  // The time moves to the moment of reading along with the halved counts. If it kept the old
  // value, the next ageing would halve them for the same three weeks again.
  EXPECT_EQ(b.at, kMemoryNow);
  EXPECT_EQ(b.servers.size(), 1u);  // buc-2's only cell fell below 0.05
  const BandCounts* work = m.band("net", "buc-1", DayType::weekday, DayBand::work);
  ASSERT_NE(work, nullptr);
  EXPECT_DOUBLE_EQ(work->ok, 2);
  EXPECT_DOUBLE_EQ(work->capacity, 1);
  EXPECT_DOUBLE_EQ(work->congested, 0.5);
  EXPECT_EQ(m.band("net", "buc-1", DayType::weekday, DayBand::late), nullptr);
  EXPECT_DOUBLE_EQ(m.bandTotals("net", "buc-1").total(), 3.5);
  EXPECT_DOUBLE_EQ(m.bandTotals("net", "nobody").total(), 0);
  // Bands are kept though the network has no stats or flags.
  EXPECT_TRUE(m.stats().empty());

  // Nothing left: no bands for the network at all.
  EndpointMemory empty = read(R"({"net": {"bands": {"_at": ")" + iso(kMemoryNow - days(200)) +
                              R"(", "buc-1": {"weekday": {"work": {"ok": 1}}}}}})");
  EXPECT_TRUE(empty.bands().empty());
  // An "_at" in the future does not age.
  EndpointMemory future = read(R"({"net": {"bands": {"_at": ")" + iso(kMemoryNow + days(2)) +
                               R"(", "buc-1": {"weekday": {"work": {"ok": 1}}}}}})");
  EXPECT_DOUBLE_EQ(future.bandTotals("net", "buc-1").ok, 1);
}

TEST(EndpointMemory, DayBandEdgesInLocalTime) {
  FixedZone zone;
  struct Case {
    const char* local;
    DayType type;
    DayBand band;
  };
  // The +02:00 texts show the clock time FixedZone yields, so each row can be read as local time.
  // The pairs one minute apart pin the edges: a band includes its first minute, and 06:00, 10:00,
  // 17:00 and 22:00 already belong to the next one.
  const Case cases[] = {
      {"2026-12-19T05:59:00+02:00", DayType::weekend, DayBand::night},  // Saturday
      {"2026-12-20T23:59:00+02:00", DayType::weekend, DayBand::late},   // Sunday
      {"2026-12-21T00:00:00+02:00", DayType::weekday, DayBand::night},  // Monday
      {"2026-12-21T06:00:00+02:00", DayType::weekday, DayBand::morning},
      {"2026-12-21T09:59:00+02:00", DayType::weekday, DayBand::morning},
      {"2026-12-21T10:00:00+02:00", DayType::weekday, DayBand::work},
      {"2026-12-21T16:59:00+02:00", DayType::weekday, DayBand::work},
      {"2026-12-21T17:00:00+02:00", DayType::weekday, DayBand::evening},
      {"2026-12-21T21:59:00+02:00", DayType::weekday, DayBand::evening},
      {"2026-12-21T22:00:00+02:00", DayType::weekday, DayBand::late},
      {"2026-12-18T23:30:00Z", DayType::weekend, DayBand::night},  // Saturday 01:30 local, Friday in UTC
  };
  for (const auto& c : cases) {
    ServerBands::Slot slot = ServerBands::bandOf(at(c.local));
    EXPECT_EQ(slot.type, c.type) << c.local;
    EXPECT_EQ(slot.band, c.band) << c.local;
  }
  // Monday 17:00 and Tuesday 18:00 share the weekday evening cell. The sum is exactly 2 because
  // recording does not age what is there; 25 hours of fading would give about 1.97. The network's
  // time therefore stays that of the first record.
  EndpointMemory m;
  m.recordBand(kNet, "buc-1", BandOutcome::capacity, at("2026-12-21T17:00:00+02:00"));
  m.recordBand(kNet, "buc-1", BandOutcome::capacity, at("2026-12-22T18:00:00+02:00"));
  EXPECT_DOUBLE_EQ(m.band(kNet, "buc-1", DayType::weekday, DayBand::evening)->capacity, 2);
  EXPECT_EQ(m.bands().at(kNet).at, at("2026-12-21T17:00:00+02:00"));
}

TEST(EndpointMemory, SampleListsKeepTheNewestFive) {
  EndpointMemory m;
  // Round trips run from 10 to 60 and stalls from 0.5 to 3.0; the sixth sample pushes the oldest
  // out of each list.
  for (int i = 1; i <= 6; ++i) m.recordSession(kNet, kEndpoint, i * 10, i * 0.5, kMemoryNow + minutes(i));
  // A session without a round trip adds nothing to rttMs but still adds its stall rate, so the two
  // lists advance separately and equal positions need not belong to the same session.
  m.recordSession(kNet, kEndpoint, std::nullopt, 9.0, kMemoryNow + hours(1));
  const EndpointStat* s = m.peek(kNet, kEndpoint);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rttMs, (std::vector<std::int64_t>{20, 30, 40, 50, 60}));
  EXPECT_EQ(s->stallsPh, (std::vector<double>{1.5, 2.0, 2.5, 3.0, 9.0}));
  EXPECT_EQ(s->lastOk, kMemoryNow + minutes(1));  // set by the first session only

  // Damaged input is repaired field by field: 2.9 is cut to 2, a negative count becomes 0, 8.9 in
  // a list becomes 8, an unknown error class becomes none, and long lists keep their last five.
  // Only a value that is no object is refused outright.
  auto stat = EndpointStat::fromJson(bj::parse(
      R"({"ok": 2.9, "fail": -1, "tcpMs": [1, 2, -3, "4", 5, 6, 7, 8.9, 9], "stallsPh": [1, 2, 3, 4, 5, 6, 7, 8],
          "lastErrorClass": "weird"})"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ok, 2);
  EXPECT_EQ(stat->fail, 0);
  EXPECT_EQ(stat->tcpMs, (std::vector<std::int64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(stat->stallsPh, (std::vector<double>{4, 5, 6, 7, 8}));
  EXPECT_EQ(stat->lastErrorClass, ErrorClass::none);
  EXPECT_FALSE(EndpointStat::fromJson(bj::parse("[1]")));
}

TEST(EndpointMemory, WrittenNumberForms) {
  // Counts are written with at most three decimals, and whole ones without a fraction: 2.0004
  // becomes 2 and 0.4996 becomes 0.5. A congested count of zero is left out, so it appears only
  // after the assignment below.
  BandCounts c{2.0004, 0.4996, 1.23449, 0};
  EXPECT_EQ(json::write(c.toJson()), R"({"ok":2,"capacity":0.5,"fail":1.234})");
  c.congested = 3;
  EXPECT_EQ(json::write(c.toJson()), R"({"ok":2,"capacity":0.5,"fail":1.234,"congested":3})");

  // Stall rates take another form: two decimals, and 2 stays 2.0. An unset lastFail is written as
  // null and an empty handshakeMs as [], while an unset lastTcp and an empty rttMs are left out.
  EndpointStat s;
  s.ok = 3;
  s.lastOk = at("2026-12-01T10:00:00Z");
  s.tcpMs = {40};
  s.stallsPh = {1.234, 2};
  s.lastErrorClass = ErrorClass::route;
  EXPECT_EQ(
      json::write(s.toJson()),
      R"({"ok":3,"fail":0,"lastOk":"2026-12-01T10:00:00.000Z","lastFail":null,"tcpMs":[40],"handshakeMs":[],)"
      R"("lastErrorClass":"route","stallsPh":[1.23,2.0]})");

  NetworkFlags f;
  f.failedDirectStreak = 2;
  f.maxMtu = 1400;
  f.maxMtuVerifiedAt = at("2026-12-01T10:00:00Z");
  f.mtuHostile = true;
  f.noSniAt = at("2026-12-02T10:00:00Z");
  EXPECT_EQ(json::write(f.toJson()),
            R"({"relayRequired":false,"proxyRequired":false,"failedDirectStreak":2,"lastDirectCheck":null,)"
            R"("maxMtu":1400,"maxMtuVerifiedAt":"2026-12-01T10:00:00.000Z","mtuHostile":true,)"
            R"("noSniAt":"2026-12-02T10:00:00.000Z"})");
}

TEST(EndpointMemory, RoundTripAndNetworkOrder) {
  FixedZone zone;
  EndpointMemory m;
  // The negative handshake time is stored as 0, which the last check of this test reads back.
  m.recordConnected("b-net", kEndpoint, -5, kMemoryNow - hours(2));
  m.recordRouteFail("b-net", {"buc-2", "two.vpn.test", "two.vpn.test", EndpointKind::directName},
                    kMemoryNow - hours(1));
  NetworkFlags& f = m.flags("a-flags-only");
  f.restricted =
      RestrictedRoute{ConnectMode::restricted, "buc-1", "", 443, "tcp", {}, {}, {}, kMemoryNow - days(1)};
  m.recordBand("0-bands-only", "buc-1", BandOutcome::ok, kMemoryNow);
  // Asking for flags creates the entry even though nothing is set in it, so the network is written
  // as an empty object.
  m.flags("default-flags");

  bj::object json = m.toJson();
  // Order is compared on its own because equality of Boost.JSON objects ignores the order of keys.
  // Networks with stats come first, then those with flags only, then those with bands only, which
  // is why "0-bands-only" is last despite its name.
  std::vector<std::string> order;
  for (const auto& kv : json) order.push_back(std::string(kv.key()));
  EXPECT_EQ(order, (std::vector<std::string>{"b-net", "a-flags-only", "default-flags", "0-bands-only"}));
  EXPECT_EQ(json.at("default-flags"), bj::object());
  EXPECT_FALSE(json.at("b-net").as_object().contains("flags"));  // flags at their defaults again

  // Reading drops the network that holds nothing; the rest reads back as written.
  EndpointMemory back = EndpointMemory::fromJson(json, kMemoryNow);
  json.stable_erase("default-flags");
  EXPECT_EQ(back.toJson(), json);
  EXPECT_EQ(back.peek("b-net", kEndpoint)->handshakeMs, std::vector<std::int64_t>{0});
}

TEST(EndpointMemory, DirectRacesAndRelays) {
  EndpointMemory m;
  // Four failed races are one too few; the fifth in a row sets relayRequired.
  for (int i = 0; i < 4; ++i) m.recordDirectRaceFailed(kNet);
  EXPECT_FALSE(m.flags(kNet).relayRequired);
  m.recordDirectRaceFailed(kNet);
  EXPECT_TRUE(m.flags(kNet).relayRequired);
  // A connection through a relay proves nothing about direct paths, so the flag stays. Only the
  // direct connection below clears it, together with the streak.
  m.recordConnected(kNet, {"buc-1", "relay.test", "relay.test", EndpointKind::relay}, 100, kMemoryNow);
  EXPECT_TRUE(m.flags(kNet).relayRequired);
  m.recordConnected(kNet, kEndpoint, 100, kMemoryNow);
  EXPECT_FALSE(m.flags(kNet).relayRequired);
  EXPECT_EQ(m.flags(kNet).failedDirectStreak, 0);
}

TEST(EndpointMemory, DropVerifiedMtuSparesEmergencies) {
  const std::string t = iso(kMemoryNow - days(1));
  // These networks have no stats; their dated MTU values alone keep them through reading.
  EndpointMemory m =
      EndpointMemory::fromJson(bj::parse(R"({
        "n1": {"flags": {"maxMtu": 1380, "maxMtuVerifiedAt": ")" +
                                         t + R"("}},
        "n2": {"flags": {"maxMtu": 1380, "maxMtuVerifiedAt": ")" +
                                         t + R"(", "mtuEmergency": true, "mtuEmergencyAt": ")" + t + R"("}},
        "n3": {"flags": {"maxMtu": 1400, "maxMtuVerifiedAt": ")" +
                                         t + R"("}}})"),
                               kMemoryNow);
  // The result is the number of networks changed. n1 loses the value and its time together, n2 is
  // spared for its emergency, and n3 holds another value. The second call finds nothing left to
  // drop.
  EXPECT_EQ(m.dropVerifiedMtu(1380), 1);
  EXPECT_FALSE(m.peekFlags("n1")->maxMtu);
  EXPECT_FALSE(m.peekFlags("n1")->maxMtuVerifiedAt);
  EXPECT_EQ(m.peekFlags("n2")->maxMtu, 1380);
  EXPECT_EQ(m.peekFlags("n3")->maxMtu, 1400);
  EXPECT_EQ(m.dropVerifiedMtu(1380), 0);
}

TEST(EndpointMemory, MtuFieldsTravelAlone) {
  NetworkFlags live;
  live.relayRequired = true;
  live.maxMtu = 1400;
  live.maxMtuVerifiedAt = kMemoryNow;
  live.pathToServerMtu = 1492;
  live.pathToServerMtuAt = kMemoryNow;
  // The copy carries the MTU fields, the path size among them, but no other flag such as
  // relayRequired.
  NetworkFlags copy = live.mtuCopy();
  EXPECT_FALSE(copy.relayRequired);
  EXPECT_EQ(copy.maxMtu, 1400);
  EXPECT_EQ(copy.pathToServerMtu, 1492);

  // Only what changed against the baseline moves, and never the path size.
  NetworkFlags learnt = copy;
  learnt.maxMtu = 1380;
  learnt.mtuHostile = true;
  learnt.pathToServerMtu = 1300;
  NetworkFlags meanwhile = live;
  // Stands for a change made to the live flags after the copy was taken. nextTrial is the same in
  // learnt and in the baseline, so merging must not overwrite 1450 with the unset value.
  meanwhile.nextTrial = 1450;
  meanwhile.takeMtuFrom(learnt, copy);
  EXPECT_EQ(meanwhile.maxMtu, 1380);
  EXPECT_TRUE(meanwhile.mtuHostile);
  EXPECT_EQ(meanwhile.nextTrial, 1450);
  EXPECT_EQ(meanwhile.pathToServerMtu, 1492);
  EXPECT_TRUE(meanwhile.relayRequired);
}

}  // namespace
}  // namespace qb
