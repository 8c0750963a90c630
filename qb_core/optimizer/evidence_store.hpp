#pragma once

// The bounded set of evidence rows the optimizer ranks tunnel profiles from:
// one row per session, at most 100 rows an account scope and 8 scopes, in
// time order. An immutable value; loading applies the append rules row by
// row, so any stored form loads into a valid store.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/optimizer/qualified_observation.hpp"

namespace qb {

struct EvidenceAppend;

// The rows of a store, read-only and in store order. Rows are shared between
// a store and the stores made from it, so an append copies pointers, not rows.
class EvidenceRows {
 public:
  using RowPtr = std::shared_ptr<const QualifiedObservation>;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = QualifiedObservation;
    using difference_type = std::ptrdiff_t;
    using pointer = const QualifiedObservation*;
    using reference = const QualifiedObservation&;

    iterator() = default;
    explicit iterator(std::vector<RowPtr>::const_iterator it) : _it(it) {}
    reference operator*() const { return **_it; }
    pointer operator->() const { return _it->get(); }
    iterator& operator++() {
      ++_it;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++_it;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    std::vector<RowPtr>::const_iterator _it;
  };

  EvidenceRows() = default;
  explicit EvidenceRows(std::vector<RowPtr> rows) : _rows(std::move(rows)) {}

  std::size_t size() const noexcept { return _rows.size(); }
  bool empty() const noexcept { return _rows.empty(); }
  const QualifiedObservation& operator[](std::size_t i) const { return *_rows[i]; }
  const QualifiedObservation& front() const { return *_rows.front(); }
  const QualifiedObservation& back() const { return *_rows.back(); }
  iterator begin() const { return iterator(_rows.begin()); }
  iterator end() const { return iterator(_rows.end()); }
  const std::vector<RowPtr>& pointers() const noexcept { return _rows; }
  // Row by row, by value.
  friend bool operator==(const EvidenceRows& a, const EvidenceRows& b);

 private:
  std::vector<RowPtr> _rows;
};

namespace testing {
struct AutoEvidenceStoreTestView;
}

class AutoEvidenceStore {
 public:
  // 2026-01-01T00:00:00Z: no row may be older.
  static constexpr std::int64_t kEarliestObservedAtMs = 1'767'225'600'000;
  static constexpr std::int64_t kMaxFutureMs = 86'400'000;
  static constexpr std::size_t kMaxRowsPerAccount = 100;
  static constexpr std::size_t kMaxAccounts = 8;
  static constexpr std::int64_t kSchema = 1;

  AutoEvidenceStore() = default;

  const EvidenceRows& rows() const noexcept { return _rows; }

  // {"schema": 1, "rows": [...]} in store order.
  boost::json::object toJson() const;
  // Never fails: a wrong shape or schema loads as the empty store, a row that
  // does not read or is not taken is skipped.
  static AutoEvidenceStore fromJson(const boost::json::value& stored, std::int64_t nowMs);
  static AutoEvidenceStore fromJson(std::string_view text, std::int64_t nowMs);

  // The rows filed under this context key, in store order.
  std::vector<QualifiedObservation> query(std::string_view contextKey) const;
  AutoEvidenceStore adoptCpuClass(CpuCapacityClass cls) const;
  // The store with the row added by the reader's rules (merged into or
  // replacing the row of its session, or the same store when not taken):
  // the journal ingest and the learning merge add rows this way.
  AutoEvidenceStore appended(const QualifiedObservation& row, std::int64_t nowMs) const;
  AutoEvidenceStore adoptRouteDigest(std::string_view from, std::string_view to) const;

  // "AutoEvidenceStore(12 rows)"
  std::string toString() const;
  friend bool operator==(const AutoEvidenceStore& a, const AutoEvidenceStore& b) {
    return a._rows == b._rows;
  }

 private:
  // Tests and benches reach the append step itself through the view.
  friend struct testing::AutoEvidenceStoreTestView;

  using RowPtr = EvidenceRows::RowPtr;
  EvidenceAppend _append(const QualifiedObservation& row, std::int64_t nowMs) const;
  explicit AutoEvidenceStore(EvidenceRows rows) : _rows(std::move(rows)) {}
  static AutoEvidenceStore _of(std::vector<RowPtr> rows);

  EvidenceRows _rows;
};

struct EvidenceAppend {
  // The store after the append; the same store when the row was not taken.
  AutoEvidenceStore store;
};

}  // namespace qb
