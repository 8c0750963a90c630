#include <algorithm>
#include <iterator>

#include "qb_core/optimizer/profile_choice_run.hpp"

// The UDP acceleration stages of one profile choice.
namespace qb::profile_choice_detail {
namespace {

bool choiceAsksUdp(const QualifiedObservation& row) {
  return row.observation.requested && row.observation.requested->udpAccel;
}

std::int64_t choiceBackoff(std::int64_t n) {
  return kUdpMonthMs << std::min<std::int64_t>(std::max<std::int64_t>(n, 0), 4);
}

AutoIncumbentRecord choiceWithUdp(const AutoIncumbentRecord& record, const AutoUdpState& state) {
  return _copy(record, {.udp = state});
}

AutoUdpState choiceWith(AutoUdpState s, std::optional<std::int64_t> sinceMs,
                        std::optional<std::vector<std::string>> promotionKeys = std::nullopt,
                        std::optional<std::int64_t> heldUntilMs = std::nullopt,
                        std::optional<std::int64_t> stabilityFromMs = std::nullopt,
                        std::optional<bool> startedOn = std::nullopt) {
  if (sinceMs) s.sinceMs = *sinceMs;
  if (promotionKeys) s.promotionKeys = std::move(*promotionKeys);
  if (heldUntilMs) s.heldUntilMs = heldUntilMs;
  if (stabilityFromMs) s.stabilityFromMs = stabilityFromMs;
  if (startedOn) s.startedOn = *startedOn;
  return s;
}

}  // namespace

void ChoiceRun::udpValues() {
  if (in.incumbent) u = in.incumbent->udp;
  if (u && u->pair == pair) same = u;
  stored = same;
  sameSince = same ? same->sinceMs : 0;
  blocks = u ? u->blocks : 0;
  {
    EvidenceRowList accel;
    for (const auto& r : in.rows)
      if (_ranks(r, in, true, true) && _pairOfRow(r) == pair) accel.push_back(r);
    accelRows = _newestPerSession(accel);
  }
  for (const auto& r : ranked)
    if (_pairOfRow(r) == pair && _waited(r)) mixedRows.push_back(r);
  mixedRows.insert(mixedRows.end(), accelRows.begin(), accelRows.end());
  std::sort(mixedRows.begin(), mixedRows.end(), _byTime);
  const std::int64_t uSince = u ? u->sinceMs : 0;
  for (auto it = recent.rbegin(); it != recent.rend(); ++it)
    if (it->observedAtMs() >= uSince && choiceAsksUdp(*it) && it->observation.stableMs.value_or(0) > 59'999)
      asked.push_back(*it);
  notActive = asked.size() >= 3 &&
              std::none_of(asked.begin(), asked.begin() + 3, [](const auto& r) { return udpActiveOf(r); });
  std::int64_t fromMs = uSince;
  if (!accelRows.empty()) fromMs = std::max(fromMs, accelRows.back().observedAtMs() + 1);
  if (same) fromMs = std::max(fromMs, same->heldUntilMs.value_or(0));
  for (const auto& r : recent)
    if (r.observedAtMs() >= fromMs && choiceAsksUdp(r)) ++askedSince;
  unstableSince = static_cast<std::int64_t>(
      udpOutcomesOf(in.udpStability, true, {AutoUdpOutcome::unstable}, fromMs).size());
}

AutoUdpState ChoiceRun::offState(std::int64_t since, std::int64_t retirements) const {
  AutoUdpState s;
  s.on = false;
  s.pair = pair;
  s.sinceMs = since;
  s.blocks = blocks;
  s.retirements = retirements;
  return s;
}

AutoUdpState ChoiceRun::blocked(std::int64_t since) const {
  AutoUdpState s = offState(since, 0);
  s.blockedUntilMs = in.nowMs + choiceBackoff(blocks);
  s.blocks = std::min<std::int64_t>(blocks + 1, AutoUdpState::kMaxBlocks);
  return s;
}

AutoUdpState ChoiceRun::retireLost(std::int64_t since) const {
  const std::optional<AutoUdpState>& from = udp.udpLane ? u : same;
  const std::int64_t r = from ? from->retirements : 0;
  AutoUdpState s = offState(since, std::min<std::int64_t>(r + 1, AutoUdpState::kMaxRetirements));
  s.retiredUntilMs = in.nowMs + choiceBackoff(r);
  return s;
}

AutoUdpState ChoiceRun::offAgain(std::int64_t since) const {
  if (udp.udpLane) return retireLost(since);
  return offState(since, same ? same->retirements : 0);
}

AutoUdpState ChoiceRun::hold() const {
  AutoUdpState s = stored ? *stored : offState(sameSince, 0);
  s.heldUntilMs = in.nowMs + kUdpDayMs;
  return s;
}

void ChoiceRun::store(const AutoUdpState& state) {
  working = choiceWithUdp(working ? *working : base(), state);
  changed = true;
  stored = state;
}

std::optional<AutoDecision> ChoiceRun::udpIncumbentStage() {
  const std::int64_t now = in.nowMs;
  // 1.
  AutoUdpState st;
  if (udp.startOn) {
    st.on = true;
    st.pair = pair;
    st.sinceMs = now - kUdpMonthMs;
    st.blocks = blocks;
    st.retirements = u ? u->retirements : 0;
    st.startedOn = true;
  } else {
    st = *u;
  }
  const bool startedOn = st.startedOn;
  const AutoIncumbentRecord a = udp.startOn ? base() : working ? *working : *in.incumbent;
  // 2.
  const auto off = [&](std::vector<AutoReason> list, const AutoUdpState& state, std::vector<std::string> q) {
    AutoDecision d;
    d.pair = pair;
    d.profile = _profileOf(pair, false);
    d.reasons = reasons;
    d.reasons.insert(d.reasons.end(), list.begin(), list.end());
    d.evidenceKeys = std::move(q);
    d.confidence = AutoConfidence::compared;
    d.record = choiceWithUdp(a, state);
    d.incumbentUdpAccel = false;
    return d;
  };
  // 3.
  if (notActive)
    return off({AutoReason::udpAccelNotActive, AutoReason::udpAccelDemoted},
               blocked(asked.front().observedAtMs() + 1),
               _keys(EvidenceRowList(asked.begin(), asked.begin() + 3)));
  // 4.
  if (udpOutcomesOf(in.udpStability, true, {AutoUdpOutcome::cpuRefused, AutoUdpOutcome::cpuPressure},
                    st.sinceMs)
          .size() >= 2)
    return off({AutoReason::udpAccelBlockedCpu, AutoReason::udpAccelDemoted}, offAgain(now), {});
  // 5.
  if (has(AutoReason::cpuPressurePrefersFewer)) return off({AutoReason::udpAccelDemoted}, offAgain(now), {});
  // 6. Stability block.
  std::vector<AutoReason> P;
  std::optional<AutoIncumbentRecord> rec;
  {
    const std::int64_t from = st.stabilityFromMs.value_or(st.sinceMs);
    const auto outcomes =
        udpOutcomesOf(in.udpStability, true, {AutoUdpOutcome::stable, AutoUdpOutcome::unstable}, from);
    if (outcomes.size() >= kUdpStabilityBlock) {
      if (lessStable(in.udpStability, from, true))
        return off({AutoReason::udpAccelLessStable, AutoReason::udpAccelDemoted}, offAgain(now), {});
      rec = choiceWithUdp(a, choiceWith(st, std::nullopt, std::nullopt, std::nullopt,
                                        outcomes[kUdpStabilityBlock - 1].atMs + 1));
      P.push_back(AutoReason::udpAccelStabilityChecked);
    }
  }
  // 7.
  std::vector<std::string> Q = _keys(_latest(accelRows));
  const auto cur = [&] { return rec ? *rec->udp : st; };
  const double gain = udp.udpLane ? 0.0 : 0.05;
  const NoWorseOptions checkOptions{.bound = 0.05, .loss = true, .minGain = gain, .quartiles = false};
  bool checkPending = false;
  std::optional<AutoExperimentRequest> request;
  bool plainTest = false;
  const auto isPlain = [](const QualifiedObservation& r) { return !udpActiveOf(r); };
  const auto isAccel = [](const QualifiedObservation& r) { return udpActiveOf(r); };
  if (!st.promotionKeys.empty()) {
    // 8. The promotion's check.
    const EvidenceRowTest every = [](const QualifiedObservation&) { return true; };
    const _Round first = _rounds(accelRows, every, nullptr, st.sinceMs).front();
    if (!first.complete(false)) {
      Q = _keys(first.a);
      checkPending = true;
    } else {
      EvidenceRowList ref;
      for (const auto& r : mixedRows)
        if (!udpActiveOf(r) &&
            std::find(st.promotionKeys.begin(), st.promotionKeys.end(), r.key()) != st.promotionKeys.end())
          ref.push_back(r);
      const std::int64_t t = first.newestMs() + 1;
      Q = _keys(choiceJoin(ref, first.a));
      std::optional<NoWorse> res;
      if (!ref.empty()) res = _noWorse(first.a, ref, in.context, checkOptions);
      if (res && !res->ok && !(udp.udpLane && res->latencyMissing)) {
        AutoDecision d = off({AutoReason::udpAccelDemoted}, retireLost(t), Q);
        return d;
      }
      if (res && !res->ok) {
        rec = choiceWithUdp(a, choiceWith(cur(), t));
        P.push_back(AutoReason::latencyMissing);
        P.push_back(AutoReason::checkUnjudged);
      } else {
        rec = choiceWithUdp(a, choiceWith(cur(), t, std::vector<std::string>{}));
        P.push_back(AutoReason::udpAccelConfirmed);
        if (ref.empty()) P.push_back(AutoReason::checkUnjudged);
      }
    }
  } else if (now - st.sinceMs >= kUdpMonthMs) {
    // 9. The 30-day re-challenge.
    P.push_back(AutoReason::udpAccelRechallenge);
    const std::int64_t s2 = st.sinceMs + kUdpMonthMs;
    const EvidenceRowTest inA = isPlain;
    const EvidenceRowTest inB = isAccel;
    const _Round first = _rounds(mixedRows, inA, &inB, s2, true).front();
    EvidenceRowList sinceRows, plainSince, plainAsked;
    for (const auto& r : mixedRows)
      if (r.observedAtMs() >= s2) {
        sinceRows.push_back(r);
        if (!udpActiveOf(r)) plainSince.push_back(r);
      }
    for (const auto& r : recent)
      if (r.observedAtMs() >= s2 && r.observation.requested && !r.observation.requested->udpAccel)
        plainAsked.push_back(r);
    std::optional<std::int64_t> last;
    if (!sinceRows.empty())
      last = sinceRows.back().observedAtMs();
    else if (!plainAsked.empty())
      last = plainAsked.front().observedAtMs();
    if (first.complete(true)) {
      Q = _keys(first.rows());
      const NoWorse res = _noWorse(first.b, first.a, in.context, checkOptions);
      if (res.ok) {
        rec = choiceWithUdp(
            a, choiceWith(cur(), first.newestMs() + 1, std::nullopt, std::nullopt, std::nullopt, false));
        P.push_back(AutoReason::udpAccelConfirmed);
      } else if (udp.udpLane && res.latencyMissing) {
        rec = choiceWithUdp(a, choiceWith(cur(), first.newestMs() + 1 - kUdpMonthMs));
        P.push_back(AutoReason::latencyMissing);
        P.push_back(AutoReason::checkUnjudged);
      } else {
        P.push_back(AutoReason::udpAccelDemoted);
        return off(P, retireLost(first.newestMs() + 1), Q);
      }
    } else {
      const std::int64_t held = st.heldUntilMs.value_or(0);
      const std::int64_t plainFrom = plainSince.empty() ? s2 : plainSince.back().observedAtMs() + 1;
      const auto recentPlain = std::count_if(plainAsked.begin(), plainAsked.end(), [&](const auto& r) {
        return r.observedAtMs() >= std::max(held, plainFrom);
      });
      if (last && now - *last > kUdpWeekMs) {
        rec = choiceWithUdp(a, choiceWith(cur(), now));
        P.push_back(AutoReason::udpAccelRoundExpired);
      } else if (now < held) {
        P.push_back(AutoReason::udpAccelExposureHold);
      } else if (recentPlain >= 3) {
        rec = choiceWithUdp(a, choiceWith(cur(), std::nullopt, std::nullopt, now + kUdpDayMs));
        P.push_back(AutoReason::udpAccelExposureHold);
      } else {
        Q = _keys(first.rows());
        const bool needPlain = first.b.size() >= first.a.size() && first.a.size() < kRoundSide;
        request = _experiment(needPlain ? AutoExperimentPurpose::challenger : AutoExperimentPurpose::baseline,
                              pair, ranked, in, P, !needPlain, true);
        plainTest = needPlain && request && request->purpose == AutoExperimentPurpose::challenger &&
                    !request->userOnly;
      }
    }
  }
  // 10. Finish here.
  const bool rechallenge = std::find(P.begin(), P.end(), AutoReason::udpAccelRechallenge) != P.end();
  if (udp.startOn || checkPending || request || plainTest || rechallenge) {
    if (checkPending) {
      P.push_back(AutoReason::promotionCheck);
      if (!request) request = _experiment(AutoExperimentPurpose::baseline, pair, ranked, in, P, true, true);
    }
    AutoDecision d;
    d.pair = pair;
    d.profile = _profileOf(pair, !plainTest);
    d.reasons = reasons;
    d.reasons.insert(d.reasons.end(), P.begin(), P.end());
    d.reasons.push_back(AutoReason::udpAccelIncumbent);
    if (startedOn && std::find(P.begin(), P.end(), AutoReason::udpAccelConfirmed) == P.end())
      d.reasons.push_back(AutoReason::udpAccelStartsOn);
    if (!plainTest) d.reasons.push_back(AutoReason::incumbentKept);
    d.experiment = std::move(request);
    d.evidenceKeys = std::move(Q);
    if (udp.startOn)
      d.confidence = confidence;
    else
      d.confidence = rec || st.promotionKeys.empty() ? AutoConfidence::compared : AutoConfidence::baseline;
    if (rec)
      d.record = rec;
    else if (udp.startOn)
      d.record = choiceWithUdp(a, st);
    d.incumbentUdpAccel = true;
    return d;
  }
  // 11. The count stages go on with accelerated rows.
  udpOn = true;
  udpState = rec ? *rec->udp : st;
  if (rec) {
    working = rec;
    changed = true;
  }
  reasons.insert(reasons.end(), P.begin(), P.end());
  reasons.push_back(AutoReason::udpAccelIncumbent);
  if (startedOn) reasons.push_back(AutoReason::udpAccelStartsOn);
  return std::nullopt;
}

std::optional<AutoDecision> ChoiceRun::udpChallengeStage() {
  const std::int64_t now = in.nowMs;
  // 1.-5.
  if (u && blockedAt(*u, now)) return std::nullopt;
  if (notActive) {
    store(blocked(asked.front().observedAtMs() + 1));
    add(AutoReason::udpAccelNotActive);
    add(AutoReason::udpAccelRetired);
    return std::nullopt;
  }
  if (same && same->retiredUntilMs.value_or(0) > now) {
    add(AutoReason::udpAccelRetired);
    return std::nullopt;
  }
  if (same && same->heldUntilMs.value_or(0) > now) {
    add(AutoReason::udpAccelExposureHold);
    return std::nullopt;
  }
  const std::int64_t holdFrom = std::max(sameSince, same ? same->heldUntilMs.value_or(0) : 0);
  if (askedSince + unstableSince >= 3 ||
      udpOutcomesOf(in.udpStability, true, {AutoUdpOutcome::unstable}, holdFrom).size() >= 2) {
    store(hold());
    add(AutoReason::udpAccelExposureHold);
    return std::nullopt;
  }
  // 6. Rounds of plain against accelerated sessions.
  const EvidenceRowTest inA = [](const QualifiedObservation& r) { return !udpActiveOf(r); };
  const EvidenceRowTest inB = [](const QualifiedObservation& r) { return udpActiveOf(r); };
  const std::vector<_Round> rounds = _rounds(mixedRows, inA, &inB, sameSince, true);
  std::int64_t lost = (same ? same->roundsLost : 0) +
                      static_cast<std::int64_t>(
                          udpOutcomesOf(in.udpStability, true,
                                        {AutoUdpOutcome::cpuRefused, AutoUdpOutcome::cpuPressure}, sameSince)
                              .size() /
                          2);
  bool retired = false;
  for (const _Round& r : rounds) {
    if (!r.complete(true)) {
      udpRound = r;
      break;
    }
    const NoWorse res = _noWorse(r.b, r.a, in.context, {.loss = true, .minGain = 0.1});
    const bool less = lessStable(in.udpStability);
    const EvidenceRowList rows = r.rows();
    if (res.ok && !less) {
      std::vector<std::string> promotionKeys = _keys(rows);
      if (promotionKeys.size() > AutoIncumbentRecord::kMaxKeys)
        promotionKeys.erase(promotionKeys.begin(),
                            promotionKeys.end() - static_cast<std::ptrdiff_t>(AutoIncumbentRecord::kMaxKeys));
      AutoUdpState on;
      on.on = true;
      on.pair = pair;
      on.sinceMs = r.newestMs() + 1;
      on.blocks = blocks;
      on.retirements = stored ? stored->retirements : 0;
      on.promotionKeys = std::move(promotionKeys);
      AutoDecision d;
      d.pair = pair;
      d.profile = _profileOf(pair, true);
      d.reasons = reasons;
      d.reasons.push_back(AutoReason::udpAccelPromoted);
      d.evidenceKeys = _keys(rows);
      d.confidence = AutoConfidence::compared;
      d.record = choiceWithUdp(working ? *working : base(), on);
      d.incumbentUdpAccel = true;
      return d;
    }
    if (res.ok) add(AutoReason::udpAccelLessStable);
    if (res.latencyMissing) add(AutoReason::latencyMissing);
    if (lost >= 1) {
      store(retireLost(r.newestMs() + 1));
      add(AutoReason::udpAccelRetired);
      udpRound.reset();
      retired = true;
      break;
    }
    ++lost;
  }
  // 7.
  if (!retired && lost >= 2) {
    store(retireLost(now));
    add(AutoReason::udpAccelRetired);
    udpRound.reset();
    retired = true;
  }
  if (retired) return std::nullopt;
  const bool roundHasRows = udpRound && !udpRound->isEmpty();
  if (has(AutoReason::targetsAttained) && roundHasRows) {
    store(choiceWith(stored ? *stored : offAgain(sameSince), now));
    add(AutoReason::udpAccelRoundDropped);
    udpRound.reset();
  } else if (roundHasRows && now - udpRound->newestMs() > kUdpWeekMs) {
    add(AutoReason::udpAccelRoundExpired);
    AutoUdpState s = offState(now, stored ? stored->retirements : 0);
    s.roundsLost = lost;
    store(s);
    udpRound.reset();
  }
  // 8. The turn.
  const bool inProgress = udpRound && !udpRound->isEmpty();
  const bool allowed = (inProgress || !challenger) && !has(AutoReason::targetsAttained);
  if (allowed && has(AutoReason::cpuPressurePrefersFewer)) {
    add(AutoReason::udpAccelBlockedCpu);
    if (inProgress) add(AutoReason::roundInProgress);
    udpRoundInProgress = inProgress;
  } else if (allowed) {
    if (lost > 0 && !has(AutoReason::roundFailed)) add(AutoReason::roundFailed);
    if (inProgress) {
      add(AutoReason::roundInProgress);
      keys = _keys(udpRound->rows());
    }
    udpTurn = true;
  }
  return std::nullopt;
}

}  // namespace qb::profile_choice_detail
