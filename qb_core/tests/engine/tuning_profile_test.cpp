/*
 * Checks how TuningProfile is read, clamped, written, copied and varied, mostly by comparing
 * key(), the slash-separated text of its eight fields. Maps go in through parseMap and fromMap,
 * which keeps the default for a value of the wrong type and pulls numbers into range. Later tests
 * derive profiles from a default one with copyWith, forProxy, neighbours and autoHalfFloored.
 * Clamping drops half duplex at one connection unless the caller asks to keep the wish, and
 * several expected keys depend on that.
 */
#include "qb_core/engine/tuning_profile.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <unordered_set>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

boost::json::object parseMap(std::string_view text) { return boost::json::parse(text).as_object(); }

// The key lists connections, half, UDP, interval, span, compression, MTU and QoS in that order,
// with flags as 0 or 1. The second profile differs from the default in every field but QoS, so a
// swapped pair would show.
TEST(TuningProfile, DefaultsKeyAndSummary) {
  const TuningProfile p;
  EXPECT_EQ(p.key(), "8/1/1/1/0/0/1400/1");
  EXPECT_EQ(p.summary(), "8\u00d7, half, UDP, QoS, 1 s, MTU 1400");
  TuningProfile single{.maxConnections = 1,
                       .halfConnection = false,
                       .udpAcceleration = false,
                       .additionalConnectionIntervalSec = 0,
                       .connectionDisconnectSpanSec = 30,
                       .compression = true,
                       .mtu = 1280,
                       .qos = true};
  EXPECT_EQ(single.key(), "1/0/0/0/30/1/1280/1");
  EXPECT_EQ(single.summary(), "1\u00d7, compress, 0 s, MTU 1280");  // QoS needs more than 1 connection
}

// A number is cut to a whole and then clamped: 40.7 connections become 32, 2.9 become 2, an MTU of
// 9000 becomes 1500 and one of 100 becomes 576. The huge inputs must land on the limits as well,
// so the range has to be applied before a narrowing conversion.
TEST(TuningProfile, FromMapReadsLenientlyAndClamps) {
  struct Case {
    const char* json;
    const char* key;
  } cases[] = {
      {"{}", "8/1/1/1/0/0/1400/1"},
      {R"({"maxConnections": "4"})", "8/1/1/1/0/0/1400/1"},
      {R"({"maxConnections": 40.7, "mtu": 9000, "additionalConnectionIntervalSec": -3,
           "connectionDisconnectSpanSec": 500})",
       "32/1/1/0/120/0/1500/1"},
      {R"({"maxConnections": 2.9, "mtu": 100})", "2/1/1/1/0/0/576/1"},
      {R"({"maxConnections": -1e300, "mtu": 18446744073709551615})", "1/0/1/1/0/0/1500/1"},
      {R"({"maxConnections": 1, "halfConnection": true})", "1/0/1/1/0/0/1400/1"},
      {R"({"qos": "false", "compression": 1, "udpAcceleration": null, "halfConnection": false})",
       "8/0/1/1/0/0/1400/1"},
      {R"({"compression": true, "qos": false, "udpAcceleration": false, "mtu": 1400.0})",
       "8/1/0/1/0/1/1400/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TuningProfile::fromMap(parseMap(c.json)).key(), c.key) << c.json;
}

// The flag is an argument of each call and is not stored in the profile, so a plain clamped()
// afterwards still drops half duplex.
TEST(TuningProfile, KeepHalfWishSurvivesOnlyItsOwnRead) {
  auto map = parseMap(R"({"maxConnections": 1, "halfConnection": true})");
  TuningProfile wished = TuningProfile::fromMap(map, /*keepHalfWish=*/true);
  EXPECT_EQ(wished.maxConnections, 1);
  EXPECT_TRUE(wished.halfConnection);
  EXPECT_FALSE(wished.clamped().halfConnection);
  EXPECT_TRUE(wished.clamped(true).halfConnection);
}

TEST(TuningProfile, MapForms) {
  const TuningProfile p;
  EXPECT_EQ(json::write(p.toMap()),
            R"({"maxConnections":8,"halfConnection":true,"udpAcceleration":true,)"
            R"("additionalConnectionIntervalSec":1,"connectionDisconnectSpanSec":0,"compression":false,)"
            R"("mtu":1400,"qos":true})");
  // The proxy argument affects just the written map; p itself keeps UDP acceleration on, as the
  // round trip below shows.
  EXPECT_FALSE(p.toMap(/*proxy=*/true).at("udpAcceleration").as_bool());
  EXPECT_EQ(TuningProfile::fromMap(p.toMap()), p);

  // A single connection is sent without half duplex and QoS; the stored form
  // keeps the wish.
  TuningProfile single = p.copyWith({.maxConnections = 1});
  auto request = single.toRequestMap(/*proxied=*/true);
  EXPECT_EQ(json::write(request),
            R"({"maxConnections":1,"halfConnection":false,"udpAcceleration":false,)"
            R"("additionalConnectionIntervalSec":1,"connectionDisconnectSpanSec":0,"compression":false,)"
            R"("mtu":1400,"qos":false})");
  EXPECT_TRUE(single.toMap().at("halfConnection").as_bool());
  // Three connections without a proxy are enough to keep half duplex, QoS and UDP in the request.
  auto three = p.copyWith({.maxConnections = 3}).toRequestMap(false);
  EXPECT_TRUE(three.at("halfConnection").as_bool());
  EXPECT_TRUE(three.at("qos").as_bool());
  EXPECT_TRUE(three.at("udpAcceleration").as_bool());
}

TEST(TuningProfile, CopiesAndProxy) {
  const TuningProfile p;
  TuningProfile zero = p.copyWith({.maxConnections = 0});
  EXPECT_EQ(zero.maxConnections, 0);  // copyWith does not clamp
  EXPECT_EQ(zero.clamped().maxConnections, 1);
  EXPECT_FALSE(zero.clamped().halfConnection);

  TuningProfile viaProxy = p.forProxy(true);
  EXPECT_FALSE(viaProxy.udpAcceleration);
  EXPECT_EQ(p.forProxy(false), p);
  EXPECT_EQ(viaProxy.forProxy(true), viaProxy);
  // withUdp gives back p because UDP was the one field forProxy changed.
  EXPECT_EQ(viaProxy.withUdp(), p);
  EXPECT_EQ(p.withUdp(), p);
}

TEST(TuningProfile, EqualityAndHashFollowTheKey) {
  TuningProfile a;
  // 1400.9 is cut to 1400, so b equals the default a although its map held another number.
  TuningProfile b = TuningProfile::fromMap(parseMap(R"({"mtu": 1400.9})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<TuningProfile>{}(a), std::hash<TuningProfile>{}(b));
  EXPECT_NE(a, a.copyWith({.qos = false}));
  // a and b collapse into one element, which needs equality and hash to agree; the profile with
  // MTU 1300 is the second.
  std::unordered_set<TuningProfile> set{a, b, a.copyWith({.mtu = 1300})};
  EXPECT_EQ(set.size(), 2u);
}

TEST(TuningProfile, Neighbours) {
  const std::set<std::string> both{"maxConnections", "halfConnection"};
  const TuningProfile p;
  // The order is fixed: double the count, halve it, then flip half duplex. From 8 connections that
  // gives 16, 4 and 8 without half.
  auto n = p.neighbours(both, false);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].key(), "16/1/1/1/0/0/1400/1");
  EXPECT_EQ(n[1].key(), "4/1/1/1/0/0/1400/1");
  EXPECT_EQ(n[2].key(), "8/0/1/1/0/0/1400/1");

  // Doubling 32 would pass the upper limit, so that step is left out instead of being clamped back
  // to the same profile.
  auto top = p.copyWith({.maxConnections = 32}).neighbours(both, false);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].maxConnections, 16);
  EXPECT_FALSE(top[1].halfConnection);

  // From 1 connection neither halving nor half duplex is possible, which leaves 2 as the single
  // step.
  auto lone = p.copyWith({.maxConnections = 1, .halfConnection = false}).neighbours(both, false);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].key(), "2/0/1/1/0/0/1400/1");

  // Through a proxy every neighbour has UDP acceleration off.
  for (const auto& viaProxy : p.neighbours(both, true)) EXPECT_FALSE(viaProxy.udpAcceleration);
  EXPECT_TRUE(p.neighbours({}, false).empty());
  EXPECT_EQ(p.neighbours({"halfConnection"}, false).size(), 1u);
}

TEST(TuningProfile, AutoHalfFloored) {
  // Half duplex with 2 connections is below the floor of 4. The count is raised to 4 where
  // allowed; with a limit of 3, or with the second argument true, it stays at 2 and half duplex is
  // turned off instead.
  const TuningProfile two = TuningProfile().copyWith({.maxConnections = 2});
  EXPECT_EQ(two.autoHalfFloored().key(), "4/1/1/1/0/0/1400/1");
  EXPECT_EQ(two.autoHalfFloored(3).key(), "2/0/1/1/0/0/1400/1");
  EXPECT_EQ(two.autoHalfFloored(4).key(), "4/1/1/1/0/0/1400/1");
  EXPECT_EQ(two.autoHalfFloored(std::nullopt, true).key(), "2/0/1/1/0/0/1400/1");
  for (int count : {1, 4, 5}) {
    TuningProfile p = TuningProfile().copyWith({.maxConnections = count});
    EXPECT_EQ(p.autoHalfFloored(), p) << count;
  }
  TuningProfile noHalf = two.copyWith({.halfConnection = false});
  EXPECT_EQ(noHalf.autoHalfFloored(), noHalf);
}

TEST(TuningProfile, HalfBelowAutoFloorOnlyWithTwoOrThreeConnections) {
  // One connection and zero are not below the floor here, even though copyWith leaves half duplex
  // set on them.
  for (int count : {0, 1, 2, 3, 4, 32}) {
    const TuningProfile half = TuningProfile().copyWith({.maxConnections = count});
    EXPECT_EQ(half.halfBelowAutoFloor(), count == 2 || count == 3) << count;
    EXPECT_FALSE(half.copyWith({.halfConnection = false}).halfBelowAutoFloor()) << count;
  }
}

}  // namespace
}  // namespace qb
