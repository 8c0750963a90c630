#include "qb_core/optimizer/profile_choice.hpp"

#include <algorithm>
#include <iterator>

#include "qb_core/auto/auto_policy.hpp"
#include "qb_core/optimizer/count_recheck.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/optimizer/evidence_rounds.hpp"
#include "qb_core/optimizer/optimizer_experiment.hpp"
#include "qb_core/optimizer/udp_choice.hpp"

namespace qb {

bool _halfBelowFloor(const AutoCountCandidate& pair) noexcept { return pair.half && pair.count < 4; }

AutoCountCandidate _snap(const AutoCountCandidate& pair, const AutoLaneCaps& caps) {
  std::optional<int> max;
  if (caps.maxConnections && *caps.maxConnections >= 1) max = caps.maxConnections;
  const int count = max ? std::min(pair.count, *max) : pair.count;
  if (auto listed = autoListedPair(caps.candidates, count, pair.half, max)) return *listed;
  return AutoCountCandidate{count, false};
}

bool _listed(const AutoCountCandidate& pair, const AutoLaneCaps& caps) {
  return std::find(caps.candidates.begin(), caps.candidates.end(), pair) != caps.candidates.end() &&
         (!caps.maxConnections || *caps.maxConnections >= pair.count) && !_halfBelowFloor(pair);
}

bool retiredAt(const AutoIncumbentRecord& record, const AutoCountCandidate& pair, std::int64_t nowMs) {
  if (std::find(record.retired.begin(), record.retired.end(), pair) == record.retired.end()) return false;
  if (const AutoRetirement* r = record.retirementOf(pair)) return nowMs < r->untilMs;
  return nowMs < record.sinceMs + kRetirementBackoffMs;
}

namespace {

bool choiceSameRequested(const QualifiedObservation& row, const AutoCountCandidate& pair) {
  const auto& q = row.observation.requested;
  return q && q->count == pair.count && q->half == pair.half;
}

EvidenceRowList choiceWithPair(const EvidenceRowList& rows, const AutoCountCandidate& pair) {
  EvidenceRowList out;
  for (const auto& r : rows)
    if (_pairOfRow(r) == pair) out.push_back(r);
  return out;
}

EvidenceRowList choiceJoin(const EvidenceRowList& a, const EvidenceRowList& b) {
  EvidenceRowList out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The working values of one run.
class ChoiceRun {
 public:
  explicit ChoiceRun(const AutoOptimizationInput& input) : in(input) {}

  AutoDecision run();

 private:
  const AutoOptimizationInput& in;
  std::vector<AutoReason> reasons;
  AutoCountCandidate pair = kAutoDefaultPair;
  EvidenceRowList ranked;
  EvidenceRowList pairRows;
  std::optional<AutoIncumbentRecord> working;
  bool changed = false;
  AutoConfidence confidence = AutoConfidence::none;
  std::vector<std::string> keys;
  UdpFlags udp;
  bool udpOn = false;
  std::optional<AutoUdpState> udpState;
  bool promotionPending = false;
  bool recheckOpen = false;
  std::optional<AutoCountCandidate> challenger;
  std::optional<_Round> round;
  bool udpTurn = false;
  bool udpRoundInProgress = false;
  std::optional<_Round> udpRound;
  EvidenceRowList recent;  // every row of the context and lane, one per session

  // The UDP values of one decision.
  std::optional<AutoUdpState> u;
  std::optional<AutoUdpState> same;
  std::optional<AutoUdpState> stored;  // the state stored for the pair in this decision
  std::int64_t sameSince = 0;
  std::int64_t blocks = 0;
  EvidenceRowList accelRows;
  EvidenceRowList mixedRows;
  EvidenceRowList asked;
  bool notActive = false;
  std::int64_t askedSince = 0;
  std::int64_t unstableSince = 0;

  void udpValues();
  AutoUdpState offState(std::int64_t since, std::int64_t retirements) const;
  AutoUdpState blocked(std::int64_t since) const;
  AutoUdpState retireLost(std::int64_t since) const;
  AutoUdpState offAgain(std::int64_t since) const;
  AutoUdpState hold() const;
  void store(const AutoUdpState& state);
  std::optional<AutoDecision> udpIncumbentStage();
  std::optional<AutoDecision> udpChallengeStage();

  AutoIncumbentRecord base() const {
    if (working) return _copy(*working, {.pair = pair});
    if (in.incumbent) return _copy(*in.incumbent, {.pair = pair});
    AutoIncumbentRecord r;
    r.pair = pair;
    return r;
  }
  AutoIncumbentRecord withUdpOn(const AutoIncumbentRecord& record, const AutoCountCandidate& to) const {
    if (!udpOn || !udpState) return record;
    return _copy(record, {.udp = _onPair(*udpState, to)});
  }
  AutoDecision keep() const {
    AutoDecision d;
    d.pair = pair;
    d.profile = _profileOf(pair, udp.keepUdp);
    d.reasons = reasons;
    if (udp.keepUdp) d.reasons.push_back(AutoReason::udpAccelIncumbent);
    if (udp.startedOn) d.reasons.push_back(AutoReason::udpAccelStartsOn);
    d.reasons.push_back(AutoReason::incumbentKept);
    d.incumbentUdpAccel = udp.keepUdp;
    return d;
  }
  bool has(AutoReason r) const { return std::find(reasons.begin(), reasons.end(), r) != reasons.end(); }
  bool listsPairs() const { return !in.laneCaps.candidates.empty(); }
  void add(AutoReason r) { reasons.push_back(r); }
  void choosePurpose(const _Round& r, std::optional<AutoExperimentPurpose>& purpose);
};

// A plain baseline while the incumbent side is short, else the challenger
// when latency can be judged.
void ChoiceRun::choosePurpose(const _Round& r, std::optional<AutoExperimentPurpose>& purpose) {
  if (r.b.size() >= r.a.size() && r.a.size() < kRoundSide) {
    add(AutoReason::baselineNeeded);
    purpose = AutoExperimentPurpose::baseline;
    return;
  }
  const bool latency =
      std::any_of(r.a.begin(), r.a.end(), [](const auto& row) { return row.loadedLatency().has_value(); });
  if (latency) {
    purpose = AutoExperimentPurpose::challenger;
    return;
  }
  add(AutoReason::latencyMissing);
  if (r.a.size() != kRoundSide) {
    add(AutoReason::baselineNeeded);
    purpose = AutoExperimentPurpose::baseline;
  }
}

AutoDecision ChoiceRun::run() {
  const AutoLaneCaps& caps = in.laneCaps;
  const std::int64_t now = in.nowMs;

  // 1. Policy gate.
  if (in.context.policyRevision != 1) {
    const AutoCountCandidate s = _snap(kAutoDefaultPair, caps);
    AutoDecision d;
    d.pair = s;
    d.profile = _profileOf(s);
    d.reasons.push_back(AutoReason::policyRevisionMismatch);
    if (s != kAutoDefaultPair) d.reasons.push_back(AutoReason::incumbentSnapped);
    return d;
  }

  // 2. Rankable rows.
  {
    EvidenceRowList plain;
    for (const auto& r : in.rows)
      if (_ranks(r, in)) plain.push_back(r);
    ranked = _newestPerSession(plain);
  }

  // 3. Current pair.
  const AutoCountCandidate start = in.incumbent ? in.incumbent->pair : kAutoDefaultPair;
  pair = _snap(start, caps);
  if (pair != start) {
    add(AutoReason::incumbentSnapped);
    if (_halfBelowFloor(start)) add(pair.half ? AutoReason::halfRaised : AutoReason::halfDropped);
  }

  // 4. No pairs.
  if (!listsPairs()) add(AutoReason::noCandidates);

  // 5. Grant below request.
  {
    EvidenceRowList mine;
    for (const auto& r : in.rows)
      if (r.context.sameKey(in.context) && r.lane() == in.lane) mine.push_back(r);
    recent = _newestPerSession(mine);
    std::vector<const QualifiedObservation*> asked;
    for (auto it = recent.rbegin(); it != recent.rend() && asked.size() < 2; ++it)
      if (choiceSameRequested(*it, pair)) asked.push_back(&*it);
    if (asked.size() == 2) {
      AutoCountCandidate g = _pairOfRow(*asked[0]);
      if (g != pair && _pairOfRow(*asked[1]) == g) {
        add(AutoReason::grantBelowRequest);
        if (_halfBelowFloor(g)) {
          add(AutoReason::halfDropped);
          g = _snap({g.count, false}, caps);
        } else if (listsPairs()) {
          if (_listed(g, caps))
            g = _snap(g, caps);
          else
            add(AutoReason::unlistedEffective);
        } else {
          g = _snap(g, caps);
        }
        pair = g;
      }
    }
  }

  // 6. UDP acceleration flags.
  udp = _udpFlags(in, pair);

  // 7. Cap gate.
  if (!(in.cap == in.context.cap)) {
    add(AutoReason::capMismatch);
    return keep();
  }
  const bool capKnown = in.cap.revision.has_value();
  if (!capKnown) add(AutoReason::capUnknown);
  if (!in.incumbent && ranked.empty()) add(AutoReason::coldReference);

  // 8. Power gate.
  if (in.powerSaving) {
    add(AutoReason::powerSaving);
    return keep();
  }

  // 9. CPU gate.
  const bool stepUpOk =
      in.cpuSampleAge ? mayStepUp(*in.cpuSampleAge, in.cpuSamples, in.stepUpWithoutMachineLoad) : false;
  if (!in.cpuSamples.empty() && in.cpuSampleAge &&
      evaluateCpuBudget(in.cpuSamples.back(), *in.cpuSampleAge).fresh) {
    switch (cpuPressureSource(*in.cpuSampleAge, in.cpuSamples, in.tunnelTraffic)) {
      case CpuPressureSource::tunnelTraffic:
        add(AutoReason::cpuPressureTunnelTraffic);
        return keep();
      case CpuPressureSource::other:
        add(AutoReason::otherLoadDefers);
        return keep();
      case CpuPressureSource::vpn:
        add(AutoReason::cpuPressurePrefersFewer);
        break;
      case CpuPressureSource::none:
        break;
    }
  }

  // 10. Pair rows and targets.
  pairRows = choiceWithPair(ranked, pair);
  std::vector<WitnessDirection> limited;
  if (capKnown)
    for (WitnessDirection d : {WitnessDirection::download, WitnessDirection::upload})
      if (capLimit(in.cap, d).isLimited()) limited.push_back(d);
  if (!limited.empty()) {
    const auto attained = _attained(pairRows, in.context);
    if (std::all_of(limited.begin(), limited.end(), [&](WitnessDirection d) { return attained.contains(d); }))
      add(AutoReason::targetsAttained);
  }

  // 11. Working record, and the migration off a half-duplex pair below 4.
  if (in.incumbent && in.incumbent->pair == pair) working = in.incumbent;
  if (in.incumbent && _halfBelowFloor(in.incumbent->pair) && pair == _snap(in.incumbent->pair, caps)) {
    std::vector<AutoCountCandidate> previous;
    for (const auto& p : in.incumbent->previous)
      if (p != pair && !_halfBelowFloor(p)) previous.push_back(p);
    working = _copy(*in.incumbent, {.pair = pair,
                                    .previous = std::move(previous),
                                    .sinceMs = now,
                                    .promotionKeys = std::vector<std::string>{},
                                    .clearRecheck = true});
    changed = true;
    add(AutoReason::halfMigrated);
  }

  // 12.
  confidence = pairRows.empty() ? AutoConfidence::none : AutoConfidence::baseline;

  // 13. The incumbent with UDP acceleration.
  udpValues();
  if (udp.keepUdp) {
    if (auto d = udpIncumbentStage()) return *d;
    ranked = _countRows(in);
    pairRows = choiceWithPair(ranked, pair);
    confidence = pairRows.empty() ? AutoConfidence::none : AutoConfidence::baseline;
  }

  // 14. Count promotion check.
  if (working && !working->promotionKeys.empty() && !working->previous.empty()) {
    const AutoCountCandidate current = pair;
    const EvidenceRowTest onPair = [&](const QualifiedObservation& r) { return _pairOfRow(r) == current; };
    const _Round first = _rounds(ranked, onPair, nullptr, working->sinceMs).front();
    if (!first.complete(false)) {
      keys = _keys(first.a);
      promotionPending = true;
    } else {
      const AutoCountCandidate last = working->previous.back();
      EvidenceRowList ref;
      for (const auto& r : ranked)
        if (_pairOfRow(r) == last && std::find(working->promotionKeys.begin(), working->promotionKeys.end(),
                                               r.key()) != working->promotionKeys.end())
          ref.push_back(r);
      const std::int64_t S = first.newestMs() + 1;
      if (!ref.empty() && !_noWorse(first.a, ref, in.context, {.bound = 0.05}).ok) {
        const AutoCountCandidate s = _snap(last, caps);
        std::vector<AutoCountCandidate> previous = working->previous;
        previous.pop_back();
        AutoDecision d;
        d.pair = s;
        d.profile = _profileOf(s, udpOn);
        d.reasons = reasons;
        d.reasons.push_back(AutoReason::demoted);
        d.evidenceKeys = _keys(choiceJoin(ref, first.a));
        d.confidence = AutoConfidence::compared;
        d.record = withUdpOn(
            _retire(
                *working, pair, now, S,
                {.pair = s, .previous = std::move(previous), .promotionKeys = std::vector<std::string>{}}),
            s);
        d.incumbentUdpAccel = udpOn;
        return d;
      }
      IncumbentChanges c{.sinceMs = S, .promotionKeys = std::vector<std::string>{}};
      if (in.experimentsEnabled) c.recheck = _recheckFigures(first.a, S, 0);
      working = _copy(*working, c);
      changed = true;
      add(AutoReason::promotionConfirmed);
      if (ref.empty()) add(AutoReason::checkUnjudged);
      keys = _keys(choiceJoin(ref, first.a));
      confidence = AutoConfidence::compared;
    }
  }

  // 15. Ladder challenger.
  if (listsPairs()) {
    const auto* at = std::find(std::begin(kAutoLadder), std::end(kAutoLadder), pair.count);
    if (at == std::end(kAutoLadder)) {
      add(AutoReason::notRankable);
    } else if (at + 1 == std::end(kAutoLadder)) {
      add(AutoReason::ladderBottom);
    } else {
      const AutoCountCandidate candidate{*(at + 1), pair.half};
      if (!_listed(candidate, caps))
        add(AutoReason::challengerNotListed);
      else if (in.incumbent && retiredAt(*in.incumbent, candidate, now))
        add(AutoReason::challengerRetired);
      else
        challenger = candidate;
    }
  }

  // 16. Challenger rounds.
  if (challenger && !promotionPending) {
    std::int64_t since = working ? working->sinceMs : 0;
    if (udpOn && udpState) since = std::max(since, udpState->sinceMs);
    const AutoCountCandidate current = pair;
    const AutoCountCandidate other = *challenger;
    const bool plainOnly = !udpOn;
    const EvidenceRowTest inA = [&](const QualifiedObservation& r) {
      return _pairOfRow(r) == current && !(plainOnly && _waited(r));
    };
    const EvidenceRowTest inB = [&](const QualifiedObservation& r) {
      return _pairOfRow(r) == other && !(plainOnly && _waited(r));
    };
    const std::vector<_Round> rounds = _rounds(ranked, inA, &inB, since);
    int lost = 0;
    for (const _Round& r : rounds) {
      if (!r.complete(true)) {
        round = r;
        break;
      }
      const EvidenceRowList rows = r.rows();
      const NoWorse res = _noWorse(r.b, r.a, in.context);
      keys = _keys(rows);
      if (res.ok) {
        const AutoIncumbentRecord b = base();
        std::vector<std::string> promotionKeys = _keys(rows);
        if (promotionKeys.size() > AutoIncumbentRecord::kMaxKeys)
          promotionKeys.erase(
              promotionKeys.begin(),
              promotionKeys.end() - static_cast<std::ptrdiff_t>(AutoIncumbentRecord::kMaxKeys));
        std::vector<AutoReason> promotedReasons = reasons;
        promotedReasons.push_back(AutoReason::promoted);
        auto request = _experiment(AutoExperimentPurpose::baseline, challenger, ranked, in, promotedReasons,
                                   udpOn, udpOn);
        if (request) promotedReasons.push_back(AutoReason::promotionCheck);
        std::vector<AutoCountCandidate> previous = b.previous;
        previous.push_back(pair);
        AutoDecision d;
        d.pair = *challenger;
        d.profile = _profileOf(*challenger, udpOn);
        d.reasons = std::move(promotedReasons);
        d.experiment = std::move(request);
        d.evidenceKeys = _keys(rows);
        d.confidence = AutoConfidence::compared;
        d.record = withUdpOn(_copy(b, {.pair = *challenger,
                                       .previous = std::move(previous),
                                       .sinceMs = r.newestMs() + 1,
                                       .promotionKeys = std::move(promotionKeys)}),
                             *challenger);
        d.incumbentUdpAccel = udpOn;
        return d;
      }
      if (res.latencyMissing) add(AutoReason::latencyMissing);
      confidence = AutoConfidence::compared;
      if (lost == 1) {
        working = _retire(base(), *challenger, now, r.newestMs() + 1);
        changed = true;
        add(AutoReason::challengerRetired);
        challenger.reset();
        round.reset();
        break;
      }
      ++lost;
    }
    if (challenger) {
      if (lost > 0) add(AutoReason::roundFailed);
      if (round && !round->isEmpty()) {
        add(AutoReason::roundInProgress);
        if (confidence != AutoConfidence::compared) keys = _keys(round->rows());
      }
    }
  }

  // 17. Count re-check.
  if (in.experimentsEnabled && !challenger && !promotionPending && listsPairs() && working &&
      working->promotionKeys.empty() && !working->previous.empty()) {
    RecheckStageArgs args{.pair = pair,
                          .pairRows = pairRows,
                          .ranked = ranked,
                          .previous = _snap(working->previous.back(), caps),
                          .udpOn = udpOn,
                          .withUdpOn = [this](const AutoIncumbentRecord& r, const AutoCountCandidate& p) {
                            return withUdpOn(r, p);
                          }};
    RecheckStage st = _recheckStage(in, *working, args, reasons);
    if (st.decision) return *st.decision;
    if (st.changed) {
      working = st.working;
      changed = true;
    }
    if (st.compared) {
      confidence = AutoConfidence::compared;
      keys = st.keys;
    }
    if (st.open) {
      recheckOpen = true;
      challenger = st.challenger;
      round = st.round;
    }
  }

  // 18. Step-up note.
  if (pair.count == kAutoLadder[0] && !pairRows.empty()) {
    const QualifiedObservation& newest = pairRows.back();
    const bool below = std::any_of(limited.begin(), limited.end(), [&](WitnessDirection d) {
      const auto rate = _rate(newest, d);
      const auto& bps = capLimit(in.cap, d).bps;
      return rate && bps && *rate * 100 < static_cast<double>(*bps) * 90;
    });
    if (below) add(stepUpOk ? AutoReason::stepUpNotAvailableV1 : AutoReason::stepUpBlockedCpu);
  }

  // 19. UDP acceleration challenge.
  if (udp.mayUdp && !udpOn && !promotionPending && !recheckOpen)
    if (auto d = udpChallengeStage()) return *d;

  // 20. Experiment purpose.
  std::optional<AutoExperimentPurpose> purpose;
  if (udpTurn) {
    choosePurpose(udpRound.value_or(_Round{}), purpose);
  } else if (udpRoundInProgress) {
  } else if (promotionPending) {
    add(AutoReason::promotionCheck);
    purpose = AutoExperimentPurpose::baseline;
  } else if (challenger) {
    choosePurpose(round.value_or(_Round{}), purpose);
  }

  // 21. Request.
  std::optional<AutoExperimentRequest> request;
  if (purpose) {
    const bool challenging = *purpose == AutoExperimentPurpose::challenger;
    const AutoCountCandidate tested = challenging && !udpTurn && challenger ? *challenger : pair;
    const bool accel = udpTurn && challenging ? true : udpOn;
    const bool wait = udpTurn || udpOn;
    request = _experiment(*purpose, tested, ranked, in, reasons, accel, wait);
  }

  // 22. Offers.
  const bool asksChallenger =
      request && request->purpose == AutoExperimentPurpose::challenger && !request->userOnly;
  const bool countOffer = !udpTurn && challenger && asksChallenger;
  const bool udpOffer = udpTurn && asksChallenger;
  if (countOffer) add(AutoReason::challengerOffered);
  if (udpOffer) add(AutoReason::udpAccelOffered);
  if (!countOffer && !udpOffer) add(AutoReason::incumbentKept);

  // 23. Assembly.
  if (keys.empty()) keys = _keys(_latest(pairRows));
  AutoDecision d;
  d.pair = pair;
  d.profile = _profileOf(countOffer ? *challenger : pair, udpOffer || udpOn);
  d.reasons = reasons;
  d.experiment = std::move(request);
  d.evidenceKeys = std::move(keys);
  d.confidence = confidence;
  if (changed) d.record = working;
  d.udpAccelTurn = udpTurn || udpRoundInProgress;
  d.incumbentUdpAccel = udpOn;
  return d;
}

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

AutoDecision _chooseAutoProfile(const AutoOptimizationInput& input) { return ChoiceRun(input).run(); }

AutoDecision chooseAutoProfile(const AutoOptimizationInput& input) {
  return chooseAutoProfileWith(input, _chooseAutoProfile);
}

}  // namespace qb
