/*
 * Makes one tuning decision from the records of the current network. run() needs its order:
 * formTerms fills the knobs, the records and their groups by shape, gatherEvidence builds the
 * scored shapes from the groups, and the later steps read both and hand a Choice along. Each
 * returned profile, explorations included, has passed through ramped() and cap(), so the limits of
 * this connect hold for it. The records are held as pointers into the caller's history. An object
 * serves one run(), because the first two steps append to its lists.
 */
#include "qb_core/tuning/decision_run.hpp"

#include <algorithm>
#include <cmath>

#include "qb_core/tuning/overhead_model.hpp"

namespace qb::tuner {
namespace {

using namespace std::chrono_literals;

// The count that backToBest returns to; retryDefaults applies only to shapes below it.
constexpr int kBestConnections = 8;
constexpr int kStrongCount = 2;
constexpr int kRetryDays = 3;

// Connection count, "×", " half", " compress": "8× half".
std::string nameOf(const TuningProfile& p) {
  std::string out = std::to_string(p.maxConnections) + "\u00d7";
  if (p.halfConnection) out += " half";
  if (p.compression) out += " compress";
  return out;
}

// The knobs that shapes ignore are chosen per connect.
TuningProfile shapeOf(const TuningProfile& p) {
  // Fixed values give profiles that differ only in these four knobs one key, so 8× at MTU 1400 and
  // 8× at MTU 1280 share their evidence.
  return p.copyWith(
      {.udpAcceleration = true, .additionalConnectionIntervalSec = 1, .mtu = 1400, .qos = true});
}

// Such profiles are kept out of the shape groups, and fallbackWalk switches half off when it
// reaches one. A single connection does not match.
bool halfWithFewConnections(const TuningProfile& p) {
  return p.halfConnection && p.maxConnections >= 2 && p.maxConnections <= 3;
}

}  // namespace

// An age exactly at the limit counts as reached, and a time later than now counts as recent.
bool agedAtLeast(MillisTime time, MillisTime now, std::chrono::milliseconds age) { return now - time >= age; }

// Callers pass an empty note for whatever did not apply, so empty ones must leave no separator
// behind.
std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& note : notes) {
    if (note.empty()) continue;
    if (!out.empty()) out += "; ";
    out += note;
  }
  return out;
}

// The result is oldest first, and callers take its back as the newest record. The pointers lead
// into the history, which must outlive them unchanged.
Rows networkRecords(const NetworkFingerprint& fingerprint, const History& history) {
  const std::string id = fingerprint.id();
  Rows out;
  for (const DiagnosticsEntry& e : history)
    if (e.fingerprint.id() == id) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(),
                   [](const DiagnosticsEntry* a, const DiagnosticsEntry* b) { return a->time < b->time; });
  return out;
}

// ---- The decision's steps

TuningDecision DecisionRun::run() {
  formTerms();
  const TuningProfile defaults;
  if (_knobs.empty())
    return result(defaults, TuningReason::unsupported, "engine takes no tuning keys: engine defaults");
  // Even these early answers go through result(), so the probe's limits apply on a network without
  // records.
  if (_network.empty()) return result(defaults, TuningReason::noHistory, "new network: defaults, measuring");

  gatherEvidence();
  const Usable* best = pickBest();
  const Usable* incumbent = findIncumbent();
  Keep keep = keepReasonFor(incumbent);
  // Past this point either a best exists or a keep reason does, and a reason is given only for an
  // incumbent. chooseShape relies on this when it dereferences one or the other.
  if (!best && keep.reason.empty()) return nothingRanks();

  Choice c = chooseShape(best, incumbent, std::move(keep));
  settleMeasuring(c);
  const TuningDecision d =
      result(c.shape, TuningReason::best, c.text, c.degraded.has_value(), c.unmeasured, c.estimate);
  // These cases end without an exploration, so that a network that has just failed, a shape just
  // changed or a device saving power is not used for experiments.
  if (c.lastBad || c.backToBest || c.keep.atPlanLimit || _a.options.powerConstrained || !_a.options.explore)
    return d;
  return maybeExplore(c, d);
}

void DecisionRun::formTerms() {
  for (std::string_view knob : kTuningKnobNames)
    if (_a.capabilities.contains(std::string(knob))) _knobs.emplace(knob);
  // Without the mtu knob the reading stays empty, and cap() leaves the MTU alone.
  if (_knobs.contains("mtu")) _measuredMtu = AutoTuner::measuredMtu(_a.fingerprint, _a.history);
  _network = networkRecords(_a.fingerprint, _a.history);
  for (const DiagnosticsEntry* e : _network) {
    // The record still stays in _network, so its failure counts when settleMeasuring looks at the
    // newest session.
    if (halfWithFewConnections(e->profile)) continue;
    const TuningProfile shape = shapeOf(e->profile);
    // _network is sorted, so the records of each group stay oldest first; newestOf and ramped
    // depend on that.
    auto it = std::find_if(_groups.begin(), _groups.end(),
                           [&](const Group& g) { return g.shape.key() == shape.key(); });
    if (it == _groups.end())
      _groups.push_back(Group{shape, {e}});
    else
      it->records.push_back(e);
  }
  // Takes the whole history, not just this network, because a CPU reading from elsewhere also
  // counts there.
  _compression = AutoTuner::compressionVerdict(_a.fingerprint, _a.history, _a.now, _knobs);
}

void DecisionRun::gatherEvidence() {
  std::vector<std::pair<TuningProfile, Rows>> usableRows;
  for (const Group& g : _groups) {
    // A shape dropped here cannot become the best or the incumbent, however well it scored before.
    if (unhealthy(g.shape) || (g.shape.compression && !compressionAccepted()) || halfOff(g.shape)) continue;
    Rows rows;
    for (const DiagnosticsEntry* e : g.records)
      if (!e->duringSetup && sameLane(*e) && e->speed()) rows.push_back(e);
    if (rows.empty()) continue;
    // Comes after the emptiness check on purpose of order: a shape measured only under another
    // plan limit stays listed with no rows, so usableOf still finds it.
    std::erase_if(rows, [&](const DiagnosticsEntry* e) { return !samePlan(*e); });
    usableRows.emplace_back(g.shape, std::move(rows));
  }
  // With a sent profile the evidence is built for one speed source, that of the latest measured
  // record among all the usable shapes.
  std::optional<std::string> speedSource;
  if (_a.options.sent) {
    const DiagnosticsEntry* latest = nullptr;
    for (const auto& [shape, rows] : usableRows)
      for (const DiagnosticsEntry* e : rows)
        if (e->hasMeasuredSpeed() && (!latest || e->time > latest->time)) latest = e;
    if (latest) speedSource = latest->speedSource;
  }
  // Reserved up front: usableOf and _ranked hand out pointers into it.
  _usable.reserve(usableRows.size());
  for (auto& [shape, rows] : usableRows)
    _usable.push_back(Usable{shape, TunerEvidence(std::move(rows), speedSource)});
  for (const Usable& u : _usable)
    if (u.evidence.estimate()) _ranked.push_back(&u);
}

// A leader with a single measurement gives way to the best shape that has at least two and a
// stability. A score of 100 measured once thus loses to 80 measured three times; if no shape is
// that strong, the leader stays.
const DecisionRun::Usable* DecisionRun::pickBest() const {
  const Usable* best = choose(_ranked);
  if (best && best->evidence.count() < kStrongCount) {
    std::vector<const Usable*> strong;
    for (const Usable* u : _ranked)
      if (u->evidence.count() >= kStrongCount && !u->evidence.stabilities().empty()) strong.push_back(u);
    if (!strong.empty()) best = choose(strong);
  }
  return best;
}

const DecisionRun::Usable* DecisionRun::findIncumbent() const {
  for (auto it = _network.rbegin(); it != _network.rend(); ++it) {
    const DiagnosticsEntry& e = **it;
    if (!e.automatic || e.explored) continue;
    if (!sameLane(e)) continue;
    // The walk ends at the newest matching record even if its shape has no usable evidence. The
    // result is then null, and no older shape takes its place.
    return usableOf(e.profile);
  }
  return nullptr;
}

// Returns a reason to hold the incumbent without comparing scores; an empty reason leaves the
// choice to the ranking.
DecisionRun::Keep DecisionRun::keepReasonFor(const Usable* incumbent) const {
  if (!incumbent) return {};
  const Rows& quick = incumbent->evidence.anyQuick();
  const DiagnosticsEntry* lastQuick = quick.empty() ? nullptr : quick.back();
  if (lastQuick && !tcpCarried(*lastQuick)) return {"UDP carried its last quick test"};
  if (!lastQuick && !incumbent->evidence.estimate()) return {"no quick test over TCP to compare"};
  // At a plan limit of 100, a last quick test of 92 reaches the 90 needed here. The flag set with
  // it also keeps run() from exploring.
  if (lastQuick && _a.planLimitMbps && lastQuick->downMbps.value_or(0) >= 0.9 * *_a.planLimitMbps)
    return {"at the plan limit " + scoreText(*_a.planLimitMbps) + " Mb/s", true};
  return {};
}

// Falls from a sent shape that has a comparable measurement, to the defaults if they are healthy,
// to the safer profiles of fallbackWalk.
TuningDecision DecisionRun::nothingRanks() const {
  const TuningProfile defaults;
  if (_a.options.sent) {
    const TuningProfile sentShape = shapeOf(*_a.options.sent);
    const Group* g = groupOf(sentShape);
    if (g && std::any_of(g->records.begin(), g->records.end(),
                         [&](const DiagnosticsEntry* e) { return measuredComparable(*e); }))
      return result(sentShape, TuningReason::best,
                    "sent " + nameOf(sentShape) + " (measured; nothing ranks)");
  }
  if (!unhealthy(defaults))
    return result(defaults, TuningReason::defaults, "nothing measured yet: defaults, measuring");
  return fallbackWalk();
}

// The incumbent stays for a keep reason or when the best leads by less than the switch margin;
// otherwise the best is taken.
DecisionRun::Choice DecisionRun::chooseShape(const Usable* best, const Usable* incumbent, Keep keep) const {
  Choice c;
  c.keep = std::move(keep);
  if (c.keep.reason.empty()) {
    c.shape = best->shape;
    c.text = whyBest(*best);
    if (incumbent && incumbent->shape.key() != best->shape.key()) {
      if (std::optional<std::string> kept = keptByMargin(*best, *incumbent)) {
        c.shape = incumbent->shape;
        c.text = std::move(*kept);
      }
    }
  } else {
    c.shape = incumbent->shape;
    c.text = "kept " + nameOf(incumbent->shape) + " (" + c.keep.reason + ")";
  }

  // Comes last, so a sent profile overrides the tuner's pick, whose reasoning stays in the text.
  if (_a.options.sent && shapeOf(*_a.options.sent).key() != c.shape.key()) {
    c.shape = shapeOf(*_a.options.sent);
    c.text = "sent " + nameOf(c.shape) + " (tuner: " + c.text + ")";
  }
  return c;
}

std::optional<std::string> DecisionRun::keptByMargin(const Usable& best, const Usable& incumbent) const {
  // The incumbent needs as many measurements as the best, but two at most: against a best with
  // five, one is too few and two are enough.
  if (incumbent.evidence.count() < std::min<std::size_t>(best.evidence.count(), kStrongCount))
    return std::nullopt;
  const double margin = AutoTuner::switchMarginFor(_a.fingerprint.transport);
  std::optional<double> incumbentEff = eff(incumbent);
  // An incumbent without a score, or scored 0, gives no ratio: the best is
  // taken.
  double ratio = incumbentEff ? eff(best).value_or(0) / *incumbentEff : NAN;
  // Off cellular the margin is 0.08, so a best at 105 against 100 gives 1.05 and the incumbent
  // stays, while 110 replaces it. The finite check is needed because a NAN compares false and
  // would keep the incumbent.
  if (!std::isfinite(ratio) || ratio >= 1 + margin) return std::nullopt;
  return "kept " + nameOf(incumbent.shape) + " score " +
         scoreText(incumbent.evidence.estimate().value_or(0)) + " (" + nameOf(best.shape) + " " + pct(ratio) +
         " < " + std::to_string(std::lround(margin * 100)) + "% switch margin)";
}

void DecisionRun::settleMeasuring(Choice& c) const {
  // run() has already returned for an empty network, so back() is valid here.
  c.lastBad = recentFailure(*_network.back());
  Rows comparable;
  if (const Group* g = groupOf(c.shape))
    for (const DiagnosticsEntry* e : g->records)
      if (measuredComparable(*e)) comparable.push_back(e);
  // A shape kept because UDP carried its test counts as unmeasured even when comparable records
  // exist.
  c.unmeasured = comparable.empty() || c.keep.keptForUdp();
  backToBest(c, comparable);

  // Must follow backToBest, which may change the shape; looked up earlier, the evidence and
  // estimate would belong to the old one.
  c.evidence = usableOf(c.shape);
  c.degraded = c.evidence ? c.evidence->evidence.degraded() : std::nullopt;
  if (c.degraded)
    c.text += "; degraded: " + *c.degraded + ", re-measuring";
  else if (c.unmeasured)
    c.text += c.keep.keptForUdp() && !c.backToBest ? "; UDP is off: measuring over TCP"
                                                   : "; no quick test yet: measuring";
  c.estimate = c.evidence ? c.evidence->evidence.estimate() : std::nullopt;
}

// Moves the choice to 8 connections when it has comparable measurements but none of them was
// carried by TCP. A sent profile is left as it is.
void DecisionRun::backToBest(Choice& c, const Rows& comparable) const {
  if (_a.options.sent || c.shape.maxConnections == kBestConnections || comparable.empty()) return;
  if (std::any_of(comparable.begin(), comparable.end(),
                  [](const DiagnosticsEntry* e) { return tcpCarried(*e); }))
    return;
  if (c.lastBad) return;
  // One unhealthy shape with 8 connections is enough to stay put, whatever its other knobs are.
  if (std::any_of(_groups.begin(), _groups.end(), [&](const Group& g) {
        return g.shape.maxConnections == kBestConnections && unhealthy(g.shape);
      }))
    return;

  const int was = c.shape.maxConnections;
  // Half is switched on when coming from a single connection: 1× becomes 8× half, while 4× without
  // half becomes plain 8×.
  c.shape = c.shape.copyWith(
      {.maxConnections = kBestConnections, .halfConnection = c.shape.halfConnection || was == 1});
  c.text =
      "back to " + nameOf(c.shape) + " (no quick test over TCP supports " + std::to_string(was) + "\u00d7)";
  // The limits may allow fewer than 8. If cap() returns 4, the records that matter are those that
  // ran with 4 connections.
  const int cappedCount = cap(c.shape).maxConnections;
  c.unmeasured = std::none_of(_network.begin(), _network.end(), [&](const DiagnosticsEntry* e) {
    return e->profile.maxConnections == cappedCount && measuredComparable(*e);
  });
  c.backToBest = true;
}

// Retrying the defaults comes first, then a compression trial, and only then a neighbour picked by
// chance. The first two use no random draw, and the compression trial may run even when mayExplore
// says no.
TuningDecision DecisionRun::maybeExplore(const Choice& c, const TuningDecision& d) const {
  const bool allowed = mayExplore(c);
  if (allowed)
    if (std::optional<TuningDecision> retry = retryDefaults(c, d)) return *retry;
  if (std::optional<TuningDecision> trial = compressionTrial(c, d)) return *trial;

  if (!allowed) return d;
  // One connect in five explores, or one in two when the chosen shape has degraded.
  const std::uint32_t odds = c.degraded ? 2 : 5;
  if (_a.random(odds) != 0) return d;
  const std::vector<TuningProfile> candidates = neighbourCandidates(c, d);
  if (candidates.empty()) return d;
  // The list is not empty here, so the draw has a bound of at least 1 and gives a valid index.
  const TuningProfile& u = candidates[_a.random(static_cast<std::uint32_t>(candidates.size()))];
  return exploration(c, d, u, "exploring " + nameOf(u) + " (1 in " + std::to_string(odds) + "); " + c.text);
}

// Judges by the newest session of the shape on this lane that was not itself an exploration. If
// UDP was seen active in it, nothing is explored; with no such session exploring is allowed.
bool DecisionRun::mayExplore(const Choice& c) const {
  if (!c.keep.reason.empty()) return false;
  if (const Group* g = groupOf(c.shape))
    for (auto it = g->records.rbegin(); it != g->records.rend(); ++it)
      if (!(*it)->explored && sameLane(**it)) return !(*it)->udpActiveSeen;
  return true;
}

std::optional<TuningDecision> DecisionRun::retryDefaults(const Choice& c, const TuningDecision& d) const {
  const TuningProfile defaults;
  if (c.shape.maxConnections >= kBestConnections || unhealthy(defaults)) return std::nullopt;
  std::optional<MillisTime> newestDefault;
  if (const Group* g = groupOf(defaults))
    for (const DiagnosticsEntry* e : g->records)
      if (!e->duringSetup && e->speed() && (!newestDefault || e->time > *newestDefault))
        newestDefault = e->time;
  const TuningProfile u = cap(ramped(defaults));
  // A defaults record exactly three days old still counts as recent. No record at all passes this
  // check and leads to a retry.
  if (newestDefault && _a.now - *newestDefault <= std::chrono::days(kRetryDays)) return std::nullopt;
  // After the limits the defaults can equal the profile already decided, and a retry would then
  // change nothing.
  if (u.key() == d.profile.key()) return std::nullopt;
  return exploration(c, d, u,
                     "retrying defaults " + nameOf(u) + " (" +
                         (newestDefault ? "measured > " + std::to_string(kRetryDays) + " d ago"
                                        : std::string("never measured")) +
                         "); " + c.text);
}

// The trial repeats on each call while the verdict is untested. A trial that gets judged ends
// that, as compressionVerdict then finds a record to accept or reject.
std::optional<TuningDecision> DecisionRun::compressionTrial(const Choice& c, const TuningDecision& d) const {
  const TuningProfile compressed = c.shape.copyWith({.compression = true});
  if (_compression != CompressionVerdict::untested || c.shape.compression || unhealthy(compressed))
    return std::nullopt;
  const TuningProfile u = cap(ramped(compressed));
  return exploration(
      c, d, u, "compression trial (download < " + std::to_string(kCompressionDownMbps) + " Mb/s); " + c.text);
}

std::vector<TuningProfile> DecisionRun::neighbourCandidates(const Choice& c, const TuningDecision& d) const {
  const std::optional<double> chosenEff = c.evidence ? eff(*c.evidence) : std::optional<double>();
  std::vector<TuningProfile> candidates;
  for (const TuningProfile& n : c.shape.neighbours(_knobs, _a.fingerprint.proxy)) {
    // The checks below need the profile after the limits, because cap() can turn different
    // neighbours into the same one or into the profile already decided.
    const TuningProfile u = cap(ramped(n));
    if (u.key() == d.profile.key()) continue;
    // Both are checked, since the limits may have moved the neighbour to another shape with a
    // failure of its own.
    if (unhealthy(n) || unhealthy(u)) continue;
    if (_a.wssHalfRule && u.maxConnections >= 2 && !u.halfConnection) continue;
    if (u.compression && !compressionAccepted()) continue;
    const Usable* measured = usableOf(u);
    // Skips a shape measured within three days that scored below the chosen one. Older results may
    // be tested again, and without a score for the chosen shape nothing is skipped here.
    if (measured && measured->evidence.estimate() &&
        _a.now - measured->evidence.last() < std::chrono::days(kRetryDays) && chosenEff &&
        eff(*measured).value_or(0) < *chosenEff)
      continue;
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const TuningProfile& p) { return p.key() == u.key(); }))
      continue;
    candidates.push_back(u);
  }
  return candidates;
}

// The flags and the estimate describe the chosen shape, not the explored profile u, and unmeasured
// is false even if the choice was unmeasured.
TuningDecision DecisionRun::exploration(const Choice& c, const TuningDecision& d, const TuningProfile& u,
                                        std::string why) const {
  return TuningDecision{.profile = u,
                        .reason = TuningReason::explore,
                        .capped = d.capped,
                        .degraded = c.degraded.has_value(),
                        .unmeasured = false,
                        .estimate = c.estimate,
                        .why = std::move(why)};
}

// ---- Terms of one decision

const DecisionRun::Group* DecisionRun::groupOf(const TuningProfile& p) const {
  // Reducing the profile to its shape first lets callers pass one with any interval or MTU.
  const std::string key = shapeOf(p).key();
  for (const Group& g : _groups)
    if (g.shape.key() == key) return &g;
  return nullptr;
}

const DecisionRun::Usable* DecisionRun::usableOf(const TuningProfile& p) const {
  const std::string key = shapeOf(p).key();
  for (const Usable& u : _usable)
    if (u.shape.key() == key) return &u;
  return nullptr;
}

const DiagnosticsEntry* DecisionRun::newestOf(const TuningProfile& p) const {
  const Group* g = groupOf(p);
  return g && !g->records.empty() ? g->records.back() : nullptr;
}

// More than two reconnects weigh like a failure. Port failures are left out, and after 24 hours a
// record no longer counts.
bool DecisionRun::recentFailure(const DiagnosticsEntry& e) const {
  return (e.failed || e.reconnects > 2) && !e.isPortFailure() && !agedAtLeast(e.time, _a.now, 24h);
}

// Narrower than recentFailure: a failed session that still has session data, or one without an
// error class, is not blamed on the shape unless it also reconnected more than twice.
bool DecisionRun::atFault(const DiagnosticsEntry& e) {
  return e.reconnects > 2 || (e.failed && !e.session && e.errorClass != ErrorClass::none);
}

// Only the newest record of the shape counts, so one good session clears it at once. A shape
// without records is healthy.
bool DecisionRun::unhealthy(const TuningProfile& p) const {
  const DiagnosticsEntry* newest = newestOf(p);
  return newest && atFault(*newest) && recentFailure(*newest);
}

// Takes over the connection interval of the newest good session of this shape if it is longer.
// With 1 s asked and 3 s used last time the result is 3 s; a shorter one is ignored.
TuningProfile DecisionRun::ramped(const TuningProfile& p) const {
  const Group* g = groupOf(p);
  if (!g) return p;
  for (auto it = g->records.rbegin(); it != g->records.rend(); ++it) {
    const DiagnosticsEntry& e = **it;
    if (e.failed || e.reconnects >= 3) continue;
    int interval = e.profile.additionalConnectionIntervalSec;
    return interval > p.additionalConnectionIntervalSec
               ? p.copyWith({.additionalConnectionIntervalSec = interval})
               : p;
  }
  return p;
}

// The limits only lower the connection count and MTU and raise the interval. Clamping and the
// floor for half come after them, so they work on the limited values.
TuningProfile DecisionRun::cap(const TuningProfile& profile) const {
  TuningProfile p = profile.forProxy(_a.fingerprint.proxy);
  std::optional<int> probeCap = _a.probe ? _a.probe->connectionCap() : std::nullopt;
  if (probeCap && *probeCap < p.maxConnections) p.maxConnections = *probeCap;
  int minInterval = _a.probe ? _a.probe->minIntervalSec() : 0;
  p.additionalConnectionIntervalSec = std::max(p.additionalConnectionIntervalSec, minInterval);
  if (_measuredMtu && *_measuredMtu < p.mtu) p.mtu = *_measuredMtu;
  const TuningProfile clamped = p.clamped();
  const TuningProfile floored = clamped.autoHalfFloored(probeCap);
  // The floor can raise the count, for example from 2× half to 4× half. If that raised shape has
  // just failed, the constrained form is used instead.
  if (floored.maxConnections > clamped.maxConnections && unhealthy(floored))
    return clamped.autoHalfFloored(probeCap, /*constrained=*/true);
  return floored;
}

bool DecisionRun::halfOff(const TuningProfile& p) const {
  return _a.wssHalfRule && p.maxConnections > 1 && !p.halfConnection;
}

TuningDecision DecisionRun::result(const TuningProfile& p, TuningReason reason, const std::string& why,
                                   bool degraded, bool unmeasured, std::optional<double> estimate) const {
  TuningProfile r = ramped(p);
  // Set before cap(), so that its floor for half sees the setting.
  if (halfOff(r)) r.halfConnection = true;
  const TuningProfile q = cap(r);
  // Compared with the ramped profile rather than p, so an interval raised by ramped() is not
  // reported as a limit. From 8× to 4× counts as capped, and so does a longer interval alone.
  bool capped = q.maxConnections < r.maxConnections ||
                q.additionalConnectionIntervalSec > r.additionalConnectionIntervalSec;
  std::string halfNote;
  if (r.halfConnection && r.maxConnections >= 2 && !q.halfConnection)
    halfNote = "half off: fewer than " + std::to_string(kHalfFloor) + " connections allowed";
  else if (halfWithFewConnections(r) && q.maxConnections > r.maxConnections)
    halfNote = AutoTuner::halfRaisedNote(r.maxConnections);
  std::string cappedNote =
      capped ? "capped by the probe to " + std::to_string(q.maxConnections) + "\u00d7" : "";
  return TuningDecision{.profile = q,
                        .reason = reason,
                        .capped = capped,
                        .degraded = degraded,
                        .unmeasured = unmeasured,
                        .estimate = estimate,
                        .why = joinNotes({why, cappedNote, halfNote})};
}

// A record without a lane matches every lane, so it stays usable as evidence.
bool DecisionRun::sameLane(const DiagnosticsEntry& e) const { return !e.lane || *e.lane == _a.lane; }

bool DecisionRun::samePlan(const DiagnosticsEntry& e) const {
  // A limit unknown on either side counts as equal; only two known and different limits set a
  // record apart.
  return !_a.planLimitMbps || !e.planLimitMbps || *_a.planLimitMbps == *e.planLimitMbps;
}

bool DecisionRun::measuredComparable(const DiagnosticsEntry& e) const {
  return e.hasMeasuredSpeed() && sameLane(e) && samePlan(e);
}

// The score per connection cost is what the ranking compares, while the texts show the plain
// estimate. Without an estimate there is no value, and callers count that as 0.
std::optional<double> DecisionRun::eff(const Usable& u) const {
  std::optional<double> estimate = u.evidence.estimate();
  if (!estimate) return std::nullopt;
  return *estimate / OverheadModel::connectionCost(u.shape.maxConnections, _a.fingerprint.transport);
}

const DecisionRun::Usable* DecisionRun::choose(const std::vector<const Usable*>& shapes) const {
  const Usable* best = nullptr;
  double bestEff = 0;
  for (const Usable* u : shapes) {
    double e = eff(*u).value_or(0);
    // On equal values fewer connections win, then the newer measurement. The first shape is taken
    // even at 0, so the result is null only for an empty list.
    bool better = !best || e > bestEff ||
                  (e == bestEff && (u->shape.maxConnections < best->shape.maxConnections ||
                                    (u->shape.maxConnections == best->shape.maxConnections &&
                                     u->evidence.last() > best->evidence.last())));
    if (better) {
      best = u;
      bestEff = e;
    }
  }
  return best;
}

std::string DecisionRun::whyBest(const Usable& b) const {
  const double bEstimate = b.evidence.estimate().value_or(0);
  std::string text = "best " + nameOf(b.shape) + " score " + scoreText(bEstimate);
  const Usable* runnerUp = nullptr;
  double runnerEff = 0;
  // The runner-up is found by score per cost, but the ratio below is of plain estimates and can
  // therefore exceed 1.
  for (const Usable* u : _ranked) {
    if (u->shape.key() == b.shape.key()) continue;
    double e = eff(*u).value_or(0);
    if (!runnerUp || e > runnerEff) {
      runnerUp = u;
      runnerEff = e;
    }
  }
  if (!runnerUp) return text;
  double ratio = runnerUp->evidence.estimate().value_or(0) / bEstimate;
  // A best scored 0 has no ratio worth a text.
  if (!std::isfinite(ratio)) return text;
  const std::string prefix = " (" + nameOf(runnerUp->shape) + " " + pct(ratio);
  // A runner-up ahead of the best means that pickBest passed it over for a shape with stronger
  // evidence.
  if (runnerEff > eff(b).value_or(0))
    return text + prefix + " on fewer than " + std::to_string(kStrongCount) + " measurements)";
  // Here the runner-up has the higher plain score but needs more connections, and their cost
  // decided against it.
  if (b.shape.maxConnections < runnerUp->shape.maxConnections && ratio > 1) {
    int perDoubling = _a.fingerprint.transport == Transport::cellular ? 15 : 10;
    return text + prefix + " < " + std::to_string(perDoubling) + "%/doubling)";
  }
  return text + prefix + ")";
}

TuningDecision DecisionRun::fallbackWalk() const {
  TuningProfile p;
  // From 8× half at 1 s the walk goes to 4× half at 3 s, 2× without half at 5 s and 1× at 7 s, and
  // stops at the first shape that is not unhealthy.
  while (unhealthy(p)) {
    // The interval is no part of a shape, so an unhealthy 1× stays unhealthy at every interval.
    // Without this exit at 10 s the loop would not end.
    if (p.maxConnections == 1 && p.additionalConnectionIntervalSec >= 10) break;
    p.maxConnections = std::max(p.maxConnections / 2, 1);
    p.halfConnection = p.halfConnection && p.maxConnections >= 2;
    p.additionalConnectionIntervalSec = std::clamp(p.additionalConnectionIntervalSec + 2, 0, 10);
    if (halfWithFewConnections(p)) p.halfConnection = false;
  }
  return result(p, TuningReason::fallback, "recent failures: safer " + nameOf(p));
}

}  // namespace qb::tuner
