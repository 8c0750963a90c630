/*
 * Builds and updates a bounded, time-ordered list of evidence rows held as an immutable value.
 * Loading from JSON and appending a single row both run through `_append`, which looks for the row
 * of the same session and then adds, merges, replaces or refuses. Changed lists go through `_of`,
 * which sorts them again. A change yields a new store that shares its untouched rows with the old
 * one by pointer, so a caller has to keep the store it gets back.
 */
#include "qb_core/optimizer/evidence_store.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <optional>

#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using RowPtr = EvidenceRows::RowPtr;
using Rows = std::vector<RowPtr>;

const std::string& scopeOf(const QualifiedObservation& row) noexcept { return row.context.accountScope; }

// Same journal entry (same `key`) and same session (same `sessionId`),
// without building the texts.
bool sameEntry(const QualifiedObservation& a, const QualifiedObservation& b) noexcept {
  return a.observation.seq == b.observation.seq && a.observation.hostEpoch == b.observation.hostEpoch;
}
// Two rows that both lack an intent count as one session; a row with an intent never matches one
// without.
bool sameSession(const QualifiedObservation& a, const QualifiedObservation& b) noexcept {
  const auto& x = a.observation.intent;
  const auto& y = b.observation.intent;
  if (!x || !y) return !x && !y;
  return x->seq == y->seq && x->hostEpoch == y->hostEpoch;
}

// Row order: observation time, then the journal key in code-unit order.
bool rowEarlier(const QualifiedObservation& a, const QualifiedObservation& b) {
  if (a.observedAtMs() != b.observedAtMs()) return a.observedAtMs() < b.observedAtMs();
  // Answering here spares building both key texts, and an entry never sorts before itself, as a
  // sort comparison requires.
  if (sameEntry(a, b)) return false;
  return a.key() < b.key();
}

// The scope whose newest row is the oldest, once more than 8 are present;
// ties go to the smaller scope text.
std::optional<std::string> stalestAccount(const Rows& rows) {
  // Points at the scope text inside `rows`, so the list must stay unchanged while `scopes` is in
  // use.
  struct Newest {
    const std::string* scope;
    std::int64_t atMs;
  };
  std::vector<Newest> scopes;
  for (const auto& r : rows) {
    auto it =
        std::find_if(scopes.begin(), scopes.end(), [&](const Newest& n) { return *n.scope == scopeOf(*r); });
    if (it == scopes.end())
      scopes.push_back({&scopeOf(*r), r->observedAtMs()});
    else
      it->atMs = std::max(it->atMs, r->observedAtMs());
  }
  if (scopes.size() <= AutoEvidenceStore::kMaxAccounts) return std::nullopt;
  auto stalest = std::min_element(scopes.begin(), scopes.end(), [](const Newest& a, const Newest& b) {
    return a.atMs != b.atMs ? a.atMs < b.atMs : *a.scope < *b.scope;
  });
  // Returned as a copy, because `withinAccounts` erases the rows that hold this text while it
  // still compares against it.
  return *stalest->scope;
}

// Each pass removes one whole scope, so the loop ends once 8 are left: of 10 scopes, the two whose
// newest rows are oldest go.
Rows withinAccounts(Rows rows) {
  while (auto stalest = stalestAccount(rows))
    std::erase_if(rows, [&](const RowPtr& r) { return scopeOf(*r) == *stalest; });
  return rows;
}

// The row to evict from a full scope: the earliest passive row when there is
// one, else the earliest row; the first in list order among equals.
std::size_t firstToGo(const std::vector<const QualifiedObservation*>& considered) {
  // `considered` must hold at least one row, since index 0 is the starting answer. A passive row
  // goes even when measured rows are older.
  std::optional<std::size_t> passive;
  std::size_t earliest = 0;
  for (std::size_t i = 0; i < considered.size(); ++i) {
    const QualifiedObservation& r = *considered[i];
    if (rowEarlier(r, *considered[earliest])) earliest = i;
    if (r.passive() && (!passive || rowEarlier(r, *considered[*passive]))) passive = i;
  }
  return passive.value_or(earliest);
}

// Both ends are included, so a row may lie up to 24 hours ahead of `nowMs`.
bool timePossible(const QualifiedObservation& row, std::int64_t nowMs) noexcept {
  const std::int64_t t = row.observedAtMs();
  return t >= AutoEvidenceStore::kEarliestObservedAtMs && t <= nowMs + AutoEvidenceStore::kMaxFutureMs;
}

// Whether `next` is a later journal entry of its session than `old`.
bool isNewer(const QualifiedObservation& old, const QualifiedObservation& next) {
  if (sameEntry(old, next)) return false;
  // Sequence numbers are compared only within one host epoch. Across epochs the observation time
  // decides, and equal times favour `next`.
  if (old.observation.hostEpoch == next.observation.hostEpoch)
    return old.observation.seq < next.observation.seq;
  return next.observedAtMs() >= old.observedAtMs();
}

}  // namespace

bool operator==(const EvidenceRows& a, const EvidenceRows& b) {
  if (a.size() != b.size()) return false;
  // Rows shared between the two stores match by pointer; the deep comparison runs only for rows
  // held as separate objects.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a._rows[i] != b._rows[i] && !(*a._rows[i] == *b._rows[i])) return false;
  return true;
}

AutoEvidenceStore AutoEvidenceStore::_of(Rows rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RowPtr& a, const RowPtr& b) { return rowEarlier(*a, *b); });
  return AutoEvidenceStore(EvidenceRows(std::move(rows)));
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
  // Rows are replayed one at a time, so duplicates, time bounds and both limits apply to stored
  // data as they do to new rows. `store` is assigned only after a row succeeds, so a row that
  // throws leaves the ones gathered before it in place.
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

AutoEvidenceStore AutoEvidenceStore::appended(const QualifiedObservation& row, std::int64_t nowMs) const {
  return _append(row, nowMs).store;
}

EvidenceAppend AutoEvidenceStore::_append(const QualifiedObservation& row, std::int64_t nowMs) const {
  const EvidenceAppend unchanged{*this};
  if (!timePossible(row, nowMs)) return unchanged;
  const Rows& stored = _rows.pointers();
  const RowPtr* old = nullptr;
  // The scan goes on after the session's row is found, because a later row may hold the same
  // journal entry under another session, which refuses the new row. `old` points at the element
  // inside `stored`, and `put` relies on that address to leave it out.
  for (const auto& r : stored) {
    const bool session = sameSession(*r, row);
    if (!session && sameEntry(*r, row)) return unchanged;
    if (!old && session) old = &r;
  }

  if (!old) {
    std::vector<const QualifiedObservation*> sameScope;
    for (const auto& r : stored)
      if (scopeOf(*r) == scopeOf(row)) sameScope.push_back(r.get());
    const QualifiedObservation* toGo = nullptr;
    // The new row competes for its own place. With 100 measured rows stored, a new passive row is
    // the only passive one among 101, so it is picked itself and the store stays as it was.
    if (sameScope.size() >= kMaxRowsPerAccount) {
      sameScope.push_back(&row);
      toGo = sameScope[firstToGo(sameScope)];
      if (toGo == &row) return unchanged;
    }
    Rows candidates;
    candidates.reserve(stored.size() + 1);
    for (const auto& r : stored)
      if (r.get() != toGo) candidates.push_back(r);
    candidates.push_back(std::make_shared<const QualifiedObservation>(row));
    // When the new row's scope would be the ninth and the stalest, `withinAccounts` would remove
    // it again, so the row is refused up front. Otherwise another scope gives way.
    if (auto stalest = stalestAccount(candidates); stalest && *stalest == scopeOf(row)) return unchanged;
    return {_of(withinAccounts(std::move(candidates)))};
  }

  const QualifiedObservation& oldRow = **old;
  // A session belongs to one account: an entry that claims otherwise would
  // let the replacement grow the other scope past its bound.
  if (scopeOf(oldRow) != scopeOf(row)) return unchanged;

  // A later or earlier entry of a session that already has a row.
  const CpuCapacityClass cls =
      oldRow.context.cpuClass == CpuCapacityClass::unknown ? row.context.cpuClass : oldRow.context.cpuClass;
  // Both rows get the same class, the stored one if known and else the incoming one, so whichever
  // row is kept below carries it.
  const QualifiedObservation oldSettled = oldRow._withCpuClass(cls);
  const QualifiedObservation newSettled = row._withCpuClass(cls);
  // Swaps one row for another of the same scope, so the scope's row count cannot grow. The list is
  // sorted again because the replacement may carry another time.
  auto put = [&](const QualifiedObservation& r) {
    Rows rows;
    rows.reserve(stored.size());
    for (const auto& s : stored)
      if (&s != old) rows.push_back(s);
    rows.push_back(std::make_shared<const QualifiedObservation>(r));
    return EvidenceAppend{_of(withinAccounts(std::move(rows)))};
  };
  if (!isNewer(oldRow, row)) {
    // An earlier measurement fills in a passive row.
    if (!newSettled.passive() && oldSettled.passive())
      return put(oldSettled._sameProfile(newSettled) ? oldSettled._withTransfersOf(newSettled) : newSettled);
  } else {
    // A newer measured row replaces the old one outright. A newer passive row takes over the old
    // transfers when the profile is the same; with another profile it replaces only a passive row,
    // so a measurement is not lost to it.
    if (!newSettled.passive()) return put(newSettled);
    if (newSettled._sameProfile(oldSettled)) return put(newSettled._withTransfersOf(oldSettled));
    if (oldSettled.passive()) return put(newSettled);
  }
  // The entry itself is not taken, but the CPU class it brought may still fill in an unknown one.
  if (!(oldSettled == oldRow)) return put(oldSettled);
  return unchanged;
}

std::vector<QualifiedObservation> AutoEvidenceStore::query(std::string_view contextKey) const {
  std::vector<QualifiedObservation> out;
  for (const auto& r : _rows) {
    // The digests are cheap to look for; only rows that hold them are written out.
    if (contextKey.find(r.context.routeDigest) == std::string_view::npos ||
        contextKey.find(r.context.accountScope) == std::string_view::npos)
      continue;
    // A substring hit may be accidental, so the full key decides. The result holds copies and does
    // not depend on the store's lifetime.
    if (r.context.key() == contextKey) out.push_back(r);
  }
  return out;
}

AutoEvidenceStore AutoEvidenceStore::adoptCpuClass(CpuCapacityClass cls) const {
  if (cls == CpuCapacityClass::unknown) return *this;
  const Rows& stored = _rows.pointers();
  if (std::none_of(stored.begin(), stored.end(),
                   [](const RowPtr& r) { return r->context.cpuClass == CpuCapacityClass::unknown; }))
    return *this;
  // Only rows of unknown class are copied and changed; a class already known is kept and its row
  // stays shared.
  Rows rows;
  rows.reserve(stored.size());
  for (const auto& r : stored)
    rows.push_back(r->context.cpuClass == CpuCapacityClass::unknown
                       ? std::make_shared<const QualifiedObservation>(r->_withCpuClass(cls))
                       : r);
  return _of(std::move(rows));
}

AutoEvidenceStore AutoEvidenceStore::adoptRouteDigest(std::string_view from, std::string_view to) const {
  if (from == to) return *this;
  const Rows& stored = _rows.pointers();
  if (std::none_of(stored.begin(), stored.end(),
                   [&](const RowPtr& r) { return r->context.routeDigest == from; }))
    return *this;
  Rows rows;
  rows.reserve(stored.size());
  for (const auto& r : stored) {
    if (r->context.routeDigest != from) {
      rows.push_back(r);
      continue;
    }
    // Stored rows are const and may be shared with other stores, so the digest is changed in a
    // copy.
    QualifiedObservation moved = *r;
    moved.context = r->context.withRouteDigest(std::string(to));
    rows.push_back(std::make_shared<const QualifiedObservation>(std::move(moved)));
  }
  return _of(std::move(rows));
}

std::string AutoEvidenceStore::toString() const {
  return "AutoEvidenceStore(" + std::to_string(_rows.size()) + " rows)";
}

}  // namespace qb
