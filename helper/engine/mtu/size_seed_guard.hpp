#pragma once

// Which confirmed carrier sizes of a session are stable enough to be kept
// as seeds for the next connect: a carrier must report the same confirmed
// datagram limit on two session-information reads in a row, on one network,
// and the limit must lie above the smallest size every path carries.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/softether/session_info.hpp"

namespace qb::helper {

class SizeSeedGuard {
 public:
  struct Reading {
    int reads = 0;
    long long value = 0;
    bool operator==(const Reading&) const = default;
  };

  // A network that is unknown or differs from the last one forgets every
  // reading; the network is remembered either way.
  void noteNetwork(const std::optional<std::string>& network);
  // One session-information read: the rows (none unless sizes were asked),
  // whether the outer path runs over IPv6 (none: unknown) and the network.
  void note(std::shared_ptr<const QbSizeRows> rows, std::optional<bool> ipv6Underlay,
            const std::optional<std::string>& network);
  // Two reads or more at one limit above 1200 on a known IPv4 underlay,
  // above 1280 otherwise.
  bool seedWorthy(const std::string& carrier) const;

  // The rows of the last read, as noted (the very object).
  const std::shared_ptr<const QbSizeRows>& lastRows() const noexcept { return _rows; }
  const std::optional<Reading> reading(const std::string& carrier) const;

 private:
  std::vector<std::pair<std::string, Reading>> _readings;
  std::optional<std::string> _network;
  std::optional<bool> _ipv6Underlay;
  std::shared_ptr<const QbSizeRows> _rows;
};

}  // namespace qb::helper
