/*
 * Chooses how many bytes automatic speed tests may spend per day and per test. The decision is a
 * ladder where the first match returns: known cost signals give the small fixed budget, unknown
 * signals or missing rates the medium one, and only then do the measured rates set the amount.
 * Fixed budgets use one number for both limits, while the scaled one caps the single test
 * separately.
 */
#include "qb_core/optimizer/test_budget.hpp"

#include <algorithm>

#include "qb_core/optimizer/experiment_ledger.hpp"
#include "qb_core/util/hash.hpp"

namespace qb {
namespace {

std::string budgetSignalText(const std::optional<bool>& v) {
  if (!v) return "null";
  return *v ? "true" : "false";
}

// Halves without forming v + 1, which could overflow at the top of the range: 5 gives 2 + 1 = 3.
std::int64_t budgetHalfUp(std::int64_t v) noexcept { return v / 2 + v % 2; }

}  // namespace

std::string_view name(AutoBudgetReason reason) noexcept {
  return kAutoBudgetReasonNames[static_cast<int>(reason)];
}

std::string AutoBudgetSignals::toString() const {
  return "AutoBudgetSignals(dataSaver " + budgetSignalText(dataSaver) + ", metered " +
         budgetSignalText(metered) + ", limited " + budgetSignalText(limited) + ")";
}

// The division rounds down, so the cap of 1,000,000,000 bytes prints as 953 MiB.
std::string AutoTestBudget::toString() const {
  return "AutoTestBudget(" + std::to_string(dailyBytes / 1'048'576) + " MiB a day, " +
         std::to_string(testBytes / 1'048'576) + " MiB a test, " + std::string(name(reason)) +
         (metered ? ", metered rules" : "") + ")";
}

std::size_t AutoTestBudget::hash() const noexcept {
  std::size_t h = hashOf(dailyBytes);
  h = hashMix(h, hashOf(testBytes));
  h = hashMix(h, static_cast<std::size_t>(reason));
  return hashMix(h, static_cast<std::size_t>(metered));
}

AutoTestBudget optimizer_detail::fixed(std::int64_t bytes, AutoBudgetReason reason, bool metered) noexcept {
  return AutoTestBudget{bytes, bytes, reason, metered};
}

AutoTestBudget autoTestBudget(bool metered, const std::optional<AutoRates>& rates,
                              const AutoBudgetSignals& signals) noexcept {
  // An unset optional is not equal to true, so an unknown signal falls through to the next check.
  if (signals.dataSaver == true)
    return optimizer_detail::fixed(kBudgetSmallBytes, AutoBudgetReason::dataSaver, true);
  if (metered || signals.metered == true)
    return optimizer_detail::fixed(kBudgetSmallBytes, AutoBudgetReason::metered, true);
  if (signals.limited == true)
    return optimizer_detail::fixed(kBudgetSmallBytes, AutoBudgetReason::limitedLink, true);
  // Stands after the three checks above so that one known cost decides even while the other
  // signals are unknown.
  if (!signals.dataSaver || !signals.metered || !signals.limited)
    return optimizer_detail::fixed(kBudgetMediumBytes, AutoBudgetReason::notKnown);
  if (!rates) return optimizer_detail::fixed(kBudgetMediumBytes, AutoBudgetReason::notMeasured);
  const std::int64_t down = rates->floor ? budgetHalfUp(rates->down) : rates->down;
  const std::int64_t up = rates->floor ? budgetHalfUp(rates->up) : rates->up;
  // Three seconds both ways plus a quarter, twice; wide sums so absurd rates
  // land on the cap.
  const __int128 a = (static_cast<__int128>(reservationBytes(down)) + reservationBytes(up)) * 125 / 100;
  // If both reservations total 40,000,000, a is 50,000,000 and daily 100,000,000. Clamping before
  // the cast keeps the value within 64 bits.
  const std::int64_t daily =
      static_cast<std::int64_t>(std::clamp<__int128>(2 * a, kBudgetScaledFloor, kBudgetScaledCap));
  return AutoTestBudget{daily, std::min(daily, kBudgetTestCap), AutoBudgetReason::scaled, false};
}

}  // namespace qb
