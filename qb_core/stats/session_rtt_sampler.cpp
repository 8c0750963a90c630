/*
 * Measures round trips on a timer and passes on those taken while the session is connected and not
 * busy. start() spawns runTimer, which spawns one tickOn per interval; tick() runs the same step
 * directly. The coroutines share State through a shared_ptr, so they can outlive the sampler and
 * learn from its stopped flag that it is gone. The flags are plain bools without a lock, so calls
 * and coroutines must not run in parallel.
 */
#include "qb_core/stats/session_rtt_sampler.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb {

struct SessionRttSampler::Periodic {
  explicit Periodic(const boost::asio::any_io_executor& ex) : timer(ex) {}
  rt::Timer timer;
  bool cancelled = false;
};

struct SessionRttSampler::State {
  boost::asio::any_io_executor executor;
  Hooks hooks;
  bool metered = false;
  Millis interval{0};
  bool stopped = false;
  bool probeInFlight = false;
  std::shared_ptr<Periodic> timer;
};

SessionRttSampler::SessionRttSampler(boost::asio::any_io_executor executor, Hooks hooks, bool metered,
                                     Millis interval)
    : _s(std::make_shared<State>()) {
  _s->executor = std::move(executor);
  _s->hooks = std::move(hooks);
  _s->metered = metered;
  _s->interval = interval;
}

SessionRttSampler::~SessionRttSampler() { stop(); }

void SessionRttSampler::start() {
  if (_s->stopped || _s->timer) return;
  _s->timer = std::make_shared<Periodic>(_s->executor);
  rt::spawn(_s->executor, runTimer(_s, _s->timer));
}

void SessionRttSampler::stop() {
  _s->stopped = true;
  if (_s->timer) {
    // The flag is set before the cancel because cancel() only ends a wait still pending; a loop
    // whose wait has already completed stops by the flag. The loop holds its own reference, so the
    // reset below does not destroy a timer in use.
    _s->timer->cancelled = true;
    _s->timer->timer.cancel();
  }
  _s->timer.reset();
}

boost::asio::awaitable<SessionRttSampler::TickResult> SessionRttSampler::tick() { return tickOn(_s); }

boost::asio::awaitable<void> SessionRttSampler::runTimer(std::shared_ptr<State> s,
                                                         std::shared_ptr<Periodic> p) {
  while (!p->cancelled) {
    // The wait comes first, so the first sample is tried one interval after start().
    p->timer.expires_after(s->interval);
    boost::system::error_code ec;
    // Redirecting the error keeps a cancelled wait from throwing; the flag, not ec, decides
    // whether to go on.
    co_await p->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (p->cancelled) co_return;
    // Each tick runs on its own, as a periodic timer's would: a slow probe
    // does not shift the schedule, and the in-flight flag skips overlaps.
    rt::spawn(s->executor, [s]() -> boost::asio::awaitable<void> { co_await tickOn(s); });
  }
}

boost::asio::awaitable<SessionRttSampler::TickResult> SessionRttSampler::tickOn(std::shared_ptr<State> s) {
  // connected, probe and addSample are called without a presence test, so the hooks must supply
  // them.
  if (s->stopped || !s->hooks.connected()) co_return TickResult::notConnected;
  if (s->probeInFlight) co_return TickResult::inFlight;
  const double peak = s->hooks.peakDown ? s->hooks.peakDown() : 0;
  const double last = s->hooks.lastWindowDown ? s->hooks.lastWindowDown() : 0;
  // With a peak of 10, a last window of 8 exceeds 7 and skips the probe, while 6 lets it run. A
  // zero peak turns the test off.
  if (peak > 0 && last > kBusyShare * peak) co_return TickResult::busy;
  const std::size_t held = s->hooks.sampleCount ? s->hooks.sampleCount() : 0;
  // On a metered network two held samples still allow a probe; three do not.
  if (s->metered && held >= kMeteredSamples) co_return TickResult::metered;
  s->probeInFlight = true;
  std::optional<Millis> rtt;
  try {
    rtt = co_await s->hooks.probe();
  } catch (const std::exception&) {
    rtt.reset();
  }
  // Cleared before the checks below, so that none of their early returns leaves later ticks
  // reporting inFlight.
  s->probeInFlight = false;
  // The session may have ended while the probe was suspended, so the test from the top is repeated
  // before the sample is added.
  if (s->stopped || !s->hooks.connected()) co_return TickResult::notConnected;
  if (!rtt) co_return TickResult::failed;
  s->hooks.addSample(*rtt);
  co_return TickResult::sampled;
}

bool SessionRttSampler::stopped() const noexcept { return _s->stopped; }
bool SessionRttSampler::hasTimer() const noexcept { return _s->timer != nullptr; }
bool SessionRttSampler::probeInFlight() const noexcept { return _s->probeInFlight; }
bool SessionRttSampler::metered() const noexcept { return _s->metered; }

}  // namespace qb
