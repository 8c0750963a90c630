/*
 * Exercises four small stores that each keep their own record under preference keys: endpoint
 * memory, size seeds, automatic learning and the ledger. CountingPrefs counts the changes per key,
 * so the tests can tell a needed write from a superfluous one as well as check the stored text.
 * Time is supplied by the tests, through a manual clock and an io_context for the delayed save and
 * as plain arguments elsewhere, so nothing really waits. The learning and ledger stores are
 * templates and run here on simple fake records, which keeps the checks on the stores' own rules.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/settings/auto_learning_store.hpp"
#include "qb_core/settings/auto_ledger_store.hpp"
#include "qb_core/settings/endpoint_memory_store.hpp"
#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/settings/size_seed_store.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Counts writes of each key.
class CountingPrefs : public MemoryPreferences {
 public:
  // Removals count as well as sets, and so do a test's own set() calls. Tests therefore clear the
  // counts after planting a value, or include that write in the number they expect.
  void apply(const PrefsBatch& batch) override {
    for (const auto& change : batch.changes()) ++writes[change.first];
    MemoryPreferences::apply(batch);
  }
  std::map<std::string, int> writes;
};

const MillisTime kStoresNow = *parseIsoTime("2026-06-01T12:00:00Z");

// Builds one network's entry, verified 24 hours before the fixed time. The closing quote of each
// timestamp is added by hand, and the last line closes both the flags and the entry: 1380 gives
// {"flags":{"maxMtu":1380,"maxMtuVerifiedAt":"..."}}.
std::string verifiedAt(int mtu, bool emergency = false) {
  const std::string t = formatIsoUtc(kStoresNow - std::chrono::hours(24));
  std::string flags = R"({"maxMtu":)" + std::to_string(mtu) + R"(,"maxMtuVerifiedAt":")" + t + "\"";
  if (emergency) flags += R"(,"mtuEmergency":true,"mtuEmergencyAt":")" + t + "\"";
  return "{\"flags\":" + flags + "}}";
}

// The clock scope comes first, so it is in force before the other members are built and is
// released after them. Stores are made inside the tests and go away before the io_context and
// preferences here.
class EndpointMemoryStoreTest : public ::testing::Test {
 protected:
  rt::ManualClock::Scope manual{kStoresNow};
  boost::asio::io_context io;
  std::shared_ptr<CountingPrefs> prefs = std::make_shared<CountingPrefs>();
  std::optional<int> manualMtu;
  // The store gets a callback rather than a number, so it sees the value manualMtu has when it
  // asks. A test must set manualMtu before the store loads. Calling make() again on the same prefs
  // acts as a restart.
  std::unique_ptr<EndpointMemoryStore> make() {
    return std::make_unique<EndpointMemoryStore>(prefs, io.get_executor(), [this] { return manualMtu; });
  }
  // Recording a failed race is simply a handy way to alter the memory and create an entry for the
  // network.
  void change(EndpointMemoryStore& store, const char* net) { store.memory().recordDirectRaceFailed(net); }
};

// Each scheduleSave() restarts the half second. The last one comes at 900 ms and the loop ends at
// 1000 ms, so 399 ms more makes 499 and one more makes 500, when the write happens. A timer that
// was not restarted would already have written during the loop.
TEST_F(EndpointMemoryStoreTest, ABurstOfChangesGivesOneWriteHalfASecondAfterTheLast) {
  auto store = make();
  for (int i = 0; i < 10; ++i) {
    change(*store, "n1");
    store->scheduleSave();
    testing::advance(io, 100ms);
  }
  EXPECT_EQ(prefs->writes["endpointStats"], 0);
  testing::advance(io, 399ms);
  EXPECT_EQ(prefs->writes["endpointStats"], 0);
  testing::advance(io, 1ms);
  EXPECT_EQ(prefs->writes["endpointStats"], 1);
  EXPECT_FALSE(store->savePending());
  // A finished save must not arm itself again; without a new change the count stays at one.
  testing::advance(io, 10s);
  EXPECT_EQ(prefs->writes["endpointStats"], 1);
  // What was written reads back.
  EXPECT_EQ(boost::json::parse(*SafePrefs::stringOrNull(*prefs, "endpointStats")),
            boost::json::value(store->memory().toJson()));
}

// Follows a pending save through its three ends: flush() without loaded data, reset(), which drops
// it, and destruction, which writes it.
TEST_F(EndpointMemoryStoreTest, FlushResetAndDisposeHandleThePendingSave) {
  auto store = make();
  store->flush();  // never loaded: nothing to write
  EXPECT_EQ(prefs->writes["endpointStats"], 0);
  change(*store, "n1");
  store->scheduleSave();
  // This is the store's own reset(): it cancels the pending save and removes the key. Had the
  // timer survived, it would have put the erased data back during the next second.
  store->reset();
  EXPECT_FALSE(store->savePending());
  EXPECT_EQ(prefs->get("endpointStats"), std::nullopt);
  testing::advance(io, 1s);
  EXPECT_EQ(prefs->writes["endpointStats"], 1);                               // the removal only
  EXPECT_EQ(SafePrefs::boolOrNull(*prefs, "mtuManualInheritDropped"), true);  // the marker stays

  change(*store, "n2");
  store->scheduleSave();
  // Here reset() belongs to the unique_ptr and destroys the store. The count of 2 is the earlier
  // removal plus this last write, so a change made just before shutdown is not lost.
  store.reset();  // disposed with a save pending: written now
  EXPECT_EQ(prefs->writes["endpointStats"], 2);
  EXPECT_NE(SafePrefs::stringOrNull(*prefs, "endpointStats")->find("n2"), std::string::npos);
  testing::advance(io, 1s);  // the cancelled timer finds nothing of the store
}

// An entry loses its size when it equals the manual MTU and is not marked as an emergency. With
// 1380 set by hand, n1 is dropped, n2 is kept for its emergency flag, and n3 is kept because 1400
// is a different size.
TEST_F(EndpointMemoryStoreTest, TheInheritedManualMtuIsDroppedOncePerInstallation) {
  prefs->set("endpointStats", "{\"n1\":" + verifiedAt(1380) + ",\"n2\":" + verifiedAt(1380, true) +
                                  ",\"n3\":" + verifiedAt(1400) + "}");
  // Clears the count of the planting write, so the 1 expected below is the repair's own.
  prefs->writes.clear();
  manualMtu = 1380;
  auto store = make();
  EXPECT_FALSE(store->memory().peekFlags("n1")->maxMtu);
  EXPECT_EQ(store->memory().peekFlags("n2")->maxMtu, 1380);  // an emergency keeps its size
  EXPECT_EQ(store->memory().peekFlags("n3")->maxMtu, 1400);
  EXPECT_EQ(prefs->writes["endpointStats"], 1);
  EXPECT_EQ(SafePrefs::boolOrNull(*prefs, "mtuManualInheritDropped"), true);

  // A later start, a network verified at 1380 again: kept.
  prefs->set("endpointStats", "{\"n1\":" + verifiedAt(1380) + "}");
  // manualMtu is still 1380, so n1 would match again; the marker in the preferences is what
  // prevents a second drop. Without it, each start would throw away a size that had since been
  // verified.
  auto later = make();
  EXPECT_EQ(later->memory().peekFlags("n1")->maxMtu, 1380);
}

// 1400 equals the manual value here and is still kept, so the equality rule does not apply to this
// size. The marker is set even though nothing was dropped, which means a later manual value will
// not trigger the repair.
TEST_F(EndpointMemoryStoreTest, AManualMtuOf1400DropsNothingButMarksTheRepair) {
  prefs->set("endpointStats", "{\"n1\":" + verifiedAt(1400) + "}");
  manualMtu = 1400;
  auto store = make();
  EXPECT_EQ(store->memory().peekFlags("n1")->maxMtu, 1400);
  EXPECT_EQ(prefs->writes["endpointStats"], 1);  // the set-up's own write
  EXPECT_EQ(SafePrefs::boolOrNull(*prefs, "mtuManualInheritDropped"), true);
  // A damaged value starts an empty memory.
  prefs->set("endpointStats", std::string("{broken"));
  EXPECT_EQ(make()->memory(), EndpointMemory{});
}

TEST(SizeSeedStore, LoadsOnceSavesOnlyALoadedCacheAndResets) {
  auto prefs = std::make_shared<CountingPrefs>();
  SizeSeedStore store(prefs, [] { return kStoresNow; });
  // Nothing has been loaded yet, so saving does nothing. Otherwise an empty cache could overwrite
  // stored seeds that had not been read.
  store.save();
  EXPECT_EQ(prefs->writes["sizeSeeds"], 0);
  prefs->set("sizeSeeds", std::string("[not json"));
  // This call loads the cache; the broken text gives an empty one. From here save() is allowed to
  // write, and it replaces the broken text with "{}".
  EXPECT_TRUE(store.cache().entries().empty());
  store.save();
  EXPECT_EQ(SafePrefs::stringOrNull(*prefs, "sizeSeeds"), "{}");
  store.reset();
  EXPECT_EQ(prefs->get("sizeSeeds"), std::nullopt);
}

// The learning record as the store sees it.
struct FakeLearning {
  std::optional<std::string> user;
  std::optional<std::string> speedPolicy;
  std::optional<std::int64_t> cursor;
  std::vector<std::string> evidence;

  // Throws on a value of the wrong kind and also when "evidence" is missing, because at() demands
  // the key. The store has to catch this and treat the record as empty.
  static FakeLearning fromJson(const boost::json::value& v, MillisTime) {
    const auto& o = v.as_object();  // throws on another kind, as the real reader may
    FakeLearning l;
    if (auto* u = o.if_contains("user")) l.user = std::string(u->as_string());
    if (auto* p = o.if_contains("speedPolicy")) l.speedPolicy = std::string(p->as_string());
    if (auto* c = o.if_contains("cursor")) l.cursor = c->as_int64();
    for (const auto& e : o.at("evidence").as_array()) l.evidence.emplace_back(e.as_string());
    return l;
  }
  // Unset optionals are left out, but evidence is written even when empty, since fromJson() cannot
  // do without it.
  boost::json::value toJson() const {
    boost::json::object o;
    if (user) o["user"] = *user;
    if (speedPolicy) o["speedPolicy"] = *speedPolicy;
    if (cursor) o["cursor"] = *cursor;
    boost::json::array e;
    for (const auto& x : evidence) e.emplace_back(x);
    o["evidence"] = e;
    return o;
  }
};

using FakeLearningStore = AutoLearningStoreOf<FakeLearning>;

FakeLearning withEvidence(FakeLearning l, const char* row) {
  l.evidence.push_back(row);
  return l;
}

// An update that began before a reset must not bring the erased evidence back. The caller notes
// resetGeneration at its start and hands it to update(), which skips the change if the number has
// moved since.
TEST(AutoLearningStore, AResetDropsAnUpdateThatStartedBeforeIt) {
  auto prefs = std::make_shared<CountingPrefs>();
  FakeLearningStore store(prefs);
  EXPECT_TRUE(store.load().evidence.empty());
  FakeLearning first{"ana", "policy", 7, {"a"}};
  store.save(first);
  // The counter is static, so it is shared by all stores of this type and can carry over from
  // another test. That is why the test notes its value instead of expecting a fixed number.
  const auto seen = FakeLearningStore::resetGeneration;
  store.reset();
  // The reset itself may write, as it keeps the account, policy and cursor, so the count is taken
  // after it.
  const int writes = prefs->writes["autoLearning"];
  const auto answer = store.update([](FakeLearning l) { return withEvidence(l, "late"); }, seen);
  EXPECT_EQ(prefs->writes["autoLearning"], writes);  // nothing written
  EXPECT_EQ(answer.user, "ana");                     // the account, policy and cursor stay
  EXPECT_EQ(answer.speedPolicy, "policy");
  EXPECT_EQ(answer.cursor, 7);
  EXPECT_TRUE(answer.evidence.empty());
  // With the present generation, or none, the change is written.
  EXPECT_EQ(
      store.update([](FakeLearning l) { return withEvidence(l, "b"); }, FakeLearningStore::resetGeneration)
          .evidence,
      std::vector<std::string>{"b"});
  EXPECT_EQ(store.update([](FakeLearning l) { return withEvidence(l, "c"); }).evidence,
            (std::vector<std::string>{"b", "c"}));
  const auto beforeClear = FakeLearningStore::resetGeneration;
  // Unlike reset(), clear() removes the whole key, account included. It also moves the generation
  // on, so the late update below must not create the key again.
  store.clear();
  EXPECT_EQ(prefs->get("autoLearning"), std::nullopt);
  EXPECT_EQ(store.update([](FakeLearning l) { return withEvidence(l, "x"); }, beforeClear).evidence.size(),
            0u);
  EXPECT_EQ(prefs->get("autoLearning"), std::nullopt);
}

TEST(AutoLearningStore, UnreadableLearningIsEmptyAndCpuClassesTravelByName) {
  auto prefs = std::make_shared<CountingPrefs>();
  FakeLearningStore store(prefs);
  // Three failures: valid JSON that is not an object, an object whose evidence is not an array,
  // and text that does not parse.
  for (const char* text : {"[]", "{\"evidence\":5}", "nope"}) {
    prefs->set("autoLearning", std::string(text));
    EXPECT_FALSE(store.load().user) << text;
  }
  EXPECT_EQ(store.lastCpuClass(), std::nullopt);
  store.rememberCpuClass("upTo4");
  EXPECT_EQ(store.lastCpuClass(), "upTo4");
  // Neither "unknown" nor an unrecognised name replaces the class already stored. The loop below
  // checks the reading side too, where the same two names count as no class.
  store.rememberCpuClass("unknown");
  store.rememberCpuClass("huge");
  EXPECT_EQ(store.lastCpuClass(), "upTo4");
  for (const char* stored : {"unknown", "huge"}) {
    prefs->set("autoCpuClass", std::string(stored));
    EXPECT_EQ(store.lastCpuClass(), std::nullopt) << stored;
  }
  store.reset();
  EXPECT_EQ(SafePrefs::stringOrNull(*prefs, "autoCpuClass"), "huge");  // a reset keeps the class
}

// The ledger as the store sees it: entries by account, a damaged read
// replaced by one "damaged" entry.
struct FakeLedgerClock {
  std::int64_t wallMs;
};
struct FakeLedger {
  std::vector<std::string> accounts;
  std::int64_t readAtMs = 0;
  // Read holds a FakeLedger by value, so it can only be defined once this struct is complete; the
  // body of fromJson() has to follow it for the same reason.
  struct Read;
  static Read fromJson(const LedgerInput& in, const FakeLedgerClock& clock);
  boost::json::value toJson() const {
    boost::json::array out;
    for (const auto& a : accounts) out.emplace_back(a);
    return out;
  }
  // Returns a changed copy and leaves the original alone, so the store can compare the two and
  // skip the write when they are equal.
  FakeLedger clearAccount(const std::string& scope) const {
    FakeLedger out = *this;
    std::erase(out.accounts, scope);
    return out;
  }
  // The reading time is left out because toJson() does not store it; a difference in it alone is
  // no reason to write.
  bool operator==(const FakeLedger& o) const { return accounts == o.accounts; }
};

struct FakeLedger::Read {
  FakeLedger ledger;
  bool damaged;
};

// An absent value gives an empty, undamaged ledger, while anything other than a JSON array gives
// the "damaged" entry. The time is set before the branches, so all outcomes carry it.
FakeLedger::Read FakeLedger::fromJson(const LedgerInput& in, const FakeLedgerClock& clock) {
  FakeLedger l;
  l.readAtMs = clock.wallMs;
  if (std::holds_alternative<std::monostate>(in)) return {l, false};
  const auto* v = std::get_if<boost::json::value>(&in);
  if (!v || !v->is_array()) {
    l.accounts = {"damaged"};
    return {l, true};
  }
  for (const auto& a : v->as_array()) l.accounts.emplace_back(a.as_string());
  return {l, false};
}

TEST(AutoLedgerStore, ADamagedLedgerIsReplacedAtOnceAndClearAccountWritesOnlyAChange) {
  auto prefs = std::make_shared<CountingPrefs>();
  AutoLedgerStoreOf<FakeLedger, FakeLedgerClock> store(prefs);
  const MillisTime now = kStoresNow;
  EXPECT_TRUE(store.load(now).accounts.empty());
  EXPECT_EQ(prefs->writes["autoLedger"], 0);  // absent: no write
  EXPECT_EQ(store.load(now).readAtMs, kStoresNow.time_since_epoch().count());

  // The damaged flag makes load() write the replacement straight away. The text {oops becomes
  // ["damaged"] with one write, and a later load finds a readable ledger.
  prefs->set("autoLedger", std::string("{oops"));
  prefs->writes.clear();
  EXPECT_EQ(store.load(now).accounts, std::vector<std::string>{"damaged"});
  EXPECT_EQ(SafePrefs::stringOrNull(*prefs, "autoLedger"), "[\"damaged\"]");
  EXPECT_EQ(prefs->writes["autoLedger"], 1);

  store.save(FakeLedger{{"a", "b"}});
  prefs->writes.clear();
  // No entry is called "zzz", so the ledger stays equal and nothing is written. Clearing "a" does
  // change it and leaves ["b"].
  store.clearAccount("zzz", now);
  EXPECT_EQ(prefs->writes["autoLedger"], 0);
  store.clearAccount("a", now);
  EXPECT_EQ(SafePrefs::stringOrNull(*prefs, "autoLedger"), "[\"b\"]");
}

}  // namespace
}  // namespace qb
