#pragma once

// The "refused connection from" lines, one per uid in each interval: a peer
// that connects in a loop must not flood the journal. The next line of that
// uid says how many went unlogged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "helper/client/peer_credentials.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

class RefusalLog {
 public:
  // Uids remembered at once; beyond that the table starts over, so at worst
  // this many lines per interval.
  static constexpr std::size_t kMaxTracked = 256;

  // Each line starts with `what` followed by the peer.
  explicit RefusalLog(rt::LoopClock::duration interval, std::string what = "refused connection from")
      : _interval(interval), _what(std::move(what)) {}

  // The line to log for this refusal, or none while its uid's interval runs.
  std::optional<std::string> refused(const std::optional<PeerCredentials>& peer);

 private:
  struct Entry {
    rt::LoopClock::time_point loggedAt;
    std::uint64_t unlogged = 0;
  };

  rt::LoopClock::duration _interval;
  std::string _what;
  std::map<std::int64_t, Entry> _byUid;  // -1: peers of unknown identity
};

}  // namespace qb::helper
