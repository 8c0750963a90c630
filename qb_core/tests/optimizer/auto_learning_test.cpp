/*
 * Tests AutoLearning, a value that holds what was learned for one account and is changed by making
 * copies. Its stored form is compared with golden JSON files: toText must write them and fromJson
 * must read them back to the same text. fullLearning and sparseLearning build the matching values
 * in code, so a change to either must go together with its file. Edited copies of the full file
 * show what reading drops, and the remaining tests cover the size bounds of the maps, the change
 * of account and the choice of speed policy.
 */
#include "qb_core/optimizer/auto_learning.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

namespace fx = evidence_fixtures;
using boost::json::object;
using boost::json::value;

// Used both as the key of the plan context and inside the pending experiment, so the two refer to
// the same plan.
constexpr const char* kLearningPlanId = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
constexpr const char* kLearningPolicy = R"({"schema": 1, "observed_at": 1700000000,
  "revision": "0123456789abcdef", "source": "radreply",
  "download": {"state": "limited", "bps": 50000000}, "upload": {"state": "unknown"}})";

value learningGolden(const std::string& name) {
  const auto path = std::filesystem::path(QB_SOURCE_DIR) / "qb_core/tests/optimizer/fixtures" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Copying through rdbuf leaves the stream good, while a file that could not be opened is neither
  // good nor at its end. The failure then names the path before the parser throws on the empty
  // text.
  EXPECT_TRUE(in.good() || in.eof()) << path;
  return boost::json::parse(text.str());
}

AutoIncumbentRecord learningRecord() {
  AutoIncumbentRecord r;
  r.pair = {4, true};
  r.previous = {{8, true}};
  r.sinceMs = fx::kT;
  r.promotionKeys = {"e1:2"};
  // The same pair stands in retired and in retiredUntil, which adds how often it was retired and
  // until when.
  r.retired = {{2, false}};
  r.retiredUntil = {{{2, false}, {1, fx::kT + 1000}}};
  return r;
}

// The default session id is also the promotion key in learningRecord and the UDP key in
// fullLearning, so all of them name one session.
PendingExperiment learningPending(std::string sessionId = "e1:2") {
  PendingExperiment p;
  p.sessionId = std::move(sessionId);
  p.planId = kLearningPlanId;
  p.contextKey = fx::context().key();
  p.purpose = AutoExperimentPurpose::challenger;
  p.download = fx::witness(WitnessDirection::download);
  p.upload = fx::witness(WitnessDirection::upload);
  p.capRevisionAtConnect = fx::kCapRevision;
  p.atMs = fx::kT;
  return p;
}

// Every field and every optional key set.
AutoLearning fullLearning() {
  AutoLearning l;
  l.user = fx::kScope;
  l.speedPolicy = SpeedPolicySnapshot::fromApi(boost::json::parse(kLearningPolicy));
  l.cursor = AutoJournalCursor{"e1", 7};
  l.evidence = AutoEvidenceStore{}.appended(fx::measuredRow(), fx::kT);
  // The with... methods leave the object alone and return a changed copy, so each result has to be
  // assigned back.
  l = l.withPlanContext(kLearningPlanId, fx::context());
  l = l.withIncumbent(fx::context().key(),
                      AutoIncumbentState{learningRecord(), AutoRates{9000, 4000, false}, fx::kT});
  l = l.withPending(learningPending());
  l = l.withUdpStability(fx::context().key(),
                         AutoUdpStability{}.with("e1:2", {true, fx::kT, AutoUdpOutcome::stable}));
  return l;
}

// Only what must be there, and states that lack their optional parts.
AutoLearning sparseLearning() {
  AutoLearning l;
  // One state has a rate hint but neither record nor time, and the next has nothing at all. They
  // go in as ctx-b before ctx-a, so a writer that sorted its keys would not keep this order.
  l = l.withIncumbent("ctx-b", AutoIncumbentState{std::nullopt, AutoRates{100, 50, true}, std::nullopt});
  l = l.withIncumbent("ctx-a", AutoIncumbentState{});
  return l;
}

TEST(AutoLearning, WritesTheStoredFormAndReadsItBackInKeyOrder) {
  struct Case {
    const char* file;
    AutoLearning learning;
  } cases[] = {
      {"learning_full.json", fullLearning()},
      {"learning_sparse.json", sparseLearning()},
      {"learning_empty.json", AutoLearning{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The file is parsed and written again, so its white space does not matter. The order of its
    // keys does, since Boost.JSON objects keep the order of insertion.
    const std::string golden = json::write(learningGolden(c.file));
    EXPECT_EQ(c.learning.toText(), golden);
    const AutoLearning back = AutoLearning::fromJson(boost::json::parse(golden), fx::kT);
    EXPECT_EQ(back.toText(), golden);
  }
  // The empty learning writes exactly its four keys, and the sparse one no
  // null where a part is absent.
  std::vector<std::string> keys;
  for (const auto& kv : AutoLearning{}.toJson()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "evidence", "planContexts", "incumbents"}));
  EXPECT_EQ(sparseLearning().toText().find("null"), std::string::npos);
}

// Each case edits a fresh copy of the full file and checks what is left after reading. A part that
// does not fit is dropped by itself, such as a pending entry whose key differs from its session
// id, but a wrong or missing schema number empties the whole learning.
TEST(AutoLearning, ReadingDropsWhatDoesNotFitAndNeverFails) {
  const value full = learningGolden("learning_full.json");
  const std::string key = fx::context().key();
  struct Case {
    const char* what;
    // Plain function pointers take only lambdas without captures, so the context key is handed in
    // as an argument.
    void (*edit)(object&, const std::string& key);
    void (*check)(const AutoLearning&, const std::string& key);
  } cases[] = {
      {"schema 2", [](object& m, const std::string&) { m["schema"] = 2; },
       [](const AutoLearning& l, const std::string&) { EXPECT_EQ(l.toText(), AutoLearning{}.toText()); }},
      {"no schema", [](object& m, const std::string&) { m.erase("schema"); },
       [](const AutoLearning& l, const std::string&) { EXPECT_FALSE(l.user); }},
      {"pending under another key",
       [](object& m, const std::string&) {
         auto& pending = m["pending"].as_object();
         pending["e1:3"] = pending["e1:2"];
         pending.erase("e1:2");
       },
       [](const AutoLearning& l, const std::string&) { EXPECT_TRUE(l.pending.empty()); }},
      {"rate hint with down 0",
       [](object& m, const std::string& k) {
         m["incumbents"].as_object()[k].as_object()["rateHint"].as_object()["down"] = 0;
       },
       [](const AutoLearning& l, const std::string& k) {
         const AutoIncumbentState* s = l.incumbents.find(k);
         ASSERT_TRUE(s);
         // A rate of 0 is not usable, so the hint goes together with its time, while the record
         // beside it stays.
         EXPECT_FALSE(s->rateHint);
         EXPECT_FALSE(s->rateHintAtMs);
         EXPECT_TRUE(s->record);
       }},
      {"rate hint without floor",
       [](object& m, const std::string& k) {
         m["incumbents"].as_object()[k].as_object()["rateHint"].as_object().erase("floor");
       },
       [](const AutoLearning& l, const std::string& k) {
         // A missing floor reads as true and does not cost the hint.
         EXPECT_TRUE(l.incumbents.find(k)->rateHint->floor);
       }},
      {"rate hint at 0 ms",
       [](object& m, const std::string& k) {
         m["incumbents"].as_object()[k].as_object()["rateHint"].as_object()["atMs"] = 0;
       },
       [](const AutoLearning& l, const std::string& k) {
         EXPECT_TRUE(l.incumbents.find(k)->rateHint);
         // A time of 0 counts as no time, and the hint itself is kept.
         EXPECT_FALSE(l.incumbents.find(k)->rateHintAtMs);
       }},
      {"wrong types everywhere",
       [](object& m, const std::string&) {
         m["user"] = 5;
         m["cursor"] = "e1";
         m["planContexts"] = boost::json::array{};
         // Here the map has the right type but its entry does not. The UDP entry below is an
         // object with nothing in it, and it is dropped as well.
         m["incumbents"] = object{{"x", 1}};
         m["udpStability"] = object{{"x", object{}}};
         m["evidence"] = nullptr;
       },
       [](const AutoLearning& l, const std::string&) {
         EXPECT_FALSE(l.user);
         EXPECT_FALSE(l.cursor);
         EXPECT_TRUE(l.planContexts.empty() && l.incumbents.empty() && l.udpStability.empty());
         EXPECT_TRUE(l.evidence.rows().empty());
         EXPECT_EQ(l.pending.size(), 1u);  // the rest still reads
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    object m = full.as_object();
    c.edit(m, key);
    c.check(AutoLearning::fromJson(m, fx::kT), key);
  }
  // A root that is not an object reads as the empty learning and does not throw.
  for (const char* text : {"[]", "null", "\"x\"", "1"})
    EXPECT_EQ(AutoLearning::fromJson(boost::json::parse(text), fx::kT).toText(), AutoLearning{}.toText());
}

TEST(AutoLearning, BoundedMapsDropTheLeastRecentlyWritten) {
  AutoLearning l;
  // Exactly as many keys as the bound allows, so nothing has been dropped yet.
  for (int i = 0; i < 32; ++i) l = l.withIncumbent("k" + std::to_string(i), AutoIncumbentState{});
  // A rewrite moves the key to the newest place without growing the map.
  l = l.withIncumbent("k0", AutoIncumbentState{learningRecord(), std::nullopt, std::nullopt});
  ASSERT_EQ(l.incumbents.size(), 32u);
  EXPECT_EQ(l.incumbents.entries().back().first, "k0");
  EXPECT_EQ(l.incumbents.entries().front().first, "k1");
  l = l.withIncumbent("k32", AutoIncumbentState{});
  ASSERT_EQ(l.incumbents.size(), 32u);
  // k1 goes, not k0: the rewrite had made k0 the second newest by the time k32 came in.
  EXPECT_FALSE(l.incumbents.contains("k1"));
  EXPECT_TRUE(l.incumbents.find("k0")->record);
  // The stored order survives a round trip, so the bound keeps working.
  const AutoLearning back = AutoLearning::fromJson(l.toJson(), fx::kT);
  EXPECT_EQ(back.incumbents.entries().front().first, "k2");
  EXPECT_EQ(back.incumbents.entries().back().first, "k32");

  AutoLearning p;
  // Nine sessions are more than the bound allows, so the first one has to make room.
  for (int i = 0; i < 9; ++i) p = p.withPending(learningPending("e1:" + std::to_string(i)));
  ASSERT_EQ(p.pending.size(), AutoLearning::kMaxPending);
  EXPECT_FALSE(p.pending.contains("e1:0"));

  // An edited file with more entries than the bound reads as its newest ones.
  object many;
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(i)] = object{};
  const AutoLearning read = AutoLearning::fromJson(object{{"schema", 1}, {"incumbents", many}}, fx::kT);
  ASSERT_EQ(read.incumbents.size(), 32u);
  // Of k0 to k39 the last 32 stay, so the first eight are gone and k8 leads.
  EXPECT_EQ(read.incumbents.entries().front().first, "k8");
}

TEST(AutoLearning, ForAccountKeepsOnlyTheSameAccountsLearning) {
  const AutoLearning mine = fullLearning();
  EXPECT_EQ(AutoLearning::forAccount(mine, fx::kScope).toText(), mine.toText());
  const AutoLearning other = AutoLearning::forAccount(mine, fx::kOtherScope);
  // For another account all that was learned is left behind, and only the new user is filled in.
  AutoLearning expected;
  expected.user = fx::kOtherScope;
  EXPECT_EQ(other.toText(), expected.toText());
  // A learning of no known account is no one's.
  EXPECT_EQ(AutoLearning::forAccount(AutoLearning{}, fx::kScope).user, fx::kScope);
  // A copy never changes the account.
  EXPECT_EQ(mine.copyWith({.cursor = std::optional<AutoJournalCursor>{}}).user, fx::kScope);
  // A cursor passed as an empty optional clears the stored one.
  EXPECT_FALSE(mine.copyWith({.cursor = std::optional<AutoJournalCursor>{}}).cursor);
}

TEST(AutoLearning, KeepsTheUsableSpeedPolicyOfTheSameAccount) {
  const auto usable = SpeedPolicySnapshot::fromApi(boost::json::parse(kLearningPolicy));
  auto unusable = usable;
  // Without a revision the snapshot does not count as usable.
  unusable.revision.reset();
  const std::optional<std::string> me = std::string(fx::kScope);
  // The stored policy is looked at only if it belongs to the current account. The order is then a
  // usable fresh one, a usable stored one, any fresh one, and last any stored one. For another or
  // an unknown account the fresh value is returned even when it is empty.
  struct Case {
    const char* what;
    std::optional<SpeedPolicySnapshot> fresh, stored;
    std::optional<std::string> storedUser;
    std::optional<SpeedPolicySnapshot> kept;
  } cases[] = {
      {"fresh usable wins", usable, unusable, me, usable},
      {"stored usable stays", unusable, usable, me, usable},
      {"neither usable: fresh", unusable, std::nullopt, me, unusable},
      {"no fresh: stored", std::nullopt, unusable, me, unusable},
      {"other account: fresh as it is", unusable, usable, std::string(fx::kOtherScope), unusable},
      {"unknown account: fresh as it is", std::nullopt, usable, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AutoLearning::keepSpeedPolicy(c.fresh, c.stored, c.storedUser, fx::kScope), c.kept) << c.what;
}

}  // namespace
}  // namespace qb
