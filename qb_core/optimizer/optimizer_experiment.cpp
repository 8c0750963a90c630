/*
 * Sizes the next test transfer from the known rates and the data budget. Rates are medians of the
 * rows, raised by a rate hint where there is one, with seed rates as the last resort. From them
 * experiment works out the bytes for both directions and returns a request, a request marked
 * userOnly, or nothing, and adds its reasons to the caller's list. When the need is too large for
 * one test but rests on a floor estimate, floorProbe tries to fit a smaller transfer.
 */
#include "qb_core/optimizer/optimizer_experiment.hpp"

#include <algorithm>
#include <cmath>

#include "qb_core/optimizer/evidence_rounds.hpp"

namespace qb {
namespace {

// ceil of the median rate; 0 when no row gives one.
std::int64_t medianRateOf(std::span<const QualifiedObservation> rows, WitnessDirection d) {
  std::vector<double> rates;
  for (const auto& r : rows)
    if (auto rate = optimizer_detail::rate(r, d)) rates.push_back(*rate);
  const double m = optimizer_detail::median(std::move(rates));
  if (!std::isfinite(m) || m <= 0) return 0;
  // Converting a double beyond the int64 range is undefined, so a huge median is cut off before
  // the cast.
  if (m >= 9.0e18) return INT64_MAX;
  return static_cast<std::int64_t>(std::ceil(m));
}

// Rounds up without adding 1 first, which could overflow: 7 gives 3 + 1 = 4, 6 gives 3.
std::int64_t ceilHalf(std::int64_t v) noexcept { return v / 2 + v % 2; }

// Stays at INT64_MAX on overflow. A wrapped, negative need would slip under the budget checks.
std::int64_t sumBytes(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? INT64_MAX : out;
}

// A cap without a revision counts as unknown, even if it holds limits.
std::optional<std::int64_t> limitBpsOf(const EvidenceCap& cap, WitnessDirection d) {
  if (!cap.revision) return std::nullopt;
  return capLimit(cap, d).bps;
}

void addOnce(std::vector<AutoReason>& reasons, AutoReason r) {
  if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(r);
}

}  // namespace

std::optional<AutoRates> autoMeasuredRates(const AutoOptimizationInput& input) {
  EvidenceRowList plain;
  for (const auto& r : input.rows)
    if (optimizer_detail::ranks(r, input)) plain.push_back(r);
  const EvidenceRowList rows = optimizer_detail::latest(optimizer_detail::newestPerSession(plain));
  // Without rows the hint is returned as it is, with its floor flag. Seed rates come in only when
  // there is no hint and the context is not metered.
  if (rows.empty()) {
    if (input.rateHint) return input.rateHint;
    if (!input.context.isMetered() && input.seedRates) return input.seedRates;
    return std::nullopt;
  }
  // Beside real rows a floor hint is ignored. Another hint can only raise a median: 800 measured
  // and 1000 hinted give 1000.
  const std::optional<AutoRates> hint =
      input.rateHint && !input.rateHint->floor ? input.rateHint : std::nullopt;
  const std::int64_t down = std::max(medianRateOf(rows, WitnessDirection::download), hint ? hint->down : 0);
  const std::int64_t up = std::max(medianRateOf(rows, WitnessDirection::upload), hint ? hint->up : 0);
  return AutoRates{down, up, false};
}

AutoTestBudget autoBudgetOf(const AutoOptimizationInput& input) {
  return autoTestBudget(input.context.isMetered(), autoMeasuredRates(input), input.budgetSignals);
}

std::int64_t optimizer_detail::bytesLeft(const AutoOptimizationInput& input, const AutoTestBudget& budget) {
  const AutoLedgerView& view = input.ledger;
  // A scaled budget is held against the last 24 hours if that figure is known, and otherwise, like
  // the other budgets, against today.
  const std::optional<std::int64_t> spent =
      budget.reason == AutoBudgetReason::scaled && view.spentLast24h ? view.spentLast24h : view.spentToday;
  if (!spent) return view.remainingBytes;
  // Overspending gives 0, not a negative rest: 500 a day with 700 spent leaves 0.
  return std::max<std::int64_t>(budget.dailyBytes - *spent, 0);
}

std::optional<AutoExperimentRequest> optimizer_detail::experiment(
    AutoExperimentPurpose purpose, const std::optional<AutoCountCandidate>& pair,
    std::span<const QualifiedObservation> rows, const AutoOptimizationInput& input,
    std::vector<AutoReason>& reasons, bool udpAccel, bool udpWait) {
  const AutoTestBudget budget = autoBudgetOf(input);
  const std::int64_t left = optimizer_detail::bytesLeft(input, budget);
  const bool metered = input.metered() || budget.metered;
  const auto dLimit = limitBpsOf(input.cap, WitnessDirection::download);
  const auto uLimit = limitBpsOf(input.cap, WitnessDirection::upload);
  const bool rolling = budget.reason == AutoBudgetReason::scaled;

  const std::vector<QualifiedObservation> recent = optimizer_detail::lastN(rows, 5);
  std::optional<AutoRates> rates = input.rateHint;
  if (!recent.empty()) {
    // Once there are rows, a floor hint no longer counts, so the rates built below are never
    // marked as floor.
    if (rates && rates->floor) rates.reset();
    const std::int64_t md = medianRateOf(recent, WitnessDirection::download);
    const std::int64_t mu = medianRateOf(recent, WitnessDirection::upload);
    const AutoRates measured{std::max(md, rates ? rates->down : 0), std::max(mu, rates ? rates->up : 0),
                             false};
    // This only notes that the hint lies well above the rows. The higher figure still sets the
    // size of the test.
    if (rates && (static_cast<double>(md) * kRateHintTolerance < static_cast<double>(rates->down) ||
                  static_cast<double>(mu) * kRateHintTolerance < static_cast<double>(rates->up)))
      addOnce(reasons, AutoReason::rateHintAboveRows);
    rates = measured;
  }
  if (!rates && !metered && input.seedRates) {
    rates = input.seedRates;
    reasons.push_back(AutoReason::ratesSeeded);
  }

  AutoExperimentRequest request;
  request.flows = AutoExperimentRequest::kFlows;
  request.downloadLimitBps = dLimit;
  request.uploadLimitBps = uLimit;
  request.lane = input.lane;
  request.rolling = rolling;
  request.dailyBytes = budget.dailyBytes;

  // Without rates no need can be worked out. An unmetered context may still take a sample of fixed
  // size, which carries no pair and returns before the challenger check.
  if (!rates) {
    reasons.push_back(AutoReason::ratesUnknown);
    if (metered) return std::nullopt;
    if (left >= kDiscoverySampleBytes) {
      request.purpose = AutoExperimentPurpose::discovery;
      request.metered = false;
      request.bytes = kDiscoverySampleBytes;
      return request;
    }
    reasons.push_back(AutoReason::budgetCannotFit);
    return std::nullopt;
  }
  // A metered test needs a known limit in both directions, even when the rates are known.
  if (metered && (!dLimit || !uLimit)) {
    reasons.push_back(AutoReason::meteredLimitUnknown);
    return std::nullopt;
  }
  // Each direction is reserved at its rate or its limit, whichever is lower: a rate of 80 under a
  // limit of 50 counts as 50.
  const std::int64_t need = sumBytes(reservationBytes(std::min(rates->down, dLimit.value_or(rates->down))),
                                     reservationBytes(std::min(rates->up, uLimit.value_or(rates->up))));
  request.purpose = purpose;
  request.pair = pair;
  request.rates = rates;
  request.metered = metered;
  request.bytes = need;
  request.udpAccel = udpAccel;
  request.udpWait = udpWait;

  // Judged before the challenger slots and the bytes left, so a test for the user to start is
  // returned even when both are used up.
  if (need > budget.testBytes) {
    if (rates->floor && !metered) return optimizer_detail::floorProbe(request, input, budget, left, reasons);
    reasons.push_back(AutoReason::userTestNeeded);
    request.userOnly = true;
    return request;
  }
  // Every automatic request but discovery takes a challenger slot.
  if (input.ledger.challengersLeft == 0) {
    reasons.push_back(AutoReason::ledgerExhausted);
    return std::nullopt;
  }
  if (left >= need) return request;
  reasons.push_back(AutoReason::budgetCannotFit);
  return std::nullopt;
}

std::optional<AutoExperimentRequest> optimizer_detail::floorProbe(const AutoExperimentRequest& sized,
                                                                  const AutoOptimizationInput& input,
                                                                  const AutoTestBudget& budget,
                                                                  std::int64_t left,
                                                                  std::vector<AutoReason>& reasons) {
  // Needs sized.rates to be set; experiment fills it before the call.
  const AutoRates& rates = *sized.rates;
  const std::int64_t test = budget.testBytes;
  const std::int64_t d = std::min(rates.down, sized.downloadLimitBps.value_or(rates.down));
  const std::int64_t u = std::min(rates.up, sized.uploadLimitBps.value_or(rates.up));
  // The true rate of a floor estimate is at least about half of it.
  const std::int64_t ed = std::min(ceilHalf(rates.down), d);
  // The outer minimum keeps the lower bound within the limit: an estimate of 1000 under a limit of
  // 300 gives 300, not 500. The clamp below relies on that.
  const std::int64_t eu = std::min(ceilHalf(rates.up), u);
  const std::int64_t floorNeed = sumBytes(reservationBytes(ed), reservationBytes(eu));
  // Even the halved rates do not fit a single test, so no smaller automatic probe is possible and
  // the full-size request goes to the user.
  if (test < floorNeed) {
    reasons.push_back(AutoReason::userTestNeeded);
    AutoExperimentRequest userOnly = sized;
    userOnly.userOnly = true;
    return userOnly;
  }
  if (input.ledger.challengersLeft == 0) {
    reasons.push_back(AutoReason::ledgerExhausted);
    return std::nullopt;
  }
  const std::int64_t b = std::min(left, test);
  // The second condition keeps the divisor below from being zero.
  if (b >= floorNeed && d + u > 0) {
    // The share of three seconds at the full rates that b bytes allow, taken
    // in exact integers: floor(rate x (b - 2) x 8000 / ((d + u) x 3000)).
    const __int128 num = static_cast<__int128>(b - 2) * 8000;
    // The products can exceed 64 bits, hence the 128-bit type.
    const __int128 den = static_cast<__int128>(d + u) * 3000;
    // For d = 8,000,000, u = 2,000,000 and b = 3,000,002 the share is 24/30, so the rates become
    // 6,400,000 and 1,600,000. The clamp then holds each between its lower bound and its full
    // rate.
    auto scaled = [&](std::int64_t rate, std::int64_t low) {
      const __int128 v = static_cast<__int128>(rate) * num / den;
      return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<__int128>(v, rate)), low, rate);
    };
    const std::int64_t pd = scaled(d, ed);
    const std::int64_t pu = scaled(u, eu);
    const std::int64_t bytes = sumBytes(reservationBytes(pd), reservationBytes(pu));
    // Raising a rate to its lower bound can push the sum above b again, so the final size is
    // checked once more.
    if (b >= bytes) {
      reasons.push_back(AutoReason::floorEstimateProbe);
      AutoExperimentRequest probe = sized;
      // These are chosen rates and no longer an estimate, so floor is cleared.
      probe.rates = AutoRates{pd, pu, false};
      probe.metered = input.context.isMetered();
      probe.bytes = bytes;
      probe.userOnly = false;
      return probe;
    }
  }
  reasons.push_back(AutoReason::budgetCannotFit);
  return std::nullopt;
}

}  // namespace qb
