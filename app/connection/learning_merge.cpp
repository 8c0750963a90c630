// The three-way merge of the Automatic learning, the CPU-class adoption and
// the key rewrite under them.

#include "app/connection/learning_merge.hpp"

#include <algorithm>
#include <set>

#include "qb_core/util/json_write.hpp"

namespace qb::app {

namespace {

// A retirement without its own time ends 30 days after its record's start.
constexpr std::int64_t kRetiredFallbackMs = 2'592'000'000;

// A missing state and a state without a record both give "null", so the merge sees no difference
// between them. Comparing the JSON text makes two records equal when everything they would store
// is equal.
std::string recordText(const AutoIncumbentState* s) {
  return s && s->record ? json::write(s->record->toMap()) : "null";
}

// The hint is taken out of the state's whole map, so a change in the record alone leaves this text
// as it was. No state and no hint both read as "null".
std::string hintText(const AutoIncumbentState* s) {
  if (!s) return "null";
  const auto map = s->toMap();
  const auto* hint = map.if_contains("rateHint");
  return hint ? json::write(*hint) : "null";
}

// Picks the outcomes that are new or differ from those in `base`. With a null `base` the whole of
// `updated` counts as changed. A session that `updated` no longer holds is not reported, so this
// path can add or replace outcomes but not remove them.
AutoUdpStability changedEntries(const AutoUdpStability& updated, const AutoUdpStability* base) {
  AutoUdpStability out;
  for (const auto& [session, record] : updated.outcomes()) {
    const AutoUdpOutcomeRecord* before = nullptr;
    if (base) {
      for (const auto& [k, r] : base->outcomes())
        if (k == session) before = &r;
    }
    if (!before || !(*before == record)) out = out.with(session, record);
  }
  return out;
}

// Appends to `current` the rows that `updated` has and `base` lacks. With base {A}, current {A, B}
// and updated {A, C} the result starts from {A, B} and gains C; A is known from `base` and is not
// appended again.
AutoEvidenceStore mergedEvidence(const AutoLearning& base, const AutoLearning& current,
                                 const AutoLearning& updated, std::int64_t nowMs) {
  std::set<std::string> known;
  for (const auto& row : base.evidence.rows()) known.insert(learning_merge_detail::rowSignature(row));
  AutoEvidenceStore out = current.evidence;
  for (const auto& row : updated.evidence.rows()) {
    if (!known.contains(learning_merge_detail::rowSignature(row))) out = out.appended(row, nowMs);
  }
  return out;
}

// The record and the rate hint of one key are judged separately, because two steps may each have
// changed one of them. If the change touched only the hint, the record comes from `current`, and
// the other way round. A key that `updated` dropped stays as `current` has it.
AutoKeyed<AutoIncumbentState> mergedIncumbents(const AutoLearning& base, const AutoLearning& current,
                                               const AutoLearning& updated) {
  AutoKeyed<AutoIncumbentState> out = current.incumbents;
  for (const auto& [key, state] : updated.incumbents) {
    const AutoIncumbentState* before = base.incumbents.find(key);
    const bool recordChanged = recordText(&state) != recordText(before);
    const bool hintChanged = hintText(&state) != hintText(before);
    if (!recordChanged && !hintChanged) continue;
    const AutoIncumbentState* now = current.incumbents.find(key);
    AutoIncumbentState merged;
    // A changed record is taken even when it is now empty, so clearing one carries through. An
    // unchanged one follows `current`, including its absence there.
    merged.record = recordChanged ? state.record : (now ? now->record : std::nullopt);
    const AutoIncumbentState* hintFrom = hintChanged ? &state : now;
    // The hint and its time come from the same state, so a value is not paired with another step's
    // timestamp.
    if (hintFrom) {
      merged.rateHint = hintFrom->rateHint;
      merged.rateHintAtMs = hintFrom->rateHintAtMs;
    }
    out.put(key, std::move(merged), AutoLearning::kMaxIncumbents);
  }
  return out;
}

// Lays only the outcomes changed since `base` over what `current` holds for the key, so sessions
// recorded by another step stay in the merge.
AutoKeyed<AutoUdpStability> mergedStability(const AutoLearning& base, const AutoLearning& current,
                                            const AutoLearning& updated) {
  AutoKeyed<AutoUdpStability> out = current.udpStability;
  for (const auto& [key, stability] : updated.udpStability) {
    const AutoUdpStability changed = changedEntries(stability, base.udpStability.find(key));
    // Without this skip a key that another step removed from `current` would be put back by a
    // change that did not touch it.
    if (changed.empty()) continue;
    const AutoUdpStability* now = current.udpStability.find(key);
    out.put(key, (now ? *now : AutoUdpStability{}).merged(changed), AutoLearning::kMaxUdpStability);
  }
  return out;
}

// Here a removal counts as a change too, so the map is rebuilt from empty instead of copied from
// `current`. With base {X}, current {X, Y} and updated {Z}, X is dropped as settled by the change,
// Y stays and Z is added.
AutoKeyed<PendingExperiment> mergedPending(const AutoLearning& base, const AutoLearning& current,
                                           const AutoLearning& updated) {
  AutoKeyed<PendingExperiment> out;
  for (const auto& [key, p] : current.pending) {
    if (base.pending.contains(key) && !updated.pending.contains(key)) continue;
    out.put(key, p, AutoLearning::kMaxPending);
  }
  for (const auto& [key, p] : updated.pending) {
    // A key held by both `base` and `updated` is left to the loop above: if another step has
    // removed it from `current`, it does not come back.
    if (!base.pending.contains(key)) out.put(key, p, AutoLearning::kMaxPending);
  }
  return out;
}

}  // namespace

// `base` serves only to tell what the change did; its values do not reach the result by
// themselves. Fields not merged below keep what `current` holds.
AutoLearning mergeLearning(const AutoLearning& base, const AutoLearning& current, const AutoLearning& updated,
                           std::int64_t nowMs, bool replaceOtherAccount) {
  if (current.user != updated.user) return replaceOtherAccount ? updated : current;
  AutoLearning out = current;
  out.evidence = mergedEvidence(base, current, updated, nowMs);
  // Plan contexts are only added: an id already in `base` is skipped, whatever `updated` holds for
  // it.
  for (const auto& [planId, context] : updated.planContexts) {
    if (!base.planContexts.contains(planId))
      out.planContexts.put(planId, context, AutoLearning::kMaxPlanContexts);
  }
  out.incumbents = mergedIncumbents(base, current, updated);
  out.udpStability = mergedStability(base, current, updated);
  out.pending = mergedPending(base, current, updated);
  // The journal cursor moves only when the change itself moved it. A change that read no journal
  // would otherwise set back a cursor stored meanwhile and have the same entries read again.
  if (updated.cursor != base.cursor) out.cursor = updated.cursor;
  return out;
}

// The class is adopted after the merge, not before. Row signatures contain the context key, so
// rewriting `updated` first would make its old rows look new against `base`. Adopting last also
// reaches rows that only `current` brought.
AutoLearning settleLearning(const AutoLearning& base, const AutoLearning& current,
                            std::optional<CpuCapacityClass> cpuClass, const AutoLearning& updated,
                            std::int64_t nowMs, bool replaceOtherAccount) {
  AutoLearning merged = mergeLearning(base, current, updated, nowMs, replaceOtherAccount);
  return cpuClass ? adoptCpuClass(merged, *cpuClass) : merged;
}

// Only entries of unknown class move; a context that already has a class keeps it, even if it
// differs from `cls`. Where a moved key meets one already stored under `cls`, the stored entry
// leads, because `peers` stays false.
AutoLearning adoptCpuClass(const AutoLearning& learning, CpuCapacityClass cls) {
  if (cls == CpuCapacityClass::unknown) return learning;
  LearningKeyRewrite rewrite;
  rewrite.context = [cls](const EvidenceContext& c) -> std::optional<EvidenceContext> {
    if (c.cpuClass != CpuCapacityClass::unknown) return std::nullopt;
    return c.withCpuClass(cls);
  };
  rewrite.evidence = [cls](const AutoEvidenceStore& e) { return e.adoptCpuClass(cls); };
  rewrite.key = [cls](std::string_view key) { return autoKeyWithCpuClass(key, cls); };
  return adoptKeys(learning, rewrite);
}

// The lambdas hold their own copies of both digests, since the rewrite is used after this call has
// returned.
LearningKeyRewrite routeDigestRewrite(std::string from, std::string to) {
  LearningKeyRewrite rewrite;
  rewrite.context = [from, to](const EvidenceContext& c) -> std::optional<EvidenceContext> {
    if (c.routeDigest != from || from == to) return std::nullopt;
    return c.withRouteDigest(to);
  };
  rewrite.evidence = [from, to](const AutoEvidenceStore& e) { return e.adoptRouteDigest(from, to); };
  rewrite.key = [from, to](std::string_view key) { return autoKeyWithRouteDigest(key, from, to); };
  return rewrite;
}

// Folds the twins in one after another, each pass working on the result of the last. With own
// digest D and twins D, T1 and T2 there are two passes, as D itself is skipped.
AutoLearning adoptTwinRoutes(const AutoLearning& learning, const EvidenceContext& context) {
  AutoLearning out = learning;
  for (const auto& twin : context.twinRouteDigests)
    if (twin != context.routeDigest)
      out = adoptKeys(out, routeDigestRewrite(twin, context.routeDigest), true);
  return out;
}

namespace {

// Takes the evidence already rewritten, so that work is done once and compared here. Pending
// experiments are tested by the context key inside them, not by their id.
bool rewritesAnything(const AutoLearning& l, const LearningKeyRewrite& rewrite,
                      const AutoEvidenceStore& evidence) {
  if (!(evidence == l.evidence)) return true;
  for (const auto& [id, c] : l.planContexts)
    if (rewrite.context(c)) return true;
  for (const auto& [key, s] : l.incumbents)
    if (rewrite.key(key)) return true;
  for (const auto& [key, s] : l.udpStability)
    if (rewrite.key(key)) return true;
  for (const auto& [id, p] : l.pending)
    if (rewrite.key(p.contextKey)) return true;
  return false;
}

// `there` is the entry already stored under the target key, or null, and `moving` the one whose
// key changes. A record held by one side only is taken as it is; two records are merged by the
// rule that `peers` selects.
AutoIncumbentState combined(const AutoIncumbentState* there, const AutoIncumbentState& moving, bool peers) {
  AutoIncumbentState out;
  if (!there || !there->record) {
    out.record = moving.record;
  } else if (!moving.record) {
    out.record = there->record;
  } else {
    out.record = peers ? learning_merge_detail::mergePeerRecords(*there->record, *moving.record)
                       : learning_merge_detail::mergeRecords(*there->record, *moving.record);
  }
  // The stored hint wins unless the two are peers and the moving one is later. With times 500
  // stored and 900 moving, peers take the moving hint and others keep the stored one. A missing
  // time counts as -1, and a tie keeps the stored hint.
  const AutoIncumbentState* hint = &moving;
  if (there && there->rateHint) {
    hint = there;
    if (peers && moving.rateHint && moving.rateHintAtMs.value_or(-1) > there->rateHintAtMs.value_or(-1))
      hint = &moving;
  }
  out.rateHint = hint->rateHint;
  out.rateHintAtMs = hint->rateHintAtMs;
  return out;
}

}  // namespace

AutoLearning adoptKeys(const AutoLearning& l, const LearningKeyRewrite& rewrite, bool peers) {
  AutoEvidenceStore evidence = rewrite.evidence(l.evidence);
  if (!rewritesAnything(l, rewrite, evidence)) return l;
  // A rewrite can join entries but not add any, so the maps are refilled without a size limit and
  // nothing is evicted halfway.
  constexpr std::size_t kNoBound = static_cast<std::size_t>(-1);
  AutoLearning out = l;
  out.evidence = std::move(evidence);
  out.incumbents = {};
  for (const auto& [key, state] : l.incumbents) {
    const auto to = rewrite.key(key);
    if (!to) {
      // The result must not depend on the order of the keys. If K moves to T and K comes first, T
      // already holds the combined entry and must not be overwritten here. If T comes first, the
      // combined entry replaces it later; that is why the partner is looked up in `l`, not in
      // `out`.
      if (!out.incumbents.contains(key)) out.incumbents.put(key, state, kNoBound);
      continue;
    }
    out.incumbents.put(*to, combined(l.incumbents.find(*to), state, peers), kNoBound);
  }
  out.udpStability = {};
  for (const auto& [key, stability] : l.udpStability) {
    const auto to = rewrite.key(key);
    if (!to) {
      if (!out.udpStability.contains(key)) out.udpStability.put(key, stability, kNoBound);
      continue;
    }
    const AutoUdpStability* there = l.udpStability.find(*to);
    out.udpStability.put(*to, there ? there->merged(stability) : stability, kNoBound);
  }
  out.planContexts = {};
  // Ids stay the same and only the contexts change, so no two entries can meet here.
  for (const auto& [id, context] : l.planContexts) {
    auto mapped = rewrite.context(context);
    out.planContexts.put(id, mapped ? std::move(*mapped) : context, kNoBound);
  }
  out.pending = {};
  for (const auto& [id, p] : l.pending) {
    PendingExperiment moved = p;
    if (auto to = rewrite.key(p.contextKey)) moved.contextKey = std::move(*to);
    out.pending.put(id, std::move(moved), kNoBound);
  }
  return out;
}

namespace learning_merge_detail {

AutoIncumbentRecord mergeRecords(const AutoIncumbentRecord& kept, const AutoIncumbentRecord& other) {
  AutoIncumbentRecord out = kept;
  // The pairs and their end times are taken together or not at all, as the times belong to those
  // pairs.
  if (kept.retired.empty() && !other.retired.empty()) {
    out.retired = other.retired;
    out.retiredUntil = other.retiredUntil;
  }
  if (!out.udp) out.udp = other.udp;
  return out;
}

namespace {

// Adds the retirements of `from` to `out`. `out.pair` must be set before, because the pair in use
// is not listed as retired.
void uniteRetired(AutoIncumbentRecord& out, const AutoIncumbentRecord& from) {
  for (const auto& pair : from.retired) {
    if (pair == out.pair) continue;
    const AutoRetirement* own = from.retirementOf(pair);
    // A pair without its own time counts as retired once: a record that starts at 1,000 gives an
    // end of 2,592,001,000.
    const AutoRetirement time = own ? *own : AutoRetirement{1, from.sinceMs + kRetiredFallbackMs};
    auto same = std::find_if(out.retiredUntil.begin(), out.retiredUntil.end(),
                             [&](const auto& kv) { return kv.first == pair; });
    if (same != out.retiredUntil.end()) {
      // Each figure takes its larger value: once until 500 and three times until 200 give three
      // times until 500.
      same->second.times = std::max(same->second.times, time.times);
      same->second.untilMs = std::max(same->second.untilMs, time.untilMs);
      continue;
    }
    out.retired.push_back(pair);
    out.retiredUntil.emplace_back(pair, time);
  }
}

// A record holds at most 8 retired pairs (a ninth spoils it on reading):
// the retirements that end first go.
void boundRetired(AutoIncumbentRecord& r) {
  // Each retired pair needs its entry in `retiredUntil`, which uniteRetired ensures by adding to
  // both lists. Ten pairs with a limit of 8 take two passes.
  while (r.retired.size() > AutoIncumbentRecord::kMaxPairs) {
    auto first =
        std::min_element(r.retiredUntil.begin(), r.retiredUntil.end(),
                         [](const auto& a, const auto& b) { return a.second.untilMs < b.second.untilMs; });
    // Copied before the erase, which destroys the element `first` points to.
    const AutoCountCandidate gone = first->first;
    r.retiredUntil.erase(first);
    std::erase(r.retired, gone);
  }
}

}  // namespace

AutoIncumbentRecord mergePeerRecords(const AutoIncumbentRecord& first, const AutoIncumbentRecord& second) {
  const bool secondNewer = second.sinceMs > first.sinceMs;
  const AutoIncumbentRecord& newer = secondNewer ? second : first;
  const AutoIncumbentRecord& older = secondNewer ? first : second;
  AutoIncumbentRecord out;
  // These fields come from one record as a set, so the result describes a single history and not a
  // mix of two. Setting `pair` here also lets uniteRetired leave it out, even where the older
  // record had retired it.
  out.pair = newer.pair;
  out.previous = newer.previous;
  out.promotionKeys = newer.promotionKeys;
  out.recheck = newer.recheck;
  out.sinceMs = std::max(first.sinceMs, second.sinceMs);
  out.udp = newer.udp ? newer.udp : older.udp;
  uniteRetired(out, newer);
  uniteRetired(out, older);
  boundRetired(out);
  return out;
}

// Gives mergedEvidence its row identity. The context key is part of it, so the same measurement
// under another context is a different row. An absent witness is written as "null", which keeps
// download and upload apart when only one exists.
std::string rowSignature(const QualifiedObservation& row) {
  const auto witness = [](const std::optional<ThroughputWitness>& w) {
    return w ? json::write(w->toMap()) : std::string("null");
  };
  return row.context.key() + "|" + json::write(row.observation.toMap()) + "|" + witness(row.download) + "|" +
         witness(row.upload);
}

}  // namespace learning_merge_detail

}  // namespace qb::app
