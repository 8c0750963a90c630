#pragma once

// The app's memory of how each network behaved: per network, how every
// endpoint of every server fared, what the network demands, and how each
// server fared by day band. Keyed by the network fingerprint's id. Stored
// memory ages only when it is read back.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>

#include "qb_core/ranking/endpoint_stat.hpp"
#include "qb_core/ranking/network_flags.hpp"
#include "qb_core/ranking/server_bands.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb {

class EndpointMemory {
 public:
  // Server id, then dial text, to the stat.
  using ServerStats = std::map<std::string, std::map<std::string, EndpointStat>>;

  // The stat of the endpoint on the network, created when missing.
  EndpointStat& stat(const std::string& networkId, const ServerEndpoint& endpoint);
  // The stat, or none; creates nothing.
  const EndpointStat* peek(const std::string& networkId, const ServerEndpoint& endpoint) const;
  // The network's flags, created with the defaults when missing.
  NetworkFlags& flags(const std::string& networkId);
  // The network's flags, or none; creates nothing.
  const NetworkFlags* peekFlags(const std::string& networkId) const;

  // A session's median round trip (when measured) and stalls per hour.
  void recordSession(const std::string& networkId, const ServerEndpoint& endpoint,
                     std::optional<std::int64_t> rttMedianMs, double stallsPerHour, MemoryTime time);
  void recordBand(const std::string& networkId, const std::string& serverId, BandOutcome outcome,
                  MemoryTime time);
  void recordConnected(const std::string& networkId, const ServerEndpoint& endpoint, std::int64_t handshakeMs,
                       MemoryTime time);
  void recordRouteFail(const std::string& networkId, const ServerEndpoint& endpoint, MemoryTime time);
  void recordDirectRaceFailed(const std::string& networkId);

  bool hasRestricted() const noexcept;
  const BandCounts* band(const std::string& networkId, const std::string& serverId, DayType type,
                         DayBand dayBand) const;
  BandCounts bandTotals(const std::string& networkId, const std::string& serverId) const;

  // Forgets a verified MTU equal to the given one on every network where it
  // was not an emergency; the number of networks changed.
  int dropVerifiedMtu(int mtu);

  boost::json::object toJson() const;
  // Ages, expires and prunes as of now; anything unreadable is left out.
  static EndpointMemory fromJson(const boost::json::value& v, MemoryTime now);

  const std::map<std::string, ServerStats>& stats() const noexcept { return _stats; }
  const std::map<std::string, NetworkFlags>& allFlags() const noexcept { return _flags; }
  const std::map<std::string, ServerBands>& bands() const noexcept { return _bands; }

  bool operator==(const EndpointMemory&) const = default;

 private:
  std::map<std::string, ServerStats> _stats;
  std::map<std::string, NetworkFlags> _flags;
  std::map<std::string, ServerBands> _bands;
};

}  // namespace qb
