/*
 * Decides which connection-count pair and profile a session should use, from stored evidence rows,
 * the incumbent record and the lane's limits. ChoiceRun::run() settles the current pair, passes
 * the gates, picks the incumbent's record, and then runs the UDP, promotion, ladder and recheck
 * stages in that order. A stage either returns a finished decision, which ends the run, or leaves
 * its results in shared fields such as ranked, working, challenger and reasons for the stages
 * after it. If no stage decides, the run ends by keeping the pair and perhaps asking for an
 * experiment. The order matters because later stages read what earlier ones wrote, including
 * reasons used as flags.
 */
#include "qb_core/optimizer/profile_choice.hpp"

#include <algorithm>
#include <iterator>

#include "qb_core/optimizer/profile_choice_run.hpp"

namespace qb {

bool optimizer_detail::halfBelowFloor(const AutoCountCandidate& pair) noexcept {
  return pair.half && pair.count < 4;
}

// A limit below 1 is ignored here and the count stays as given. With a limit of 3 and the pair 8
// half, the count becomes 3 and autoListedPair is asked for 3 half. If it finds nothing, the
// result is 3 full duplex, so the fallback drops half duplex whatever the count.
AutoCountCandidate optimizer_detail::snap(const AutoCountCandidate& pair, const AutoLaneCaps& caps) {
  std::optional<int> max;
  if (caps.maxConnections && *caps.maxConnections >= 1) max = caps.maxConnections;
  const int count = max ? std::min(pair.count, *max) : pair.count;
  if (auto listed = autoListedPair(caps.candidates, count, pair.half, max)) return *listed;
  return AutoCountCandidate{count, false};
}

// Needs an exact match of count and duplex, with no snapping. It is stricter than snap() about the
// limit: a limit of 0 also applies here, so a pair with a positive count does not pass.
bool optimizer_detail::listed(const AutoCountCandidate& pair, const AutoLaneCaps& caps) {
  return std::find(caps.candidates.begin(), caps.candidates.end(), pair) != caps.candidates.end() &&
         (!caps.maxConnections || *caps.maxConnections >= pair.count) &&
         !optimizer_detail::halfBelowFloor(pair);
}

// The pair must be in the retired list first. Its own retirement entry then sets the end; without
// one, the backoff runs for kRetirementBackoffMs from the record's sinceMs. The end is exclusive,
// so at exactly untilMs the pair may be tried again.
bool retiredAt(const AutoIncumbentRecord& record, const AutoCountCandidate& pair, std::int64_t nowMs) {
  if (std::find(record.retired.begin(), record.retired.end(), pair) == record.retired.end()) return false;
  if (const AutoRetirement* r = record.retirementOf(pair)) return nowMs < r->untilMs;
  return nowMs < record.sinceMs + kRetirementBackoffMs;
}

namespace profile_choice_detail {
namespace {

// Compares what the session asked for, not what it was granted, and ignores whether it asked for
// acceleration. A row without a stored request does not match.
bool choiceSameRequested(const QualifiedObservation& row, const AutoCountCandidate& pair) {
  const auto& q = row.observation.requested;
  return q && q->count == pair.count && q->half == pair.half;
}

// Keeps the order of the input rows, which matters because noteStepUp() takes the last one as the
// newest.
EvidenceRowList choiceWithPair(const EvidenceRowList& rows, const AutoCountCandidate& pair) {
  EvidenceRowList out;
  for (const auto& r : rows)
    if (optimizer_detail::pairOfRow(r) == pair) out.push_back(r);
  return out;
}

}  // namespace

// A plain baseline while the incumbent side is short, else the challenger
// when latency can be judged.
void ChoiceRun::choosePurpose(const optimizer_detail::Round& r,
                              std::optional<AutoExperimentPurpose>& purpose) {
  // This keeps the sides level, with the incumbent going first. At 0 against 0 a baseline is asked
  // for; at 1 against 0 the test fails and the challenger is considered; at 1 against 1 it is the
  // baseline's turn again, until the incumbent side holds kRoundSide rows.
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
  // Without any loaded latency on the incumbent side a challenger could not be judged, so more
  // baselines are asked for. Once that side is full, purpose stays empty and no experiment
  // follows.
  add(AutoReason::latencyMissing);
  if (r.a.size() != kRoundSide) {
    add(AutoReason::baselineNeeded);
    purpose = AutoExperimentPurpose::baseline;
  }
}

// A context stored under another policy revision: the default pair, nothing
// else read.
AutoDecision ChoiceRun::policyMismatch() const {
  // The decision carries no record and no experiment, so nothing learned under the other revision
  // is changed by it.
  const AutoCountCandidate s = optimizer_detail::snap(kAutoDefaultPair, in.laneCaps);
  AutoDecision d;
  d.pair = s;
  d.profile = optimizer_detail::profileOf(s);
  d.reasons.push_back(AutoReason::policyRevisionMismatch);
  if (s != kAutoDefaultPair) d.reasons.push_back(AutoReason::incumbentSnapped);
  return d;
}

// Filters by ranks() first and reduces to one row per session afterwards, so a row that does not
// rank cannot displace a ranking one of its session.
void ChoiceRun::rankRows() {
  EvidenceRowList plain;
  for (const auto& r : in.rows)
    if (optimizer_detail::ranks(r, in)) plain.push_back(r);
  ranked = optimizer_detail::newestPerSession(plain);
}

// The incumbent's pair, snapped to what the lane offers.
void ChoiceRun::snapCurrentPair() {
  // Without an incumbent the run starts from the default pair. The reason tells how a half-duplex
  // pair below 4 was resolved: from 2 half, landing on 4 half gives halfRaised, and landing on 2
  // full gives halfDropped.
  const AutoCountCandidate start = in.incumbent ? in.incumbent->pair : kAutoDefaultPair;
  pair = optimizer_detail::snap(start, in.laneCaps);
  if (pair != start) {
    add(AutoReason::incumbentSnapped);
    if (optimizer_detail::halfBelowFloor(start))
      add(pair.half ? AutoReason::halfRaised : AutoReason::halfDropped);
  }
}

// Two newest sessions that asked for the pair and were both granted the same
// smaller one: the granted pair becomes the current one.
void ChoiceRun::followGrantBelowRequest() {
  // Looks at every row of the same context key and lane, not just the ranked ones. The result
  // stays in recent, which udpValues() reads later, so this stage has to run even when no grant is
  // followed.
  const AutoLaneCaps& caps = in.laneCaps;
  EvidenceRowList mine;
  for (const auto& r : in.rows)
    if (r.context.sameKey(in.context) && r.lane() == in.lane) mine.push_back(r);
  recent = optimizer_detail::newestPerSession(mine);
  std::vector<const QualifiedObservation*> asked;
  // Walks from the newest session back and skips those that asked for another pair, so the two
  // found need not be neighbours. The pointers refer into recent, which must stay unchanged while
  // they are in use.
  for (auto it = recent.rbegin(); it != recent.rend() && asked.size() < 2; ++it)
    if (choiceSameRequested(*it, pair)) asked.push_back(&*it);
  if (asked.size() != 2) return;
  AutoCountCandidate g = optimizer_detail::pairOfRow(*asked[0]);
  // One session with a different grant is not enough: both must have got the same pair, and it
  // must differ from the requested one.
  if (g == pair || optimizer_detail::pairOfRow(*asked[1]) != g) return;
  add(AutoReason::grantBelowRequest);
  // A grant of 2 half is turned into 2 full before snapping, so the current pair does not settle
  // on half duplex below the floor through this path.
  if (optimizer_detail::halfBelowFloor(g)) {
    add(AutoReason::halfDropped);
    g = optimizer_detail::snap({g.count, false}, caps);
  } else if (listsPairs()) {
    if (optimizer_detail::listed(g, caps))
      g = optimizer_detail::snap(g, caps);
    else
      add(AutoReason::unlistedEffective);
  } else {
    g = optimizer_detail::snap(g, caps);
  }
  pair = g;
}

// The cap, power and CPU gates: a decision that keeps the incumbent when
// one of them closes.
std::optional<AutoDecision> ChoiceRun::gates() {
  // Rows were gathered under the context's cap, so with another cap in force the run stops before
  // comparing anything.
  if (!(in.cap == in.context.cap)) {
    add(AutoReason::capMismatch);
    return keep();
  }
  // An unknown cap does not stop the run. It leaves limited empty in pairRowsAndTargets(), so the
  // targets cannot count as attained and noteStepUp() stays silent.
  capKnown = in.cap.revision.has_value();
  if (!capKnown) add(AutoReason::capUnknown);
  if (!in.incumbent && ranked.empty()) add(AutoReason::coldReference);

  if (in.powerSaving) {
    add(AutoReason::powerSaving);
    return keep();
  }

  // Without a sample age a step up counts as not allowed. The value decides just which reason
  // noteStepUp() gives.
  stepUpOk =
      in.cpuSampleAge ? mayStepUp(*in.cpuSampleAge, in.cpuSamples, in.stepUpWithoutMachineLoad) : false;
  if (!in.cpuSamples.empty() && in.cpuSampleAge &&
      evaluateCpuBudget(in.cpuSamples.back(), *in.cpuSampleAge).fresh) {
    // Pressure from tunnel traffic or other load ends the run with the incumbent. Pressure from
    // the VPN itself goes on, since fewer connections may help; its reason is looked up again by
    // the UDP stages, which then turn acceleration off or withhold its turn.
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
  return std::nullopt;
}

// The pair's rows, and whether they reach every limited direction's target.
void ChoiceRun::pairRowsAndTargets() {
  pairRows = choiceWithPair(ranked, pair);
  if (capKnown)
    for (WitnessDirection d : {WitnessDirection::download, WitnessDirection::upload})
      if (capLimit(in.cap, d).isLimited()) limited.push_back(d);
  // The test for an empty list is needed because all_of is true on an empty range, which would
  // report targets as attained when no direction has a limit.
  if (!limited.empty()) {
    const auto attained = optimizer_detail::attained(pairRows, in.context);
    if (std::all_of(limited.begin(), limited.end(), [&](WitnessDirection d) { return attained.contains(d); }))
      add(AutoReason::targetsAttained);
  }
}

// The working record, and the migration off a half-duplex pair below 4.
void ChoiceRun::takeWorkingRecord() {
  // Stays empty when snapping or a followed grant moved the pair away from the recorded one.
  // Stages that need a record then go through base(), and the promotion check and recheck are
  // skipped.
  if (in.incumbent && in.incumbent->pair == pair) working = in.incumbent;
  // Migrates just when the current pair is what snapping the old one gives. If a followed grant
  // led elsewhere, the record is left alone.
  if (!in.incumbent || !optimizer_detail::halfBelowFloor(in.incumbent->pair) ||
      pair != optimizer_detail::snap(in.incumbent->pair, in.laneCaps))
    return;
  std::vector<AutoCountCandidate> previous;
  for (const auto& p : in.incumbent->previous)
    if (p != pair && !optimizer_detail::halfBelowFloor(p)) previous.push_back(p);
  // The fresh sinceMs keeps rows of the old pair's time out of the new rounds, and the emptied
  // promotion keys stop promotionCheck() from testing a pair that was not promoted on evidence.
  working = optimizer_detail::copy(*in.incumbent, {.pair = pair,
                                                   .previous = std::move(previous),
                                                   .sinceMs = in.nowMs,
                                                   .promotionKeys = std::vector<std::string>{},
                                                   .clearRecheck = true});
  changed = true;
  add(AutoReason::halfMigrated);
}

void ChoiceRun::baselineConfidence() {
  confidence = pairRows.empty() ? AutoConfidence::none : AutoConfidence::baseline;
}

// The incumbent with UDP acceleration; when it stays, the count stages go
// on over the count rows alone.
std::optional<AutoDecision> ChoiceRun::incumbentWithUdp() {
  // Runs before the early return because the UDP challenge stage at the end of the run needs these
  // values too.
  udpValues();
  if (!udp.keepUdp) return std::nullopt;
  if (auto d = udpIncumbentStage()) return d;
  // Replaces the ranked rows, so pairRows and the confidence have to be derived again. udpValues()
  // has already read the earlier set by this point.
  ranked = optimizer_detail::countRows(in);
  pairRows = choiceWithPair(ranked, pair);
  baselineConfidence();
  return std::nullopt;
}

// A pair promoted on rows that have to be confirmed: pending while its first
// round is short, demoted when it did worse than the pair it replaced.
std::optional<AutoDecision> ChoiceRun::promotionCheck() {
  // Promotion keys mark a promotion that is still unconfirmed. Without them, or without a previous
  // pair to fall back to, there is nothing to check.
  if (!working || working->promotionKeys.empty() || working->previous.empty()) return std::nullopt;
  const AutoCountCandidate current = pair;
  const EvidenceRowTest onPair = [&](const QualifiedObservation& r) {
    return optimizer_detail::pairOfRow(r) == current;
  };
  const optimizer_detail::Round first =
      optimizer_detail::rounds(ranked, onPair, nullptr, working->sinceMs).front();
  // The pending flag holds back the ladder rounds, the recheck and the UDP challenge, so that just
  // one question is open at a time, and makes experimentPurpose() ask for a baseline.
  if (!first.complete(false)) {
    keys = optimizer_detail::keys(first.a);
    promotionPending = true;
    return std::nullopt;
  }
  const AutoCountCandidate last = working->previous.back();
  // The reference is limited to rows of the replaced pair whose keys were saved at promotion, so
  // the check uses the evidence that won the promotion and not later sessions.
  EvidenceRowList ref;
  for (const auto& r : ranked)
    if (optimizer_detail::pairOfRow(r) == last &&
        std::find(working->promotionKeys.begin(), working->promotionKeys.end(), r.key()) !=
            working->promotionKeys.end())
      ref.push_back(r);
  // One millisecond past the newest judged row, so a round ending at 5000 starts the next period
  // at 5001 and its rows are not counted twice.
  const std::int64_t S = first.newestMs() + 1;
  if (!ref.empty() && !optimizer_detail::noWorse(first.a, ref, in.context, {.bound = 0.05}).ok)
    return demoted(last, S, choiceJoin(ref, first.a));
  // With no reference rows left the promotion is still confirmed, with checkUnjudged added.
  // Emptying the promotion keys ends the check, and countRecheck() may take over in later runs.
  IncumbentChanges c{.sinceMs = S, .promotionKeys = std::vector<std::string>{}};
  if (in.experimentsEnabled) c.recheck = optimizer_detail::recheckFigures(first.a, S, 0);
  working = optimizer_detail::copy(*working, c);
  changed = true;
  add(AutoReason::promotionConfirmed);
  if (ref.empty()) add(AutoReason::checkUnjudged);
  keys = optimizer_detail::keys(choiceJoin(ref, first.a));
  confidence = AutoConfidence::compared;
  return std::nullopt;
}

// Needs a working record with at least one previous pair, which promotionCheck() has tested. That
// last entry becomes the current pair and leaves the list, while the demoted pair is retired. The
// UDP state, if on, moves to the restored pair.
AutoDecision ChoiceRun::demoted(const AutoCountCandidate& last, std::int64_t since,
                                const EvidenceRowList& compared) const {
  const AutoCountCandidate s = optimizer_detail::snap(last, in.laneCaps);
  std::vector<AutoCountCandidate> previous = working->previous;
  previous.pop_back();
  AutoDecision d;
  d.pair = s;
  d.profile = optimizer_detail::profileOf(s, udpOn);
  d.reasons = reasons;
  d.reasons.push_back(AutoReason::demoted);
  d.evidenceKeys = optimizer_detail::keys(compared);
  d.confidence = AutoConfidence::compared;
  d.record = withUdpOn(
      optimizer_detail::retire(
          *working, pair, in.nowMs, since,
          {.pair = s, .previous = std::move(previous), .promotionKeys = std::vector<std::string>{}}),
      s);
  d.incumbentUdpAccel = udpOn;
  return d;
}

// The next pair down the ladder, when the lane lists it and it is not retired.
void ChoiceRun::pickLadderChallenger() {
  // Steps one rung and keeps the duplex mode. From 8 half the candidate is 4 half; from 4 half it
  // is 2 half, which listed() refuses, so the walk ends there. A count of 2 is the bottom, and a
  // count off the ladder, such as 6, gives notRankable.
  if (!listsPairs()) return;
  const auto* at = std::find(std::begin(kAutoLadder), std::end(kAutoLadder), pair.count);
  if (at == std::end(kAutoLadder)) {
    add(AutoReason::notRankable);
  } else if (at + 1 == std::end(kAutoLadder)) {
    add(AutoReason::ladderBottom);
  } else {
    const AutoCountCandidate candidate{*(at + 1), pair.half};
    if (!optimizer_detail::listed(candidate, in.laneCaps))
      add(AutoReason::challengerNotListed);
    else if (in.incumbent && retiredAt(*in.incumbent, candidate, in.nowMs))
      add(AutoReason::challengerRetired);
    else
      challenger = candidate;
  }
}

// The challenger's rounds against the current pair: promoted on the first
// round it is no worse, retired after its second lost round.
std::optional<AutoDecision> ChoiceRun::challengerRounds() {
  // Judges the complete rounds from oldest to newest. The first win returns at once, and an
  // incomplete round ends the loop and is kept as the open one.
  if (!challenger || promotionPending) return std::nullopt;
  std::int64_t since = working ? working->sinceMs : 0;
  // Rows from before acceleration was switched on would mix two set-ups, so the later of the two
  // start times counts.
  if (udpOn && udpState) since = std::max(since, udpState->sinceMs);
  const AutoCountCandidate current = pair;
  const AutoCountCandidate other = *challenger;
  // Without acceleration, rows for which waited() holds are left out on both sides, so that like
  // is compared with like.
  const bool plainOnly = !udpOn;
  const EvidenceRowTest inA = [&](const QualifiedObservation& r) {
    return optimizer_detail::pairOfRow(r) == current && !(plainOnly && optimizer_detail::waited(r));
  };
  const EvidenceRowTest inB = [&](const QualifiedObservation& r) {
    return optimizer_detail::pairOfRow(r) == other && !(plainOnly && optimizer_detail::waited(r));
  };
  const std::vector<optimizer_detail::Round> rounds = optimizer_detail::rounds(ranked, inA, &inB, since);
  int lost = 0;
  for (const optimizer_detail::Round& r : rounds) {
    if (!r.complete(true)) {
      round = r;
      break;
    }
    const EvidenceRowList rows = r.rows();
    const NoWorse res = optimizer_detail::noWorse(r.b, r.a, in.context);
    // Overwritten for each judged round, so the keys end up naming the last one compared.
    keys = optimizer_detail::keys(rows);
    if (res.ok) return promoted(r, rows);
    if (res.latencyMissing) add(AutoReason::latencyMissing);
    confidence = AutoConfidence::compared;
    // At this point lost counts earlier failures, so 1 means this is the second. Trace: round one
    // fails and lost becomes 1; round two fails, the pair is retired, and clearing challenger and
    // round stops any further offer in this run.
    if (lost == 1) {
      working = optimizer_detail::retire(base(), *challenger, in.nowMs, r.newestMs() + 1);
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
      // Keys of a judged round outrank those of an open one, because they support the compared
      // confidence.
      if (confidence != AutoConfidence::compared) keys = optimizer_detail::keys(round->rows());
    }
  }
  return std::nullopt;
}

// Builds the decision from copies and leaves the run's fields alone. The replaced pair goes to the
// end of previous and the round's keys are saved, which is what promotionCheck() looks for in a
// later run.
AutoDecision ChoiceRun::promoted(const optimizer_detail::Round& r, const EvidenceRowList& rows) const {
  const AutoIncumbentRecord b = base();
  std::vector<std::string> promotionKeys = choicePromotionKeys(rows);
  std::vector<AutoReason> promotedReasons = reasons;
  promotedReasons.push_back(AutoReason::promoted);
  auto request = optimizer_detail::experiment(AutoExperimentPurpose::baseline, challenger, ranked, in,
                                              promotedReasons, udpOn, udpOn);
  if (request) promotedReasons.push_back(AutoReason::promotionCheck);
  std::vector<AutoCountCandidate> previous = b.previous;
  previous.push_back(pair);
  AutoDecision d;
  d.pair = *challenger;
  d.profile = optimizer_detail::profileOf(*challenger, udpOn);
  d.reasons = std::move(promotedReasons);
  d.experiment = std::move(request);
  d.evidenceKeys = optimizer_detail::keys(rows);
  d.confidence = AutoConfidence::compared;
  d.record = withUdpOn(optimizer_detail::copy(b, {.pair = *challenger,
                                                  .previous = std::move(previous),
                                                  .sinceMs = r.newestMs() + 1,
                                                  .promotionKeys = std::move(promotionKeys)}),
                       *challenger);
  d.incumbentUdpAccel = udpOn;
  return d;
}

// A pair reached by stepping down is checked again now and then against the
// one it replaced.
std::optional<AutoDecision> ChoiceRun::countRecheck() {
  // Waits until a promotion is confirmed, that is, until its keys are empty, and until no other
  // challenger is open.
  if (!in.experimentsEnabled || challenger || promotionPending || !listsPairs() || !working ||
      !working->promotionKeys.empty() || working->previous.empty())
    return std::nullopt;
  RecheckStageArgs args{.pair = pair,
                        .pairRows = pairRows,
                        .ranked = ranked,
                        .previous = optimizer_detail::snap(working->previous.back(), in.laneCaps),
                        .udpOn = udpOn,
                        .withUdpOn = [this](const AutoIncumbentRecord& r, const AutoCountCandidate& p) {
                          return withUdpOn(r, p);
                        }};
  RecheckStage st = optimizer_detail::recheckStage(in, *working, args, reasons);
  if (st.decision) return st.decision;
  if (st.changed) {
    working = st.working;
    changed = true;
  }
  if (st.compared) {
    confidence = AutoConfidence::compared;
    keys = st.keys;
  }
  // An open recheck borrows the challenger and round fields, so the ordinary experiment steps
  // serve it without a special case. The flag keeps the UDP challenge from starting beside it.
  if (st.open) {
    recheckOpen = true;
    challenger = st.challenger;
    round = st.round;
  }
  return std::nullopt;
}

// At the ladder's top with the newest session below 90 % of a limit: why no
// step up is offered.
void ChoiceRun::noteStepUp() {
  // Compares rate * 100 with limit * 90. For a limit of 100,000,000 a rate of 85,000,000 counts as
  // below, while exactly 90,000,000 does not. A direction without a rate or a limit figure is
  // skipped.
  if (pair.count != kAutoLadder[0] || pairRows.empty()) return;
  const QualifiedObservation& newest = pairRows.back();
  const bool below = std::any_of(limited.begin(), limited.end(), [&](WitnessDirection d) {
    const auto rate = optimizer_detail::rate(newest, d);
    const auto& bps = capLimit(in.cap, d).bps;
    return rate && bps && *rate * 100 < static_cast<double>(*bps) * 90;
  });
  if (below) add(stepUpOk ? AutoReason::stepUpNotAvailableV1 : AutoReason::stepUpBlockedCpu);
}

// The first matching case wins. A UDP round that is open but denied its turn matches the empty
// branch on purpose: it yields no experiment, so a count test cannot slip in between.
std::optional<AutoExperimentPurpose> ChoiceRun::experimentPurpose() {
  std::optional<AutoExperimentPurpose> purpose;
  if (udpTurn) {
    choosePurpose(udpRound.value_or(optimizer_detail::Round{}), purpose);
  } else if (udpRoundInProgress) {
  } else if (promotionPending) {
    add(AutoReason::promotionCheck);
    purpose = AutoExperimentPurpose::baseline;
  } else if (challenger) {
    choosePurpose(round.value_or(optimizer_detail::Round{}), purpose);
  }
  return purpose;
}

std::optional<AutoExperimentRequest> ChoiceRun::experimentRequest(
    std::optional<AutoExperimentPurpose> purpose) {
  if (!purpose) return std::nullopt;
  const bool challenging = *purpose == AutoExperimentPurpose::challenger;
  // A count challenger changes the pair under test. A UDP challenger keeps the current pair and
  // switches acceleration on instead, and a baseline changes neither.
  const AutoCountCandidate tested = challenging && !udpTurn && challenger ? *challenger : pair;
  const bool accel = udpTurn && challenging ? true : udpOn;
  const bool wait = udpTurn || udpOn;
  return optimizer_detail::experiment(*purpose, tested, ranked, in, reasons, accel, wait);
}

// The decision that keeps the pair, with the offer of a count or UDP
// challenger when the request asks one.
AutoDecision ChoiceRun::assemble(std::optional<AutoExperimentRequest> request) {
  // A user-only request is passed on as an experiment but does not count as an offer, so the
  // profile stays that of the incumbent.
  const bool asksChallenger =
      request && request->purpose == AutoExperimentPurpose::challenger && !request->userOnly;
  const bool countOffer = !udpTurn && challenger && asksChallenger;
  const bool udpOffer = udpTurn && asksChallenger;
  if (countOffer) add(AutoReason::challengerOffered);
  if (udpOffer) add(AutoReason::udpAccelOffered);
  if (!countOffer && !udpOffer) add(AutoReason::incumbentKept);

  if (keys.empty()) keys = optimizer_detail::keys(optimizer_detail::latest(pairRows));
  AutoDecision d;
  d.pair = pair;
  // When a challenger is offered, the profile is the trial's while d.pair remains the incumbent.
  // Callers must not read one as the other.
  d.profile = optimizer_detail::profileOf(countOffer ? *challenger : pair, udpOffer || udpOn);
  d.reasons = reasons;
  d.experiment = std::move(request);
  d.evidenceKeys = std::move(keys);
  d.confidence = confidence;
  // A record is returned just when a stage altered it; an unchanged one is left out.
  if (changed) d.record = working;
  d.udpAccelTurn = udpTurn || udpRoundInProgress;
  d.incumbentUdpAccel = udpOn;
  return d;
}

// The UDP flags are taken after the pair is final and before the gates, because keep() reads them.
// Acceleration of the incumbent is settled before the count stages, since it decides which rows
// they compare.
AutoDecision ChoiceRun::run() {
  if (in.context.policyRevision != 1) return policyMismatch();
  rankRows();
  snapCurrentPair();
  if (!listsPairs()) add(AutoReason::noCandidates);
  followGrantBelowRequest();
  udp = optimizer_detail::udpFlags(in, pair);
  if (auto d = gates()) return *d;
  pairRowsAndTargets();
  takeWorkingRecord();
  baselineConfidence();
  if (auto d = incumbentWithUdp()) return *d;
  if (auto d = promotionCheck()) return *d;
  pickLadderChallenger();
  if (auto d = challengerRounds()) return *d;
  if (auto d = countRecheck()) return *d;
  noteStepUp();
  // A UDP challenge waits for a pending promotion or an open recheck, so that one change is tested
  // at a time.
  if (udp.mayUdp && !udpOn && !promotionPending && !recheckOpen)
    if (auto d = udpChallengeStage()) return *d;
  // The nesting fixes the order: choosing the purpose adds reasons, the request then reads them,
  // and assemble() adds the final ones.
  return assemble(experimentRequest(experimentPurpose()));
}

}  // namespace profile_choice_detail

namespace {

// The decision procedure without the power-saving rule.
AutoDecision decide(const AutoOptimizationInput& input) {
  // Each call builds its own ChoiceRun, so no state is carried from one decision to the next
  // except through the input.
  return profile_choice_detail::ChoiceRun(input).run();
}

}  // namespace

AutoDecision chooseAutoProfile(const AutoOptimizationInput& input) {
  return chooseAutoProfileWith(input, decide);
}

}  // namespace qb
