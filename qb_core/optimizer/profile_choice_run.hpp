/*
 * Holds the state of one decision run in a single class, whose stages communicate through its
 * fields and not through arguments. Stages that change the run write to fields such as pair,
 * working and reasons; the const ones build a decision or state from them and hand it back. The
 * small helpers at the end derive a record or a keep-as-is decision from whatever has been settled
 * so far. An instance is meant for one call of run(), since the lists and reasons are appended to
 * and not cleared.
 */
#pragma once

// The working values of one profile choice, shared by its two files: the
// count and incumbent stages (profile_choice.cpp) and the UDP acceleration
// stages (profile_choice_udp.cpp). Internal to the optimizer.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/auto/auto_policy.hpp"
#include "qb_core/optimizer/count_recheck.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/optimizer/evidence_rounds.hpp"
#include "qb_core/optimizer/optimizer_experiment.hpp"
#include "qb_core/optimizer/profile_choice.hpp"
#include "qb_core/optimizer/udp_choice.hpp"

namespace qb::profile_choice_detail {

// Declared here so that the member functions can name it. Its definition is in the UDP source, so
// code elsewhere cannot create or read one.
struct UdpIncumbentWork;

// Plain concatenation, a first and b after it. It neither sorts by time nor removes duplicates.
inline EvidenceRowList choiceJoin(const EvidenceRowList& a, const EvidenceRowList& b) {
  EvidenceRowList out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The keys of a won round that a promotion keeps for its check: the newest
// ones a record holds.
inline std::vector<std::string> choicePromotionKeys(const EvidenceRowList& rows) {
  std::vector<std::string> keys = optimizer_detail::keys(rows);
  // Erases from the front, so with two keys more than kMaxKeys the first two go. The keys kept are
  // the newest as long as the rows come in time order.
  if (keys.size() > AutoIncumbentRecord::kMaxKeys)
    keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(AutoIncumbentRecord::kMaxKeys));
  return keys;
}

// The working values of one run.
class ChoiceRun {
 public:
  explicit ChoiceRun(const AutoOptimizationInput& input) : in(input) {}

  AutoDecision run();

 private:
  // A reference, not a copy: the input has to outlive the run.
  const AutoOptimizationInput& in;
  std::vector<AutoReason> reasons;
  // Changes in snapCurrentPair() and followGrantBelowRequest() and stays fixed after that, so the
  // later stages can filter rows by it.
  AutoCountCandidate pair = kAutoDefaultPair;
  EvidenceRowList ranked;
  EvidenceRowList pairRows;
  // The record as altered so far. It is empty when the stored record is for another pair, and it
  // reaches the final decision just when changed is set.
  std::optional<AutoIncumbentRecord> working;
  bool changed = false;
  AutoConfidence confidence = AutoConfidence::none;
  std::vector<std::string> keys;
  UdpFlags udp;
  // Set when the count stages go on with an accelerated incumbent. Before that point udp.keepUdp
  // is the value to read, as keep() does.
  bool udpOn = false;
  std::optional<AutoUdpState> udpState;
  bool capKnown = false;
  bool stepUpOk = false;
  std::vector<WitnessDirection> limited;  // the directions the cap limits
  bool promotionPending = false;
  bool recheckOpen = false;
  std::optional<AutoCountCandidate> challenger;
  // The open, incomplete round against the challenger. When empty, an experiment is chosen as if
  // both sides had no rows.
  std::optional<optimizer_detail::Round> round;
  bool udpTurn = false;
  bool udpRoundInProgress = false;
  std::optional<optimizer_detail::Round> udpRound;
  EvidenceRowList recent;  // every row of the context and lane, one per session

  // The UDP values of one decision.
  std::optional<AutoUdpState> u;
  // The incumbent's UDP state when it belongs to the current pair, else empty. Retirement and hold
  // times count through this one, while a block also counts across pairs.
  std::optional<AutoUdpState> same;
  std::optional<AutoUdpState> stored;  // the state stored for the pair in this decision
  std::int64_t sameSince = 0;
  std::int64_t blocks = 0;
  EvidenceRowList accelRows;
  EvidenceRowList mixedRows;
  // Newest first, unlike the other row lists here, so front() is the latest session that asked for
  // acceleration.
  EvidenceRowList asked;
  bool notActive = false;
  // A number of sessions, not a time, despite its name; unstableSince is likewise a number of
  // outcomes. The two are added together to decide on a hold.
  std::int64_t askedSince = 0;
  std::int64_t unstableSince = 0;

  // The stages of run(), in their order.
  AutoDecision policyMismatch() const;
  void rankRows();
  void snapCurrentPair();
  void followGrantBelowRequest();
  std::optional<AutoDecision> gates();
  void pairRowsAndTargets();
  void takeWorkingRecord();
  void baselineConfidence();
  std::optional<AutoDecision> incumbentWithUdp();
  std::optional<AutoDecision> promotionCheck();
  AutoDecision demoted(const AutoCountCandidate& last, std::int64_t since,
                       const EvidenceRowList& compared) const;
  void pickLadderChallenger();
  std::optional<AutoDecision> challengerRounds();
  AutoDecision promoted(const optimizer_detail::Round& r, const EvidenceRowList& rows) const;
  std::optional<AutoDecision> countRecheck();
  void noteStepUp();
  std::optional<AutoExperimentPurpose> experimentPurpose();
  std::optional<AutoExperimentRequest> experimentRequest(std::optional<AutoExperimentPurpose> purpose);
  AutoDecision assemble(std::optional<AutoExperimentRequest> request);

  void udpValues();
  AutoUdpState offState(std::int64_t since, std::int64_t retirements) const;
  AutoUdpState blocked(std::int64_t since) const;
  AutoUdpState retireLost(std::int64_t since) const;
  AutoUdpState offAgain(std::int64_t since) const;
  AutoUdpState hold() const;
  void store(const AutoUdpState& state);
  std::optional<AutoDecision> udpIncumbentStage();
  std::optional<AutoDecision> udpChallengeStage();

  // The stages of udpIncumbentStage().
  UdpIncumbentWork udpIncumbentStart() const;
  AutoDecision udpOff(const UdpIncumbentWork& w, const std::vector<AutoReason>& list,
                      const AutoUdpState& state, std::vector<std::string> q) const;
  std::optional<AutoDecision> udpIncumbentGates(const UdpIncumbentWork& w) const;
  std::optional<AutoDecision> udpStabilityBlock(UdpIncumbentWork& w) const;
  NoWorseOptions udpCheckOptions() const;
  std::optional<AutoDecision> udpPromotionCheck(UdpIncumbentWork& w) const;
  std::optional<AutoDecision> udpRechallenge(UdpIncumbentWork& w) const;
  void udpRechallengeOpen(UdpIncumbentWork& w, const optimizer_detail::Round& first, std::int64_t s2) const;
  AutoDecision udpIncumbentDecision(UdpIncumbentWork& w) const;

  // The stages of udpChallengeStage().
  bool udpChallengeClosed();
  std::optional<AutoDecision> udpChallengeRounds(std::int64_t& lost, bool& retired);
  AutoDecision udpPromoted(const optimizer_detail::Round& r, const EvidenceRowList& rows) const;
  bool udpRoundUpkeep(std::int64_t lost, bool retired);
  void udpTakeTurn(std::int64_t lost);

  // Prefers the working record so that changes made earlier in the run are kept, then the stored
  // one, then a blank record. The pair is set to the current one in each case, which is how a
  // snapped or granted pair enters a record.
  AutoIncumbentRecord base() const {
    if (working) return optimizer_detail::copy(*working, {.pair = pair});
    if (in.incumbent) return optimizer_detail::copy(*in.incumbent, {.pair = pair});
    AutoIncumbentRecord r;
    r.pair = pair;
    return r;
  }
  // Carries an active UDP state over to another pair, so that a promotion or demotion of the count
  // does not lose it. Without acceleration the record is returned unchanged.
  AutoIncumbentRecord withUdpOn(const AutoIncumbentRecord& record, const AutoCountCandidate& to) const {
    if (!udpOn || !udpState) return record;
    return optimizer_detail::copy(record, {.udp = optimizer_detail::onPair(*udpState, to)});
  }
  // Used by the gates, before the UDP stages have run, hence the flags in udp and not udpOn. It
  // returns no record and no experiment, so a closed gate leaves the learned state as it was.
  AutoDecision keep() const {
    AutoDecision d;
    d.pair = pair;
    d.profile = optimizer_detail::profileOf(pair, udp.keepUdp);
    d.reasons = reasons;
    if (udp.keepUdp) d.reasons.push_back(AutoReason::udpAccelIncumbent);
    if (udp.startedOn) d.reasons.push_back(AutoReason::udpAccelStartsOn);
    d.reasons.push_back(AutoReason::incumbentKept);
    d.incumbentUdpAccel = udp.keepUdp;
    return d;
  }
  // Reasons double as flags between stages: the UDP code asks for targetsAttained and
  // cpuPressurePrefersFewer this way. Removing or renaming a reason can therefore change
  // decisions.
  bool has(AutoReason r) const { return std::find(reasons.begin(), reasons.end(), r) != reasons.end(); }
  bool listsPairs() const { return !in.laneCaps.candidates.empty(); }
  void add(AutoReason r) { reasons.push_back(r); }
  void choosePurpose(const optimizer_detail::Round& r, std::optional<AutoExperimentPurpose>& purpose);
};

}  // namespace qb::profile_choice_detail
