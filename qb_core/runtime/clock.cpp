#include "qb_core/runtime/clock.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>

#include "qb_core/runtime/timer.hpp"

namespace qb::rt {
namespace {

using namespace std::chrono;

std::atomic<bool> gManual{false};
std::atomic<std::int64_t> gMonoNs{0};
std::atomic<std::int64_t> gBootNs{0};
std::atomic<std::int64_t> gWallNs{0};
constexpr std::int64_t kNoDue = std::numeric_limits<std::int64_t>::max();
std::atomic<std::int64_t> gNextDueNs{kNoDue};

// A due time further away than this is a "wait forever" timer, not a time to
// jump to.
constexpr nanoseconds kHorizon = hours(24 * 365 * 100);
// How long the reactor may sleep in real time while time is manual.
constexpr nanoseconds kManualTick = milliseconds(1);

std::int64_t readNs(clockid_t id) noexcept {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

LoopClock::time_point LoopClock::now() noexcept {
  if (gManual.load(std::memory_order_relaxed)) return time_point(nanoseconds(gMonoNs.load()));
  return time_point(nanoseconds(readNs(CLOCK_MONOTONIC)));
}

BootClock::time_point BootClock::now() noexcept {
  if (gManual.load(std::memory_order_relaxed)) return time_point(nanoseconds(gBootNs.load()));
  return time_point(nanoseconds(readNs(CLOCK_BOOTTIME)));
}

LoopClock::duration LoopWaitTraits::to_wait_duration(const LoopClock::duration& d) {
  if (!gManual.load(std::memory_order_relaxed)) return d;
  // A due time at or before now is about to fire; only future ones tell the
  // test runner where to move the clock.
  if (d > LoopClock::duration::zero() && d < kHorizon) {
    auto due = gMonoNs.load() + std::max<std::int64_t>(d.count(), 0);
    auto prev = gNextDueNs.load();
    // Keep the earliest report since the runner last cleared it.
    while (due < prev && !gNextDueNs.compare_exchange_weak(prev, due)) {
    }
  }
  return std::clamp<LoopClock::duration>(d, LoopClock::duration::zero(), kManualTick);
}

LoopClock::duration LoopWaitTraits::to_wait_duration(const LoopClock::time_point& t) {
  // Monotonic readings are positive, so only a "wait forever" due time can
  // overflow the difference.
  if (t >= LoopClock::time_point::max() - kHorizon) return to_wait_duration(LoopClock::duration::max());
  return to_wait_duration(t - LoopClock::now());
}

system_clock::time_point Clock::wallNow() noexcept {
  if (gManual.load(std::memory_order_relaxed))
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(gWallNs.load())));
  return system_clock::now();
}

std::int64_t Clock::wallMs() noexcept {
  return duration_cast<milliseconds>(wallNow().time_since_epoch()).count();
}
std::int64_t Clock::monoMs() noexcept {
  return duration_cast<milliseconds>(monoNow().time_since_epoch()).count();
}
std::int64_t Clock::bootMs() noexcept {
  return duration_cast<milliseconds>(bootNow().time_since_epoch()).count();
}

void ManualClock::install(system_clock::time_point wallStart) {
  // Start the monotonic clocks away from zero so that "time since" sums in
  // the code under test never see a zero epoch as special.
  gMonoNs = duration_cast<nanoseconds>(hours(1000)).count();
  gBootNs = duration_cast<nanoseconds>(hours(1000)).count();
  gWallNs = duration_cast<nanoseconds>(wallStart.time_since_epoch()).count();
  gNextDueNs = kNoDue;
  gManual = true;
}

void ManualClock::install() { install(system_clock::time_point(seconds(1767225600))); }

void ManualClock::uninstall() noexcept { gManual = false; }

bool ManualClock::active() noexcept { return gManual.load(); }

void ManualClock::advance(nanoseconds d) noexcept {
  gMonoNs += d.count();
  gBootNs += d.count();
  gWallNs += d.count();
}

void ManualClock::advanceSuspended(nanoseconds d) noexcept {
  gBootNs += d.count();
  gWallNs += d.count();
}

void ManualClock::setWall(system_clock::time_point t) noexcept {
  gWallNs = duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

std::optional<LoopClock::time_point> ManualClock::nextDue() noexcept {
  auto ns = gNextDueNs.load();
  if (ns == kNoDue) return std::nullopt;
  return LoopClock::time_point(nanoseconds(ns));
}

void ManualClock::clearNextDue() noexcept { gNextDueNs = kNoDue; }

}  // namespace qb::rt
