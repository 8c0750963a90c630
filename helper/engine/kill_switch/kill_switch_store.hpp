#pragma once

// The stored kill-switch intent: what tells a later start of the service to
// put the block back. The engine sees the store through this interface; the
// file store lives beside the service's other state files.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/kill_switch_rules.hpp"

namespace qb::helper {

struct KillSwitchIntent {
  KillSwitchRules rules;
  // Server host name to the IPv4 addresses it resolved to when the block was
  // built, so that a held block still lets the servers be found.
  std::map<std::string, std::vector<std::string>> hosts;

  bool operator==(const KillSwitchIntent&) const = default;

  // One object, keys in the order version, tunnelInterface, allowedIps,
  // hosts (only when there are any), lane and door (each only when there is
  // one).
  boost::json::value toJson() const;
  // Reads what toJson writes. Addresses that do not parse and ports outside
  // 1..65535 are dropped; a missing piece the block cannot do without throws
  // KillSwitchIntentFormatError.
  static KillSwitchIntent fromJson(const boost::json::value& value);
  // fromJson of a JSON text; text that is not JSON, or nested deeper than
  // the parser's default limit, throws KillSwitchIntentFormatError too.
  static KillSwitchIntent fromText(std::string_view text);
};

// A stored intent that cannot be used: the caller blocks everything but the
// tunnel rather than guess.
class KillSwitchIntentFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
