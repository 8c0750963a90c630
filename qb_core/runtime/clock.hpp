#pragma once

// Every clock read in the core goes through these types (and every timer
// through timer.hpp), so that a test can put the whole process on a manual
// clock and move it by hours in milliseconds of real time.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qb::rt {

// Monotonic time of the event loop: the real steady clock, or the manual one.
struct LoopClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<LoopClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Time since boot including suspend (CLOCK_BOOTTIME): tells a sleep of the
// machine from a stall of the process.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Wall, monotonic and boot time behind one interface.
struct Clock {
  static std::chrono::system_clock::time_point wallNow() noexcept;
  static LoopClock::time_point monoNow() noexcept { return LoopClock::now(); }
  static BootClock::time_point bootNow() noexcept { return BootClock::now(); }
  static std::int64_t wallMs() noexcept;
  static std::int64_t monoMs() noexcept;
  static std::int64_t bootMs() noexcept;
};

// Test control of the clocks. While installed, all three clocks stand still
// until moved; `advance` moves them together, `advanceSuspended` models a
// machine sleep (wall and boot time move, monotonic time does not).
class ManualClock {
 public:
  static void install(std::chrono::system_clock::time_point wallStart);
  static void install();  // wall time starts at 2026-01-01T00:00:00Z
  static void uninstall() noexcept;
  static bool active() noexcept;

  static void advance(std::chrono::nanoseconds d) noexcept;
  static void advanceSuspended(std::chrono::nanoseconds d) noexcept;
  static void setWall(std::chrono::system_clock::time_point t) noexcept;

  // Earliest timer due time the reactor last reported; absent when none was
  // reported since `clearNextDue`.
  static std::optional<LoopClock::time_point> nextDue() noexcept;
  static void clearNextDue() noexcept;

  // RAII install for a test body.
  class Scope {
   public:
    Scope() { install(); }
    explicit Scope(std::chrono::system_clock::time_point wallStart) { install(wallStart); }
    ~Scope() { uninstall(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
};

}  // namespace qb::rt
