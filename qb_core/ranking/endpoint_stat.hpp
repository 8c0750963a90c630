#pragma once

// How one endpoint of one server fared on one network.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "qb_core/ranking/error_class.hpp"
#include "qb_core/ranking/memory_time.hpp"

namespace qb {

struct EndpointStat {
  static constexpr std::size_t kMaxSamples = 5;

  std::int64_t ok = 0;
  std::int64_t fail = 0;
  std::optional<MemoryTime> lastOk;
  std::optional<MemoryTime> lastFail;
  std::optional<MemoryTime> lastTcp;
  std::vector<std::int64_t> tcpMs;
  std::vector<std::int64_t> handshakeMs;
  ErrorClass lastErrorClass = ErrorClass::none;
  std::vector<std::int64_t> rttMs;
  std::vector<double> stallsPh;

  // The latest of the last success, failure and TCP reading.
  std::optional<MemoryTime> lastSeen() const;

  boost::json::object toJson() const;
  // None unless a map; every field lenient.
  static std::optional<EndpointStat> fromJson(const boost::json::value& v);

  bool operator==(const EndpointStat&) const = default;
};

// For the endpoint memory and the passive sweep, which record samples.
namespace ranking_detail {
// Appends, then keeps the newest five.
template <class T>
void push(std::vector<T>& list, T value) {
  list.push_back(value);
  if (list.size() > EndpointStat::kMaxSamples)
    list.erase(list.begin(), list.end() - EndpointStat::kMaxSamples);
}
}  // namespace ranking_detail

}  // namespace qb
