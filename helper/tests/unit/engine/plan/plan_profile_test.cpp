/*
 * Checks how a requested stage profile turns into what is sent to the server and then into what is
 * reported as effective. applyStageProfile adapts the profile to the lane and records each
 * departure as a deviation; planEffective takes that result, adds what the session information
 * shows, and appends its own deviations. planUdpAccelDown gives the verdict on UDP acceleration, a
 * flag of the kind planEffective takes as input. The tests are tables of rows, and deviations are
 * compared as text, so their order counts as well as their content.
 */
#include "helper/engine/plan/plan_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::helper {
namespace {

// The MTU of 1400 and the disabled compression are fixed here; the MTU rows further down rely on
// 1400 being the value asked for.
AutoStageProfile profileTestProfile(int count, bool half, bool udp = false, bool qos = false,
                                    int interval = 1) {
  AutoStageProfile p;
  p.count = count;
  p.half = half;
  p.udpAccel = udp;
  p.qos = qos;
  p.mtu = 1400;
  p.compression = false;
  p.intervalSec = interval;
  return p;
}

std::vector<std::string> profileTestTexts(const std::vector<EffectiveDeviation>& list) {
  std::vector<std::string> out;
  // The text has the form "field: reason", which lets a row check both parts and the order in one
  // comparison.
  for (const auto& d : list) out.push_back(d.toString());
  return out;
}

TEST(PlanProfile, StageProfileAppliedWithDeviationsInOrder) {
  struct Row {
    std::string name;
    AutoStageProfile profile;
    AutoLane lane;
    // Inputs besides the profile and the lane: whether sizes were negotiated, whether a proxy is
    // used, and whether the client is without the cloud function.
    bool sizes, proxy, noCloud;
    // From here on the expected results. A value that differs from the profile needs a matching
    // entry in `deviations`.
    int count;
    bool half, udp, qosSent;
    std::vector<std::string> deviations;
  };
  // Limits work in both directions. Two connections with half duplex become 4 on tcpPrimary, while
  // the same profile on restrictedRudp drops to 1 and loses half duplex, which gives two
  // deviations. On cdnWss 8 connections become 4, and QoS is still sent because more than one
  // connection is left. Where several reasons rule out UDP acceleration, only one is named: with a
  // proxy on cdnWss it is the proxy, not the lane.
  const std::vector<Row> rows = {
      {"two half connections on TCP are raised to four",
       profileTestProfile(2, true),
       AutoLane::tcpPrimary,
       false,
       false,
       true,
       4,
       true,
       false,
       false,
       {"grantedConnections: raised"}},
      {"a restricted lane takes one connection and no half duplex",
       profileTestProfile(2, true),
       AutoLane::restrictedRudp,
       false,
       false,
       true,
       1,
       false,
       false,
       false,
       {"grantedConnections: lane", "halfActive: lane"}},
      {"QoS on a single connection is not sent",
       profileTestProfile(4, false, false, true),
       AutoLane::restrictedDns,
       false,
       false,
       true,
       1,
       false,
       false,
       false,
       {"grantedConnections: lane", "qosSent: engineLimit"}},
      {"the CDN lane holds four connections and no UDP acceleration",
       profileTestProfile(8, false, true, true),
       AutoLane::cdnWss,
       false,
       false,
       true,
       4,
       false,
       false,
       true,
       {"grantedConnections: engineLimit", "udpAccelRequested: lane"}},
      {"a proxy is named before the CDN lane",
       profileTestProfile(4, false, true),
       AutoLane::cdnWss,
       false,
       true,
       true,
       4,
       false,
       false,
       false,
       {"udpAccelRequested: proxy"}},
      {"R-UDP with negotiated sizes leaves UDP acceleration off",
       profileTestProfile(1, false, true),
       AutoLane::restrictedRudp,
       true,
       false,
       true,
       1,
       false,
       false,
       false,
       {"udpAccelRequested: engineLimit"}},
      {"R-UDP without negotiated sizes applies it",
       profileTestProfile(1, false, true),
       AutoLane::restrictedRudp,
       false,
       false,
       true,
       1,
       false,
       true,
       false,
       {}},
      {"a client with the SoftEther cloud gets none",
       profileTestProfile(8, true, true, true),
       AutoLane::tcpOtherPorts,
       false,
       false,
       false,
       8,
       true,
       false,
       true,
       {"udpAccelRequested: engineLimit"}},
      {"interval 0 is sent as 1",
       profileTestProfile(8, true, true, true, 0),
       AutoLane::tcpPrimary,
       false,
       false,
       true,
       8,
       true,
       true,
       true,
       {"intervalSec: engineLimit"}},
  };
  for (const auto& row : rows) {
    // The three flags are all bool, so a swapped order would still compile; keep it as in Row and
    // in the signature.
    const HelperApplied a = applyStageProfile(row.profile, row.lane, row.sizes, row.proxy, row.noCloud);
    EXPECT_EQ(a.tuning.maxConnections, row.count) << row.name;
    EXPECT_EQ(a.tuning.halfConnection, row.half) << row.name;
    // Half duplex and UDP acceleration are each held twice, in the tuning and as a field of the
    // result, and both copies have to agree.
    EXPECT_EQ(a.halfSent, row.half) << row.name;
    EXPECT_EQ(a.udpAccel, row.udp) << row.name;
    EXPECT_EQ(a.tuning.udpAcceleration, row.udp) << row.name;
    EXPECT_EQ(a.qosSent, row.qosSent) << row.name;
    EXPECT_EQ(profileTestTexts(a.deviations), row.deviations) << row.name;
  }
  // The rest of the tuning comes from the profile as asked.
  AutoStageProfile p = profileTestProfile(6, false, false, true, 7);
  // Values other than the defaults of profileTestProfile, so a tuning that ignored the profile
  // would not pass.
  p.mtu = 1320;
  p.compression = true;
  const TuningProfile t = applyStageProfile(p, AutoLane::tcpPrimary, false, false, true).tuning;
  EXPECT_EQ(t.additionalConnectionIntervalSec, 7);
  // Not a value from the profile: the test sets nothing for it and expects 0.
  EXPECT_EQ(t.connectionDisconnectSpanSec, 0);
  EXPECT_TRUE(t.compression);
  EXPECT_EQ(t.mtu, 1320);
  EXPECT_TRUE(t.qos);
}

// `granted` is the connection limit the session reports and `live` the number open now. Fields
// left unset stand for information the client did not give.
SessionInfo profileTestInfo(std::optional<long long> granted, std::optional<long long> live = std::nullopt) {
  SessionInfo info;
  info.maxTcpConnections = granted;
  info.tcpConnections = live;
  return info;
}

TEST(PlanProfile, EffectiveProfileAddsWhatTheSessionShows) {
  const HelperApplied tcp8 =
      applyStageProfile(profileTestProfile(8, true, true, true), AutoLane::tcpPrimary, false, false, true);
  // The session rows below list only deviations of the session, which holds only while this base
  // profile is applied unchanged.
  ASSERT_TRUE(tcp8.deviations.empty());
  const HelperApplied rudp =
      applyStageProfile(profileTestProfile(1, false, true), AutoLane::restrictedRudp, false, false, true);

  struct Row {
    std::string name;
    HelperApplied applied;
    AutoLane lane;
    std::optional<SessionInfo> info;
    // The MTU in use, if known; `lowered` tells whether it was reduced.
    std::optional<int> mtu;
    bool lowered, udpDown;
    std::vector<std::string> deviations;
    // Empty when the session gives no usable number, not 0.
    std::optional<std::int64_t> granted;
    std::optional<std::int64_t> live;
    EffectiveDataPath path;
  };
  // Grants all 8 connections, so the refused half duplex is the only deviation this session can
  // add.
  SessionInfo halfOff = profileTestInfo(8, 8);
  halfOff.halfDuplexActive = false;
  SessionInfo accel = profileTestInfo(1, 1);
  accel.udpAccelerationActive = true;
  // The reported limit is compared with the applied count. 2 of 8 is a refusal by the server; 2 on
  // restrictedRudp, where 1 was applied, is put down to the lane. A report of 40 is not passed on:
  // both counts stay empty and the deviation is engineLimit. A lowered MTU counts only if it
  // differs from the one asked for, so 1383 against 1400 is a deviation and 1400 is not.
  const std::vector<Row> rows = {
      {"2 of 8 granted",
       tcp8,
       AutoLane::tcpPrimary,
       profileTestInfo(2, 2),
       std::nullopt,
       false,
       false,
       {"grantedConnections: serverRefused"},
       2,
       2,
       EffectiveDataPath::tcp},
      {"40 granted on TCP",
       tcp8,
       AutoLane::tcpPrimary,
       profileTestInfo(40, 40),
       std::nullopt,
       false,
       false,
       {"grantedConnections: engineLimit"},
       std::nullopt,
       std::nullopt,
       EffectiveDataPath::tcp},
      {"more than one on a restricted lane",
       rudp,
       AutoLane::restrictedRudp,
       profileTestInfo(2, 1),
       std::nullopt,
       false,
       false,
       {"grantedConnections: lane"},
       2,
       1,
       EffectiveDataPath::rudp},
      {"half duplex refused",
       tcp8,
       AutoLane::tcpPrimary,
       halfOff,
       std::nullopt,
       false,
       false,
       {"halfActive: serverRefused"},
       8,
       8,
       EffectiveDataPath::tcp},
      {"MTU lowered to the ceiling",
       rudp,
       AutoLane::restrictedRudp,
       profileTestInfo(1),
       1383,
       true,
       false,
       {"mtuApplied: engineLimit"},
       1,
       std::nullopt,
       EffectiveDataPath::rudp},
      {"MTU lowered to what was asked anyway",
       rudp,
       AutoLane::restrictedRudp,
       profileTestInfo(1),
       1400,
       true,
       false,
       {},
       1,
       std::nullopt,
       EffectiveDataPath::rudp},
      {"UDP acceleration down",
       tcp8,
       AutoLane::tcpPrimary,
       profileTestInfo(8),
       std::nullopt,
       false,
       true,
       {"udpActive: pathDown"},
       8,
       std::nullopt,
       EffectiveDataPath::tcp},
      {"UDP acceleration carries the data",
       rudp,
       AutoLane::restrictedRudp,
       accel,
       std::nullopt,
       false,
       false,
       {},
       1,
       1,
       EffectiveDataPath::udpAccel},
      {"no information yet",
       tcp8,
       AutoLane::tcpOtherPorts,
       std::nullopt,
       std::nullopt,
       false,
       false,
       {},
       std::nullopt,
       std::nullopt,
       EffectiveDataPath::tcp},
  };
  for (const auto& row : rows) {
    const auto e = planEffective(row.applied, row.lane, row.info, row.mtu, row.lowered, row.udpDown);
    // The list must be present even when it is empty; the next line reads through it.
    ASSERT_TRUE(e.deviations) << row.name;
    EXPECT_EQ(profileTestTexts(*e.deviations), row.deviations) << row.name;
    EXPECT_EQ(e.grantedConnections, row.granted) << row.name;
    EXPECT_EQ(e.liveConnections, row.live) << row.name;
    EXPECT_EQ(e.dataPath, row.path) << row.name;
    // What was sent is taken over from the applied profile; session information does not change
    // it.
    EXPECT_EQ(e.qosSent, row.applied.qosSent) << row.name;
    EXPECT_EQ(e.udpAccelRequested, row.applied.udpAccel) << row.name;
    EXPECT_EQ(e.mtuApplied, row.mtu ? std::optional<std::int64_t>(*row.mtu) : std::nullopt) << row.name;
  }

  // The applied deviations come first, then the session's, in their order.
  SessionInfo everything = profileTestInfo(2, 2);
  everything.halfDuplexActive = false;
  // Two deviations arise before the session: 2 connections with half duplex are raised to 4, and
  // interval 0 is not sent as asked. The session then grants 2 of those 4, which adds a second
  // entry for grantedConnections instead of replacing the first.
  const HelperApplied raised =
      applyStageProfile(profileTestProfile(2, true, true, true, 0), AutoLane::tcpPrimary, false, false, true);
  const auto e = planEffective(raised, AutoLane::tcpPrimary, everything, 1300, true, true);
  EXPECT_EQ(profileTestTexts(*e.deviations),
            (std::vector<std::string>{"grantedConnections: raised", "intervalSec: engineLimit",
                                      "mtuApplied: engineLimit", "grantedConnections: serverRefused",
                                      "halfActive: serverRefused", "udpActive: pathDown"}));
  // The CDN lane reports its own path even when the client says UDP is active.
  const HelperApplied cdn =
      applyStageProfile(profileTestProfile(4, false), AutoLane::cdnWss, false, false, true);
  // The same session information gives udpAccel as the path on restrictedRudp in the table above;
  // here the lane decides.
  EXPECT_EQ(planEffective(cdn, AutoLane::cdnWss, accel, std::nullopt, false, false).dataPath,
            EffectiveDataPath::wss);
}

// The rules are tried in a fixed order, and several rows are built so that a later rule would give
// the opposite answer. An acceleration that was not applied is not down, even with an unsupported
// server and an earlier verdict of true.
TEST(PlanProfile, UdpAccelerationDownFirstRuleThatApplies) {
  SessionInfo active;
  active.udpAccelerationActive = true;
  active.udpAccelerationSupported = true;
  SessionInfo inactive;
  inactive.udpAccelerationActive = false;
  inactive.udpAccelerationSupported = true;
  SessionInfo unsupported;
  unsupported.udpAccelerationSupported = false;
  // Information is present but says nothing about UDP acceleration, which is different from
  // reporting it as inactive.
  const SessionInfo silent;
  struct Row {
    std::string name;
    bool seen;
    std::optional<SessionInfo> info;
    // `previous` is the last verdict and `applied` tells whether acceleration was requested at
    // all.
    bool previous, applied;
    // Milliseconds since the session connected.
    std::int64_t since;
    bool want;
  };
  // Once seen active, the verdict stays false even after 60 s of inactivity. An unsupported server
  // gives true at 0 ms, without waiting. A supported but inactive one has 30 s: 29'999 is still
  // false and 30'000 is true, so the limit itself counts as expired. The silent row at 60 s
  // expects false, which shows that a missing field does not start the inactivity rule.
  const std::vector<Row> rows = {
      {"not applied", false, unsupported, true, false, 60'000, false},
      {"seen active before", true, inactive, true, true, 60'000, false},
      {"active now", false, active, true, true, 60'000, false},
      {"no information keeps the verdict", false, std::nullopt, true, true, 0, true},
      {"silent information keeps the verdict", false, silent, false, true, 60'000, false},
      {"the server does not support it", false, unsupported, false, true, 0, true},
      {"not active, within 30 s", false, inactive, false, true, 29'999, false},
      {"not active, 30 s after connected", false, inactive, false, true, 30'000, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(planUdpAccelDown(r.seen, r.info, r.previous, r.applied, r.since), r.want) << r.name;
}

}  // namespace
}  // namespace qb::helper
