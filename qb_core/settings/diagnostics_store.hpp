#pragma once

// The session records of the connection history ("diagnostics"): oldest
// first, at most 100, one per start time.

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qb_core/settings/preferences.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb {

class DiagnosticsStore {
 public:
  static constexpr std::size_t kMaxEntries = 100;

  explicit DiagnosticsStore(std::shared_ptr<Preferences> prefs, std::string distTag = "website")
      : _prefs(std::move(prefs)), _distTag(std::move(distTag)) {}

  // Unreadable elements are dropped one by one; a value that is no list
  // reads as empty.
  std::vector<DiagnosticsEntry> load() const;
  // Replaces the entry of the same instant in place, else appends.
  void upsert(DiagnosticsEntry entry);
  void clear();

 private:
  void _save(std::vector<DiagnosticsEntry> entries);
  std::shared_ptr<Preferences> _prefs;
  std::string _distTag;
};

// The history a support package carries: entries of this build's
// distribution ("website") and entries without a tag (marked "unknown").
std::vector<boost::json::object> supportHistoryJson(const std::vector<DiagnosticsEntry>& entries);

}  // namespace qb
