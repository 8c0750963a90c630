#pragma once

// The working state of one Automatic tuner decision and the steps that turn
// it into a TuningDecision, with the record helpers the tuner's verdicts
// share. Internal to the tuner: only auto_tuner.cpp and decision_run.cpp
// include it.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/stats/connection_probe_result.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/tuning/auto_tuner.hpp"
#include "qb_core/tuning/tuner_evidence.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::tuner {

using Rows = TunerEvidence::Rows;

inline constexpr int kHalfFloor = 4;
inline constexpr int kCompressionDownMbps = 20;

// True when the time is at least `age` before now (a future time is not).
bool agedAtLeast(MillisTime time, MillisTime now, std::chrono::milliseconds age);
// The non-empty notes joined by "; ".
std::string joinNotes(const std::vector<std::string>& notes);
// This network's records, oldest first.
Rows networkRecords(const NetworkFingerprint& fingerprint, const History& history);

struct DecideArgs {
  const NetworkFingerprint& fingerprint;
  const History& history;
  std::string_view lane;
  MillisTime now;
  std::optional<double> planLimitMbps;
  const std::optional<ConnectionProbeResult>& probe;
  const Capabilities& capabilities;
  const AutoTuner::Options& options;
  bool wssHalfRule;
  const RandomBelow& random;
};

// One decision's working terms, built from scratch per call. The UDP and QoS
// knobs are left to the caller.
class DecisionRun {
 public:
  explicit DecisionRun(const DecideArgs& a) : _a(a) {}

  TuningDecision run();

 private:
  struct Group {
    TuningProfile shape;
    Rows records;
  };
  struct Usable {
    TuningProfile shape;
    TunerEvidence evidence;
  };
  // Why the incumbent stays whatever ranks best; no reason when nothing
  // holds it.
  struct Keep {
    std::string reason;
    bool atPlanLimit = false;
    // Kept for want of a measurement over TCP rather than for the plan limit.
    bool keptForUdp() const { return !reason.empty() && !atPlanLimit; }
  };
  // The shape the decision settles on, and what the explanation and the
  // exploration rules need to know about how it got there.
  struct Choice {
    TuningProfile shape;
    std::string text;
    Keep keep;
    bool lastBad = false;
    bool unmeasured = false;
    bool backToBest = false;
    const Usable* evidence = nullptr;
    std::optional<std::string> degraded;
    std::optional<double> estimate;
  };

  // Steps of run(), in order.

  // Knobs, measured MTU, this network's records, the shape groups and the
  // compression verdict: every later step reads them.
  void formTerms();
  // Only healthy, allowed shapes measured on this lane can be ranked or kept.
  void gatherEvidence();
  // The most efficient ranked shape, a strongly measured one where there is
  // one.
  const Usable* pickBest() const;
  // The shape of the last Automatic, non-exploring session on this lane: the
  // one a better shape has to beat by the switch margin.
  const Usable* findIncumbent() const;
  // Some quick-test outcomes keep the incumbent whatever ranks best.
  Keep keepReasonFor(const Usable* incumbent) const;
  // Nothing ranks and nothing is kept: sent, defaults or a safer profile.
  TuningDecision nothingRanks() const;
  // Best against incumbent, or the kept incumbent; the sent profile wins.
  Choice chooseShape(const Usable* best, const Usable* incumbent, Keep keep) const;
  // The incumbent's text when the best does not beat it by the switch
  // margin; none when the best is taken.
  std::optional<std::string> keptByMargin(const Usable& best, const Usable& incumbent) const;
  // Whether the session should measure, and the note saying so.
  void settleMeasuring(Choice& c) const;
  // Fewer connections that no quick test over TCP supports go back to the
  // most.
  void backToBest(Choice& c, const Rows& comparable) const;
  // Now and then a decision tries another profile instead of the chosen one.
  TuningDecision maybeExplore(const Choice& c, const TuningDecision& d) const;
  // Kept shapes, and shapes whose last session saw UDP carry it, are not
  // left for a trial by chance or for the defaults.
  bool mayExplore(const Choice& c) const;
  // Defaults not measured lately are measured again.
  std::optional<TuningDecision> retryDefaults(const Choice& c, const TuningDecision& d) const;
  // An untested compression is tried whatever the odds.
  std::optional<TuningDecision> compressionTrial(const Choice& c, const TuningDecision& d) const;
  // Neighbours of the chosen shape worth a trial, in order.
  std::vector<TuningProfile> neighbourCandidates(const Choice& c, const TuningDecision& d) const;
  // Explorations carry the chosen shape's flags, not the tried profile's.
  TuningDecision exploration(const Choice& c, const TuningDecision& d, const TuningProfile& u,
                             std::string why) const;

  // Terms of one decision.

  const Group* groupOf(const TuningProfile& p) const;
  const Usable* usableOf(const TuningProfile& p) const;
  const DiagnosticsEntry* newestOf(const TuningProfile& p) const;
  bool recentFailure(const DiagnosticsEntry& e) const;
  static bool atFault(const DiagnosticsEntry& e);
  bool unhealthy(const TuningProfile& p) const;
  TuningProfile ramped(const TuningProfile& p) const;
  TuningProfile cap(const TuningProfile& profile) const;
  bool halfOff(const TuningProfile& p) const;
  bool compressionAccepted() const { return _compression == CompressionVerdict::accepted; }
  TuningDecision result(const TuningProfile& p, TuningReason reason, const std::string& why,
                        bool degraded = false, bool unmeasured = false,
                        std::optional<double> estimate = std::nullopt) const;
  bool sameLane(const DiagnosticsEntry& e) const;
  bool samePlan(const DiagnosticsEntry& e) const;
  bool measuredComparable(const DiagnosticsEntry& e) const;
  // Estimate per connection cost; none without an estimate.
  std::optional<double> eff(const Usable& u) const;
  const Usable* choose(const std::vector<const Usable*>& shapes) const;
  std::string whyBest(const Usable& best) const;
  TuningDecision fallbackWalk() const;

  const DecideArgs& _a;
  std::set<std::string> _knobs;
  std::optional<int> _measuredMtu;
  Rows _network;
  std::vector<Group> _groups;
  CompressionVerdict _compression = CompressionVerdict::unsupported;
  std::vector<Usable> _usable;
  std::vector<const Usable*> _ranked;
};

}  // namespace qb::tuner
