#pragma once

// The per-account Automatic learning ("autoLearning") and the remembered CPU
// class ("autoCpuClass"). The store is written over the learning record's
// type, which the optimizer side defines; what it needs of it:
//
//   Learning{}                              the empty learning
//   Learning::fromJson(value, MillisTime)   may throw on a malformed value
//   learning.toJson()                       the stored map
//   learning.user, .speedPolicy, .cursor    kept by a reset
//
// A reset or a clear moves the process-wide `resetGeneration` on; work that
// read the learning before an asynchronous step passes the generation it saw
// to `update`, which then drops a change that a reset overtook.

#include <array>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/settings/store_clock.hpp"
#include "qb_core/settings/stored_json.hpp"

namespace qb {

template <class L>
concept StoredLearning = std::default_initializable<L> &&
    requires(const L& l, const boost::json::value& v, MillisTime t) {
  { L::fromJson(v, t) } -> std::convertible_to<L>;
  { l.toJson() } -> std::convertible_to<boost::json::value>;
  l.user;
  l.speedPolicy;
  l.cursor;
};

// The stored names of the CPU capacity classes, in their order.
inline constexpr std::array<std::string_view, 6> kCpuClassNames = {"unknown", "upTo1", "upTo2",
                                                                   "upTo4",   "upTo8", "above8"};

template <StoredLearning Learning>
class AutoLearningStoreOf {
 public:
  // Process-wide: one learning per process, whatever store object reads it.
  static inline std::uint64_t resetGeneration = 0;

  explicit AutoLearningStoreOf(std::shared_ptr<Preferences> prefs, StoreClock clock = storeWallNow)
      : _prefs(std::move(prefs)), _clock(std::move(clock)) {}

  // The empty learning when absent or unreadable.
  Learning load() const {
    const auto stored = readStoredJson(*_prefs, "autoLearning");
    if (!stored) return Learning{};
    try {
      return Learning::fromJson(*stored, _clock());
    } catch (...) {
      return Learning{};
    }
  }

  // Applies the change to the stored learning and writes it, unless `since`
  // is given and a reset or clear came after it: then nothing is written and
  // the stored learning is the answer.
  Learning update(const std::function<Learning(Learning)>& change,
                  std::optional<std::uint64_t> since = std::nullopt) {
    if (since && *since != resetGeneration) return load();
    Learning next = change(load());
    save(next);
    return next;
  }

  void save(const Learning& learning) { writeStoredJson(*_prefs, "autoLearning", learning.toJson()); }

  // Keeps the account, its speed policy and the journal cursor; forgets
  // what was learned. The CPU class stays.
  void reset() {
    ++resetGeneration;
    const Learning loaded = load();
    Learning kept{};
    kept.user = loaded.user;
    kept.speedPolicy = loaded.speedPolicy;
    kept.cursor = loaded.cursor;
    save(kept);
  }

  // At logout.
  void clear() {
    ++resetGeneration;
    _prefs->remove("autoLearning");
  }

  // One of the known class names other than "unknown", else none.
  std::optional<std::string_view> lastCpuClass() const {
    const auto text = SafePrefs::stringOrNull(*_prefs, "autoCpuClass");
    if (!text) return std::nullopt;
    for (std::size_t i = 1; i < kCpuClassNames.size(); ++i) {
      if (*text == kCpuClassNames[i]) return kCpuClassNames[i];
    }
    return std::nullopt;
  }

  // "unknown" (and a name that is no class) is never written.
  void rememberCpuClass(std::string_view name) {
    for (std::size_t i = 1; i < kCpuClassNames.size(); ++i) {
      if (name == kCpuClassNames[i]) return _prefs->set("autoCpuClass", std::string(name));
    }
  }

 private:
  std::shared_ptr<Preferences> _prefs;
  StoreClock _clock;
};

}  // namespace qb
