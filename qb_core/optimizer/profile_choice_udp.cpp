/*
 * Decides whether UDP acceleration stays on, goes off or gets tried for the current pair.
 * udpValues() first gathers the rows and counters; an accelerated incumbent then goes through
 * udpIncumbentStage(), and a plain one may reach udpChallengeStage() at the end of the run. Both
 * compare rounds of plain and accelerated sessions and keep their outcome in an AutoUdpState
 * inside the incumbent record. That state's start time separates judged rows from new ones, and
 * its block, retirement and hold times keep a failed attempt from being repeated too soon. The
 * incumbent stages collect their changes in a work struct, while the challenge stages write to the
 * run through store().
 */
#include <algorithm>
#include <iterator>

#include "qb_core/optimizer/profile_choice_run.hpp"

// The UDP acceleration stages of one profile choice.
namespace qb::profile_choice_detail {
namespace {

bool choiceAsksUdp(const QualifiedObservation& row) {
  return row.observation.requested && row.observation.requested->udpAccel;
}

// Doubles per earlier failure up to a ceiling: 0 gives one kUdpMonthMs, 1 gives two, 4 gives
// sixteen, and 9 still gives sixteen. Clamping at 0 also avoids a shift by a negative amount,
// which C++ leaves undefined.
std::int64_t choiceBackoff(std::int64_t n) {
  return kUdpMonthMs << std::min<std::int64_t>(std::max<std::int64_t>(n, 0), 4);
}

AutoIncumbentRecord choiceWithUdp(const AutoIncumbentRecord& record, const AutoUdpState& state) {
  return optimizer_detail::copy(record, {.udp = state});
}

// An empty optional leaves the field as it is, so a time cannot be cleared through this function.
// For the promotion keys an empty vector differs from no value: it erases them.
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

// Needs the final pair, recent from followGrantBelowRequest(), and ranked before countRows()
// replaces it.
void ChoiceRun::udpValues() {
  if (in.incumbent) u = in.incumbent->udp;
  if (u && u->pair == pair) same = u;
  stored = same;
  sameSince = same ? same->sinceMs : 0;
  blocks = u ? u->blocks : 0;
  {
    EvidenceRowList accel;
    for (const auto& r : in.rows)
      if (optimizer_detail::ranks(r, in, true, true) && optimizer_detail::pairOfRow(r) == pair)
        accel.push_back(r);
    accelRows = optimizer_detail::newestPerSession(accel);
  }
  // Plain rows enter the comparison just when waited() holds for them. The accelerated rows are
  // appended after them, so the sort below is needed to put both kinds in time order for the
  // rounds.
  for (const auto& r : ranked)
    if (optimizer_detail::pairOfRow(r) == pair && optimizer_detail::waited(r)) mixedRows.push_back(r);
  mixedRows.insert(mixedRows.end(), accelRows.begin(), accelRows.end());
  std::sort(mixedRows.begin(), mixedRows.end(), optimizer_detail::byTime);
  const std::int64_t uSince = u ? u->sinceMs : 0;
  // Collects from newest to oldest. A session must have been stable for at least 60,000 ms to
  // count, and a missing stable time reads as 0, so short or unmeasured sessions do not speak
  // against acceleration.
  for (auto it = recent.rbegin(); it != recent.rend(); ++it)
    if (it->observedAtMs() >= uSince && choiceAsksUdp(*it) && it->observation.stableMs.value_or(0) > 59'999)
      asked.push_back(*it);
  // Looks at the three newest such sessions alone. One of them with active UDP is enough to clear
  // the flag, however many older ones failed.
  notActive = asked.size() >= 3 &&
              std::none_of(asked.begin(), asked.begin() + 3, [](const auto& r) { return udpActiveOf(r); });
  // The counters start at the latest of three times: the state's start, just after the last
  // accelerated row, and the end of a hold. With 1000, a row at 5000 and a hold until 4000,
  // counting starts at 5001.
  std::int64_t fromMs = uSince;
  if (!accelRows.empty()) fromMs = std::max(fromMs, accelRows.back().observedAtMs() + 1);
  if (same) fromMs = std::max(fromMs, same->heldUntilMs.value_or(0));
  for (const auto& r : recent)
    if (r.observedAtMs() >= fromMs && choiceAsksUdp(r)) ++askedSince;
  unstableSince = static_cast<std::int64_t>(
      udpOutcomesOf(in.udpStability, true, {AutoUdpOutcome::unstable}, fromMs).size());
}

// Starts from a fresh state, so promotion keys, holds and lost rounds are dropped. The number of
// blocks is carried over because the next block's length depends on it.
AutoUdpState ChoiceRun::offState(std::int64_t since, std::int64_t retirements) const {
  AutoUdpState s;
  s.on = false;
  s.pair = pair;
  s.sinceMs = since;
  s.blocks = blocks;
  s.retirements = retirements;
  return s;
}

// The length uses the count before it is raised: the first block lasts one kUdpMonthMs and stores
// 1, and the next lasts two. Retirements start again from 0.
AutoUdpState ChoiceRun::blocked(std::int64_t since) const {
  AutoUdpState s = offState(since, 0);
  s.blockedUntilMs = in.nowMs + choiceBackoff(blocks);
  s.blocks = std::min<std::int64_t>(blocks + 1, AutoUdpState::kMaxBlocks);
  return s;
}

// Works like a block, but with the retirement count: with one earlier retirement the wait is two
// kUdpMonthMs and 2 is stored. On a UDP lane the count is carried over even from a state that
// belongs to another pair.
AutoUdpState ChoiceRun::retireLost(std::int64_t since) const {
  const std::optional<AutoUdpState>& from = udp.udpLane ? u : same;
  const std::int64_t r = from ? from->retirements : 0;
  AutoUdpState s = offState(since, std::min<std::int64_t>(r + 1, AutoUdpState::kMaxRetirements));
  s.retiredUntilMs = in.nowMs + choiceBackoff(r);
  return s;
}

// On a UDP lane, going off counts as a retirement with its backoff. On other lanes the state just
// goes off and keeps its count.
AutoUdpState ChoiceRun::offAgain(std::int64_t since) const {
  if (udp.udpLane) return retireLost(since);
  return offState(since, same ? same->retirements : 0);
}

// Builds on the state stored in this run, so a hold does not wipe earlier retirements or lost
// rounds.
AutoUdpState ChoiceRun::hold() const {
  AutoUdpState s = stored ? *stored : offState(sameSince, 0);
  s.heldUntilMs = in.nowMs + kUdpDayMs;
  return s;
}

// Updates stored as well as the record, because later stages of the same run derive their next
// state from it.
void ChoiceRun::store(const AutoUdpState& state) {
  working = choiceWithUdp(working ? *working : base(), state);
  changed = true;
  stored = state;
}

// The working values of the stage of an incumbent with UDP acceleration.
struct UdpIncumbentWork {
  AutoUdpState st;                         // the UDP state the stage starts from
  bool startedOn = false;                  // acceleration starts on for this lane
  AutoIncumbentRecord a;                   // the record a decision of the stage changes
  std::vector<AutoReason> P;               // the stage's own reasons
  std::optional<AutoIncumbentRecord> rec;  // the changed record, if any
  std::vector<std::string> Q;              // the evidence keys
  // Set while the first round after a promotion is still short; the stage then ends in its own
  // decision and asks for a baseline.
  bool checkPending = false;
  std::optional<AutoExperimentRequest> request;
  // Set when the next session should run without acceleration, as the plain side of a
  // re-challenge.
  bool plainTest = false;

  // Returns the state as changed by an earlier stage, if there is one. This lets the mark set by
  // the stability check survive a later change to the same state. Each place that sets rec goes
  // through choiceWithUdp(), so its udp has a value.
  AutoUdpState cur() const { return rec ? *rec->udp : st; }
};

UdpIncumbentWork ChoiceRun::udpIncumbentStart() const {
  UdpIncumbentWork w;
  if (udp.startOn) {
    w.st.on = true;
    w.st.pair = pair;
    // Dated one kUdpMonthMs back so that the re-challenge is due at once: acceleration that starts
    // on by default has not been proven yet.
    w.st.sinceMs = in.nowMs - kUdpMonthMs;
    w.st.blocks = blocks;
    w.st.retirements = u ? u->retirements : 0;
    w.st.startedOn = true;
  } else {
    // Without startOn, keeping acceleration rests on a stored state, so u must hold a value here.
    w.st = *u;
  }
  w.startedOn = w.st.startedOn;
  w.a = udp.startOn ? base() : working ? *working : *in.incumbent;
  w.Q = optimizer_detail::keys(optimizer_detail::latest(accelRows));
  return w;
}

// The decision that turns acceleration off.
AutoDecision ChoiceRun::udpOff(const UdpIncumbentWork& w, const std::vector<AutoReason>& list,
                               const AutoUdpState& state, std::vector<std::string> q) const {
  AutoDecision d;
  d.pair = pair;
  d.profile = optimizer_detail::profileOf(pair, false);
  d.reasons = reasons;
  d.reasons.insert(d.reasons.end(), list.begin(), list.end());
  d.evidenceKeys = std::move(q);
  d.confidence = AutoConfidence::compared;
  // Uses the record the stage began with, not w.rec, so a change noted earlier in the stage is
  // dropped along with the state it belonged to.
  d.record = choiceWithUdp(w.a, state);
  d.incumbentUdpAccel = false;
  return d;
}

// Acceleration that was asked for but never came up, CPU refusals or
// pressure: acceleration goes off.
std::optional<AutoDecision> ChoiceRun::udpIncumbentGates(const UdpIncumbentWork& w) const {
  const std::int64_t now = in.nowMs;
  // Blocks from just after the newest failed session, so these three are not counted against a
  // later attempt.
  if (notActive)
    return udpOff(w, {AutoReason::udpAccelNotActive, AutoReason::udpAccelDemoted},
                  blocked(asked.front().observedAtMs() + 1),
                  optimizer_detail::keys(EvidenceRowList(asked.begin(), asked.begin() + 3)));
  // One CPU refusal or pressure outcome is tolerated; the second since the state began turns
  // acceleration off.
  if (udpOutcomesOf(in.udpStability, true, {AutoUdpOutcome::cpuRefused, AutoUdpOutcome::cpuPressure},
                    w.st.sinceMs)
          .size() >= 2)
    return udpOff(w, {AutoReason::udpAccelBlockedCpu, AutoReason::udpAccelDemoted}, offAgain(now), {});
  if (has(AutoReason::cpuPressurePrefersFewer))
    return udpOff(w, {AutoReason::udpAccelDemoted}, offAgain(now), {});
  return std::nullopt;
}

// A full block of stability outcomes: off when less stable, else checked.
std::optional<AutoDecision> ChoiceRun::udpStabilityBlock(UdpIncumbentWork& w) const {
  // Counting starts after the last block that was checked, or at the start of the state when none
  // has been.
  const std::int64_t from = w.st.stabilityFromMs.value_or(w.st.sinceMs);
  const auto outcomes =
      udpOutcomesOf(in.udpStability, true, {AutoUdpOutcome::stable, AutoUdpOutcome::unstable}, from);
  if (outcomes.size() < kUdpStabilityBlock) return std::nullopt;
  if (lessStable(in.udpStability, from, true))
    return udpOff(w, {AutoReason::udpAccelLessStable, AutoReason::udpAccelDemoted}, offAgain(in.nowMs), {});
  // Moves the mark just past the last outcome of this block, so that outcomes beyond it count
  // towards the next one.
  w.rec = choiceWithUdp(w.a, choiceWith(w.st, std::nullopt, std::nullopt, std::nullopt,
                                        outcomes[kUdpStabilityBlock - 1].atMs + 1));
  w.P.push_back(AutoReason::udpAccelStabilityChecked);
  return std::nullopt;
}

NoWorseOptions ChoiceRun::udpCheckOptions() const {
  // On a UDP lane acceleration has to be no worse. Elsewhere it must also show a gain of 0.05,
  // since plain transport is the usual choice there.
  const double gain = udp.udpLane ? 0.0 : 0.05;
  return {.bound = 0.05, .loss = true, .minGain = gain, .quartiles = false};
}

// The promotion's check: the accelerated rows against the plain rows it was
// promoted on.
std::optional<AutoDecision> ChoiceRun::udpPromotionCheck(UdpIncumbentWork& w) const {
  // Runs while promotion keys are present. A failed comparison retires acceleration, a passed one
  // clears the keys, and one that cannot be judged on a UDP lane is put off.
  const AutoUdpState& st = w.st;
  const EvidenceRowTest every = [](const QualifiedObservation&) { return true; };
  const optimizer_detail::Round first =
      optimizer_detail::rounds(accelRows, every, nullptr, st.sinceMs).front();
  if (!first.complete(false)) {
    w.Q = optimizer_detail::keys(first.a);
    w.checkPending = true;
    return std::nullopt;
  }
  EvidenceRowList ref;
  for (const auto& r : mixedRows)
    if (!udpActiveOf(r) &&
        std::find(st.promotionKeys.begin(), st.promotionKeys.end(), r.key()) != st.promotionKeys.end())
      ref.push_back(r);
  const std::int64_t t = first.newestMs() + 1;
  w.Q = optimizer_detail::keys(choiceJoin(ref, first.a));
  std::optional<NoWorse> res;
  if (!ref.empty()) res = optimizer_detail::noWorse(first.a, ref, in.context, udpCheckOptions());
  // On a UDP lane missing latency is not held against acceleration; on other lanes any failed
  // comparison turns it off.
  if (res && !res->ok && !(udp.udpLane && res->latencyMissing))
    return udpOff(w, {AutoReason::udpAccelDemoted}, retireLost(t), w.Q);
  if (res && !res->ok) {
    // The start moves past this round but the promotion keys stay, so the check is repeated on new
    // rows.
    w.rec = choiceWithUdp(w.a, choiceWith(w.cur(), t));
    w.P.push_back(AutoReason::latencyMissing);
    w.P.push_back(AutoReason::checkUnjudged);
  } else {
    // The empty key list ends the check. This also happens when no reference rows are left, with
    // checkUnjudged added.
    w.rec = choiceWithUdp(w.a, choiceWith(w.cur(), t, std::vector<std::string>{}));
    w.P.push_back(AutoReason::udpAccelConfirmed);
    if (ref.empty()) w.P.push_back(AutoReason::checkUnjudged);
  }
  return std::nullopt;
}

// The 30-day re-challenge: a round of plain against accelerated sessions.
std::optional<AutoDecision> ChoiceRun::udpRechallenge(UdpIncumbentWork& w) const {
  // The reason is pushed first because udpIncumbentStage() looks for it to tell that a
  // re-challenge took place, whatever its outcome.
  w.P.push_back(AutoReason::udpAccelRechallenge);
  const std::int64_t s2 = w.st.sinceMs + kUdpMonthMs;
  const EvidenceRowTest inA = [](const QualifiedObservation& r) { return !udpActiveOf(r); };
  const EvidenceRowTest inB = [](const QualifiedObservation& r) { return udpActiveOf(r); };
  const optimizer_detail::Round first = optimizer_detail::rounds(mixedRows, inA, &inB, s2, true).front();
  if (!first.complete(true)) {
    udpRechallengeOpen(w, first, s2);
    return std::nullopt;
  }
  w.Q = optimizer_detail::keys(first.rows());
  const NoWorse res = optimizer_detail::noWorse(first.b, first.a, in.context, udpCheckOptions());
  if (res.ok) {
    // The new start puts the next re-challenge one kUdpMonthMs away, and clearing startedOn marks
    // the acceleration as earned and no longer just a default.
    w.rec = choiceWithUdp(
        w.a, choiceWith(w.cur(), first.newestMs() + 1, std::nullopt, std::nullopt, std::nullopt, false));
    w.P.push_back(AutoReason::udpAccelConfirmed);
  } else if (udp.udpLane && res.latencyMissing) {
    // Dating the start one kUdpMonthMs back makes s2 come out at newest + 1 next time, so a new
    // round opens at once, without the rows that could not be judged.
    w.rec = choiceWithUdp(w.a, choiceWith(w.cur(), first.newestMs() + 1 - kUdpMonthMs));
    w.P.push_back(AutoReason::latencyMissing);
    w.P.push_back(AutoReason::checkUnjudged);
  } else {
    w.P.push_back(AutoReason::udpAccelDemoted);
    return udpOff(w, w.P, retireLost(first.newestMs() + 1), w.Q);
  }
  return std::nullopt;
}

// A re-challenge round still open: expired, held for exposure, or a test asked.
void ChoiceRun::udpRechallengeOpen(UdpIncumbentWork& w, const optimizer_detail::Round& first,
                                   std::int64_t s2) const {
  const std::int64_t now = in.nowMs;
  EvidenceRowList sinceRows, plainSince, plainAsked;
  for (const auto& r : mixedRows)
    if (r.observedAtMs() >= s2) {
      sinceRows.push_back(r);
      if (!udpActiveOf(r)) plainSince.push_back(r);
    }
  // Counts sessions by what they asked for, whether or not they gave a usable row. Such sessions
  // cost exposure without moving the round forward.
  for (const auto& r : recent)
    if (r.observedAtMs() >= s2 && r.observation.requested && !r.observation.requested->udpAccel)
      plainAsked.push_back(r);
  // Activity is the newest usable row. With none, it is the first plain request, so repeated
  // requests that yield no row cannot keep the round alive.
  std::optional<std::int64_t> last;
  if (!sinceRows.empty())
    last = sinceRows.back().observedAtMs();
  else if (!plainAsked.empty())
    last = plainAsked.front().observedAtMs();
  const std::int64_t held = w.st.heldUntilMs.value_or(0);
  const std::int64_t plainFrom = plainSince.empty() ? s2 : plainSince.back().observedAtMs() + 1;
  const auto recentPlain = std::count_if(plainAsked.begin(), plainAsked.end(), [&](const auto& r) {
    return r.observedAtMs() >= std::max(held, plainFrom);
  });
  // After more than a week without activity the start moves to now, which closes the round and
  // delays the next by one kUdpMonthMs.
  if (last && now - *last > kUdpWeekMs) {
    w.rec = choiceWithUdp(w.a, choiceWith(w.cur(), now));
    w.P.push_back(AutoReason::udpAccelRoundExpired);
  } else if (now < held) {
    w.P.push_back(AutoReason::udpAccelExposureHold);
  } else if (recentPlain >= 3) {
    w.rec = choiceWithUdp(w.a, choiceWith(w.cur(), std::nullopt, std::nullopt, now + kUdpDayMs));
    w.P.push_back(AutoReason::udpAccelExposureHold);
  } else {
    w.Q = optimizer_detail::keys(first.rows());
    // The same balance rule as in choosePurpose(), with the roles swapped: acceleration is the
    // incumbent, so the plain session is the challenger and !needPlain switches acceleration off
    // for it.
    const bool needPlain = first.b.size() >= first.a.size() && first.a.size() < kRoundSide;
    w.request = optimizer_detail::experiment(
        needPlain ? AutoExperimentPurpose::challenger : AutoExperimentPurpose::baseline, pair, ranked, in,
        w.P, !needPlain, true);
    // experiment() may return nothing or a request for the user alone. In those cases the profile
    // stays accelerated.
    w.plainTest = needPlain && w.request && w.request->purpose == AutoExperimentPurpose::challenger &&
                  !w.request->userOnly;
  }
}

// The stage ends in a decision of its own.
AutoDecision ChoiceRun::udpIncumbentDecision(UdpIncumbentWork& w) const {
  if (w.checkPending) {
    w.P.push_back(AutoReason::promotionCheck);
    if (!w.request)
      w.request =
          optimizer_detail::experiment(AutoExperimentPurpose::baseline, pair, ranked, in, w.P, true, true);
  }
  AutoDecision d;
  d.pair = pair;
  // A plain test changes the profile for one trial, while incumbentUdpAccel below stays true.
  d.profile = optimizer_detail::profileOf(pair, !w.plainTest);
  d.reasons = reasons;
  d.reasons.insert(d.reasons.end(), w.P.begin(), w.P.end());
  d.reasons.push_back(AutoReason::udpAccelIncumbent);
  if (w.startedOn && std::find(w.P.begin(), w.P.end(), AutoReason::udpAccelConfirmed) == w.P.end())
    d.reasons.push_back(AutoReason::udpAccelStartsOn);
  if (!w.plainTest) d.reasons.push_back(AutoReason::incumbentKept);
  d.experiment = std::move(w.request);
  d.evidenceKeys = std::move(w.Q);
  // A default start has no comparison behind it, so it takes the confidence of the pair's rows.
  // Otherwise a promotion not yet checked counts as baseline.
  if (udp.startOn)
    d.confidence = confidence;
  else
    d.confidence = w.rec || w.st.promotionKeys.empty() ? AutoConfidence::compared : AutoConfidence::baseline;
  // A default start is recorded even when nothing changed. Otherwise each run would set its start
  // afresh from the current time, and the re-challenge period would move along with it.
  if (w.rec)
    d.record = w.rec;
  else if (udp.startOn)
    d.record = choiceWithUdp(w.a, w.st);
  d.incumbentUdpAccel = true;
  return d;
}

// The gates come first so that a CPU or activation problem wins over any comparison. After that
// either the promotion check or the re-challenge runs, not both: the keys decide which.
std::optional<AutoDecision> ChoiceRun::udpIncumbentStage() {
  UdpIncumbentWork w = udpIncumbentStart();
  if (auto d = udpIncumbentGates(w)) return d;
  if (auto d = udpStabilityBlock(w)) return d;
  if (!w.st.promotionKeys.empty()) {
    if (auto d = udpPromotionCheck(w)) return d;
  } else if (in.nowMs - w.st.sinceMs >= kUdpMonthMs) {
    if (auto d = udpRechallenge(w)) return d;
  }
  const bool rechallenge = std::find(w.P.begin(), w.P.end(), AutoReason::udpAccelRechallenge) != w.P.end();
  // An open or finished test must reach the caller, so the count stages are skipped this time.
  // They go on when acceleration is settled.
  if (udp.startOn || w.checkPending || w.request || w.plainTest || rechallenge)
    return udpIncumbentDecision(w);
  // The count stages go on with accelerated rows.
  udpOn = true;
  // challengerRounds() takes this state's start as a lower bound for its rows, and withUdpOn()
  // copies it to a new pair.
  udpState = w.rec ? *w.rec->udp : w.st;
  if (w.rec) {
    working = w.rec;
    changed = true;
  }
  // Merged just here, because the stage's own decisions add these reasons themselves.
  reasons.insert(reasons.end(), w.P.begin(), w.P.end());
  reasons.push_back(AutoReason::udpAccelIncumbent);
  if (w.startedOn) reasons.push_back(AutoReason::udpAccelStartsOn);
  return std::nullopt;
}

// Blocked, not active, retired or held: no challenge this time.
bool ChoiceRun::udpChallengeClosed() {
  // A block is tested on the state of any pair, whereas retirement and hold apply to the current
  // pair alone. Times are strict, so the challenge opens again at exactly the stored end.
  const std::int64_t now = in.nowMs;
  if (u && blockedAt(*u, now)) return true;
  if (notActive) {
    store(blocked(asked.front().observedAtMs() + 1));
    add(AutoReason::udpAccelNotActive);
    add(AutoReason::udpAccelRetired);
    return true;
  }
  if (same && same->retiredUntilMs.value_or(0) > now) {
    add(AutoReason::udpAccelRetired);
    return true;
  }
  if (same && same->heldUntilMs.value_or(0) > now) {
    add(AutoReason::udpAccelExposureHold);
    return true;
  }
  const std::int64_t holdFrom = std::max(sameSince, same ? same->heldUntilMs.value_or(0) : 0);
  // Failed requests and unstable outcomes add up: two requests and one unstable outcome since the
  // last accelerated row make 3 and start a hold. Two unstable outcomes since the state's start or
  // last hold are enough by themselves.
  if (askedSince + unstableSince >= 3 ||
      udpOutcomesOf(in.udpStability, true, {AutoUdpOutcome::unstable}, holdFrom).size() >= 2) {
    store(hold());
    add(AutoReason::udpAccelExposureHold);
    return true;
  }
  return false;
}

// Rounds of plain against accelerated sessions: promoted on a round it wins
// and is no less stable, retired after its second lost round.
std::optional<AutoDecision> ChoiceRun::udpChallengeRounds(std::int64_t& lost, bool& retired) {
  // lost comes in with earlier losses and is raised here, so a single lost round can be the second
  // one.
  const EvidenceRowTest inA = [](const QualifiedObservation& r) { return !udpActiveOf(r); };
  const EvidenceRowTest inB = [](const QualifiedObservation& r) { return udpActiveOf(r); };
  const std::vector<optimizer_detail::Round> rounds =
      optimizer_detail::rounds(mixedRows, inA, &inB, sameSince, true);
  for (const optimizer_detail::Round& r : rounds) {
    if (!r.complete(true)) {
      udpRound = r;
      break;
    }
    // A first promotion must gain 0.1, twice what udpCheckOptions() asks at most, so a pair that
    // just passes has some room in its later check.
    const NoWorse res = optimizer_detail::noWorse(r.b, r.a, in.context, {.loss = true, .minGain = 0.1});
    const bool less = lessStable(in.udpStability);
    const EvidenceRowList rows = r.rows();
    if (res.ok && !less) return udpPromoted(r, rows);
    // A round won on figures but with less stable sessions falls through and is counted as lost.
    if (res.ok) add(AutoReason::udpAccelLessStable);
    if (res.latencyMissing) add(AutoReason::latencyMissing);
    if (lost >= 1) {
      // Retires from just after this round, so its rows are not used against the next attempt.
      store(retireLost(r.newestMs() + 1));
      add(AutoReason::udpAccelRetired);
      udpRound.reset();
      retired = true;
      break;
    }
    ++lost;
  }
  return std::nullopt;
}

AutoDecision ChoiceRun::udpPromoted(const optimizer_detail::Round& r, const EvidenceRowList& rows) const {
  std::vector<std::string> promotionKeys = choicePromotionKeys(rows);
  AutoUdpState on;
  on.on = true;
  on.pair = pair;
  on.sinceMs = r.newestMs() + 1;
  on.blocks = blocks;
  // Keeps the retirement count, so if this promotion fails later the backoff goes on growing from
  // where it was.
  on.retirements = stored ? stored->retirements : 0;
  on.promotionKeys = std::move(promotionKeys);
  AutoDecision d;
  d.pair = pair;
  d.profile = optimizer_detail::profileOf(pair, true);
  d.reasons = reasons;
  d.reasons.push_back(AutoReason::udpAccelPromoted);
  d.evidenceKeys = optimizer_detail::keys(rows);
  d.confidence = AutoConfidence::compared;
  d.record = choiceWithUdp(working ? *working : base(), on);
  d.incumbentUdpAccel = true;
  return d;
}

// Two lost rounds retire the challenge; an open round is dropped when the
// targets are met, or expires after a week without a row.
bool ChoiceRun::udpRoundUpkeep(std::int64_t lost, bool retired) {
  const std::int64_t now = in.nowMs;
  // Reached when the carried losses alone make two, for example after four CPU outcomes, without a
  // round lost in this run.
  if (!retired && lost >= 2) {
    store(retireLost(now));
    add(AutoReason::udpAccelRetired);
    udpRound.reset();
    retired = true;
  }
  if (retired) return true;
  const bool roundHasRows = udpRound && !udpRound->isEmpty();
  if (has(AutoReason::targetsAttained) && roundHasRows) {
    // Moving the start to now leaves the collected rows out of later rounds: with the targets met
    // there is nothing to gain from finishing this one.
    store(choiceWith(stored ? *stored : offAgain(sameSince), now));
    add(AutoReason::udpAccelRoundDropped);
    udpRound.reset();
  } else if (roundHasRows && now - udpRound->newestMs() > kUdpWeekMs) {
    add(AutoReason::udpAccelRoundExpired);
    // The lost rounds are saved in the state because the new start hides their rows; otherwise an
    // expiry would forgive them.
    AutoUdpState s = offState(now, stored ? stored->retirements : 0);
    s.roundsLost = lost;
    store(s);
    udpRound.reset();
  }
  return false;
}

// Whether this decision is the UDP challenge's turn.
void ChoiceRun::udpTakeTurn(std::int64_t lost) {
  const bool inProgress = udpRound && !udpRound->isEmpty();
  // An open UDP round goes ahead of a count challenger so that it can finish. A new one starts
  // just when no count challenger is waiting.
  const bool allowed = (inProgress || !challenger) && !has(AutoReason::targetsAttained);
  if (allowed && has(AutoReason::cpuPressurePrefersFewer)) {
    add(AutoReason::udpAccelBlockedCpu);
    if (inProgress) add(AutoReason::roundInProgress);
    // Under CPU pressure the turn is withheld, but the flag still keeps experimentPurpose() from
    // starting a count test in the middle of the round.
    udpRoundInProgress = inProgress;
  } else if (allowed) {
    // challengerRounds() may have added the same reason already, so it is tested first to avoid a
    // duplicate.
    if (lost > 0 && !has(AutoReason::roundFailed)) add(AutoReason::roundFailed);
    if (inProgress) {
      add(AutoReason::roundInProgress);
      keys = optimizer_detail::keys(udpRound->rows());
    }
    udpTurn = true;
  }
}

std::optional<AutoDecision> ChoiceRun::udpChallengeStage() {
  if (udpChallengeClosed()) return std::nullopt;
  // Every two CPU refusals or pressure outcomes weigh as one lost round, rounded down: three
  // outcomes give 1, and with one saved loss the total of 2 leads to retirement.
  std::int64_t lost = (same ? same->roundsLost : 0) +
                      static_cast<std::int64_t>(
                          udpOutcomesOf(in.udpStability, true,
                                        {AutoUdpOutcome::cpuRefused, AutoUdpOutcome::cpuPressure}, sameSince)
                              .size() /
                          2);
  bool retired = false;
  if (auto d = udpChallengeRounds(lost, retired)) return d;
  // After a retirement there is no turn. A dropped or expired round does go on, with udpRound
  // empty, and may begin a new one.
  if (udpRoundUpkeep(lost, retired)) return std::nullopt;
  udpTakeTurn(lost);
  return std::nullopt;
}

}  // namespace qb::profile_choice_detail
