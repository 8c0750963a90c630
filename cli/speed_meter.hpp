#pragma once

// The live rates of the watch: from the byte counters of successive
// statuses, the rates of the latest sample.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qb::cli {

class SpeedMeter {
 public:
  using Time = std::chrono::sys_time<std::chrono::milliseconds>;

  // Takes the sample when it is at least 500 ms after the previous one, or
  // when a counter went backwards (a counter reset: its rates are zero).
  void add(Time at, std::int64_t bytesIn, std::int64_t bytesOut);
  void reset() { *this = SpeedMeter(); }
  // Bytes per second of the latest sample; 0 without one.
  double currentDown() const noexcept { return _down; }
  double currentUp() const noexcept { return _up; }

 private:
  struct Sample {
    Time at;
    std::int64_t in;
    std::int64_t out;
  };
  std::optional<Sample> _last;
  double _down = 0;
  double _up = 0;
};

}  // namespace qb::cli
