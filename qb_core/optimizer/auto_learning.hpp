#pragma once

// The Automatic mode's memory of one account, as the desktop app stores it
// under "autoLearning": evidence rows from the helper's journal, the
// evidence context of each plan sent, the incumbent profile of each context,
// the experiments waiting for their journal entry, the UDP acceleration
// stability of each context, the journal read position and the account's
// speed policy.
//
// An immutable value. `toJson` is its one writer and `toText` the one text
// of it: merges compare the texts of the nested map forms, so every path
// that stores or compares a learning goes through these. Reading never
// fails: a wrong shape reads as the empty learning, a bad entry is dropped.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/auto/speed_policy.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/optimizer/evidence_store.hpp"
#include "qb_core/optimizer/learning_records.hpp"
#include "qb_core/optimizer/pending_experiment.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

// Text keys in the order they were last written: a write moves its key to
// the end, and a bound drops from the front (the least recently written).
template <class T>
class AutoKeyed {
 public:
  using Entry = std::pair<std::string, T>;

  AutoKeyed() = default;

  const std::vector<Entry>& entries() const noexcept { return _entries; }
  auto begin() const noexcept { return _entries.begin(); }
  auto end() const noexcept { return _entries.end(); }
  std::size_t size() const noexcept { return _entries.size(); }
  bool empty() const noexcept { return _entries.empty(); }

  const T* find(std::string_view key) const noexcept {
    for (const auto& [k, v] : _entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // `key` moved to the end and bound to `value`, then the oldest entries
  // dropped while more than `limit` remain.
  AutoKeyed with(std::string key, T value, std::size_t limit) const {
    AutoKeyed out = *this;
    out.put(std::move(key), std::move(value), limit);
    return out;
  }
  AutoKeyed without(std::string_view key) const {
    AutoKeyed out = *this;
    std::erase_if(out._entries, [&](const Entry& e) { return e.first == key; });
    return out;
  }

  // In place, for builders of a new map.
  void put(std::string key, T value, std::size_t limit) {
    std::erase_if(_entries, [&](const Entry& e) { return e.first == key; });
    _entries.emplace_back(std::move(key), std::move(value));
    if (_entries.size() > limit) {
      _entries.erase(_entries.begin(),
                     _entries.begin() + static_cast<std::ptrdiff_t>(_entries.size() - limit));
    }
  }

  friend bool operator==(const AutoKeyed&, const AutoKeyed&) = default;

 private:
  std::vector<Entry> _entries;
};

// The app side of one context's incumbent: the profile pair with its
// history, and the rates last measured on it.
struct AutoIncumbentState {
  std::optional<AutoIncumbentRecord> record;
  std::optional<AutoRates> rateHint;         // down and up above 0
  std::optional<std::int64_t> rateHintAtMs;  // only beside a hint, at least 1

  // Absent only when the value is no map.
  static std::optional<AutoIncumbentState> fromMap(const boost::json::value& v);
  // "record", then "rateHint" with "down", "up", "atMs", "floor"; absent
  // parts left out.
  boost::json::object toMap() const;
  friend bool operator==(const AutoIncumbentState&, const AutoIncumbentState&) = default;
};

struct AutoLearning {
  static constexpr std::int64_t kSchema = 1;
  static constexpr std::size_t kMaxIncumbents = 32;
  static constexpr std::size_t kMaxUdpStability = 32;
  static constexpr std::size_t kMaxPlanContexts = 32;
  static constexpr std::size_t kMaxPending = 8;

  std::optional<std::string> user;  // the account scope
  std::optional<SpeedPolicySnapshot> speedPolicy;
  std::optional<AutoJournalCursor> cursor;
  AutoEvidenceStore evidence;
  AutoKeyed<EvidenceContext> planContexts;   // by plan id
  AutoKeyed<AutoIncumbentState> incumbents;  // by context key
  AutoKeyed<PendingExperiment> pending;      // by session id
  AutoKeyed<AutoUdpStability> udpStability;  // by lane context key

  // What `copyWith` replaces; an outer none keeps the field. The optional
  // fields take an inner none to clear them.
  struct Changes {
    std::optional<std::optional<AutoJournalCursor>> cursor{};
    std::optional<AutoEvidenceStore> evidence{};
    std::optional<AutoKeyed<AutoIncumbentState>> incumbents{};
    std::optional<AutoKeyed<PendingExperiment>> pending{};
    std::optional<AutoKeyed<EvidenceContext>> planContexts{};
    std::optional<std::optional<SpeedPolicySnapshot>> speedPolicy{};
    std::optional<AutoKeyed<AutoUdpStability>> udpStability{};
  };

  // Never fails; the empty learning for anything but a map with "schema" 1.
  static AutoLearning fromJson(const boost::json::value& value, MillisTime now);
  static AutoLearning fromJson(const boost::json::value& value, std::int64_t nowMs);
  boost::json::object toJson() const;
  // The compact text of `toJson`.
  std::string toText() const;

  // `user` never changes by a copy.
  AutoLearning copyWith(Changes changes) const;
  AutoLearning withIncumbent(std::string key, AutoIncumbentState state) const;
  AutoLearning withUdpStability(std::string key, AutoUdpStability stability) const;
  // Under its session id, the newest; at most 8 kept.
  AutoLearning withPending(PendingExperiment experiment) const;
  // The incumbent state under `key` (an empty one when none) with this hint.
  AutoLearning withRateHint(std::string key, AutoRates rates, std::optional<std::int64_t> atMs) const;
  // At most 32 plans kept.
  AutoLearning withPlanContext(std::string planId, EvidenceContext context) const;

  // The learning itself when it belongs to `scope`; else an empty learning
  // of `scope` (no speed policy, no cursor carried over).
  static AutoLearning forAccount(const AutoLearning& learning, std::string_view scope);
  // The speed policy to keep after an account check: for the same known
  // account the usable one of fresh and stored (fresh first), else fresh.
  static std::optional<SpeedPolicySnapshot> keepSpeedPolicy(const std::optional<SpeedPolicySnapshot>& fresh,
                                                            const std::optional<SpeedPolicySnapshot>& stored,
                                                            const std::optional<std::string>& storedUser,
                                                            std::string_view scope);

  // By their texts.
  friend bool operator==(const AutoLearning& a, const AutoLearning& b) { return a.toText() == b.toText(); }
};

}  // namespace qb
