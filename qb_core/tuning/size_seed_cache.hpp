#pragma once

// Packet sizes a recent session confirmed, per network and server, so that
// the next connect to the same server from the same network can start from
// them. Seeds live 24 hours; at most 64 network-and-server keys are kept.
// Keys are digests: the stored text names neither network nor server.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>

#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/ranking/memory_time.hpp"

namespace qb {

class SizeSeedCache {
 public:
  static constexpr std::size_t kMaxKeys = 64;
  static constexpr std::chrono::hours kLifetime{24};

  struct _Seed {
    SizeSeedPair pair;
    MemoryTime at{};

    // {"up", "down", "at" (ms since the epoch)}
    boost::json::object toJson() const;
    // None unless a map with a usable pair and an integer "at" that is a
    // representable time.
    static std::optional<_Seed> fromJson(const boost::json::value& v);
    bool operator==(const _Seed&) const = default;
  };
  // Carrier family ("udp", "rudp") to its seed.
  using Lanes = std::map<std::string, _Seed>;

  // The first 32 hex digits of SHA-256("qbSizeSeeds/v1|" network "|" server).
  static std::string keyOf(std::string_view networkId, std::string_view serverId);

  // The seeds recorded at most 24 hours before now and not after it.
  SizeSeeds seedsFor(std::string_view networkId, std::string_view serverId, MemoryTime now) const;
  // Stores the session's confirmed pairs; a lane whose stored pair is the
  // same and under an hour old is left. True when anything changed.
  bool record(std::string_view networkId, std::string_view serverId, const SessionSizes& sizes,
              MemoryTime time);

  boost::json::object toJson() const;
  // Drops what is unreadable or outside the 24-hour window, one seed at a
  // time; keeps the 64 newest keys.
  static SizeSeedCache fromJson(const boost::json::value& v, MemoryTime now);

  const std::map<std::string, Lanes>& entries() const noexcept { return _entries; }

 private:
  void _cap();

  std::map<std::string, Lanes> _entries;
};

}  // namespace qb
