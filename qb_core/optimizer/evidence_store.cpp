#include "qb_core/optimizer/evidence_store.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <numeric>
#include <optional>

#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using Rows = std::vector<QualifiedObservation>;

const std::string& scopeOf(const QualifiedObservation& row) noexcept { return row.context.accountScope; }

// Row order: observation time, then the journal key in code-unit order.
bool earlier(const QualifiedObservation& a, const QualifiedObservation& b) {
  if (a.observedAtMs() != b.observedAtMs()) return a.observedAtMs() < b.observedAtMs();
  return a.key() < b.key();
}

// The scope whose newest row is the oldest, once more than 8 are present.
std::optional<std::string> stalestAccount(const Rows& rows) {
  std::map<std::string, std::int64_t> newest;
  for (const auto& r : rows) {
    auto [it, fresh] = newest.try_emplace(scopeOf(r), r.observedAtMs());
    if (!fresh) it->second = std::max(it->second, r.observedAtMs());
  }
  if (newest.size() <= AutoEvidenceStore::kMaxAccounts) return std::nullopt;
  // std::map walks scopes in ascending text order, so the first minimum wins ties.
  auto stalest = newest.begin();
  for (auto it = newest.begin(); it != newest.end(); ++it)
    if (it->second < stalest->second) stalest = it;
  return stalest->first;
}

Rows withinAccounts(Rows rows) {
  while (auto stalest = stalestAccount(rows))
    std::erase_if(rows, [&](const QualifiedObservation& r) { return scopeOf(r) == *stalest; });
  return rows;
}

// The row to evict from a full scope: the earliest passive row when there is
// one, else the earliest row; the first in list order among equals.
std::size_t firstToGo(const std::vector<const QualifiedObservation*>& considered) {
  std::optional<std::size_t> passive;
  std::size_t earliest = 0;
  for (std::size_t i = 0; i < considered.size(); ++i) {
    const QualifiedObservation& r = *considered[i];
    if (earlier(r, *considered[earliest])) earliest = i;
    if (r.passive() && (!passive || earlier(r, *considered[*passive]))) passive = i;
  }
  return passive.value_or(earliest);
}

bool timePossible(const QualifiedObservation& row, std::int64_t nowMs) noexcept {
  const std::int64_t t = row.observedAtMs();
  return t >= AutoEvidenceStore::earliestObservedAtMs && t <= nowMs + AutoEvidenceStore::kMaxFutureMs;
}

// Whether `next` is a later journal entry of its session than `old`.
bool isNewer(const QualifiedObservation& old, const QualifiedObservation& next) {
  if (old.key() == next.key()) return false;
  if (old.observation.hostEpoch == next.observation.hostEpoch)
    return old.observation.seq < next.observation.seq;
  return next.observedAtMs() >= old.observedAtMs();
}

}  // namespace

AutoEvidenceStore::AutoEvidenceStore(Rows rows) : _rows(std::move(rows)) {}

AutoEvidenceStore AutoEvidenceStore::_of(Rows rows) {
  // Keys are built once per row rather than once per comparison.
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(r.key());
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].observedAtMs() != rows[b].observedAtMs())
      return rows[a].observedAtMs() < rows[b].observedAtMs();
    return keys[a] < keys[b];
  });
  Rows sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  return AutoEvidenceStore(std::move(sorted));
}

object AutoEvidenceStore::toJson() const {
  array rows;
  rows.reserve(_rows.size());
  for (const auto& r : _rows) rows.emplace_back(r._toMap());
  object m;
  m["schema"] = kSchema;
  m["rows"] = std::move(rows);
  return m;
}

AutoEvidenceStore AutoEvidenceStore::fromJson(const value& stored, std::int64_t nowMs) {
  const object* map = json::readObject(&stored);
  if (!map) return {};
  const value* schema = json::get(*map, "schema");
  const array* rows = json::readArray(json::get(*map, "rows"));
  if (json::readInt(schema) != kSchema || !rows) return {};
  AutoEvidenceStore store;
  for (const value& element : *rows) {
    try {
      auto row = QualifiedObservation::_fromMap(element);
      if (row) store = store._append(*row, nowMs).store;
    } catch (const std::exception&) {
      // A row whose reading fails in any way is skipped alone.
    }
  }
  return store;
}

AutoEvidenceStore AutoEvidenceStore::fromJson(std::string_view text, std::int64_t nowMs) {
  boost::system::error_code ec;
  value v = boost::json::parse(text, ec);
  if (ec) return {};
  return fromJson(v, nowMs);
}

EvidenceAppend AutoEvidenceStore::_append(const QualifiedObservation& row, std::int64_t nowMs) const {
  const EvidenceAppend unchanged{*this};
  if (!timePossible(row, nowMs)) return unchanged;
  const std::string key = row.key();
  const std::string session = row.sessionId();
  const QualifiedObservation* old = nullptr;
  for (const auto& r : _rows) {
    if (r.key() == key && r.sessionId() != session) return unchanged;
    if (!old && r.sessionId() == session) old = &r;
  }

  if (!old) {
    std::vector<const QualifiedObservation*> sameScope;
    for (const auto& r : _rows)
      if (scopeOf(r) == scopeOf(row)) sameScope.push_back(&r);
    const QualifiedObservation* toGo = nullptr;
    if (sameScope.size() >= kMaxRowsPerAccount) {
      sameScope.push_back(&row);
      toGo = sameScope[firstToGo(sameScope)];
      if (toGo == &row) return unchanged;
    }
    Rows candidates;
    candidates.reserve(_rows.size() + 1);
    for (const auto& r : _rows)
      if (&r != toGo) candidates.push_back(r);
    candidates.push_back(row);
    if (auto stalest = stalestAccount(candidates); stalest && *stalest == scopeOf(row)) return unchanged;
    return {_of(withinAccounts(std::move(candidates)))};
  }

  // A session belongs to one account: an entry that claims otherwise would
  // let the replacement grow the other scope past its bound.
  if (scopeOf(*old) != scopeOf(row)) return unchanged;

  // A later or earlier entry of a session that already has a row.
  const CpuCapacityClass cls =
      old->context.cpuClass == CpuCapacityClass::unknown ? row.context.cpuClass : old->context.cpuClass;
  const QualifiedObservation oldRow = old->_withCpuClass(cls);
  const QualifiedObservation newRow = row._withCpuClass(cls);
  auto put = [&](const QualifiedObservation& r) {
    Rows rows;
    rows.reserve(_rows.size());
    bool removed = false;
    for (const auto& s : _rows) {
      if (!removed && &s == old) {
        removed = true;
        continue;
      }
      rows.push_back(s);
    }
    rows.push_back(r);
    return EvidenceAppend{_of(withinAccounts(std::move(rows)))};
  };
  if (!isNewer(*old, row)) {
    // An earlier measurement fills in a passive row.
    if (!newRow.passive() && oldRow.passive())
      return put(oldRow._sameProfile(newRow) ? oldRow._withTransfersOf(newRow) : newRow);
  } else {
    if (!newRow.passive()) return put(newRow);
    if (newRow._sameProfile(oldRow)) return put(newRow._withTransfersOf(oldRow));
    if (oldRow.passive()) return put(newRow);
  }
  if (!(oldRow == *old)) return put(oldRow);
  return unchanged;
}

std::vector<QualifiedObservation> AutoEvidenceStore::query(std::string_view contextKey) const {
  Rows out;
  for (const auto& r : _rows)
    if (r.context.key() == contextKey) out.push_back(r);
  return out;
}

AutoEvidenceStore AutoEvidenceStore::adoptCpuClass(CpuCapacityClass cls) const {
  if (cls == CpuCapacityClass::unknown) return *this;
  if (std::none_of(_rows.begin(), _rows.end(), [](const QualifiedObservation& r) {
        return r.context.cpuClass == CpuCapacityClass::unknown;
      }))
    return *this;
  Rows rows;
  rows.reserve(_rows.size());
  for (const auto& r : _rows)
    rows.push_back(r.context.cpuClass == CpuCapacityClass::unknown ? r._withCpuClass(cls) : r);
  return _of(std::move(rows));
}

AutoEvidenceStore AutoEvidenceStore::adoptRouteDigest(std::string_view from, std::string_view to) const {
  if (from == to) return *this;
  if (std::none_of(_rows.begin(), _rows.end(),
                   [&](const QualifiedObservation& r) { return r.context.routeDigest == from; }))
    return *this;
  Rows rows;
  rows.reserve(_rows.size());
  for (const auto& r : _rows) {
    if (r.context.routeDigest != from) {
      rows.push_back(r);
      continue;
    }
    QualifiedObservation moved = r;
    moved.context = r.context.withRouteDigest(std::string(to));
    rows.push_back(std::move(moved));
  }
  return _of(std::move(rows));
}

std::string AutoEvidenceStore::toString() const {
  return "AutoEvidenceStore(" + std::to_string(_rows.size()) + " rows)";
}

}  // namespace qb
