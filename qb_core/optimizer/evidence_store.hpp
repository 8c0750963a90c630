#pragma once

// The bounded set of evidence rows the optimizer ranks tunnel profiles from:
// one row per session, at most 100 rows an account scope and 8 scopes, in
// time order. An immutable value; loading applies the append rules row by
// row, so any stored form loads into a valid store.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/optimizer/qualified_observation.hpp"

namespace qb {

struct EvidenceAppend;

class AutoEvidenceStore {
 public:
  // 2026-01-01T00:00:00Z: no row may be older.
  static constexpr std::int64_t earliestObservedAtMs = 1'767'225'600'000;
  static constexpr std::int64_t kMaxFutureMs = 86'400'000;
  static constexpr std::size_t kMaxRowsPerAccount = 100;
  static constexpr std::size_t kMaxAccounts = 8;
  static constexpr std::int64_t kSchema = 1;

  AutoEvidenceStore() = default;

  const std::vector<QualifiedObservation>& rows() const noexcept { return _rows; }

  // {"schema": 1, "rows": [...]} in store order.
  boost::json::object toJson() const;
  // Never fails: a wrong shape or schema loads as the empty store, a row that
  // does not read or is not taken is skipped.
  static AutoEvidenceStore fromJson(const boost::json::value& stored, std::int64_t nowMs);
  static AutoEvidenceStore fromJson(std::string_view text, std::int64_t nowMs);

  EvidenceAppend _append(const QualifiedObservation& row, std::int64_t nowMs) const;
  // The rows filed under this context key, in store order.
  std::vector<QualifiedObservation> query(std::string_view contextKey) const;
  AutoEvidenceStore adoptCpuClass(CpuCapacityClass cls) const;
  AutoEvidenceStore adoptRouteDigest(std::string_view from, std::string_view to) const;

  // "AutoEvidenceStore(12 rows)"
  std::string toString() const;
  friend bool operator==(const AutoEvidenceStore&, const AutoEvidenceStore&) = default;

 private:
  explicit AutoEvidenceStore(std::vector<QualifiedObservation> rows);
  static AutoEvidenceStore _of(std::vector<QualifiedObservation> rows);

  std::vector<QualifiedObservation> _rows;
};

struct EvidenceAppend {
  // The store after the append; the same store when the row was not taken.
  AutoEvidenceStore store;
};

}  // namespace qb
