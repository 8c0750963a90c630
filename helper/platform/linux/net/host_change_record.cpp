/*
 * Turns the record of host changes into JSON text and back, using a small set that keeps insertion
 * order. The encoder writes every list of the record, while the reader takes back just the lists
 * that the start-up undo needs and answers unusable text with empty ones instead of an error.
 */
#include "helper/platform/linux/net/host_change_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "qb_core/util/json_array.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {

namespace {

// An entry that gives no string is skipped and the rest are kept: ["a", 5, "b"] yields a and b.
std::vector<std::string> readTexts(const boost::json::object& map, std::string_view key) {
  std::vector<std::string> out;
  const auto* list = qb::json::readArray(qb::json::get(map, key));
  if (!list) return out;
  for (const auto& entry : *list) {
    if (auto text = qb::json::readString(&entry)) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

OrderedTextSet::OrderedTextSet(std::initializer_list<std::string> items) {
  for (const auto& item : items) insert(item);
}

bool OrderedTextSet::insert(std::string text) {
  if (contains(text)) return false;
  _items.push_back(std::move(text));
  return true;
}

bool OrderedTextSet::erase(std::string_view text) {
  auto it = std::find(_items.begin(), _items.end(), text);
  if (it == _items.end()) return false;
  _items.erase(it);
  return true;
}

bool OrderedTextSet::contains(std::string_view text) const {
  return std::find(_items.begin(), _items.end(), text) != _items.end();
}

// Clears before it copies, so `items` must not be this set's own items(): the list would be empty
// by the time it is read.
void OrderedTextSet::assign(const std::vector<std::string>& items) {
  _items.clear();
  for (const auto& item : items) insert(item);
}

std::string encodeHostChangeRecord(const HostChangeRecord& record, bool dnsBackup) {
  boost::json::object map;
  // The keys must match those in readHostChangeRecord; a key renamed on one side reads as an empty
  // list, with no error.
  map["pinned"] = qb::json::arrayOf(record.pinned.items());
  map["laneRules"] = qb::json::arrayOf(record.laneRules.items());
  map["laneCleanupPending"] = record.laneCleanupPending;
  map["dnsBackup"] = dnsBackup;
  map["dnsHolds"] = qb::json::arrayOf(record.dnsHolds.items());
  map["dnsBackstops"] = qb::json::arrayOf(record.dnsBackstops.items());
  map["resolvedLinks"] = qb::json::arrayOf(record.resolvedLinks.items());
  return qb::json::write(map);
}

StoredHostChanges readHostChangeRecord(std::string_view text) {
  StoredHostChanges out;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  // Text such as "[1]" parses without an error but is no object, so both checks are needed before
  // as_object.
  if (ec || !value.is_object()) return out;
  out.pinned = readTexts(value.as_object(), "pinned");
  out.laneRules = readTexts(value.as_object(), "laneRules");
  out.resolvedLinks = readTexts(value.as_object(), "resolvedLinks");
  return out;
}

}  // namespace qb::helper
