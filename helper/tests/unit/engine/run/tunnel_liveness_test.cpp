#include "helper/engine/run/tunnel_liveness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb::helper {
namespace {

using namespace std::chrono_literals;

// What the tunnel does in second `t`: bytes the user's traffic moves in and
// out, and whether the gateway and the targets past it answer a probe.
struct LiveSecond {
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  bool gatewayAnswers = true;
  bool beyondAnswers = true;
  // Bytes of ICMP errors that come in (the probe reads them apart).
  std::int64_t errorBytes = 0;
};

struct LiveRun {
  std::optional<int> firstSilent;
  std::optional<int> firstLost;
  bool backAfterSilent = false;
  int probeRounds = 0;
};

// Drives the model a tick a second for `seconds`, replies to a probe round
// coming in by the next tick, as the supervision reads them.
LiveRun liveDrive(int seconds, const std::function<LiveSecond(int)>& tunnel) {
  const auto start = rt::LoopClock::time_point{} + 1h;
  TunnelLiveness model(start);
  LiveRun out;
  TrafficCounters counters;
  bool probed = false;
  int sent = 0;
  bool wasSilent = false;
  for (int t = 1; t <= seconds && !out.firstLost; ++t) {
    const LiveSecond now = tunnel(t);
    LivenessSample sample;
    sample.at = start + std::chrono::seconds(t);
    counters.rxBytes += now.rxBytes + now.errorBytes;
    sample.errorBytes = now.errorBytes;
    counters.txBytes += now.txBytes + sent * 60;
    if (probed) {
      sample.gatewayReplies = now.gatewayAnswers ? 1 : 0;
      sample.beyondReplies = now.beyondAnswers ? 2 : 0;
      counters.rxBytes += (sample.gatewayReplies + sample.beyondReplies) * 60;
    }
    sample.counters = counters;
    const auto verdict = model.note(sample, sent);
    probed = verdict.probe;
    sent = verdict.probe ? 3 : 0;
    out.probeRounds += verdict.probe ? 1 : 0;
    if (verdict.health == TunnelHealth::silent && !out.firstSilent) out.firstSilent = t;
    if (verdict.health == TunnelHealth::lost) out.firstLost = t;
    if (wasSilent && verdict.health == TunnelHealth::alive) out.backAfterSilent = true;
    wasSilent = verdict.health == TunnelHealth::silent;
  }
  return out;
}

TEST(TunnelLiveness, TellsASilentTunnelFromAnIdleOrBusyOne) {
  struct Case {
    const char* name;
    std::function<LiveSecond(int)> tunnel;
    bool silent;  // from `from` on
    bool lost;
    bool back;
    int from = 10;  // when the silence starts
  };
  const LiveSecond idle{};
  const LiveSecond busy{50'000, 20'000};
  const std::vector<Case> cases = {
      {"idle, everything answers", [&](int) { return idle; }, false, false, false},
      {"idle, only the gateway ever answers",
       [&](int) {
         return LiveSecond{0, 0, true, false};
       },
       false, false, false},
      {"steady traffic", [&](int) { return busy; }, false, false, false},
      {"one-way traffic to a dead host while the probes are answered",
       [&](int) {
         return LiveSecond{0, 5'000, true, true};
       },
       false, false, false},
      {"the server goes silent at 10 s on an idle tunnel",
       [&](int t) {
         return t < 10 ? idle : LiveSecond{0, 0, false, false};
       },
       true, true, false},
      {"the server goes silent at 10 s under traffic",
       [&](int t) {
         return t < 10 ? busy : LiveSecond{0, 20'000, false, false};
       },
       true, true, false},
      {"neighbour chatter is no sign of a live server",
       [&](int t) {
         return t < 10 ? busy : LiveSecond{t % 5 == 0 ? 250 : 0, 42, false, false};
       },
       true, true, false},
      {"the gateway answers but passes nothing of the user's traffic",
       [&](int t) {
         return t < 10 ? busy : LiveSecond{0, 20'000, true, false};
       },
       true, true, false},
      {"the gateway answers the user's traffic with errors only (its uplink is down)",
       [&](int t) {
         return t < 10 ? busy : LiveSecond{0, 20'000, true, false, t % 3 == 0 ? 2'300 : 0};
       },
       true, true, false},
      {"errors for the user's traffic while the probes past the gateway answer",
       [&](int t) {
         return t < 10 ? busy : LiveSecond{0, 20'000, true, true, 2'300};
       },
       false, false, false},
      {"the gateway answers, nothing past it, and nobody sends",
       [&](int t) {
         return t < 10 ? idle : LiveSecond{0, 0, true, false};
       },
       false, false, false},
      {"nothing past the gateway ever answered: the gateway counts",
       [&](int t) {
         return t < 10 ? LiveSecond{50'000, 20'000, true, false} : LiveSecond{0, 20'000, true, false};
       },
       false, false, false},
      {"past the gateway only from 5 s on, then the gateway alone under traffic",
       [&](int t) {
         if (t < 5) return LiveSecond{0, 0, true, false};
         if (t < 30) return busy;
         return LiveSecond{0, 20'000, true, false};
       },
       true, true, false, 30},
      {"the server back after 8 s keeps the session",
       [&](int t) {
         return t < 10 || t >= 18 ? busy : LiveSecond{0, 20'000, false, false};
       },
       true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LiveRun run = liveDrive(60, c.tunnel);
    EXPECT_EQ(run.firstSilent.has_value(), c.silent);
    if (c.silent && run.firstSilent) {
      // Silent by a second past the limit, and not before it could have
      // lasted that long since the last thing heard (an idle tunnel's probe
      // round comes every second second).
      const int limit = static_cast<int>(TunnelLiveness::kSilentAfter.count());
      EXPECT_LE(*run.firstSilent, c.from + limit + 1);
      EXPECT_GE(*run.firstSilent, c.from + limit - 2);
    }
    EXPECT_EQ(run.firstLost.has_value(), c.lost);
    if (run.firstLost && run.firstSilent) {
      EXPECT_GE(*run.firstLost - *run.firstSilent, 8);
    }
    EXPECT_EQ(run.backAfterSilent, c.back);
  }
}

TEST(TunnelLiveness, ProbesOnlyWhenNothingCameInAndNeverForBusyTraffic) {
  // Busy: only the first round that learns what answers past the gateway.
  EXPECT_EQ(liveDrive(600, [](int) { return LiveSecond{50'000, 20'000}; }).probeRounds, 1);
  // Nothing past the gateway answers: a few rounds to learn it, then one
  // every ten seconds in case it comes.
  const int learning = liveDrive(600, [](int) {
                         return LiveSecond{50'000, 20'000, true, false};
                       }).probeRounds;
  EXPECT_GE(learning, 55);
  EXPECT_LE(learning, 65);
  // Idle: a round every second second, not every second.
  const int idleRounds = liveDrive(600, [](int) { return LiveSecond{}; }).probeRounds;
  EXPECT_GE(idleRounds, 200);
  EXPECT_LE(idleRounds, 350);
}

TEST(TunnelLiveness, ALoopThatStalledIsNotSilentUntilItsProbesWentUnanswered) {
  // Ten seconds between two ticks of a stalled loop: nothing was asked
  // meanwhile, so nothing can have gone unanswered yet.
  const auto start = rt::LoopClock::time_point{} + 1h;
  TunnelLiveness model(start);
  LivenessSample s;
  s.at = start + 1s;
  s.beyondReplies = 2;
  model.note(s, 0);
  s.beyondReplies = 0;
  s.at = start + 11s;
  auto verdict = model.note(s, 0);
  EXPECT_EQ(verdict.health, TunnelHealth::alive);
  EXPECT_TRUE(verdict.probe);
  s.at = start + 12s;
  s.beyondReplies = 2;
  verdict = model.note(s, 3);
  EXPECT_EQ(verdict.health, TunnelHealth::alive);
  EXPECT_EQ(model.silentFor(s.at), 0s);
}

TEST(TunnelLiveness, ACounterThatGoesBackIsNoTraffic) {
  const auto start = rt::LoopClock::time_point{} + 1h;
  TunnelLiveness model(start);
  LivenessSample s;
  s.at = start + 1s;
  s.counters = {1'000'000, 1'000'000};
  model.note(s, 0);
  for (int t = 2; t <= 7; ++t) {
    s.at = start + std::chrono::seconds(t);
    s.counters = {10, 10};  // the adapter made anew
    const auto verdict = model.note(s, 0);
    // Probing from the first tick on (learning, then quiet): two rounds
    // unanswered by the third second.
    EXPECT_EQ(verdict.health, t >= 3 ? TunnelHealth::silent : TunnelHealth::alive) << t;
  }
  EXPECT_EQ(model.silentFor(start + 7s), 7s);
}

}  // namespace
}  // namespace qb::helper
