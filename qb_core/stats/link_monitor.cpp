/*
 * Samples the link through a supplied probe while a session lasts and keeps the results in a
 * bounded ring and the log. sessionUp starts a timer loop and a first sample; each firing spawns a
 * tick, which looks for an interface change and then samples. Concurrent requests share one probe
 * through _inFlight. The count in _taken, compared with its value at session start, decides
 * whether sessionEnded has a loss to record. Members are used without locks, so calls and the
 * executor's work must not run in parallel.
 */
#include "qb_core/stats/link_monitor.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "qb_core/runtime/spawn.hpp"

namespace qb {

namespace asio = boost::asio;

void LinkSampleRing::add(LinkEvent event, const LinkSample& sample) {
  _entries.emplace_back(event, sample);
  while (_entries.size() > kCapacity) _entries.pop_front();
}

std::optional<LinkSample> LinkSampleRing::last() const {
  if (_entries.empty()) return std::nullopt;
  return _entries.back().second;
}

boost::json::array LinkSampleRing::toJson() const {
  boost::json::array list;
  for (const auto& [event, sample] : _entries) {
    boost::json::object map;
    map["event"] = name(event);
    // LinkSample::toJson writes no "event" key, so this copy cannot overwrite the one set above.
    for (const auto& entry : sample.toJson()) map[entry.key()] = entry.value();
    list.push_back(std::move(map));
  }
  return list;
}

std::shared_ptr<LinkMonitor> LinkMonitor::create(asio::any_io_executor ex, Probe probe, Now clock,
                                                 InterfaceSet interfaces, std::shared_ptr<AppLog> log) {
  // The constructor is private, so std::make_shared could not call it. Shared ownership is
  // required because the methods use shared_from_this and weak_from_this.
  return std::shared_ptr<LinkMonitor>(new LinkMonitor(std::move(ex), std::move(probe), std::move(clock),
                                                      std::move(interfaces), std::move(log)));
}

LinkMonitor::LinkMonitor(asio::any_io_executor ex, Probe probe, Now clock, InterfaceSet interfaces,
                         std::shared_ptr<AppLog> log)
    : _ex(std::move(ex)),
      _probe(std::move(probe)),
      _clock(std::move(clock)),
      _interfaces(std::move(interfaces)),
      _log(std::move(log)) {}

void LinkMonitor::stopTimer() {
  // Cancelling makes a pending wait in runTimer throw, which ends that loop. Clearing the pointer
  // also makes watching() false.
  if (_timer) _timer->cancel();
  _timer.reset();
}

// The loop holds the monitor weakly, so waiting for the next period does not keep it alive. The
// timer is held strongly because the wait needs it even after the monitor lets go.
asio::awaitable<void> LinkMonitor::runTimer(std::weak_ptr<LinkMonitor> weak,
                                            std::shared_ptr<rt::Timer> timer) {
  for (;;) {
    timer->expires_after(kPeriod);
    try {
      co_await timer->async_wait(asio::use_awaitable);
    } catch (...) {
      co_return;  // cancelled: the session ended or the monitor was disposed
    }
    auto self = weak.lock();
    // A cancel that comes while no wait is pending stops nothing. Comparing the timers ends such a
    // loop at its next firing, so after a restart only the loop of the new timer goes on.
    if (!self || self->_timer != timer) co_return;
    // The tick is not awaited: a slow probe never delays the next firing.
    rt::spawn(self->_ex, [self]() -> asio::awaitable<void> { co_await self->tick(); });
  }
}

void LinkMonitor::sessionUp() {
  stopTimer();
  _timer = std::make_shared<rt::Timer>(_ex);
  rt::spawn(_ex, runTimer(weak_from_this(), _timer));
  // If 5 samples were taken before, the session must bring the count to 6 or more for its end to
  // log a loss.
  _takenAtSessionUp = _taken;
  auto self = shared_from_this();
  // The answer is dropped on purpose: this renews the stored set, so a change made between
  // sessions is not reported by the first tick.
  rt::spawn(_ex, [self]() -> asio::awaitable<void> { co_await self->_noteInterfaces(); });
  rt::spawn(_ex, [self]() -> asio::awaitable<void> { co_await self->sample(LinkEvent::connect); });
}

void LinkMonitor::sessionEnded() {
  stopTimer();
  // Only a sample of this session tells how it was lost; an older one
  // (of an earlier session, or before a session that never got one) is
  // not logged as this session's loss.
  bool sampledThisSession = _takenAtSessionUp && _taken > *_takenAtSessionUp;
  // A second sessionEnded without a new sessionUp therefore adds no second loss.
  _takenAtSessionUp.reset();
  if (!sampledThisSession) return;
  auto last = _ring.last();
  if (!last) return;
  auto age = std::chrono::duration_cast<std::chrono::microseconds>(_clock() - last->at);
  // The repeated entry keeps the time of the original sample and does not raise _taken.
  _ring.add(LinkEvent::loss, *last);
  if (_log) _log->write(last->logLine(LinkEvent::loss, age));
}

void LinkMonitor::dispose() { stopTimer(); }

asio::awaitable<bool> LinkMonitor::_noteInterfaces() {
  if (!_interfaces) co_return false;
  std::string now;
  try {
    now = co_await _interfaces();
  } catch (...) {
    // The stored set stays as it was, so a change missed by a failed look is still found by the
    // next good one.
    co_return false;
  }
  // The first look has nothing to compare with and reports no change.
  bool changed = _lastInterfaces && *_lastInterfaces != now;
  _lastInterfaces = std::move(now);
  co_return changed;
}

asio::awaitable<void> LinkMonitor::tick() {
  bool changed = co_await _noteInterfaces();
  co_await sample(changed ? LinkEvent::network : LinkEvent::periodic);
}

asio::awaitable<std::optional<LinkSample>> LinkMonitor::_takeHeld(std::shared_ptr<LinkMonitor> monitor,
                                                                  LinkEvent event) {
  // The parameter lives in this coroutine's frame and owns the monitor, while _take itself holds
  // only a bare this.
  co_return co_await monitor->_take(event);
}

asio::awaitable<std::optional<LinkSample>> LinkMonitor::_take(LinkEvent event) {
  try {
    auto map = co_await _probe();
    if (!map) co_return std::nullopt;
    LinkSample sample = LinkSample::fromMap(*map, _clock());
    // Built before the ring is touched, so an exception here leaves the ring and the count
    // unchanged.
    std::string line = sample.logLine(event);
    _ring.add(event, sample);
    ++_taken;
    if (_log) _log->write(line);
    co_return sample;
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<LinkSample>> LinkMonitor::sample(LinkEvent event) {
  if (!_probe) co_return std::nullopt;
  // A finished probe no longer counts as in flight (it may even finish
  // before start returns, when the probe answers at once).
  if (!_inFlight || _inFlight->isCompleted()) {
    _inFlight = rt::SharedTask<std::optional<LinkSample>>::start(_ex, _takeHeld(shared_from_this(), event));
  }
  // A copy of the handle is awaited because _inFlight may be replaced by a later call while this
  // one is suspended.
  auto task = *_inFlight;
  co_return co_await task.wait();
}

asio::awaitable<boost::json::object> LinkMonitor::stateJson() {
  // Awaited before the ring is read, so a successful sample also appears in "link_recent".
  auto now = co_await sample(LinkEvent::snapshot);
  boost::json::object map;
  map["link_now"] = now ? boost::json::value(now->toJson()) : boost::json::value(nullptr);
  map["link_recent"] = _ring.toJson();
  co_return map;
}

}  // namespace qb
