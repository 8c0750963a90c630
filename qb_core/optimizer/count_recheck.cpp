/*
 * Decides when an incumbent pair must prove itself again, and what a round against the pair before
 * it changes. `recheckStage` drives this: with no re-check open it asks `autoCountRecheckDue`, and
 * on a trigger it only marks the re-check as open. Later calls collect rows from that opening time
 * on and end in a demotion, a confirmation, a further wait or an expiry. The record passed in is
 * not modified; new records are built by `copy` and `retire` or returned in the stage, so progress
 * lasts between calls only if the caller keeps the result.
 */
#include "qb_core/optimizer/count_recheck.hpp"

#include <algorithm>
#include <cmath>

namespace qb {
namespace {

constexpr std::size_t kRecordListKeep = 8;

// Newest entries sit at the back, so the front is dropped: of 10 entries the first two go.
template <class T>
std::vector<T> lastEightOf(std::vector<T> list) {
  if (list.size() > kRecordListKeep) list.erase(list.begin(), list.end() - kRecordListKeep);
  return list;
}

// `llround` has no specified result for NaN or infinity, so a median that is not finite becomes no
// figure at all.
std::optional<std::int64_t> roundedMedian(std::vector<double> rates) {
  if (rates.empty()) return std::nullopt;
  const double m = optimizer_detail::median(std::move(rates));
  if (!std::isfinite(m)) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(m));
}

// Doubles with each earlier time: 0 gives 30 days, 1 gives 60, and 4 or more gives 480. The clamp
// also keeps a negative count from reaching the shift.
std::int64_t backstopOf(std::int64_t times) noexcept {
  return (std::int64_t{1} << std::clamp<std::int64_t>(times, 0, 4)) * kRecheckBackstopMs;
}

}  // namespace

// Drift is tested before age, and only against a stored confirmation; without one, age alone
// counted from `sinceMs` can make a re-check due. `figures` must run oldest first, because the
// drift window is taken from the back.
std::optional<AutoRecheckTrigger> autoCountRecheckDue(std::int64_t nowMs,
                                                      std::span<const AutoRateFigure> figures,
                                                      std::int64_t sinceMs,
                                                      const std::optional<AutoCountRecheck>& re) {
  const std::int64_t b = re ? re->confirmedAtMs : sinceMs;
  if (re) {
    std::vector<AutoRateFigure> recent;
    for (const auto& f : figures)
      if (f.atMs >= b) recent.push_back(f);
    // Fewer than 5 figures since the confirmation say nothing about drift, so a few slow sessions
    // cannot trigger it.
    if (recent.size() >= kRecheckDriftWindow) {
      recent.erase(recent.begin(), recent.end() - kRecheckDriftWindow);
      std::vector<double> down;
      std::vector<double> up;
      for (const auto& f : recent) {
        down.push_back(f.downBps);
        up.push_back(f.upBps);
      }
      // One direction is enough. With 100,000,000 confirmed, a median of 84,000,000 is drift and
      // one of exactly 85,000,000 is not.
      if (re->downBps &&
          optimizer_detail::median(down) < static_cast<double>(*re->downBps) * kRecheckDriftFactor)
        return AutoRecheckTrigger::drift;
      if (re->upBps && optimizer_detail::median(up) < static_cast<double>(*re->upBps) * kRecheckDriftFactor)
        return AutoRecheckTrigger::drift;
    }
  }
  const std::int64_t times = re ? re->times : 0;
  if (nowMs - b >= backstopOf(times)) return AutoRecheckTrigger::backstop;
  return std::nullopt;
}

// The directions are gathered separately, so a row that gives only a download rate still counts
// there and leaves the upload median alone.
AutoCountRecheck optimizer_detail::recheckFigures(std::span<const QualifiedObservation> rows,
                                                  std::int64_t confirmedAtMs, std::int64_t times) {
  std::vector<double> down;
  std::vector<double> up;
  for (const auto& r : rows) {
    if (auto d = optimizer_detail::rate(r, WitnessDirection::download)) down.push_back(*d);
    if (auto u = optimizer_detail::rate(r, WitnessDirection::upload)) up.push_back(*u);
  }
  return AutoCountRecheck{confirmedAtMs, times, roundedMedian(std::move(down)), roundedMedian(std::move(up)),
                          std::nullopt};
}

AutoIncumbentRecord optimizer_detail::copy(const AutoIncumbentRecord& record, const IncumbentChanges& c) {
  AutoIncumbentRecord out = record;
  if (c.pair) out.pair = *c.pair;
  if (c.previous) out.previous = *c.previous;
  if (c.sinceMs) out.sinceMs = *c.sinceMs;
  if (c.promotionKeys) out.promotionKeys = *c.promotionKeys;
  if (c.retired) out.retired = *c.retired;
  if (c.retiredUntil) out.retiredUntil = *c.retiredUntil;
  if (c.udp) out.udp = *c.udp;
  // Clearing wins when a caller sets both; otherwise an absent `recheck` keeps the old one.
  if (c.clearRecheck)
    out.recheck.reset();
  else if (c.recheck)
    out.recheck = *c.recheck;
  out.previous = lastEightOf(std::move(out.previous));
  out.retired = lastEightOf(std::move(out.retired));
  // Has to follow the trimming of `retired`: a pair that just fell off that list must lose its
  // expiry entry too.
  std::erase_if(out.retiredUntil, [&](const auto& entry) {
    return std::find(out.retired.begin(), out.retired.end(), entry.first) == out.retired.end();
  });
  return out;
}

// The term is taken from the count before this retirement, while the stored count is one higher: a
// first retirement stores 1 and lasts 30 days, the next stores 2 and lasts 60. `sinceMs`,
// `retired` and `retiredUntil` in `changes` are overwritten here; its other fields pass through to
// `copy`.
AutoIncumbentRecord optimizer_detail::retire(const AutoIncumbentRecord& record, const AutoCountCandidate& p,
                                             std::int64_t nowMs, std::int64_t sinceMs,
                                             IncumbentChanges changes) {
  const AutoRetirement* old = record.retirementOf(p);
  const std::int64_t t0 = old ? old->times : 0;
  std::vector<AutoCountCandidate> retired = record.retired;
  // Removing the pair before appending it avoids a duplicate and makes it the newest entry, the
  // last to be trimmed.
  std::erase(retired, p);
  retired.push_back(p);
  auto until = record.retiredUntil;
  std::erase_if(until, [&](const auto& entry) { return entry.first == p; });
  until.emplace_back(p, AutoRetirement{std::min<std::int64_t>(t0 + 1, AutoIncumbentRecord::kMaxTimes),
                                       nowMs + backstopOf(t0)});
  changes.sinceMs = sinceMs;
  changes.retired = std::move(retired);
  changes.retiredUntil = std::move(until);
  return optimizer_detail::copy(record, changes);
}

RecheckStage optimizer_detail::recheckStage(const AutoOptimizationInput& input,
                                            const AutoIncumbentRecord& working, const RecheckStageArgs& args,
                                            std::vector<AutoReason>& reasons) {
  RecheckStage out;
  out.working = working;
  out.challenger = args.previous;
  const std::optional<AutoCountRecheck>& re = working.recheck;
  const std::int64_t now = input.nowMs;

  if (!re || !re->openSinceMs) {
    std::vector<AutoRateFigure> figures;
    figures.reserve(args.pairRows.size());
    for (const auto& r : args.pairRows)
      figures.push_back({r.observedAtMs(),
                         optimizer_detail::rate(r, WitnessDirection::download).value_or(std::nan("")),
                         optimizer_detail::rate(r, WitnessDirection::upload).value_or(std::nan(""))});
    // Not due returns the working record untouched and adds no reason.
    const auto trigger = autoCountRecheckDue(now, figures, working.sinceMs, re);
    if (!trigger) return out;
    // A first re-check has no stored figures, so it starts from the incumbent's own `sinceMs` with
    // zero earlier times.
    out.working.recheck =
        re.value_or(AutoCountRecheck{working.sinceMs, 0, std::nullopt, std::nullopt, std::nullopt})
            .opened(now);
    out.changed = true;
    reasons.push_back(*trigger == AutoRecheckTrigger::drift ? AutoReason::countRecheckDrift
                                                            : AutoReason::countRecheckDue);
    reasons.push_back(AutoReason::countRecheck);
    out.open = true;
    return out;
  }

  // Only the round counted from the opening time is judged, so older rows that led to the trigger
  // do not decide the outcome.
  const std::int64_t o = *re->openSinceMs;
  // Without UDP acceleration on the incumbent, rows that waited for the UDP
  // path belong to neither side.
  const EvidenceRowTest onIncumbent = [&](const QualifiedObservation& r) {
    return optimizer_detail::pairOfRow(r) == args.pair && (args.udpOn || !optimizer_detail::waited(r));
  };
  const EvidenceRowTest onPrevious = [&](const QualifiedObservation& r) {
    return optimizer_detail::pairOfRow(r) == args.previous && (args.udpOn || !optimizer_detail::waited(r));
  };
  const optimizer_detail::Round r =
      optimizer_detail::rounds(args.ranked, onIncumbent, &onPrevious, o).front();
  if (r.complete(true)) {
    const EvidenceRowList rows = r.rows();
    const NoWorse res = optimizer_detail::noWorse(r.a, r.b, input.context, {.bound = kRecheckBound});
    out.compared = true;
    out.keys = optimizer_detail::keys(rows);
    // Demotion: the losing pair is retired and the previous one takes its place, so it also leaves
    // the `previous` list. The new record travels only in `out.decision`; `out.working` and
    // `out.changed` stay as they were.
    if (!res.ok) {
      std::vector<AutoCountCandidate> previous = working.previous;
      if (!previous.empty()) previous.pop_back();
      AutoIncumbentRecord record = optimizer_detail::retire(working, args.pair, now, r.newestMs() + 1,
                                                            {.pair = args.previous,
                                                             .previous = std::move(previous),
                                                             .promotionKeys = std::vector<std::string>{}});
      // The re-check state belongs to the pair that just lost and must not be carried over to its
      // successor.
      record = optimizer_detail::copy(record, {.clearRecheck = true});
      // Calling an empty `std::function` throws, hence the test.
      if (args.withUdpOn) record = args.withUdpOn(record, args.previous);
      reasons.push_back(AutoReason::countRecheck);
      reasons.push_back(AutoReason::demoted);
      AutoDecision d;
      d.pair = args.previous;
      d.profile = optimizer_detail::profileOf(args.previous, args.udpOn);
      d.reasons = reasons;
      d.evidenceKeys = optimizer_detail::keys(rows);
      d.confidence = AutoConfidence::compared;
      d.record = std::move(record);
      d.incumbentUdpAccel = args.udpOn;
      out.decision = std::move(d);
      return out;
    }
    // Confirmed figures come from the incumbent's side of the round only. Dating them 1 ms after
    // the newest row keeps this round's rows out of the next drift window, which accepts rows at
    // or after that time.
    out.working.recheck = optimizer_detail::recheckFigures(
        r.a, r.newestMs() + 1, std::min<std::int64_t>(re->times + 1, AutoCountRecheck::kMaxTimes));
    out.changed = true;
    reasons.push_back(AutoReason::countRecheckConfirmed);
    return out;
  }
  // The 7 days run from the opening or the newest row, whichever is later, so each fresh row
  // extends the wait. At exactly 7 days the round is still open.
  const std::int64_t latest = r.isEmpty() ? o : std::max(o, r.newestMs());
  if (now - latest <= kRecheckRoundExpiryMs) {
    reasons.push_back(AutoReason::countRecheck);
    out.open = true;
    out.round = r;
    return out;
  }
  // Expiry ends the attempt without a verdict: the incumbent pair stays and nothing is retired.
  out.working.recheck = re->dropped(now);
  out.changed = true;
  reasons.push_back(AutoReason::countRecheckExpired);
  return out;
}

}  // namespace qb
