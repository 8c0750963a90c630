#include "qb_core/optimizer/evidence_store.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>

#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/testing/evidence_store_test_view.hpp"
#include "qb_core/testing/qualified_observation_test_view.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
namespace fx = evidence_fixtures;

// A clock well after every row of these tests.
constexpr std::int64_t kStoreNow = fx::kT + 30LL * 86'400'000;

std::string storeScope(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// Entry `seq` of session `session` (host epoch "e1") of account `scope`.
QualifiedObservation storeRow(int scope, std::int64_t session, std::int64_t seq, std::int64_t atMs,
                              bool measured) {
  AutoObservation o = fx::observation(seq, session, "e1", atMs, storeScope(scope));
  EvidenceContext c = fx::context(storeScope(scope));
  return measured ? fx::measuredRow(o, c) : fx::passiveRow(o, c);
}

AutoEvidenceStore appendAll(AutoEvidenceStore s, const std::vector<QualifiedObservation>& rows) {
  for (const auto& r : rows) s = testing::AutoEvidenceStoreTestView::append(s, r, kStoreNow).store;
  return s;
}

std::vector<std::string> keysOf(const AutoEvidenceStore& s) {
  std::vector<std::string> out;
  for (const auto& r : s.rows()) out.push_back(r.key());
  return out;
}

TEST(EvidenceStore, TimeMustBePlausible) {
  struct Case {
    std::int64_t atMs;
    bool taken;
  };
  const Case cases[] = {
      {AutoEvidenceStore::kEarliestObservedAtMs - 1000, false},  // 2025-12-31T23:59:59Z
      {AutoEvidenceStore::kEarliestObservedAtMs, true},
      {kStoreNow + 86'400'000, true},
      {kStoreNow + 86'400'001, false},
  };
  for (const auto& c : cases) {
    auto s = testing::AutoEvidenceStoreTestView::append(AutoEvidenceStore(), storeRow(1, 1, 1, c.atMs, false),
                                                        kStoreNow)
                 .store;
    EXPECT_EQ(s.rows().size(), c.taken ? 1u : 0u) << c.atMs;
  }
}

TEST(EvidenceStore, OneRowPerSessionAndEntry) {
  auto s = appendAll({}, {storeRow(1, 1, 1, fx::kT, false), storeRow(1, 2, 3, fx::kT + 1, false)});
  EXPECT_EQ(s.rows().size(), 2u);
  // The same journal entry filed under another session is refused.
  QualifiedObservation twisted = storeRow(1, 9, 1, fx::kT + 2, true);
  EXPECT_EQ(testing::AutoEvidenceStoreTestView::append(s, twisted, kStoreNow).store, s);
  // Rows stay in time order, then key order.
  auto t = appendAll({}, {storeRow(1, 5, 20, fx::kT + 5, false), storeRow(1, 4, 10, fx::kT, false),
                          storeRow(1, 3, 11, fx::kT, false)});
  EXPECT_EQ(keysOf(t), (std::vector<std::string>{"e1:10", "e1:11", "e1:20"}));
}

TEST(EvidenceStore, LaterAndEarlierEntriesOfOneSession) {
  const auto passive1 = storeRow(1, 1, 1, fx::kT, false);
  const auto measured1 = storeRow(1, 1, 1, fx::kT, true);
  auto passive2 = storeRow(1, 1, 2, fx::kT + 60'000, false);
  auto measured2 = storeRow(1, 1, 2, fx::kT + 60'000, true);
  auto otherProfile = [](QualifiedObservation r) {
    r.observation.effective->grantedConnections = 4;
    r.observation.effective->liveConnections = 4;
    return r;
  };
  auto only = [](const AutoEvidenceStore& s) {
    EXPECT_EQ(s.rows().size(), 1u);
    return s.rows().empty() ? QualifiedObservation{} : s.rows()[0];
  };

  // A later passive entry replaces a passive row.
  EXPECT_EQ(only(appendAll({}, {passive1, passive2})), passive2);
  // ... and keeps the measurement of the same profile.
  EXPECT_EQ(only(appendAll({}, {measured1, passive2})),
            testing::QualifiedObservationTestView::withTransfersOf(passive2, measured1));
  // ... but never displaces a measurement of another profile.
  EXPECT_EQ(only(appendAll({}, {measured1, otherProfile(passive2)})), measured1);
  // A later measured entry always replaces.
  EXPECT_EQ(only(appendAll({}, {measured1, otherProfile(measured2)})), otherProfile(measured2));

  // An earlier measured entry fills in a passive row of the same profile...
  EXPECT_EQ(only(appendAll({}, {passive2, measured1})),
            testing::QualifiedObservationTestView::withTransfersOf(passive2, measured1));
  // ... and replaces a passive row of another profile.
  EXPECT_EQ(only(appendAll({}, {otherProfile(passive2), measured1})), measured1);
  // An earlier entry does not displace a later measured row.
  EXPECT_EQ(only(appendAll({}, {measured2, measured1})), measured2);
  // The same entry again changes nothing.
  EXPECT_EQ(only(appendAll({}, {measured1, measured1})), measured1);

  // Across host epochs the observation time decides which entry is newer.
  QualifiedObservation otherEpoch = passive2;
  otherEpoch.observation.hostEpoch = "e2";
  otherEpoch.observation.observedAtMs = fx::kT - 1;
  EXPECT_EQ(only(appendAll({}, {passive1, otherEpoch})), passive1);
}

TEST(EvidenceStore, ASessionStaysWithItsAccount) {
  // Scope 2 is full; a later entry of a scope-1 session that claims scope 2
  // would otherwise make it 101 rows.
  std::vector<QualifiedObservation> rows{storeRow(1, 1, 1, fx::kT, false)};
  for (int i = 0; i < 100; ++i) rows.push_back(storeRow(2, i + 10, i + 10, fx::kT + i, true));
  const auto s = appendAll({}, rows);
  ASSERT_EQ(s.rows().size(), 101u);
  EXPECT_EQ(
      testing::AutoEvidenceStoreTestView::append(s, storeRow(2, 1, 2, fx::kT + 5000, true), kStoreNow).store,
      s);
}

TEST(EvidenceStore, TheSessionSettlesItsCpuClass) {
  auto unknownClass = [](QualifiedObservation r) {
    return testing::QualifiedObservationTestView::withCpuClass(r, CpuCapacityClass::unknown);
  };
  // The old row learns the class of a new entry that is not taken.
  const auto measured2 = storeRow(1, 1, 2, fx::kT + 60'000, true);
  auto s = appendAll({}, {unknownClass(measured2), storeRow(1, 1, 1, fx::kT, true)});
  ASSERT_EQ(s.rows().size(), 1u);
  EXPECT_EQ(s.rows()[0], measured2);
  // A known class of the old row wins over the new row's.
  auto t = appendAll({}, {storeRow(1, 1, 1, fx::kT, false),
                          testing::QualifiedObservationTestView::withCpuClass(
                              storeRow(1, 1, 2, fx::kT + 1, false), CpuCapacityClass::upTo1)});
  ASSERT_EQ(t.rows().size(), 1u);
  EXPECT_EQ(t.rows()[0].context.cpuClass, CpuCapacityClass::upTo8);
  EXPECT_EQ(t.rows()[0].key(), "e1:2");
}

TEST(EvidenceStore, AFullScopeEvictsThePassiveRowFirst) {
  std::vector<QualifiedObservation> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(storeRow(1, i + 1, i + 1, fx::kT + i * 1000, i % 10 != 5));
  const auto full = appendAll({}, rows);
  ASSERT_EQ(full.rows().size(), 100u);
  auto s = testing::AutoEvidenceStoreTestView::append(full, storeRow(1, 500, 500, fx::kT + 500'000, true),
                                                      kStoreNow)
               .store;
  ASSERT_EQ(s.rows().size(), 100u);
  // Entry 6 was the earliest passive row.
  for (const auto& r : s.rows()) EXPECT_NE(r.key(), "e1:6");
  EXPECT_EQ(s.rows().back().key(), "e1:500");
  EXPECT_EQ(s.rows().front().key(), "e1:1");

  std::vector<QualifiedObservation> measured;
  for (int i = 0; i < 100; ++i) measured.push_back(storeRow(1, i + 1, i + 1, fx::kT + i * 1000, true));
  const auto allMeasured = appendAll({}, measured);
  // A new row older than all of them is the one to go.
  EXPECT_EQ(testing::AutoEvidenceStoreTestView::append(allMeasured, storeRow(1, 900, 900, fx::kT - 1, true),
                                                       kStoreNow)
                .store,
            allMeasured);
  // A newer one evicts the earliest.
  auto t = testing::AutoEvidenceStoreTestView::append(
               allMeasured, storeRow(1, 900, 900, fx::kT + 900'000, true), kStoreNow)
               .store;
  EXPECT_EQ(t.rows().size(), 100u);
  EXPECT_EQ(t.rows().front().key(), "e1:2");
  // Other scopes are not touched by a full one.
  auto u = testing::AutoEvidenceStoreTestView::append(allMeasured, storeRow(2, 901, 901, fx::kT - 5, true),
                                                      kStoreNow)
               .store;
  EXPECT_EQ(u.rows().size(), 101u);
}

TEST(EvidenceStore, AtMostEightAccountScopes) {
  std::vector<QualifiedObservation> rows;
  for (int scope = 1; scope <= 8; ++scope) {
    rows.push_back(storeRow(scope, scope * 10, scope * 10, fx::kT + scope * 1000, true));
    rows.push_back(storeRow(scope, scope * 10 + 1, scope * 10 + 1, fx::kT + scope * 1000 + 1, false));
  }
  const auto eight = appendAll({}, rows);
  ASSERT_EQ(eight.rows().size(), 16u);
  // A ninth scope whose row is older than every scope's newest row is not taken.
  EXPECT_EQ(
      testing::AutoEvidenceStoreTestView::append(eight, storeRow(9, 90, 90, fx::kT + 500, true), kStoreNow)
          .store,
      eight);
  // A newer ninth scope pushes out the scope with the oldest newest row, whole.
  auto s = testing::AutoEvidenceStoreTestView::append(eight, storeRow(9, 90, 90, fx::kT + 100'000, true),
                                                      kStoreNow)
               .store;
  EXPECT_EQ(s.rows().size(), 15u);
  for (const auto& r : s.rows()) EXPECT_NE(r.context.accountScope, storeScope(1));
  EXPECT_EQ(s.rows().back().context.accountScope, storeScope(9));
}

TEST(EvidenceStore, StalestScopeTiesGoToTheSmallerScope) {
  std::vector<QualifiedObservation> rows;
  for (int scope = 1; scope <= 8; ++scope) rows.push_back(storeRow(scope + 1, scope, scope, fx::kT, true));
  auto s = testing::AutoEvidenceStoreTestView::append(appendAll({}, rows),
                                                      storeRow(1, 50, 50, fx::kT + 10, true), kStoreNow)
               .store;
  EXPECT_EQ(s.rows().size(), 8u);
  for (const auto& r : s.rows()) EXPECT_NE(r.context.accountScope, storeScope(2));
}

TEST(EvidenceStore, StoredFormRoundTripsAndBadFormsLoadEmpty) {
  const auto s = appendAll({}, {storeRow(1, 1, 1, fx::kT, true), storeRow(2, 2, 2, fx::kT + 1, false)});
  const object stored = s.toJson();
  EXPECT_EQ(stored.at("schema"), 1);
  EXPECT_EQ(AutoEvidenceStore::fromJson(json::write(stored), kStoreNow), s);
  EXPECT_EQ(AutoEvidenceStore::fromJson(boost::json::value(stored), kStoreNow), s);
  EXPECT_EQ(s.toString(), "AutoEvidenceStore(2 rows)");
  for (const char* bad : {R"({"schema":2,"rows":[]})", "[]", R"({"schema":1})", R"({"schema":1,"rows":{}})",
                          R"({"schema":"1","rows":[]})", "{", ""})
    EXPECT_TRUE(AutoEvidenceStore::fromJson(std::string_view(bad), kStoreNow).rows().empty()) << bad;

  // Bad rows are skipped one by one; the time rule applies at loading.
  object mixed = stored;
  array& list = mixed["rows"].as_array();
  list.emplace_back(5);
  list.emplace_back(
      testing::QualifiedObservationTestView::toMap(storeRow(3, 3, 3, kStoreNow + 2 * 86'400'000, true)));
  QualifiedObservation defective = storeRow(4, 4, 4, fx::kT, true);
  defective.download->steadyMs = 10;
  list.emplace_back(testing::QualifiedObservationTestView::toMap(defective));
  EXPECT_EQ(AutoEvidenceStore::fromJson(boost::json::value(mixed), kStoreNow), s);
}

TEST(EvidenceStore, LoadingAnOversizedScopeAppliesTheEvictionRule) {
  std::vector<QualifiedObservation> rows;
  array stored;
  for (int i = 0; i < 150; ++i) {
    rows.push_back(storeRow(1, i + 1, i + 1, fx::kT + i * 1000, i % 3 == 0));
    stored.emplace_back(testing::QualifiedObservationTestView::toMap(rows.back()));
  }
  auto loaded =
      AutoEvidenceStore::fromJson(boost::json::value(object{{"schema", 1}, {"rows", stored}}), kStoreNow);
  EXPECT_EQ(loaded.rows().size(), 100u);
  EXPECT_EQ(loaded, appendAll({}, rows));
}

TEST(EvidenceStore, QueryAndAdoption) {
  auto unknownClass = testing::QualifiedObservationTestView::withCpuClass(storeRow(1, 1, 1, fx::kT, true),
                                                                          CpuCapacityClass::unknown);
  const auto s = appendAll({}, {unknownClass, storeRow(1, 2, 2, fx::kT + 1, false)});
  const EvidenceContext known = fx::context(storeScope(1));
  EXPECT_EQ(s.query(known.key()).size(), 1u);
  EXPECT_EQ(s.query(unknownClass.context.key()).size(), 1u);
  // Rows are filed under context keys, never lane keys.
  EXPECT_TRUE(s.query(autoLaneContextKey(known, AutoLane::cdnWss)).empty());

  EXPECT_EQ(s.adoptCpuClass(CpuCapacityClass::unknown), s);
  const auto adopted = s.adoptCpuClass(CpuCapacityClass::above8);
  EXPECT_EQ(adopted.rows()[0].context.cpuClass, CpuCapacityClass::above8);
  EXPECT_EQ(adopted.rows()[1].context.cpuClass, CpuCapacityClass::upTo8);
  EXPECT_EQ(adopted.adoptCpuClass(CpuCapacityClass::upTo1), adopted);

  const std::string to = "cccccccccccccccccccccccccccccccc";
  EXPECT_EQ(s.adoptRouteDigest(fx::kRoute, fx::kRoute), s);
  EXPECT_EQ(s.adoptRouteDigest(to, fx::kRoute), s);
  const auto moved = s.adoptRouteDigest(fx::kRoute, to);
  EXPECT_EQ(moved.query(known.withRouteDigest(to).key()).size(), 1u);
  EXPECT_TRUE(moved.query(known.key()).empty());
  // The rewritten key is the one the lane rules give.
  EXPECT_EQ(moved.rows()[1].context.key(), autoKeyWithRouteDigest(known.key(), fx::kRoute, to));
}

}  // namespace
}  // namespace qb
