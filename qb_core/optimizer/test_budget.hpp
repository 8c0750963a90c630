#pragma once

// How many bytes automatic speed experiments may use on the present network
// in a day, and how many one test may use: small and fixed where data costs
// the user something, medium where nothing is known, else scaled with the
// measured speed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/optimizer/learning_records.hpp"

namespace qb {

inline constexpr std::int64_t kBudgetSmallBytes = 16'777'216;   // 16 MiB
inline constexpr std::int64_t kBudgetMediumBytes = 67'108'864;  // 64 MiB
inline constexpr std::int64_t kBudgetScaledFloor = 33'554'432;  // 32 MiB
inline constexpr std::int64_t kBudgetScaledCap = 1'000'000'000;
inline constexpr std::int64_t kBudgetTestCap = 671'088'640;  // 640 MiB

enum class AutoBudgetReason { dataSaver, metered, limitedLink, notKnown, notMeasured, scaled };
inline constexpr std::string_view kAutoBudgetReasonNames[] = {"dataSaver", "metered",     "limitedLink",
                                                              "notKnown",  "notMeasured", "scaled"};
std::string_view name(AutoBudgetReason reason) noexcept;

// The network's cost signals; none where not known.
struct AutoBudgetSignals {
  std::optional<bool> dataSaver;
  std::optional<bool> metered;
  std::optional<bool> limited;
  // "AutoBudgetSignals(dataSaver false, metered null, limited true)"
  std::string toString() const;
  bool operator==(const AutoBudgetSignals&) const = default;
};

struct AutoTestBudget {
  std::int64_t dailyBytes = 0;
  std::int64_t testBytes = 0;
  AutoBudgetReason reason = AutoBudgetReason::notKnown;
  bool metered = false;  // the metered rules apply
  // "AutoTestBudget(16 MiB a day, 16 MiB a test, metered, metered rules)"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoTestBudget&) const = default;
};

namespace optimizer_detail {
AutoTestBudget fixed(std::int64_t bytes, AutoBudgetReason reason, bool metered = false) noexcept;
}  // namespace optimizer_detail

AutoTestBudget autoTestBudget(bool metered, const std::optional<AutoRates>& rates,
                              const AutoBudgetSignals& signals) noexcept;

}  // namespace qb

template <>
struct std::hash<qb::AutoTestBudget> {
  std::size_t operator()(const qb::AutoTestBudget& v) const noexcept { return v.hash(); }
};
