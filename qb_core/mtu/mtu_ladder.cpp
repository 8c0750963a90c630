/*
 * Measures what the path under a live tunnel carries and turns each reading into updated network
 * flags, a live MTU change or an advice. afterConnect and reprobe probe up to the current MTU, let
 * _verified record what passed and go through lowered when the reading is smaller; afterConnect
 * can also raise through _liveUp. When the lower bound gets no answer, both may go on to
 * _emergency, which searches below 1280. Tester and flags are borrowed through pointers and used
 * after suspensions, so they must outlive the coroutine.
 */
#include "qb_core/mtu/mtu_ladder.hpp"

#include <algorithm>

#include "qb_core/mtu/mtu_policy.hpp"

namespace qb {

namespace asio = boost::asio;

// The enumerator's value is the index, so the names must stay in the order of the enum, and a new
// enumerator needs its name here.
std::string_view name(MtuAdvice advice) noexcept {
  static constexpr std::string_view kNames[] = {"keep", "lowerNextTime", "reconnect"};
  return kNames[static_cast<int>(advice)];
}

std::string toString(MtuAdvice advice) { return "MtuAdvice." + std::string(name(advice)); }

std::string MtuLadderOutcome::toString() const {
  std::string s = "MtuLadderOutcome(measured " +
                  (measured ? std::to_string(*measured) : std::string("null")) + ", " +
                  std::string(name(advice));
  if (live) s += ", live " + std::to_string(*live);
  if (emergency) s += ", emergency";
  if (restoreFailed) s += ", restore failed";
  return s + ", " + std::to_string(changes) + " changes, " + result.toString() + ")";
}

namespace {

MtuLadderOutcome outcome(MtuProbeResult result, std::optional<int> measured,
                         MtuAdvice advice = MtuAdvice::keep) {
  MtuLadderOutcome o;
  o.result = std::move(result);
  o.measured = measured;
  o.advice = advice;
  return o;
}

// An unset callback counts as no, so a caller that leaves alive or traffic empty gets neither
// raises nor an emergency search.
bool asked(const std::function<bool()>& check) { return check && check(); }

// Lowers the MTU live to the target when the engine can and the change is
// large enough; none when it did not happen.
asio::awaitable<std::optional<int>> liveDown(const LiveMtuSetter& engine, int target, int current) {
  // From 1420 a target of 1413 is a gap of 7 and is not applied; 1412 is.
  if (!engine || current - target < MtuLadder::kMinGap) co_return std::nullopt;
  std::optional<int> applied;
  try {
    applied = co_await engine(target);
  } catch (...) {
    // The advice takes over.
  }
  co_return applied;
}

// What a measurement below the current MTU leads to: a live lowering, or
// the advice to use it next time or to reconnect now.
asio::awaitable<MtuLadderOutcome> lowered(const MtuProbeResult& result, int m, int current,
                                          const LiveMtuSetter& engine) {
  const auto live = co_await liveDown(engine, m, current);
  if (!live) {
    // Without a live change the gap decides: from 1420 a reading of 1380 (gap 40) can wait for the
    // next connect, while 1379 calls for a reconnect.
    co_return outcome(
        result, m,
        current - m <= MtuLadder::kLowerNextTimeGap ? MtuAdvice::lowerNextTime : MtuAdvice::reconnect);
  }
  auto o = outcome(result, m);
  // This is the value the engine reported, which may differ from the measured one kept beside it.
  o.live = live;
  o.changes = 1;
  co_return o;
}

// True when the ceiling, not the path, may be what holds the MTU down, as with current and ceiling
// both 1407. A pass there does not show the path's own limit. A ceiling of 1500 never counts as a
// bound.
bool ceilingBound(int ceiling, int current) { return ceiling < 1500 && current >= ceiling; }

}  // namespace

// Picks the largest live step within reach: from 1420 under a ceiling of 1500 the steps 1436 and
// 1450 qualify, 1464 is 44 above, so 1450 wins. With a ceiling of 1440 it is 1436.
std::optional<int> MtuLadder::nextTrialFor(int current, int ceiling) noexcept {
  std::optional<int> best;
  for (int step : kLiveSteps) {
    const int above = step - current;
    if (step <= ceiling && above >= kMinGap && above <= kTrialReach && (!best || step > *best)) best = step;
  }
  if (best) return best;
  // From 1396 upwards the lowest step, 1436, is within reach, so only real steps are offered and
  // none is made up. From 1380 it is 56 away, and the trial becomes 1420 if the ceiling allows.
  if (kLiveSteps.back() - current <= kTrialReach) return std::nullopt;
  const int t = std::min(current + kTrialReach, ceiling);
  if (t >= current + kMinGap) return t;
  return std::nullopt;
}

asio::awaitable<MtuLadder::LiveUp> MtuLadder::_liveUp(MtuTester& tester, const LiveMtuSetter& engine,
                                                      const std::function<bool()>& alive, int ceiling,
                                                      int current) {
  LiveUp r;
  bool changed = false;
  // The steps run from high to low, so the first one that passes is the largest usable one and
  // ends the search. alive is asked again before each step because the session may have ended
  // during the awaits of the previous one.
  for (int step : kLiveSteps) {
    if (r.tried >= kMaxRaises || !asked(alive)) break;
    if (step > ceiling || step < current + kMinGap) continue;
    ++r.tried;
    std::optional<int> applied;
    try {
      applied = co_await engine(step);
    } catch (...) {
    }
    // Empty means the engine threw. No change is counted for this step, but an earlier step that
    // was applied and failed its check still gets undone below.
    if (!applied) break;
    ++r.changes;
    // The tunnel now has some other MTU than the one asked for, so a check of this step would
    // prove nothing; the loop stops and the old MTU is put back.
    if (*applied != step) {
      changed = true;
      break;
    }
    if (co_await tester.check(step) == MtuProbeOutcome::ok) {
      r.value = step;
      co_return r;
    }
    // The failed step stays applied while smaller ones are tried; one restore after the loop
    // covers them all.
    changed = true;
  }
  if (changed) {
    // Set before the attempts so that the loop starts, and cleared by the first engine call that
    // returns without throwing. Two throws leave it set, and afterConnect then advises a
    // reconnect.
    r.restoreFailed = true;
    for (int attempt = 0; attempt < kRestoreAttempts && r.restoreFailed; ++attempt) {
      bool restored = false;
      try {
        co_await engine(current);
        restored = true;
      } catch (...) {
      }
      if (restored) {
        ++r.changes;
        r.restoreFailed = false;
      }
    }
  }
  co_return r;
}

// Records a size that passed. headroom means the reading stands for the path's own maximum;
// without it, a bound run shows only that the path carries at least mtu.
void MtuLadder::_verified(NetworkFlags& flags, int mtu, MemoryTime now, bool ceilingBound, bool headroom,
                          bool manualBound) {
  // A bound pass must not lower a higher record. With 1450 verified and a ceiling of 1407, a pass
  // at 1407 leaves 1450 in place; a pass at or above the verified value goes on and renews it.
  if ((manualBound || ceilingBound) && !headroom) {
    // A pass at 1280 or more disproves the emergency value. It is erased along with the flag,
    // since verifiedMax would otherwise judge it by the 30-day window instead of the 7-day one.
    if (mtu >= kEmergencyFloor && flags.mtuEmergency) {
      flags.mtuEmergency = false;
      flags.mtuEmergencyAt.reset();
      flags.maxMtu.reset();
      flags.maxMtuVerifiedAt.reset();
    }
    if (manualBound) return;
    const auto verified = MtuPolicy::verifiedMax(&flags, now);
    if (!verified || mtu < *verified) return;
  }
  flags.maxMtu = mtu;
  flags.maxMtuVerifiedAt = now;
  // manualRecommendation builds on measuredMax, so only readings with headroom may set it.
  if (headroom && mtu >= kEmergencyFloor) {
    flags.measuredMax = mtu;
    flags.measuredAt = now;
  }
  if (mtu >= kEmergencyFloor) {
    flags.mtuEmergency = false;
    flags.mtuEmergencyAt.reset();
  }
  // A suspicion under 24 hours old survives a pass, because testDue waits for it to age before
  // asking for the next test. One that is older or has no time is settled by this pass.
  if (flags.pmtuSuspicious) {
    const bool fresh = flags.pmtuSuspiciousAt && now - *flags.pmtuSuspiciousAt < MtuPolicy::kSuspicionAge;
    if (!fresh) {
      flags.pmtuSuspicious = false;
      flags.pmtuSuspiciousAt.reset();
    }
  }
}

asio::awaitable<MtuLadderOutcome> MtuLadder::_emergency(MtuTester& tester, MtuProbeResult failed,
                                                        NetworkFlags& flags, const LiveMtuSetter& engine,
                                                        MemoryTime now) {
  const MtuProbeResult found = co_await tester.run(kEmergencyMin, kEmergencyFloor - 1);
  // Nothing passes below 1280 either, so the first failure is reported and the flags stay as they
  // were.
  if (!found.mtu) co_return outcome(failed, std::nullopt);
  // 1280 passing now means the path was not the trouble.
  if (co_await tester.check(kEmergencyFloor) == MtuProbeOutcome::ok) co_return outcome(failed, std::nullopt);
  const int e = *found.mtu;
  flags.maxMtu = e;
  flags.maxMtuVerifiedAt = now;
  flags.nextTrial.reset();
  flags.mtuEmergency = true;
  flags.mtuEmergencyAt = now;
  if (engine) {
    std::optional<int> applied;
    try {
      applied = co_await engine(e);
    } catch (...) {
    }
    if (applied) {
      // The engine kept more than was asked, for example 1280 for 1200. With this flag verifiedMax
      // answers 1280 instead of the lower record, and later runs skip the emergency search.
      if (e < *applied) flags.mtuHostile = true;
      auto o = outcome(found, e);
      o.live = applied;
      o.changes = 1;
      o.emergency = true;
      co_return o;
    }
  }
  auto o = outcome(found, e, MtuAdvice::reconnect);
  o.emergency = true;
  co_return o;
}

asio::awaitable<MtuLadderOutcome> MtuLadder::afterConnect(AfterConnect run) {
  MtuTester& tester = *run.tester;
  NetworkFlags& flags = *run.flags;
  // The reading is only reported here; the flags are left untouched.
  if (!run.engineTakesMtu) {
    const auto r = co_await tester.run();
    co_return outcome(r, r.mtu);
  }
  const bool low = run.current < kEmergencyFloor;
  // With the tunnel set below 1280, a 1280 probe that is not refused locally marks the network,
  // whether it passed or was lost on the path.
  if (low && !flags.mtuHostile) {
    const auto at1280 = co_await tester.check(kEmergencyFloor);
    if (at1280 == MtuProbeOutcome::ok || at1280 == MtuProbeOutcome::tooBigPath) flags.mtuHostile = true;
  }
  // A current MTU under 1280 needs the lower bound of 500, or the range would be upside down.
  const auto r = co_await tester.run(low ? kEmergencyMin : kEmergencyFloor, run.current);
  if (!r.mtu) {
    if (run.emergencyAllowed && r.minBlocked && !low && !flags.mtuHostile && asked(run.alive) &&
        asked(run.traffic))
      co_return co_await _emergency(tester, r, flags, run.engine, run.now);
    co_return outcome(r, std::nullopt);
  }
  const int m = *r.mtu;
  const bool below = m < run.current;
  if (below && run.again) {
    // After a reconnect a lower reading counts only when the current MTU
    // really fails now.
    const auto atCurrent = co_await tester.check(run.current);
    // If the current MTU still passes, it is reported as measured in place of the lower reading.
    // Any other answer but tooBigPath reports none, and in both cases nothing is recorded.
    if (atCurrent != MtuProbeOutcome::tooBigPath)
      co_return outcome(r, atCurrent == MtuProbeOutcome::ok ? std::optional<int>(run.current) : std::nullopt);
  }
  // A reading below the current MTU has found the path's limit, and so has 1500 in automatic mode.
  // This must come before the raise below, which depends on mtuEmergency having been cleared.
  _verified(flags, m, run.now, ceilingBound(run.ceiling, run.current), below || (!run.manual && m >= 1500),
            run.manual);
  if (below) {
    flags.nextTrial.reset();
    // The trial MTU did not hold, so trialsAllowed refuses another for 30 days.
    if (run.trial) flags.noTrialUntil = run.now + kTrialBlock;
    co_return co_await lowered(r, m, run.current, run.engine);
  }
  if (run.trial) flags.nextTrial.reset();
  if (!run.manual && run.current < run.ceiling && !flags.mtuEmergency &&
      MtuPolicy::trialsAllowed(&flags, run.now)) {
    // Nothing can be raised live, so the step is only planned, and requestMtu may use it at a
    // later connect.
    if (!run.engine) {
      flags.nextTrial = nextTrialFor(run.current, run.ceiling);
    } else if (run.raiseAllowed) {
      const LiveUp up = co_await _liveUp(tester, run.engine, run.alive, run.ceiling, run.current);
      // The defaults apply: no bound and headroom, so the raised value also becomes measuredMax.
      // If steps were tried and none passed, trials are blocked for 30 days; if none was tried,
      // they stay open.
      if (up.value)
        _verified(flags, *up.value, run.now);
      else if (up.tried > 0)
        flags.noTrialUntil = run.now + kTrialBlock;
      // The tunnel may still carry an MTU that failed, which only a reconnect is left to correct.
      if (up.restoreFailed) {
        auto o = outcome(r, m, MtuAdvice::reconnect);
        o.changes = up.changes;
        o.restoreFailed = true;
        co_return o;
      }
      auto o = outcome(r, up.value ? *up.value : m);
      o.live = up.value;
      o.changes = up.changes;
      co_return o;
    }
  }
  co_return outcome(r, m);
}

asio::awaitable<MtuLadderOutcome> MtuLadder::reprobe(Reprobe run) {
  MtuTester& tester = *run.tester;
  NetworkFlags& flags = *run.flags;
  const auto r =
      co_await tester.run(run.current < kEmergencyFloor ? kEmergencyMin : kEmergencyFloor, run.current);
  if (!r.mtu) {
    auto o = outcome(r, std::nullopt);
    if (r.minBlocked && run.current >= kEmergencyFloor && !flags.mtuHostile && asked(run.alive) &&
        asked(run.traffic))
      o = co_await _emergency(tester, r, flags, run.engine, run.now);
    // Set after the emergency search, so the suspicion stands whether or not that search found a
    // value.
    flags.pmtuSuspicious = true;
    flags.pmtuSuspiciousAt = run.now;
    co_return o;
  }
  const int m = *r.mtu;
  const bool below = m < run.current;
  _verified(flags, m, run.now, ceilingBound(run.ceiling, run.current), below, run.manual);
  // A manual MTU that merely passed says nothing against a planned trial, so the plan is kept in
  // that case.
  if (!run.manual || below) flags.nextTrial.reset();
  // Every re-probe leaves a fresh suspicion: a test is due again in 24 hours.
  flags.pmtuSuspicious = true;
  flags.pmtuSuspiciousAt = run.now;
  if (below) co_return co_await lowered(r, m, run.current, run.engine);
  co_return outcome(r, m);
}

// The advice is keep whatever the reading, so the caller has to compare measured with the current
// MTU.
asio::awaitable<MtuLadderOutcome> MtuLadder::advise(int current, MtuTester& tester) {
  const auto r = co_await tester.run(kEmergencyMin, current);
  co_return outcome(r, r.mtu);
}

}  // namespace qb
