/*
 * Checks how an EffectiveTunnelProfile is read from JSON, written back and printed. Reading is
 * lenient: a value that is not a JSON object gives no profile at all, while a bad field inside an
 * object is dropped and leaves its neighbours alone. Text goes through parse into fromMap, and
 * toMap goes through json::write back to text; joining the two ends shows that a profile survives
 * the trip. An absent deviation list and an empty one have to stay distinct along the way.
 */
#include "qb_core/auto/effective_profile.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <unordered_set>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// A nullopt result means that fromMap refused the value; malformed JSON throws from parse before
// fromMap is reached.
std::optional<EffectiveTunnelProfile> read(std::string_view json) {
  return EffectiveTunnelProfile::fromMap(boost::json::parse(json));
}

// Zero is refused for grantedConnections but kept for liveConnections, so the two counts have
// different lower bounds. The string "true" is not converted to a boolean.
TEST(EffectiveTunnelProfile, FieldsOutsideTheirRangeAreLeftOut) {
  auto p = read(R"({"grantedConnections": 0, "liveConnections": 0, "mtuApplied": 499,
                    "halfActive": "true", "qosSent": false, "dataPath": "Tcp"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->grantedConnections, std::nullopt);
  EXPECT_EQ(p->liveConnections, 0);
  EXPECT_EQ(p->mtuApplied, std::nullopt);
  EXPECT_EQ(p->halfActive, std::nullopt);
  EXPECT_EQ(p->qosSent, false);
  EXPECT_EQ(p->dataPath, std::nullopt);

  // mtuApplied runs from 500 to 1500, both ends included: 499 above and 1501 here are dropped. A
  // double is taken when it is whole, so 1400.0 reads as 1400 while 1400.5 is dropped.
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } mtus[] = {
      {"500", 500}, {"1500", 1500}, {"1400.0", 1400}, {"1501", std::nullopt}, {"1400.5", std::nullopt}};
  for (const auto& c : mtus) {
    object m;
    m["mtuApplied"] = boost::json::parse(c.json);
    EXPECT_EQ(EffectiveTunnelProfile::fromMap(m)->mtuApplied, c.want) << c.json;
  }
  EXPECT_EQ(read("[]"), std::nullopt);
  EXPECT_EQ(read("null"), std::nullopt);
}

TEST(EffectiveTunnelProfile, DeviationsReadOnlyTheFirstSixteen) {
  // Five entries go in and two come out. An empty field, a missing field and a bare number each
  // cost the whole entry, but an unknown reason costs just the reason.
  auto p = read(R"({"deviations": [
      {"field": "grantedConnections", "reason": "serverRefused"},
      {"field": "qosSent", "reason": "sunspots"},
      {"field": ""}, {"reason": "proxy"}, 7]})");
  ASSERT_TRUE(p && p->deviations);
  ASSERT_EQ(p->deviations->size(), 2u);
  EXPECT_EQ((*p->deviations)[0], (EffectiveDeviation{"grantedConnections", DeviationReason::serverRefused}));
  EXPECT_EQ((*p->deviations)[1], (EffectiveDeviation{"qosSent", std::nullopt}));  // kept without a reason

  // A field name may have 64 characters; at 65 the entry is dropped, which leaves one of these
  // two.
  object tooLong;
  tooLong["field"] = std::string(65, 'f');
  object longest;
  longest["field"] = std::string(64, 'f');
  object m;
  m["deviations"] = array{tooLong, longest};
  EXPECT_EQ(EffectiveTunnelProfile::fromMap(m)->deviations->size(), 1u);

  // The cap counts entries looked at, not entries kept. Sixteen bad ones use it up, the four good
  // ones behind them are not reached, and the list comes out present but empty.
  array list;
  for (int i = 0; i < 16; ++i) list.push_back(object{{"field", ""}});
  for (int i = 0; i < 4; ++i) list.push_back(object{{"field", "halfActive"}});
  m["deviations"] = list;
  auto first16 = EffectiveTunnelProfile::fromMap(m);
  ASSERT_TRUE(first16->deviations);
  EXPECT_TRUE(first16->deviations->empty());

  // The parentheses ask for 20 copies; braces would build an array of two elements instead.
  array good(20, object{{"field", "halfActive"}});
  m["deviations"] = good;
  EXPECT_EQ(EffectiveTunnelProfile::fromMap(m)->deviations->size(), 16u);
}

TEST(EffectiveTunnelProfile, WritesKeysInOrderAndReadsBack) {
  EffectiveTunnelProfile p;
  p.grantedConnections = 2;
  p.liveConnections = 1;
  p.halfActive = true;
  p.qosSent = false;
  p.udpAccelRequested = true;
  p.udpActive = false;
  p.dataPath = EffectiveDataPath::udpAccel;
  p.mtuApplied = 1400;
  p.deviations = std::vector<EffectiveDeviation>{{"udpActive", DeviationReason::pathDown}, {"qosSent", {}}};
  EXPECT_EQ(json::write(p.toMap()),
            R"({"grantedConnections":2,"liveConnections":1,"halfActive":true,"qosSent":false,)"
            R"("udpAccelRequested":true,"udpActive":false,"dataPath":"udpAccel","mtuApplied":1400,)"
            R"("deviations":[{"field":"udpActive","reason":"pathDown"},{"field":"qosSent"}]})");
  EXPECT_EQ(EffectiveTunnelProfile::fromMap(p.toMap()), p);
  EXPECT_EQ(
      p.toString(),
      "EffectiveTunnelProfile({grantedConnections: 2, liveConnections: 1, halfActive: true, qosSent: false, "
      "udpAccelRequested: true, udpActive: false, dataPath: udpAccel, mtuApplied: 1400, "
      "deviations: [{field: udpActive, reason: pathDown}, {field: qosSent}]})");
  // A missing reason prints as "unknown" here, although the JSON and the profile's own text above
  // leave the key out.
  EXPECT_EQ((*p.deviations)[1].toString(), "qosSent: unknown");
  EXPECT_EQ((*p.deviations)[0].toString(), "udpActive: pathDown");
}

TEST(EffectiveTunnelProfile, AbsentAndEmptyDeviationListsDiffer) {
  EffectiveTunnelProfile none;
  EffectiveTunnelProfile empty;
  empty.deviations.emplace();
  EXPECT_EQ(json::write(none.toMap()), "{}");
  EXPECT_EQ(json::write(empty.toMap()), R"({"deviations":[]})");
  EXPECT_NE(none, empty);
  EXPECT_EQ(EffectiveTunnelProfile::fromMap(empty.toMap()), empty);
  // An empty object reads as a profile with nothing set, unlike the array and the null refused in
  // the first test.
  EXPECT_EQ(EffectiveTunnelProfile::fromMap(none.toMap()), none);

  EffectiveTunnelProfile same = empty;
  EXPECT_EQ(std::hash<EffectiveTunnelProfile>{}(same), std::hash<EffectiveTunnelProfile>{}(empty));
  // same equals empty and collapses into it, so two elements remain. That needs equal profiles to
  // have equal hashes.
  std::unordered_set<EffectiveTunnelProfile> set{none, empty, same};
  EXPECT_EQ(set.size(), 2u);
}

TEST(DeviationReason, TravelsByName) {
  EXPECT_EQ(name(DeviationReason::protectionAnchor), "protectionAnchor");
  EXPECT_EQ(toString(DeviationReason::engineLimit), "DeviationReason.engineLimit");
  EXPECT_EQ(toString(EffectiveDataPath::accelAnchor), "EffectiveDataPath.accelAnchor");
}

}  // namespace
}  // namespace qb
