/*
 * Runs SupportCollector against in-memory callbacks and checks the snapshot it returns.
 * CollectorRig fills in the log reader, state builders, salt, last session start and live flag
 * with the answers of a Linux machine whose helper is stopped; a test swaps the callbacks it cares
 * about and calls collect(), which drives the coroutine on the rig's io_context. The snapshot is
 * then read through its items (a size or a reason for each source), its missing list (reasons) and
 * its log and state parts (the data). Parts are addressed by index, so the order of the sources
 * matters.
 */
#include "qb_core/support/support_collector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using R = SupportMissingReason;

// Equal to 2023-11-14T22:13:20Z, the session start that the expected notes below spell out.
const SupportSessionTime kStart{std::chrono::milliseconds(1700000000000)};

// The value is stored in the lambda and not in the coroutine frame, so the builder has to outlive
// the awaitable it returned.
SupportStateBuilder yieldsState(bj::value v) {
  return [v]() -> asio::awaitable<SupportStateResult> { co_return v; };
}
SupportStateBuilder absentState(R reason) {
  return [reason]() -> asio::awaitable<SupportStateResult> {
    throw SupportStateAbsent(reason);
    // Not reached, but this co_return makes the lambda a coroutine: the exception comes out when
    // the result is awaited, not when the builder is called.
    co_return bj::value(nullptr);
  };
}
// A plain exception carries no reason of its own, unlike SupportStateAbsent; the snapshot shows
// such a source as error.
SupportStateBuilder failingState() {
  return []() -> asio::awaitable<SupportStateResult> {
    throw std::runtime_error("store unreadable");
    co_return bj::value(nullptr);
  };
}

std::vector<std::uint8_t> collectorBytes(std::string_view s) { return {s.begin(), s.end()}; }

// readLogs and sessionLive capture this, so a rig must stay where it was built; its io_context
// already rules out copying. Set live before collect() and read readerCalls after it, as the
// callbacks use them while the collection runs.
struct CollectorRig {
  asio::io_context io;
  SupportCollector collector;
  bool live = false;
  int readerCalls = 0;

  CollectorRig() {
    collector.variant = SupportVariant::linux;
    collector.readLogs = [this](SupportVariant,
                                std::vector<SupportSource> sources) -> asio::awaitable<SupportLogReads> {
      ++readerCalls;
      std::vector<std::string> ids;
      for (const auto& s : sources) ids.emplace_back(s.id);
      // EXPECT and not ASSERT: ASSERT expands to a plain return statement, which a coroutine may
      // not contain. It pins both the ids and the order in which the reader is asked for them.
      EXPECT_EQ(ids, (std::vector<std::string>{"app", "helper", "vpnclient"}));
      SupportLogReads reads;
      reads["app"] = SupportLogFound{collectorBytes("2026-01-01T00:00:00Z app start\n"), false, std::nullopt};
      reads["helper"] = SupportLogAbsent{R::notRunning};
      reads["vpnclient"] = SupportLogAbsent{R::notRunning};
      co_return reads;
    };
    // Covers the outcomes a builder can have here: a value, an absence with a reason, an
    // exception, and a null value, which is reported as empty. Tests replace builders by position
    // (0 is history, 1 is auto-journal), so inserting one at the front breaks them.
    collector.stateBuilders = {
        {"history", yieldsState(bj::array{bj::object{{"publicPrefix", "198.51.100.0/24"}}})},
        {"auto-journal", yieldsState(bj::object{{"entries", bj::array{bj::object{{"observedAtMs", 5}}}}})},
        {"auto-intent", absentState(R::notRunning)},
        {"auto-ledger", yieldsState(bj::object{{"schema", 1}, {"entries", bj::array{}}})},
        {"settings", yieldsState(bj::object{{"server", "auto"}, {"Password", "p"}})},
        {"device", yieldsState(bj::object{})},
        {"network", yieldsState(bj::object{{"publicPrefix", "198.51.100.0/24"}})},
        {"status", failingState()},
        {"versions", yieldsState(nullptr)},
    };
    collector.newSalt = [] {
      SupportNetSalt salt{};
      salt.fill(9);
      return salt;
    };
    collector.lastSessionStart = []() -> asio::awaitable<std::optional<SupportSessionTime>> {
      co_return kStart;
    };
    // Reads the member at call time, so a test can flip live between two collections of one rig.
    collector.sessionLive = [this] { return live; };
  }

  SupportSnapshot collect() { return testing::runFor(io, collector.collect(), 10s); }
};

// Joins the items in snapshot order as "id=size " or "id=reason ", with a blank after the last one
// too. An item without bytes must have a reason, since missing is dereferenced without a check.
std::string itemsText(const SupportSnapshot& s) {
  std::string text;
  for (const auto& item : s.items) {
    text += std::string(item.source.id) + "=";
    text += item.bytes ? std::to_string(*item.bytes) : std::string(supportMissingReasonWire(*item.missing));
    text += " ";
  }
  return text;
}

std::string missingText(const SupportSnapshot& s) {
  std::string text;
  for (const auto& m : s.missing)
    text += m.source + "=" + std::string(supportMissingReasonWire(m.reason)) + " ";
  return text;
}

TEST(SupportCollector, LinuxSnapshotWithTheHelperStopped) {
  CollectorRig rig;
  auto s = rig.collect();
  EXPECT_EQ(s.variant, SupportVariant::linux);
  std::string app = "2026-01-01T00:00:00Z app start\n";
  // The sizes are those of the sanitized JSON. settings is {"server":"auto"}, 17 bytes, because
  // the Password key is gone by then; history is the same object as network inside a pair of
  // brackets, so 33 + 2 = 35.
  EXPECT_EQ(itemsText(s),
            "app=" + std::to_string(app.size()) +
                " helper=not_running vpnclient=not_running history=35 auto-journal=32 "
                "auto-intent=not_running auto-ledger=25 settings=17 device=2 network=33 status=error "
                "versions=empty ");
  // First come the sources that were tried and gave nothing, in item order, then the eight that do
  // not belong to the Linux variant. The latter are listed here although they have no item.
  EXPECT_EQ(missingText(s),
            "helper=not_running vpnclient=not_running auto-intent=not_running status=error versions=empty "
            "apple-app=not_applicable tunnel=not_applicable tunnel-sysex=not_applicable "
            "android-engine=not_applicable android-logcat=not_applicable store-plugin=not_applicable "
            "store-control=not_applicable store-causal=not_applicable ");
  ASSERT_EQ(s.logParts.size(), 1u);
  EXPECT_EQ(s.logParts[0].sourceId, "app");
  // 2 MiB for app; the next test sees 4 MiB for helper, so the cap goes with the source.
  EXPECT_EQ(s.logParts[0].cap, 2097152);
  EXPECT_EQ(s.logParts[0].extension, "log");
  EXPECT_FALSE(s.logParts[0].note);
  // One call of the reader serves all three log sources.
  EXPECT_EQ(rig.readerCalls, 1);

  // A state that gave a reason gets no part, so the indexes close up: with auto-intent left out,
  // auto-ledger is 2, settings 3, device 4 and network 5.
  std::vector<std::string> stateIds;
  for (const auto& p : s.stateParts) stateIds.push_back(p.sourceId);
  EXPECT_EQ(stateIds, (std::vector<std::string>{"history", "auto-journal", "auto-ledger", "settings",
                                                "device", "network"}));
  // Sanitized with one salt for the whole collection.
  EXPECT_EQ(bj::serialize(s.stateParts[3].value), R"({"server":"auto"})");
  EXPECT_EQ(bj::serialize(s.stateParts[4].value), "{}");
  // history and network hold the same prefix, so one shared salt must mask both to the same text;
  // this is what lets a reader match them up.
  EXPECT_EQ(s.stateParts[0].value.as_array()[0].at("publicPrefix"), s.stateParts[5].value.at("publicPrefix"));
  EXPECT_NE(s.stateParts[5].value.at("publicPrefix"), "198.51.100.0/24");
  // Each state's size is its compact JSON's.
  for (const auto& part : s.stateParts) {
    for (const auto& item : s.items) {
      if (item.source.id == part.sourceId) {
        EXPECT_EQ(item.bytes, static_cast<std::int64_t>(bj::serialize(part.value).size())) << part.sourceId;
      }
    }
  }
}

TEST(SupportCollector, ReaderGapsAndFailures) {
  CollectorRig rig;
  rig.collector.readLogs = [](SupportVariant,
                              std::vector<SupportSource>) -> asio::awaitable<SupportLogReads> {
    SupportLogReads reads;
    reads["app"] = SupportLogFound{{}, true, std::nullopt};  // nothing kept: empty
    // vpnclient gets no answer at all in this map, and the collector reports that as error instead
    // of dropping the source.
    reads["helper"] = SupportLogFound{collectorBytes("h\n"), true, std::string("a note")};
    co_return reads;
  };
  auto s = rig.collect();
  // 36 characters cover the three log items (10 + 9 + 16) and the first letter of history, which
  // leaves the state items out of the comparison.
  EXPECT_EQ(itemsText(s).substr(0, 36), "app=empty helper=2 vpnclient=error h");
  ASSERT_EQ(s.logParts.size(), 1u);
  EXPECT_TRUE(s.logParts[0].truncated);
  EXPECT_EQ(s.logParts[0].note, "a note");
  EXPECT_EQ(s.logParts[0].cap, 4194304);

  rig.collector.readLogs = [](SupportVariant,
                              std::vector<SupportSource>) -> asio::awaitable<SupportLogReads> {
    throw std::runtime_error("reader broke");
    co_return SupportLogReads{};
  };
  // The reader's exception does not leave collect(): each log it was asked for becomes an error
  // item.
  s = rig.collect();
  EXPECT_EQ(itemsText(s).substr(0, 36), "app=error helper=error vpnclient=err");
  // A missing builder is not applicable.
  rig.collector.stateBuilders.erase(rig.collector.stateBuilders.begin());
  s = rig.collect();
  EXPECT_NE(missingText(s).find("history=not_applicable"), std::string::npos);
}

TEST(SupportCollector, OldJournalNotedOnlyWhileTheTunnelIsDown) {
  CollectorRig rig;
  std::int64_t hourBefore = kStart.time_since_epoch().count() - 3600 * 1000;
  // The newest entry counts, so the note must name 21:13:20 and not the time 5 seconds before it.
  // The entry without observedAtMs is passed over.
  rig.collector.stateBuilders[1].second = yieldsState(
      bj::object{{"entries", bj::array{bj::object{{"observedAtMs", hourBefore - 5000}},
                                       bj::object{{"observedAtMs", hourBefore}}, bj::object{{"x", 1}}}}});
  auto s = rig.collect();
  ASSERT_EQ(s.stateParts[1].sourceId, "auto-journal");
  EXPECT_EQ(s.stateParts[1].note,
            "its newest entry (2023-11-14T21:13:20Z) is older than the start of the last "
            "session (2023-11-14T22:13:20Z): not that session's evidence");
  // Same old journal, but with a live tunnel the note is left out.
  rig.live = true;
  EXPECT_FALSE(rig.collect().stateParts[1].note);
  rig.live = false;
  // An unknown or failing session start writes no notes.
  rig.collector.lastSessionStart = []() -> asio::awaitable<std::optional<SupportSessionTime>> {
    co_return std::nullopt;
  };
  EXPECT_FALSE(rig.collect().stateParts[1].note);
  rig.collector.lastSessionStart = []() -> asio::awaitable<std::optional<SupportSessionTime>> {
    throw std::runtime_error("history unreadable");
    co_return std::nullopt;
  };
  // The failure is swallowed and costs only the note; the journal itself is still collected.
  EXPECT_FALSE(rig.collect().stateParts[1].note);
  // The builder's own note wins.
  rig.collector.lastSessionStart = []() -> asio::awaitable<std::optional<SupportSessionTime>> {
    co_return kStart;
  };
  rig.collector.stateBuilders[1].second = []() -> asio::awaitable<SupportStateResult> {
    co_return SupportStateNoted{bj::object{{"entries", bj::array{bj::object{{"observedAtMs", 1}}}}},
                                "own note"};
  };
  // An entry at 1 ms is far older than kStart and the tunnel is down, so the collector's own note
  // would apply here too if the builder had given none.
  EXPECT_EQ(rig.collect().stateParts[1].note, "own note");
}

TEST(SupportCollector, TunnelLogOfAnOlderSessionIsNoted) {
  CollectorRig rig;
  rig.collector.variant = SupportVariant::ios;
  std::string log;
  // Captures log by reference, so each assignment below changes what the next collection reads.
  rig.collector.readLogs = [&log](SupportVariant,
                                  std::vector<SupportSource>) -> asio::awaitable<SupportLogReads> {
    SupportLogReads reads;
    reads["tunnel"] = SupportLogFound{collectorBytes(log), false, std::nullopt};
    reads["apple-app"] = SupportLogFound{collectorBytes(log), false, std::nullopt};
    co_return reads;
  };
  log = "2023-11-14T20:00:00.250Z tunnel up\n";
  auto s = rig.collect();
  ASSERT_EQ(s.logParts.size(), 2u);
  // apple-app comes first although the reader filled in tunnel first.
  EXPECT_EQ(s.logParts[0].sourceId, "apple-app");
  EXPECT_FALSE(s.logParts[0].note);  // only the tunnel logs carry it
  // The line's .250 is cut off, as notes print whole seconds.
  EXPECT_EQ(s.logParts[1].note,
            "its last line (2023-11-14T20:00:00Z) is older than the start of the last session "
            "(2023-11-14T22:13:20Z): not that session's evidence");
  // Without a time there is nothing to compare, so no note is made.
  log = "tunnel up without a time\n";
  EXPECT_FALSE(rig.collect().logParts[1].note);
  log = "2023-11-14T23:00:00Z after the start\n";
  EXPECT_FALSE(rig.collect().logParts[1].note);
}

TEST(SupportCollector, SessionStartAndNewestObserved) {
  DiagnosticsEntry a, b, c;
  a.time = MillisTime(std::chrono::milliseconds(5000));
  a.session = SessionStats{};
  b.time = MillisTime(std::chrono::milliseconds(9000));  // newer, but no statistics
  c.time = MillisTime(std::chrono::milliseconds(7000));
  c.session = SessionStats{};
  // The newest entry that has statistics wins: 9000 is skipped for lack of them, which leaves 7000
  // over 5000.
  EXPECT_EQ(supportLastSessionStart({a, b, c}), SupportSessionTime(std::chrono::milliseconds(7000)));
  EXPECT_FALSE(supportLastSessionStart({b}));
  EXPECT_FALSE(supportLastSessionStart({}));

  // Integers and doubles both count, so 7.0 gives 7 ms. The bare 7 is no object and "9" is a
  // string; both are skipped without spoiling the rest.
  EXPECT_EQ(
      support_detail::newestObserved(bj::parse(R"({"entries":[{"observedAtMs":3},{"observedAtMs":7.0},7,)"
                                               R"({"observedAtMs":"9"}]})")),
      SupportSessionTime(std::chrono::milliseconds(7)));
  EXPECT_FALSE(support_detail::newestObserved(bj::value(bj::array{})));
  EXPECT_FALSE(support_detail::newestObserved(bj::value(bj::object{{"entries", bj::object{}}})));
  EXPECT_FALSE(support_detail::newestObserved(bj::value(bj::object{{"entries", bj::array{bj::object{}}}})));
  // The 999 ms are dropped, not rounded up to 14:07:10.
  EXPECT_EQ(support_detail::isoUtc(SupportSessionTime(std::chrono::milliseconds(1709647629999))),
            "2024-03-05T14:07:09Z");
}

}  // namespace
}  // namespace qb
