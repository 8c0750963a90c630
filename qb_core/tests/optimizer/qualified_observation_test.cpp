/*
 * Checks how a stored throughput observation is written to JSON, read back and judged fit as
 * evidence. A witness describes one transfer; a row joins a session observation and its context
 * with up to two witnesses, download and upload. The tests start from fixtures that pass, change
 * one or two fields and compare the outcome: a refused read, a dropped field or a specific
 * rejection. Row functions such as the map conversion are reached through a test view, while the
 * row check is called directly. The expected figures depend on the fixture values, so changing a
 * fixture can shift boundaries here.
 */
#include "qb_core/optimizer/qualified_observation.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/testing/qualified_observation_test_view.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::object;
using boost::json::value;
namespace fx = evidence_fixtures;

// Builds a new map on each call, so a test case can edit or erase keys without affecting the next
// one.
object witnessMap() { return fx::witness().toMap(); }

TEST(ThroughputWitness, MapRoundTripsInOrder) {
  ThroughputWitness w = fx::witness(WitnessDirection::upload);
  // A count of zero is left out of the map, so it needs a non-zero value here for "rttLost" to
  // appear among the keys.
  w.rttLost = 3;
  object m = w.toMap();
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.emplace_back(kv.key());
  // The key list is compared as a sequence, so reordering the writes in toMap fails this test even
  // when the content is the same.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "direction", "bytes", "durationMs", "steadyMs", "steadyBytes", "flows", "dataPath",
                      "carrierChanged", "udpActive", "tunnelVerified", "duringSetup", "errored", "cutByCap",
                      "rttSamples", "rttP95Ms", "rttLost", "udpPathWaited", "discovery", "method"}));
  // Goes through JSON text rather than handing the object straight back, so number and text
  // conversion are covered too.
  auto back = ThroughputWitness::fromMap(boost::json::parse(json::write(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
  EXPECT_EQ(back->hash(), w.hash());
  EXPECT_EQ(w.toString(), "ThroughputWitness(upload, 50000000 B in 10000 ms, 8 flows, tcp)");
  w.dataPath.reset();
  EXPECT_EQ(w.toString(), "ThroughputWitness(upload, 50000000 B in 10000 ms, 8 flows, unknown path)");
}

// Covers the fields that make the whole witness unreadable when they are missing, of the wrong
// type or inconsistent with each other. Fields that are merely dropped when bad have their own
// test below.
TEST(ThroughputWitness, ReadingAndPlausibility) {
  struct Case {
    const char* what;
    std::function<void(object&)> change;
    bool reads;
  };
  // The limits are relative to the fixture: 50,000,000 bytes in 10,000 ms over 8 flows. So
  // 50,000,001 steady bytes exceed the total, while an equal count is accepted, and 10,001 steady
  // ms exceed the duration. Flow counts do not form a plain range: 1 and 8 read, 4 and 65 do not.
  // A double is accepted for a byte count when it holds a whole number.
  const Case cases[] = {
      {"4 flows are in the stored bound but not plausible", [](object& m) { m["flows"] = 4; }, false},
      {"65 flows", [](object& m) { m["flows"] = 65; }, false},
      {"1 flow", [](object& m) { m["flows"] = 1; }, true},
      {"steady bytes equal to bytes", [](object& m) { m["steadyBytes"] = m["bytes"]; }, true},
      {"steady bytes above bytes", [](object& m) { m["steadyBytes"] = 50'000'001; }, false},
      {"steady bytes with no steady time", [](object& m) { m["steadyMs"] = 0; }, false},
      {"no steady time without steady bytes",
       [](object& m) {
         // Zero steady time alone is refused because the fixture still carries steady bytes, as
         // the case before shows. Erasing them as well makes the pair consistent again.
         m["steadyMs"] = 0;
         m.erase("steadyBytes");
       },
       true},
      {"steady part longer than the transfer", [](object& m) { m["steadyMs"] = 10'001; }, false},
      {"bytes above 2^40", [](object& m) { m["bytes"] = (std::int64_t{1} << 40) + 1; }, false},
      {"bytes 0", [](object& m) { m["bytes"] = 0; }, false},
      {"whole double bytes", [](object& m) { m["bytes"] = 50'000'000.0; }, true},
      {"duration 0", [](object& m) { m["durationMs"] = 0; }, false},
      {"steady bytes a text", [](object& m) { m["steadyBytes"] = "1"; }, false},
      {"rttLost negative", [](object& m) { m["rttLost"] = -1; }, false},
      {"direction unknown", [](object& m) { m["direction"] = "both"; }, false},
      {"carrierChanged missing", [](object& m) { m.erase("carrierChanged"); }, false},
      {"discovery a number", [](object& m) { m["discovery"] = 0; }, false},
      {"rttSamples missing", [](object& m) { m.erase("rttSamples"); }, false},
  };
  for (const auto& c : cases) {
    object m = witnessMap();
    c.change(m);
    // The label is printed on failure, since every case shares this one assertion.
    EXPECT_EQ(ThroughputWitness::fromMap(m).has_value(), c.reads) << c.what;
  }
}

// A wrong type, an unknown name or an overlong text in these fields costs only that field, not the
// witness. "carrierChanged" and "rttSamples" differ: without them nothing is read.
TEST(ThroughputWitness, BadOptionalFieldsReadAsAbsent) {
  object m = witnessMap();
  m["rttP95Ms"] = "40";
  m["dataPath"] = "carrierPigeon";
  m["udpActive"] = "no";
  m["method"] = std::string(33, 'm');
  auto w = ThroughputWitness::fromMap(m);
  // Has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->rttP95Ms);
  EXPECT_FALSE(w->dataPath);
  EXPECT_FALSE(w->udpActive);
  EXPECT_FALSE(w->method);
  // An absent "rttLost" reads 0 and is not written.
  EXPECT_EQ(w->rttLost, 0);
  EXPECT_FALSE(w->toMap().contains("rttLost"));
  // Here the type is right but the value is negative, and the percentile is still treated as
  // absent.
  m["rttP95Ms"] = -0.5;
  EXPECT_FALSE(ThroughputWitness::fromMap(m)->rttP95Ms);
}

// One edit to a passing row and the rejection it must cause; an empty defect means the edited row
// must still pass.
struct DefectCase {
  const char* what;
  std::function<void(QualifiedObservation&)> change;
  std::optional<EvidenceRejection> defect;
};

// Returns a reference so that edits land in the row itself. The effective profile must be present,
// which is why the case that removes it resets the optional directly.
EffectiveTunnelProfile& effectiveOf(QualifiedObservation& r) { return *r.observation.effective; }

// The number in each label is the step of the check that should answer. Since only one rejection
// is returned, a row with two faults shows which step comes first.
TEST(RowCheck, EveryStepInOrder) {
  using R = EvidenceRejection;
  // Several steps share a rejection: steps 1 and 4 both give noAccountScope, steps 3 and 8
  // effectiveIncomplete, steps 14 and 15 invalidWitness. For those the result alone does not tell
  // which step answered.
  const DefectCase cases[] = {
      {"1 no account scope", [](auto& r) { r.observation.accountScope.reset(); }, R::noAccountScope},
      {"2 no effective profile", [](auto& r) { r.observation.effective.reset(); }, R::noEffective},
      {"3 no data path", [](auto& r) { effectiveOf(r).dataPath.reset(); }, R::unknownCarrier},
      {"3 no granted count", [](auto& r) { effectiveOf(r).grantedConnections.reset(); },
       R::effectiveIncomplete},
      {"4 context scope not hex",
       [](auto& r) {
         // Upper-case digits do not count as a valid scope. The same text goes into the
         // observation so that the two scopes agree and the mismatch of step 5 cannot be the
         // cause.
         r.context.accountScope = "0123456789ABCDEF0123456789ABCDEF";
         r.observation.accountScope = r.context.accountScope;
       },
       R::noAccountScope},
      {"5 other account", [](auto& r) { r.observation.accountScope = fx::kOtherScope; }, R::otherAccount},
      {"6 context does not survive its map", [](auto& r) { r.context.engineVersion = ""; },
       R::invalidContext},
      {"6 route digest not hex", [](auto& r) { r.context.routeDigest = "route"; }, R::invalidContext},
      {"7 entry does not survive its map", [](auto& r) { r.observation.hostEpoch = "e.1"; },
       R::unreadableEntry},
      {"7 requested profile out of range", [](auto& r) { r.observation.requested->mtu = 9000; },
       R::unreadableEntry},
      {"8 no halfActive", [](auto& r) { effectiveOf(r).halfActive.reset(); }, R::effectiveIncomplete},
      {"8 no udpActive", [](auto& r) { effectiveOf(r).udpActive.reset(); }, R::effectiveIncomplete},
      {"9 no lane", [](auto& r) { r.observation.lane.reset(); }, R::unknownLane},
      {"10 no intent", [](auto& r) { r.observation.intent.reset(); }, R::noSessionIdentity},
      {"11 no time", [](auto& r) { r.observation.observedAtMs.reset(); }, R::noObservedTime},
      {"12 errored", [](auto& r) { r.observation.errorCode = "server_unreachable"; }, R::sessionErrored},
      {"13 reconnected", [](auto& r) { r.observation.reconnects = 1; }, R::sessionReconnected},
      {"13 no reconnects counted", [](auto& r) { r.observation.reconnects = 0; }, std::nullopt},
      {"14 download witness of the upload", [](auto& r) { r.download->direction = WitnessDirection::upload; },
       R::invalidWitness},
      {"14 implausible upload", [](auto& r) { r.upload->flows = 4; }, R::invalidWitness},
      {"15 different flows", [](auto& r) { r.upload->flows = 1; }, R::invalidWitness},
      {"16 witness without a data path", [](auto& r) { r.download->dataPath.reset(); }, R::unknownCarrier},
      {"16 witness without a UDP state", [](auto& r) { r.upload->udpActive.reset(); }, R::unknownCarrier},
      {"16 carrier changed", [](auto& r) { r.upload->carrierChanged = true; }, R::mixedCarrier},
      {"16 another data path", [](auto& r) { r.download->dataPath = EffectiveDataPath::udpAccel; },
       R::mixedCarrier},
      {"16 UDP active only in the witness, before the short transfer",
       [](auto& r) {
         // Two faults at once: a steady part of 1000 ms is below the 2000 ms that step 22 demands
         // and would give shortTransfer by itself. Getting mixedCarrier proves that the carrier
         // comparison runs earlier.
         r.download->udpActive = true;
         r.download->steadyMs = 1000;
       },
       R::mixedCarrier},
      {"17 discovery sample", [](auto& r) { r.upload->discovery = true; }, R::discoverySample},
      {"17 comes before 20",
       [](auto& r) {
         // The errored download alone would give erroredTransfer, so discoverySample here shows
         // that step 17 looks at both witnesses before step 20 runs.
         r.download->errored = true;
         r.upload->discovery = true;
       },
       R::discoverySample},
      {"18 during setup", [](auto& r) { r.download->duringSetup = true; }, R::setupOrRamp},
      {"19 not through the tunnel", [](auto& r) { r.upload->tunnelVerified = false; }, R::notThroughTunnel},
      {"20 errored transfer", [](auto& r) { r.download->errored = true; }, R::erroredTransfer},
      {"21 cut by the cap", [](auto& r) { r.upload->cutByCap = true; }, R::cutByCap},
      {"22 short steady part", [](auto& r) { r.download->steadyMs = 1999; }, R::shortTransfer},
      {"22 steady part of exactly 2 s", [](auto& r) { r.download->steadyMs = 2000; }, std::nullopt},
      {"23 cap revision changed", [](auto& r) { r.capRevisionAtConnect = "ffeeddccbbaa9988"; }, R::capStale},
      {"23 revision at connect missing", [](auto& r) { r.capRevisionAtConnect.reset(); }, R::capStale},
      {"23 both revisions absent",
       [](auto& r) {
         // Removing only the revision at connect is capStale, as the case above shows. With the
         // context's cap unknown too, both sides are absent and count as equal.
         r.capRevisionAtConnect.reset();
         r.context.cap = EvidenceCap::unknownCap();
       },
       std::nullopt},
      {"a passive row", [](auto& r) { r.download.reset(), r.upload.reset(); }, std::nullopt},
      {"one witness", [](auto& r) { r.upload.reset(); }, std::nullopt},
  };
  // The unedited row must pass first; otherwise a rejection below could come from the fixture
  // instead of the edit.
  ASSERT_FALSE(optimizer_detail::rowDefect(fx::measuredRow()));
  for (const auto& c : cases) {
    // A fresh row per case keeps earlier edits from adding a second fault.
    QualifiedObservation row = fx::measuredRow();
    c.change(row);
    auto defect = optimizer_detail::rowDefect(row);
    EXPECT_EQ(defect, c.defect) << c.what << ": " << (defect ? name(*defect) : "none");
    // A row without a defect reads back unchanged; a defective one never
    // reads back as itself (a lenient reader may drop the bad part).
    auto back = testing::QualifiedObservationTestView::fromMap(
        boost::json::parse(json::write(testing::QualifiedObservationTestView::toMap(row))));
    if (!c.defect) {
      // Guards the dereference on the next line; a failure here ends the whole test, so later
      // cases do not run.
      ASSERT_TRUE(back) << c.what;
      EXPECT_EQ(*back, row) << c.what;
    } else {
      // Either outcome is fine for a defective row: no result, or a row that differs from the one
      // written.
      EXPECT_FALSE(back && *back == row) << c.what;
    }
  }
}

TEST(QualifiedObservation, MapFormAndReading) {
  QualifiedObservation row = fx::measuredRow();
  object m = testing::QualifiedObservationTestView::toMap(row);
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"context", "observation", "capRevisionAtConnect", "download",
                                            "upload"}));
  // An absent witness has no key at all. Writing null instead would not do, because the reader
  // refuses a row whose "upload" is null.
  EXPECT_FALSE(testing::QualifiedObservationTestView::toMap(fx::passiveRow()).contains("download"));
  EXPECT_FALSE(testing::QualifiedObservationTestView::toMap(fx::passiveRow()).contains("upload"));

  struct Case {
    const char* what;
    std::function<void(object&)> change;
  };
  // Unlike a bad optional field inside a witness, a bad witness or revision makes the whole row
  // unreadable; it is not read as a passive row.
  const Case bad[] = {
      {"no observation", [](object& m) { m.erase("observation"); }},
      {"no context", [](object& m) { m.erase("context"); }},
      {"a download that does not read", [](object& m) { m["download"] = object{}; }},
      {"an upload of null", [](object& m) { m["upload"] = nullptr; }},
      {"a revision that is not a text", [](object& m) { m["capRevisionAtConnect"] = 5; }},
  };
  for (const auto& c : bad) {
    object copy = m;
    c.change(copy);
    EXPECT_FALSE(testing::QualifiedObservationTestView::fromMap(copy)) << c.what;
  }
  EXPECT_FALSE(testing::QualifiedObservationTestView::fromMap(value(5)));
}

TEST(QualifiedObservation, IdentitiesAndText) {
  // The first number ends up in the key and the second in the session id: (4, 2) gives "e1:4" and
  // "e1:2". Rows a and b are therefore different entries of one session.
  QualifiedObservation a = fx::passiveRow(fx::observation(4, 2));
  QualifiedObservation b = fx::passiveRow(fx::observation(9, 2));
  EXPECT_EQ(a.sessionId(), b.sessionId());
  EXPECT_NE(a.key(), b.key());
  EXPECT_EQ(a.key(), "e1:4");
  EXPECT_EQ(a.sessionId(), "e1:2");
  EXPECT_EQ(a.toString(), "QualifiedObservation(e1:4, tcp.primary, 8 connections, passive)");
  QualifiedObservation up = fx::measuredRow();
  up.download.reset();
  // With the download gone, the flow count in the text has to come from the upload. The 8
  // connections belong to the session and stay as they are.
  up.upload->flows = 1;
  EXPECT_EQ(up.toString(), "QualifiedObservation(e1:4, tcp.primary, 8 connections, 1 flows)");
}

TEST(QualifiedObservation, LoadedLatency) {
  // Sets the sample counts and percentiles of both witnesses, so each call below differs only in
  // these four values.
  auto with = [](std::int64_t downSamples, std::optional<double> downP95, std::int64_t upSamples,
                 std::optional<double> upP95) {
    QualifiedObservation r = fx::measuredRow();
    r.download->rttSamples = downSamples;
    r.download->rttP95Ms = downP95;
    r.upload->rttSamples = upSamples;
    r.upload->rttP95Ms = upP95;
    return r.loadedLatency();
  };
  // Samples of both directions are added and the higher percentile is taken. 4 + 5 = 9 samples are
  // too few for a figure; 4 + 6 = 10 are enough and give max(30, 50) = 50 ms.
  EXPECT_FALSE(with(4, 30.0, 5, 50.0));
  EXPECT_EQ(with(4, 30.0, 6, 50.0), (LoadedLatency{10, 50.0}));
  // A direction with zero samples is skipped, so its missing percentile does no harm.
  EXPECT_EQ(with(12, 70.0, 0, std::nullopt), (LoadedLatency{12, 70.0}));
  // A witness that took samples but has no percentile spoils the figure.
  EXPECT_FALSE(with(12, 70.0, 3, std::nullopt));
  EXPECT_FALSE(with(0, std::nullopt, 0, std::nullopt));
  EXPECT_FALSE(fx::passiveRow().loadedLatency());
  EXPECT_EQ((LoadedLatency{10, 50.5}).toString(), "LoadedLatency(10 samples, p95 50.5 ms)");
}

TEST(QualifiedObservation, SameProfileIgnoresLiveConnections) {
  QualifiedObservation a = fx::passiveRow();
  QualifiedObservation b = fx::passiveRow(fx::observation(6));
  b.observation.effective->liveConnections = 3;
  EXPECT_TRUE(testing::QualifiedObservationTestView::sameProfile(a, b));
  // The live count still differs here, and the rows matched with that difference, so the applied
  // MTU alone turns the result.
  b.observation.effective->mtuApplied = 1300;
  EXPECT_FALSE(testing::QualifiedObservationTestView::sameProfile(a, b));
  // Starts from a new row so that the lane is the difference under test, without the edits made to
  // b.
  QualifiedObservation c = fx::passiveRow(fx::observation(6));
  c.observation.lane = AutoLane::tcpOtherPorts;
  EXPECT_FALSE(testing::QualifiedObservationTestView::sameProfile(a, c));
  QualifiedObservation d = fx::passiveRow(fx::observation(6), fx::context().withRouteDigest(fx::kNetwork));
  EXPECT_FALSE(testing::QualifiedObservationTestView::sameProfile(a, d));

  // Keeps the first row's session and takes the witnesses of the second.
  QualifiedObservation moved = testing::QualifiedObservationTestView::withTransfersOf(a, fx::measuredRow());
  EXPECT_EQ(moved.download, fx::witness(WitnessDirection::download));
  // Taking from a passive row also clears witnesses already there. The equality holds because the
  // two fixtures differ only in their transfers.
  EXPECT_EQ(testing::QualifiedObservationTestView::withTransfersOf(fx::measuredRow(), a), a);
  EXPECT_EQ(testing::QualifiedObservationTestView::withCpuClass(a, CpuCapacityClass::upTo2).context.cpuClass,
            CpuCapacityClass::upTo2);
  // The fixture already has this class, so setting it again must leave the row equal.
  EXPECT_EQ(testing::QualifiedObservationTestView::withCpuClass(a, CpuCapacityClass::upTo8), a);
}

}  // namespace
}  // namespace qb
