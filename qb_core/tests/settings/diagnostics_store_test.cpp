/*
 * Checks that the stored session records survive damage and edits by other programs, and that
 * their list stays in order and bounded. The tests save through a store over in-memory
 * preferences, alter the raw JSON under its key, and load again to see what is kept. Two further
 * tests cover the filter for the support history and the server directory, where unusable text
 * also loads as none.
 */
#include "qb_core/settings/diagnostics_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/settings/server_directory_store.hpp"
#include "qb_core/testing/session_records.hpp"

namespace qb {
namespace {

using testing::Rec;

std::shared_ptr<MemoryPreferences> diagPrefsWith(std::string text) {
  auto prefs = std::make_shared<MemoryPreferences>();
  prefs->set("diagnostics", std::move(text));
  return prefs;
}

TEST(DiagnosticsStore, DamagedValuesReadAsEmptyAndBrokenElementsAreDropped) {
  // The first two parse but are no array; the last two do not parse at all.
  for (const char* text : {"42", "{\"time\":\"x\"}", "not json", "[1"}) {
    EXPECT_TRUE(DiagnosticsStore(diagPrefsWith(text)).load().empty()) << text;
  }
  auto prefs = std::make_shared<MemoryPreferences>();
  // A number instead of a text under the key: it reads as empty, and the first upsert below
  // replaces it.
  prefs->set("diagnostics", std::int64_t{3});
  EXPECT_TRUE(DiagnosticsStore(prefs).load().empty());

  DiagnosticsStore writer(prefs);
  writer.upsert(Rec(10).entry());
  writer.upsert(Rec(5).entry());
  auto list = boost::json::parse(*SafePrefs::stringOrNull(*prefs, "diagnostics")).as_array();
  // Both inserts go to index 1, so the later one lands in front. The array ends up as "text",
  // record 10, {"time":"x"}, {"time":5}, record 5, and the two good records must load in that
  // order.
  list.insert(list.begin() + 1, boost::json::value{{"time", 5}});                   // time not a text
  list.insert(list.begin() + 1, boost::json::value{{"time", "x"}, {"errors", 1}});  // unreadable
  list.insert(list.begin(), boost::json::value("text"));
  prefs->set("diagnostics", boost::json::serialize(list));
  const auto loaded = DiagnosticsStore(prefs).load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].time, Rec(10).entry().time);
  EXPECT_EQ(loaded[1].time, Rec(5).entry().time);
}

TEST(DiagnosticsStore, TheSameInstantReplacesInPlaceAndTheOldestLeaveAfterAHundred) {
  auto prefs = std::make_shared<MemoryPreferences>();
  DiagnosticsStore store(prefs);
  store.upsert(Rec(30).entry());
  store.upsert(Rec(20).entry());
  store.upsert(Rec(10).entry());
  // The stored record of 20 minutes ago, rewritten by another program in
  // another time zone: still the same instant.
  auto list = boost::json::parse(*SafePrefs::stringOrNull(*prefs, "diagnostics")).as_array();
  // Adds two hours to the clock time and swaps the final Z for +02:00: 12:00Z becomes 14:00+02:00,
  // the same instant in other text.
  std::string local = formatIsoUtc(Rec(20).entry().time + std::chrono::hours(2));
  local = local.substr(0, local.size() - 1) + "+02:00";
  list[1].as_object()["time"] = local;
  prefs->set("diagnostics", boost::json::serialize(list));
  auto replacement = Rec(20).entry();
  replacement.serverId = "buc-2";
  // A comparison of texts would miss the match and leave four entries. The size of 3 and the new
  // serverId at index 1 show a replacement in place.
  store.upsert(replacement);
  auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[1].serverId, "buc-2");
  EXPECT_EQ(loaded[1].dist, "website");  // stamped with this build's tag

  // Negative arguments lie after the three records above. The list would reach 103 entries, so the
  // three oldest leave, and the front holds the oldest that stays.
  for (int i = 0; i < 100; ++i) store.upsert(Rec(-1 - i).entry());
  loaded = store.load();
  ASSERT_EQ(loaded.size(), 100u);
  EXPECT_EQ(loaded.front().time, Rec(-1).entry().time);
  EXPECT_EQ(loaded.back().time, Rec(-100).entry().time);
  store.clear();
  // Clearing removes the key itself instead of storing an empty list.
  EXPECT_EQ(prefs->get("diagnostics"), std::nullopt);
}

TEST(DiagnosticsStore, SupportHistoryKeepsThisBuildAndUntaggedEntries) {
  auto website = Rec(3).entry();
  website.dist = "website";
  auto other = Rec(2).entry();
  other.dist = "store";
  const auto untagged = Rec(1).entry();
  // An entry tagged for another distribution is dropped, while one without a tag is kept and
  // reported as "unknown".
  const auto history = supportHistoryJson({website, other, untagged});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].at("dist"), "website");
  EXPECT_EQ(history[1].at("dist"), "unknown");
  EXPECT_EQ(history[1].at("time"), untagged.toJson().at("time"));
}

TEST(ServerDirectoryStore, AbsentOrDamagedGivesNone) {
  auto prefs = std::make_shared<MemoryPreferences>();
  ServerDirectoryStore store(prefs);
  EXPECT_EQ(store.load(), std::nullopt);
  // Also refused are an empty object and one that has nothing but a revision.
  for (const char* text : {"nope", "[]", "{}", "{\"rev\":5}"}) {
    prefs->set("serverDirectory", std::string(text));
    EXPECT_EQ(store.load(), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace qb
