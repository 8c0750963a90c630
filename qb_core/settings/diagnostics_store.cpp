/*
 * Keeps the connection history as one JSON list in the preferences and selects the part meant for
 * support. An upsert reads the whole list, replaces or appends one entry, trims and writes
 * everything back, so records that load skipped disappear from storage at that point.
 */
#include "qb_core/settings/diagnostics_store.hpp"

#include <boost/json/array.hpp>

#include "qb_core/settings/stored_json.hpp"

namespace qb {

std::vector<DiagnosticsEntry> DiagnosticsStore::load() const {
  std::vector<DiagnosticsEntry> out;
  const auto stored = readStoredJson(*_prefs, "diagnostics");
  if (!stored || !stored->is_array()) return out;
  for (const auto& element : stored->get_array()) {
    const auto* map = element.if_object();
    if (!map) continue;
    // The start time is the key upsert matches on, so a record without a textual one is skipped
    // before parsing.
    const auto* time = map->if_contains("time");
    if (!time || !time->is_string()) continue;
    try {
      out.push_back(DiagnosticsEntry::fromJson(*map));
    } catch (...) {
      // One broken record costs only itself.
    }
  }
  return out;
}

void DiagnosticsStore::upsert(DiagnosticsEntry entry) {
  if (!entry.dist) entry.dist = _distTag;
  auto entries = load();
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const DiagnosticsEntry& e) { return e.time == entry.time; });
  if (same != entries.end()) {
    *same = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
  _save(std::move(entries));
}

void DiagnosticsStore::_save(std::vector<DiagnosticsEntry> entries) {
  // New entries are appended, so the excess is cut from the front: 103 entries give drop 3 and
  // keep indexes 3 to 102. The comparison prevents unsigned wraparound for shorter lists.
  const std::size_t drop = entries.size() > kMaxEntries ? entries.size() - kMaxEntries : 0;
  boost::json::array list;
  for (std::size_t i = drop; i < entries.size(); ++i) list.push_back(entries[i].toJson());
  writeStoredJson(*_prefs, "diagnostics", list);
}

void DiagnosticsStore::clear() { _prefs->remove("diagnostics"); }

std::vector<boost::json::object> supportHistoryJson(const std::vector<DiagnosticsEntry>& entries) {
  std::vector<boost::json::object> out;
  for (const auto& entry : entries) {
    boost::json::object map = entry.toJson();
    if (!entry.dist) {
      // The mark goes into the exported map alone; the entry itself stays untagged.
      map["dist"] = "unknown";
    } else if (*entry.dist != "website") {
      continue;
    }
    out.push_back(std::move(map));
  }
  return out;
}

}  // namespace qb
