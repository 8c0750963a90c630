#pragma once

// What the helper changed on the host network and must undo: pinned host
// routes and lane rules. Kept in memory by LinuxNetwork and written to
// "state.json" so that the next start can undo what a crashed run left.

#include <string>
#include <string_view>
#include <vector>

namespace qb::helper {

// A set of texts that keeps the order in which they were first inserted.
class OrderedTextSet {
 public:
  OrderedTextSet() = default;
  OrderedTextSet(std::initializer_list<std::string> items);

  // False when the text was already there (its place is kept).
  bool insert(std::string text);
  bool erase(std::string_view text);
  bool contains(std::string_view text) const;
  void clear() { _items.clear(); }
  // Duplicates after the first are dropped.
  void assign(const std::vector<std::string>& items);

  const std::vector<std::string>& items() const { return _items; }
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }

  bool operator==(const OrderedTextSet&) const = default;

 private:
  std::vector<std::string> _items;
};

struct HostChangeRecord {
  OrderedTextSet pinned;     // dotted IPv4 addresses with a pinned host route
  OrderedTextSet laneRules;  // "<source>><destination>" per lane rule
  bool laneCleanupPending = false;
  OrderedTextSet dnsHolds;  // resolver addresses with an unreachable host route
  // resolver addresses with a backstop below the tunnel's route (rules and
  // an unreachable route in a table of their own)
  OrderedTextSet dnsBackstops;
  // "<link> <llmnr|mdns|default-route> <value before>" per setting of another link that
  // systemd-resolved mode turned off
  OrderedTextSet resolvedLinks;
};

// {"pinned":[...],"laneRules":[...],"laneCleanupPending":b,"dnsBackup":b,
//  "dnsHolds":[...],"dnsBackstops":[...],"resolvedLinks":[...]}
std::string encodeHostChangeRecord(const HostChangeRecord& record, bool dnsBackup);

// The parts of a stored record that the start-up undo uses. A missing key,
// a value of the wrong type or text that is no JSON object reads as empty.
struct StoredHostChanges {
  std::vector<std::string> pinned;
  std::vector<std::string> laneRules;
  std::vector<std::string> resolvedLinks;
};
StoredHostChanges readHostChangeRecord(std::string_view text);

}  // namespace qb::helper
