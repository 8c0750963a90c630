/*
 * Limits refusal lines per uid: the first refusal yields a line and starts an interval, later ones
 * inside it are only counted, and the first after it carries that count.
 */
#include "helper/ipc/server/refusal_log.hpp"

namespace qb::helper {

std::optional<std::string> RefusalLog::refused(const std::optional<PeerCredentials>& peer) {
  const auto now = rt::LoopClock::now();
  const std::int64_t key = peer ? static_cast<std::int64_t>(peer->uid) : -1;
  auto it = _byUid.find(key);
  if (it != _byUid.end() && now - it->second.loggedAt < _interval) {
    ++it->second.unlogged;
    return std::nullopt;
  }
  std::uint64_t unlogged = 0;
  if (it != _byUid.end()) {
    unlogged = it->second.unlogged;
    it->second = Entry{now, 0};
  } else {
    // Expired entries go first. If the table is still full, all 256 are inside their interval, and
    // clearing it forgets their counts too.
    if (_byUid.size() >= kMaxTracked) {
      std::erase_if(_byUid, [&](const auto& e) { return now - e.second.loggedAt >= _interval; });
      if (_byUid.size() >= kMaxTracked) _byUid.clear();
    }
    _byUid.emplace(key, Entry{now, 0});
  }
  std::string line = _what + " " + (peer ? peer->toString() : std::string("null"));
  if (unlogged > 0) {
    line += " (" + std::to_string(unlogged) + " more from " +
            (peer ? "uid " + std::to_string(peer->uid) : std::string("unknown peers")) + " not logged)";
  }
  return line;
}

}  // namespace qb::helper
