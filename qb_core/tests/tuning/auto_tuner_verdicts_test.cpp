/*
 * Runs AutoTuner's rulings on UDP acceleration, compression and measured MTU against hand-built
 * session histories. Rec builds one session each, small helpers add the stability or throughput a
 * case needs, and a History of them goes to a static AutoTuner call together with the network. The
 * UDP and compression calls also take kTestNow as the present, so the age of a session is set by
 * the test and not by the clock. Many cases change one property of a history that passed just
 * before, which places the limit between the two.
 */
#include <gtest/gtest.h>

#include "qb_core/testing/session_records.hpp"
#include "qb_core/tuning/auto_tuner.hpp"

namespace qb {
namespace {

using testing::kAllKnobs;
using testing::kTestNetwork;
using testing::kTestNow;
using testing::Rec;

const std::optional<std::string> kServer = "buc-1";

// The three sessions are an hour apart, so history(23) holds ages 25, 24 and 23 hours and still
// demotes, while history(25) holds 27, 26 and 25 and does not. Age is therefore judged by the
// newest failure; the older two may lie beyond a day.
TEST(AutoTunerUdpDemoted, NeedsThreeRecentFailuresWithThisServer) {
  auto history = [](double newestHours) {
    return History{Rec::hoursAgo(newestHours + 2).udpNeverUp(), Rec::hoursAgo(newestHours + 1).udpNeverUp(),
                   Rec::hoursAgo(newestHours).udpNeverUp()};
  };
  EXPECT_TRUE(AutoTuner::udpDemoted(kTestNetwork, history(23), kTestNow, kServer));
  EXPECT_FALSE(AutoTuner::udpDemoted(kTestNetwork, history(25), kTestNow, kServer));
  // The same failures asked about another server: what was learned with buc-1 does not carry over
  // to buc-2.
  EXPECT_FALSE(AutoTuner::udpDemoted(kTestNetwork, history(23), kTestNow, "buc-2"));

  History two{Rec::hoursAgo(2).udpNeverUp(), Rec::hoursAgo(1).udpNeverUp()};
  EXPECT_FALSE(AutoTuner::udpDemoted(kTestNetwork, two, kTestNow, kServer));

  // The newest three decide; records that never watched UDP do not count.
  History mixed{Rec::hoursAgo(5).udpNeverUp(), Rec::hoursAgo(4).udpNeverUp().udpActive(),
                Rec::hoursAgo(3).udpNeverUp(), Rec::hoursAgo(2).udpNeverUp(), Rec::hoursAgo(1)};
  // The session of 1 hour ago is skipped, so the newest three that count are those of 2, 3 and 4
  // hours ago. UDP was active in the one at 4, which breaks the run.
  EXPECT_FALSE(AutoTuner::udpDemoted(kTestNetwork, mixed, kTestNow, kServer));
  mixed.push_back(Rec::hoursAgo(0.5).udpNeverUp());
  // The new failure moves the window to 0.5, 2 and 3 hours ago. All three failed, and the active
  // session at 4 no longer matters.
  EXPECT_TRUE(AutoTuner::udpDemoted(kTestNetwork, mixed, kTestNow, kServer));
  // Manual sessions do not testify.
  History manual{Rec::hoursAgo(3).udpNeverUp().manual(), Rec::hoursAgo(2).udpNeverUp(),
                 Rec::hoursAgo(1).udpNeverUp()};
  // Without the manual session two failures remain, one short of three.
  EXPECT_FALSE(AutoTuner::udpDemoted(kTestNetwork, manual, kTestNow, kServer));
}

// A session over UDP of the given stability (7200 s; one stall gives 0.8).
Rec udpSession(double minutesAgo, std::int64_t stalls, std::int64_t durationS = 7200) {
  // The setters chain on a temporary, so the result is moved into the returned Rec before that
  // temporary dies. Both stability figures used below fit 1 / (1 + stalls per hour / 2): 1 stall
  // in 2 h gives 1 / 1.25 = 0.8, and 2 stalls in 9 h give 1 / 1.11 = 0.9.
  return std::move(Rec(minutesAgo).stats(durationS, stalls).udpActive());
}
// A session over TCP after UDP acceleration was given up for it.
Rec tcpSession(double minutesAgo) { return std::move(Rec(minutesAgo).stats(7200, 0).udpOff().udpDemoted()); }

// Covers the answers that need no comparison with TCP. A missing capability gives an empty reason
// text; the others carry a text that the test pins word for word. With no history at all UDP is
// preferred, and the text then leaves out the stability figures.
TEST(AutoTunerUdpVerdict, EarlyRules) {
  Capabilities noUdp = kAllKnobs;
  noUdp.erase("udpAcceleration");
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, {}, kTestNow, kServer, noUdp),
            std::make_pair(UdpVerdict::unsupported, std::string()));
  NetworkFingerprint proxied{Transport::wifi, std::nullopt, true};
  EXPECT_EQ(AutoTuner::udpVerdict(proxied, {}, kTestNow, kServer, kAllKnobs),
            std::make_pair(UdpVerdict::proxy, std::string("UDP off: proxy")));
  History blocked{Rec(30).udpNeverUp(), Rec(20).udpNeverUp(), Rec(10).udpNeverUp()};
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, blocked, kTestNow, kServer, kAllKnobs),
            std::make_pair(UdpVerdict::blocked,
                           std::string("UDP off: it did not come up in the last 3 sessions with buc-1")));
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, {}, kTestNow, kServer, kAllKnobs),
            std::make_pair(UdpVerdict::preferred, std::string("UDP accel (no TCP-in-TCP)")));
}

TEST(AutoTunerUdpVerdict, ComparesUdpAndTcpStability) {
  History worse;
  for (int i = 0; i < 5; ++i) worse.push_back(udpSession(100 - i, 1));  // stability 0.8
  for (int i = 0; i < 4; ++i) worse.push_back(tcpSession(50 - i));      // stability 1.0
  // 0.80 against 1.00 is the 20 % loss shown in the text, enough to turn UDP off.
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, worse, kTestNow, kServer, kAllKnobs),
            std::make_pair(UdpVerdict::worse,
                           std::string("UDP off: UDP sessions scored stability 0.80 vs TCP 1.00 (-20%)")));

  History better;
  for (int i = 0; i < 5; ++i) better.push_back(udpSession(100 - i, 2, 32400));  // 2 stalls in 9 h: 0.9
  for (int i = 0; i < 4; ++i) better.push_back(tcpSession(50 - i));
  // Here UDP is only 10 % behind and stays on, so the tolerated loss lies between this case and
  // the 20 % above. The text now reports both figures.
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, better, kTestNow, kServer, kAllKnobs),
            std::make_pair(UdpVerdict::preferred,
                           std::string("UDP accel (no TCP-in-TCP; stability 0.90 vs TCP 1.00)")));

  // Sessions of another server, manual sessions, sessions during setup or
  // older than 7 days do not testify.
  History other = worse;
  for (auto& e : other) e.serverId = "buc-2";
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, other, kTestNow, kServer, kAllKnobs).first,
            UdpVerdict::preferred);
  History old;
  for (int i = 0; i < 5; ++i) old.push_back(std::move(udpSession(0, 1)).entry());
  // Runs before the TCP sessions are added, so only the UDP ones become 8 days old. That leaves
  // recent TCP sessions with nothing to be compared with, and the default answer returns.
  for (auto& e : old) e.time = kTestNow - std::chrono::days(8);
  for (int i = 0; i < 4; ++i) old.push_back(tcpSession(50 - i));
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, old, kTestNow, kServer, kAllKnobs).first,
            UdpVerdict::preferred);
}

// With stalling UDP sessions but no TCP session to compare them with, the tuner asks for one
// session without UDP. The two newest sessions stall here; the calm one before them does not
// prevent the trial.
TEST(AutoTunerUdpVerdict, TrialWhenUdpSessionsStall) {
  // 5 stalls in 2 h: 2.5 an hour.
  History stalling{udpSession(30, 0), udpSession(20, 5), udpSession(10, 5)};
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, stalling, kTestNow, kServer, kAllKnobs),
            std::make_pair(UdpVerdict::trial,
                           std::string("UDP off once: UDP sessions stall, measuring TCP to compare")));

  History newestFailed = stalling;
  // A failed newest session holds the trial back, although the two stalling sessions are still
  // right behind it.
  newestFailed.push_back(Rec(5).failed());
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, newestFailed, kTestNow, kServer, kAllKnobs).first,
            UdpVerdict::preferred);

  // The rate of the newest session matters too: two bad sessions followed by one at 0.5 stalls an
  // hour do not start a trial.
  History calmLast{udpSession(30, 5), udpSession(20, 5), udpSession(10, 1)};  // 0.5 an hour
  EXPECT_EQ(AutoTuner::udpVerdict(kTestNetwork, calmLast, kTestNow, kServer, kAllKnobs).first,
            UdpVerdict::preferred);
}

Rec plain(double minutesAgo, double down) { return std::move(Rec(minutesAgo).down(down)); }
Rec compressed(double minutesAgo, double down, double cpu) {
  return std::move(Rec(minutesAgo).compression().down(down).cpu(cpu));
}

TEST(AutoTunerCompressionVerdict, Cases) {
  const NetworkFingerprint cellular{Transport::cellular, "203.0.113.0/24", false};
  // Takes the history by value because it restamps each session with the cellular network. The
  // same figures can then be judged under both network types without touching the caller's copy.
  auto onCellular = [&](History h) {
    for (auto& e : h) e.fingerprint = cellular;
    return AutoTuner::compressionVerdict(cellular, h, kTestNow, kAllKnobs);
  };
  auto verdict = [](const History& h) {
    return AutoTuner::compressionVerdict(kTestNetwork, h, kTestNow, kAllKnobs);
  };

  std::set<std::string> noCompression = kAllKnobs;
  noCompression.erase("compression");
  EXPECT_EQ(AutoTuner::compressionVerdict(kTestNetwork, {plain(10, 5)}, kTestNow, noCompression),
            CompressionVerdict::unsupported);
  EXPECT_EQ(verdict({}), CompressionVerdict::notNeeded);
  // The newest plain session was fast: whatever the trials say.
  EXPECT_EQ(verdict({compressed(30, 50, 10), plain(20, 8), plain(10, 25)}), CompressionVerdict::notNeeded);

  // Two slow plain sessions make compression worth trying, but only the CPU reading on the newest
  // one allows it. The next case drops that reading and gets noCpuData.
  EXPECT_EQ(verdict({plain(20, 8), plain(10, 9).cpu(30)}), CompressionVerdict::untested);
  EXPECT_EQ(verdict({plain(20, 8), plain(10, 9)}), CompressionVerdict::noCpuData);

  // A trial of 11 against plain sessions of the same shape averaging 10: a
  // 10 % gain passes off cellular, not on it.
  History gain{plain(40, 9), plain(30, 11), compressed(20, 11, 40), plain(10, 10)};
  // The plain sessions of 9, 11 and 10 average 10, including the one made after the trial.
  EXPECT_EQ(verdict(gain), CompressionVerdict::accepted);
  EXPECT_EQ(onCellular(gain), CompressionVerdict::rejected);
  // 13 against a mean of 10 is a 30 % gain, which is enough on cellular too.
  History bigGain{plain(40, 9), plain(30, 11), compressed(20, 13, 40)};
  EXPECT_EQ(onCellular(bigGain), CompressionVerdict::accepted);

  // The same 10 % gain as above, with CPU at 50 where 40 was accepted.
  EXPECT_EQ(verdict({plain(30, 10), compressed(20, 11, 50)}), CompressionVerdict::rejected);  // busy CPU
  // Twice the plain speed does not help a trial whose session failed.
  EXPECT_EQ(verdict({plain(30, 10), compressed(20, 20, 40).failed()}), CompressionVerdict::rejected);
  EXPECT_EQ(verdict({plain(30, 10), Rec(20).compression().down(20)}),
            CompressionVerdict::rejected);  // no CPU
  // Plain sessions of another shape give nothing to compare with.
  EXPECT_EQ(verdict({plain(30, 10).conns(4), compressed(20, 20, 10)}), CompressionVerdict::rejected);
  // A trial older than 7 days is forgotten.
  History stale{plain(30, 10).cpu(5), compressed(0, 20, 10)};
  // The trial is created with age 0 and dated back here. Once it has expired, the slow plain
  // session with its CPU reading leads back to untested, so a new trial can follow.
  stale[1].time = kTestNow - std::chrono::days(8);
  EXPECT_EQ(verdict(stale), CompressionVerdict::untested);
  // A plain mean of 0 makes any trial a gain.
  EXPECT_EQ(verdict({Rec(30).up(0), compressed(20, 1, 10)}), CompressionVerdict::accepted);
}

// The history grows step by step, and each added reading either replaces the answer or is passed
// over.
TEST(AutoTunerMeasuredMtu, NewestTrustworthyReading) {
  History history{Rec(40).mtu(1360), Rec(30).mtu(1300, /*bound=*/true)};
  EXPECT_EQ(AutoTuner::measuredMtu(kTestNetwork, history), 1360);  // the bound reading is ignored

  history.push_back(Rec(20).mtu(1400).manual());  // its own MTU coming back
  EXPECT_EQ(AutoTuner::measuredMtu(kTestNetwork, history), 1360);
  // A manual reading does count when it is not just the session's own MTU, whether it is lower, as
  // 1380 here, or higher, as 1500 below.
  history.push_back(Rec(10).mtu(1380).manual());
  EXPECT_EQ(AutoTuner::measuredMtu(kTestNetwork, history), 1380);
  history.push_back(Rec(5).mtu(1500).manual());
  EXPECT_EQ(AutoTuner::measuredMtu(kTestNetwork, history), 1500);

  History otherNetwork{Rec(5).mtu(1300).network({Transport::ethernet, std::nullopt, false})};
  EXPECT_EQ(AutoTuner::measuredMtu(kTestNetwork, otherNetwork), std::nullopt);
}

}  // namespace
}  // namespace qb
