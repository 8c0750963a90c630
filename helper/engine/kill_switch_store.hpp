#pragma once

// The stored kill-switch intent: what tells a later start of the service to
// put the block back. The engine sees the store through this interface; the
// file store lives beside the service's other state files.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/kill_switch_rules.hpp"

namespace qb::helper {

struct KillSwitchIntent {
  KillSwitchRules rules;
  // Server host name to the IPv4 addresses it resolved to when the block was
  // built, so that a held block still lets the servers be found.
  std::map<std::string, std::vector<std::string>> hosts;

  bool operator==(const KillSwitchIntent&) const = default;
};

class KillSwitchStore {
 public:
  virtual ~KillSwitchStore() = default;

  // Replaces the stored intent. Throws when it cannot be written.
  virtual boost::asio::awaitable<void> save(KillSwitchIntent intent) = 0;
  // The stored intent, or none. Throws when it is there but unreadable.
  virtual boost::asio::awaitable<std::optional<KillSwitchIntent>> load() = 0;
  // Removes the stored intent. Throws when it cannot be removed.
  virtual boost::asio::awaitable<void> clear() = 0;
};

}  // namespace qb::helper
