/*
 * Pins down, by exact values, how error codes are classed, how a session's size report is merged
 * into the sizes kept for an entry, how reconnect causes collect, and how profiles, entries and
 * statistics print. The size tests feed EntrySizes::fromStatus with blocks built by
 * negotiatedBlock and carrierStatus, and hand earlier knowledge in as the previous sizes. Sign-in
 * times are offsets from the fixed kTestNow, so the machine's clock plays no part. Text is
 * compared literally, so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/ranking/error_classifier.hpp"
#include "qb_core/testing/session_records.hpp"
#include "qb_core/tuning/auto_tuner.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"
#include "qb_core/tuning/entry_sizes.hpp"

namespace qb {
namespace {

using std::chrono::minutes;
using testing::kTestNow;

// auth_failed becomes capacity only with a sign-in no more than 10 minutes old and at least one
// session: 10 minutes and 2 sessions pass, 11 minutes and 1 session do not, and a session count of
// 0 or none gives auth. Codes are matched with their case, so SERVER_BUSY ends up in internal like
// the empty code.
TEST(ErrorClassifier, Codes) {
  const auto signIn = kTestNow - minutes(9);
  struct Case {
    std::optional<MillisTime> lastSignIn;
    std::string code;
    std::optional<std::int64_t> sessions;
    bool proxied;
    ErrorClass want;
  } cases[] = {
      {std::nullopt, "remote_disconnect", std::nullopt, false, ErrorClass::none},
      {signIn, "auth_failed", 1, false, ErrorClass::capacity},
      {kTestNow - minutes(10), "auth_failed", 2, false, ErrorClass::capacity},
      {kTestNow + minutes(5), "auth_failed", 1, false, ErrorClass::capacity},  // a later sign-in counts
      {kTestNow - minutes(11), "auth_failed", 1, false, ErrorClass::auth},
      {signIn, "auth_failed", 0, false, ErrorClass::auth},
      {signIn, "auth_failed", std::nullopt, false, ErrorClass::auth},
      {std::nullopt, "auth_failed", 1, false, ErrorClass::auth},
      {std::nullopt, "access_denied", std::nullopt, false, ErrorClass::account},
      {std::nullopt, "sessions_limit", std::nullopt, false, ErrorClass::capacity},
      {std::nullopt, "server_busy", std::nullopt, false, ErrorClass::capacity},
      {std::nullopt, "server_unreachable", std::nullopt, false, ErrorClass::route},
      {std::nullopt, "server_unreachable", std::nullopt, true, ErrorClass::proxy},
      {std::nullopt, "proxy_failed", std::nullopt, false, ErrorClass::proxy},
      {std::nullopt, "", std::nullopt, false, ErrorClass::internal},
      {std::nullopt, "SERVER_BUSY", std::nullopt, false, ErrorClass::internal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorClassifier::classify(c.lastSignIn, c.code, kTestNow, c.sessions, c.proxied), c.want)
        << c.code << " " << toString(c.want);
  EXPECT_EQ(toString(ErrorClass::route), "ErrorClass.route");
}

SessionSizes negotiatedBlock(std::vector<std::pair<std::string, SizeCarrierStatus>> carriers,
                             SizesState state = SizesState::negotiated) {
  SessionSizes b;
  b.state = state;
  b.tun = 1400;
  b.eUp = 1380;
  b.carriers = std::move(carriers);
  return b;
}

// The downward size is derived as up - 20, so 1440 gives 1420 and swapped directions would fail
// the comparison. fragReport is filled in even when fragPending is true, which lets the tests see
// a pending report being held back.
SizeCarrierStatus carrierStatus(std::string name, int up, std::optional<bool> fragPending = std::nullopt) {
  SizeCarrierStatus c;
  c.carrier = std::move(name);
  c.pUp = up;
  c.pDownSeen = up - 20;
  c.df = true;
  c.state = "confirmed";
  c.fragReport = "trusted";
  c.fragPending = fragPending;
  return c;
}

// Arguments in order: true while not connected, the applied size, the previous sizes, the size
// block, the UDP mark. With no block, the result can come only from the others.
TEST(EntrySizesFromStatus, WithoutASizeBlock) {
  // Nothing known and nothing applied: no change.
  EXPECT_EQ(EntrySizes::fromStatus(false, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            std::nullopt);
  // 9000 is not a usable size, and while not connected the UDP mark alone does not make an entry
  // out of nothing.
  EXPECT_EQ(EntrySizes::fromStatus(true, 9000, std::nullopt, std::nullopt, true), std::nullopt);
  // A fractional size is refused; 1400.0 below is whole and is stored as the integer 1400.
  EXPECT_EQ(EntrySizes::fromStatus(false, 1500.5, std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  auto applied = EntrySizes::fromStatus(false, 1400.0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->mtuApplied, 1400);
  EXPECT_EQ(applied->toString(), "EntrySizes(null, tun null, eUp null, applied 1400)");

  // tun is 1400 but the applied size is 1380, so a kept value shows which of the two fields it
  // came from.
  EntrySizes previous;
  previous.state = SizesState::negotiated;
  previous.tun = 1400;
  previous.eUp = 1380;
  previous.mtuApplied = 1380;
  previous.carriers["udp"] = EntryCarrierSizes{"accel", 1440, 1420, true, "confirmed", "trusted"};
  // Connected: the previous knowledge stays; a new applied size replaces
  // the old, an unusable one keeps it.
  auto kept = EntrySizes::fromStatus(false, 576, previous, std::nullopt, std::nullopt);
  EXPECT_EQ(kept->carriers, previous.carriers);
  EXPECT_EQ(kept->tun, 1400);
  EXPECT_EQ(kept->mtuApplied, 576);
  EXPECT_EQ(EntrySizes::fromStatus(false, 1501, previous, std::nullopt, std::nullopt)->mtuApplied, 1380);
  // Not connected: only the applied size and the UDP mark.
  auto down = EntrySizes::fromStatus(true, std::nullopt, previous, std::nullopt, std::nullopt);
  // With a previous entry the answer is an entry whose sizes are null, not an empty optional: the
  // old knowledge is cleared, not left in place.
  ASSERT_TRUE(down);
  EXPECT_EQ(down->toString(), "EntrySizes(null, tun null, eUp null, applied null)");
  EXPECT_TRUE(down->carriers.empty());
}

// A row in the block replaces the previous row of the same key as a whole. A previous row without
// a counterpart, rudp here, survives only when the block is negotiated and the session is
// connected.
TEST(EntrySizesFromStatus, WithASizeBlock) {
  EntrySizes previous;
  previous.carriers["rudp"] = EntryCarrierSizes{"bulk-udp", 1300, 1300, false, "confirmed", "off"};
  previous.carriers["udp"] = EntryCarrierSizes{"old", 1200, 1200, false, "searching", std::nullopt};
  auto block = negotiatedBlock({{"udp", carrierStatus("accel", 1440, true)}});
  auto got = EntrySizes::fromStatus(false, 1400, previous, block, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->toString(), "EntrySizes(negotiated, tun 1400, eUp 1380, applied 1400)");
  ASSERT_EQ(got->carriers.size(), 2u) << "negotiated while connected: previous rows carry over";
  EXPECT_EQ(got->carriers.at("udp"),
            (EntryCarrierSizes{"accel", 1440, 1420, true, "confirmed", std::nullopt}))
      << "replaced; the report is none while pending";
  EXPECT_EQ(got->carriers.at("rudp").carrier, "bulk-udp");

  // Not negotiated, or not connected: only the block's carriers.
  auto legacy =
      EntrySizes::fromStatus(false, 1400, previous, negotiatedBlock({}, SizesState::legacy), std::nullopt);
  // The session is connected here, so the legacy state alone drops both previous rows.
  EXPECT_TRUE(legacy->carriers.empty());
  auto early = EntrySizes::fromStatus(true, std::nullopt, previous, block, std::nullopt);
  ASSERT_EQ(early->carriers.size(), 1u);
  EXPECT_EQ(early->carriers.at("udp").fragReport, std::nullopt);
  auto settled =
      EntrySizes::fromStatus(true, std::nullopt, std::nullopt,
                             negotiatedBlock({{"udp", carrierStatus("accel", 1440, false)}}), std::nullopt);
  EXPECT_EQ(settled->carriers.at("udp").fragReport, "trusted");
}

TEST(EntrySizesFromStatus, UdpSeenSticksAndEqualityIgnoresRowOrder) {
  auto seen = EntrySizes::fromStatus(false, 1400, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(seen->udpSeen);
  EXPECT_TRUE(EntrySizes::fromStatus(false, 1400, seen, std::nullopt, false)->udpSeen);
  // The mark also outlives a call made while not connected, with an empty block and no mark of its
  // own.
  EXPECT_TRUE(EntrySizes::fromStatus(true, std::nullopt, seen, negotiatedBlock({}), std::nullopt)->udpSeen);

  EntrySizes a, b;
  a.carriers["udp"] = EntryCarrierSizes{"accel", 1440, 1420, true, "confirmed", "trusted"};
  a.carriers["rudp"] = EntryCarrierSizes{"bulk-udp", 1300, 1300, false, "confirmed", "off"};
  b.carriers["rudp"] = a.carriers["rudp"];
  b.carriers["udp"] = a.carriers["udp"];
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<EntrySizes>{}(a), std::hash<EntrySizes>{}(b));
  b.udpSeen = true;
  EXPECT_NE(a, b);
  // Hashes of unequal values may collide in general; this check holds the hash to taking the UDP
  // mark in.
  EXPECT_NE(std::hash<EntrySizes>{}(a), std::hash<EntrySizes>{}(b));
  // Reset first, so that the next difference rests on pUp alone, 1441 against 1440.
  b.udpSeen = false;
  b.carriers["udp"].pUp = 1441;
  EXPECT_NE(a, b);
}

TEST(RecordHelpers, ReconnectCausesAreBoundedAndUnique) {
  DiagnosticsEntry e = testing::Rec(1);
  EXPECT_EQ(e.withReconnectCause(std::nullopt), e);
  e = e.withReconnectCause(SessionEndCause::networkLost);
  e = e.withReconnectCause(SessionEndCause::networkLost);
  EXPECT_EQ(e.reconnectCauses, std::vector<std::string>{std::string(wireName(SessionEndCause::networkLost))});
  // With networkLost already in the list, these eight make nine distinct causes. The list holds
  // eight, so keepaliveTimeout takes the last place and unknown is left out.
  const SessionEndCause more[] = {SessionEndCause::sleep,
                                  SessionEndCause::serverClosed,
                                  SessionEndCause::tlsFailed,
                                  SessionEndCause::dnsFailed,
                                  SessionEndCause::proxyFailed,
                                  SessionEndCause::mtu,
                                  SessionEndCause::keepaliveTimeout,
                                  SessionEndCause::unknown};
  for (SessionEndCause c : more) e = e.withReconnectCause(c);
  EXPECT_EQ(e.reconnectCauses.size(), 8u) << "the ninth distinct cause is not added";
  EXPECT_EQ(e.reconnectCauses.back(), std::string(wireName(SessionEndCause::keepaliveTimeout)));
}

// Each form extends the one before: summary adds the MTU to knobsSummary, and toString adds the
// span and the type name.
TEST(RecordHelpers, ProfileForms) {
  TuningProfile p;  // 8, half, UDP, 1 s, span 0, MTU 1400, QoS
  EXPECT_EQ(p.knobsSummary(), "8\u00d7, half, UDP, QoS, 1 s");
  EXPECT_EQ(p.summary(), "8\u00d7, half, UDP, QoS, 1 s, MTU 1400");
  EXPECT_EQ(p.toString(), "TuningProfile(8\u00d7, half, UDP, QoS, 1 s, MTU 1400, span 0 s)");
  TuningProfile single = p.copyWith({.maxConnections = 1});
  EXPECT_EQ(single.knobsSummary(), "1\u00d7, half, UDP, 1 s") << "QoS only with more than one connection";

  // In these rows half and QoS each double the need: 8 connections with neither need 1, either one
  // alone needs 2, both need 4 even though only 3 are configured. With a single connection neither
  // counts.
  struct Case {
    int connections;
    bool half, qos;
    int needed;
  } cases[] = {
      {1, true, true, 1}, {3, true, true, 4}, {3, false, true, 2}, {2, true, false, 2}, {8, false, false, 1}};
  for (const auto& c : cases) {
    // Designated initializers must follow the order in which the fields are declared; a field not
    // named keeps the value it has in p.
    TuningProfile q = p.copyWith({.maxConnections = c.connections, .halfConnection = c.half, .qos = c.qos});
    EXPECT_EQ(q.connectionsNeeded(), c.needed) << q.key();
  }
  // single keeps the half setting of p, yet with one connection both flags go out as false.
  auto request = single.toRequestMap(false);
  EXPECT_EQ(request.at("halfConnection"), false);
  EXPECT_EQ(request.at("qos"), false);
  EXPECT_EQ(p.toRequestMap(true).at("udpAcceleration"), false);

  EXPECT_EQ(toString(TuningReason::best), "TuningReason.best");
  EXPECT_EQ(toString(CompressionVerdict::notNeeded), "CompressionVerdict.notNeeded");
  EXPECT_EQ(toString(UdpVerdict::trial), "UdpVerdict.trial");
}

TEST(RecordHelpers, EntryAndStatsTextForms) {
  DiagnosticsEntry e = testing::Rec(0).errors({"server_busy", "auth_failed"});
  EXPECT_EQ(e.toString(), "DiagnosticsEntry(2026-06-01T12:00:00.000Z, wifi|203.0.113.0/24|direct, " +
                              TuningProfile().summary() + ", score null, errors [server_busy, auth_failed])");
  // One measured direction is enough for a score: 40 down without a latency gives 40.0.
  DiagnosticsEntry fast = testing::Rec(0).down(40);
  EXPECT_NE(fast.toString().find("score 40.0, errors []"), std::string::npos) << fast.toString();

  SessionStats s;
  s.durationS = 60;
  s.peakDown = 1.5;
  std::string text = s.toString();
  // rfind from position 0 can match only at the very start, so this is a prefix test. With the
  // tail check below, the fields in between stay unchecked.
  EXPECT_EQ(text.rfind("SessionStats({durationS: 60, bytesIn: 0, bytesOut: 0, peakDown: 1.5, ", 0), 0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 3), "0})");
}

}  // namespace
}  // namespace qb
