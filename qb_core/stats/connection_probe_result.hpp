#pragma once

// The probe that opens several TCP connections to the chosen server just
// before a connect. The tuner derives from it a cap on the connection count
// and a floor for the interval between additional connections.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb {

class ConnectionProbeResult {
 public:
  using Millis = std::chrono::milliseconds;

  ConnectionProbeResult() = default;
  // Keeps a sorted copy of the connect times.
  ConnectionProbeResult(std::int64_t attempted, std::vector<Millis> established);

  std::int64_t attempted() const noexcept { return _attempted; }
  // Connect times of the connects that succeeded, ascending.
  const std::vector<Millis>& established() const noexcept { return _established; }

  // {"attempted", "establishMs"}: whole milliseconds, ascending.
  boost::json::object toJson() const;
  // Throws std::invalid_argument when "attempted" is neither a number nor
  // null, or "establishMs" neither a list nor null. Non-numeric members of
  // the list are skipped.
  static ConnectionProbeResult fromJson(const boost::json::object& map);

  std::int64_t failures() const noexcept;
  // Connects slower than max(3 x median, median + 500 ms); the median is the
  // time at index count / 2.
  std::int64_t slow() const noexcept;
  // 3 s after a failure, 2 s after a slow connect, else 0; 0 when nothing
  // was established.
  int minIntervalSec() const noexcept;
  // The connects that came up quickly (at least 1); none when nothing was
  // established or when all were and none was slow.
  std::optional<int> connectionCap() const noexcept;

  // "ConnectionProbeResult(4/8, median 0:00:00.045000, cap 4)"; a missing
  // median or cap prints as null.
  std::string toString() const;

  bool operator==(const ConnectionProbeResult&) const = default;

 private:
  std::int64_t _attempted = 0;
  std::vector<Millis> _established;
};

}  // namespace qb
