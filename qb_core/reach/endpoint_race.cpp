/*
 * Races TCP connects to a list of candidates and reports the first that comes up, with how each
 * started attempt ended. The first candidate starts at once; others follow when the stagger timer
 * fires or an attempt fails, as long as the budget and the in-flight cap allow. Attempts end in
 * connected() or failed(), which lead to deliver(), and that completes the result wait() hands
 * back. The fields have no lock, so the race's coroutines must not run in parallel. The server
 * probe at the end does not race: it makes its tries one after another.
 */
#include "qb_core/reach/endpoint_race.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "qb_core/net/name_resolution.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string wholeMs(RaceDuration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

std::string label(const Candidate& c) {
  return c.endpoint.serverId + " " + std::string(name(c.endpoint.kind)) + ":" + std::to_string(c.port);
}

// One run of a race. Shared by the timers' and attempts' coroutines, so it
// lives until the last of them has ended.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(asio::any_io_executor ex, std::vector<Candidate> candidates, ConnectFn connect, RaceClockFn clock,
       RaceOptions options)
      : _ex(ex),
        _candidates(std::move(candidates)),
        _connect(std::move(connect)),
        _clock(std::move(clock)),
        _opt(std::move(options)),
        _stagger(ex),
        _budget(ex) {}

  void start() {
    // With no candidates the result is completed straight away, without a winner, and no timer is
    // armed.
    if (_candidates.empty()) {
      _result.complete(RaceResult{});
      return;
    }
    _budget.expires_after(_opt.budget);
    asio::co_spawn(_ex, budgetWait(shared_from_this()), asio::detached);
    launch();
  }

  asio::awaitable<RaceResult> wait() { return _result.wait(); }

  // The caller gave up: end everything, deliver nothing more.
  void abandon() {
    if (_delivered) return;
    // Set before stopAll(), so that attempts ended by it neither start a successor nor deliver a
    // result.
    _delivered = true;
    stopAll();
    _result.complete(RaceResult{});
  }

 private:
  struct Slot {
    // Set only when the connect came up, as error is only when it failed before delivery. A slot
    // with neither belongs to an attempt that was cut off.
    std::optional<RaceDuration> elapsed;
    std::exception_ptr error;
    RaceDuration startedAt{};
    bool done = false;
    // Held by pointer because _slots grows while attempts run: each attempt stays bound to its
    // signal, which therefore must not move in memory.
    std::unique_ptr<asio::cancellation_signal> cancel = std::make_unique<asio::cancellation_signal>();
  };

  static asio::awaitable<void> budgetWait(std::shared_ptr<Race> self) {
    boost::system::error_code ec;
    co_await self->_budget.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Passing the budget cancels nothing. Attempts under way may still win, and check() delivers
    // now only if none is left.
    self->_budgetPassed = true;
    self->check();
  }

  static asio::awaitable<void> staggerWait(std::shared_ptr<Race> self) {
    boost::system::error_code ec;
    co_await self->_stagger.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // re-armed by a later launch, or delivered
    self->tryLaunch();
  }

  static asio::awaitable<void> attempt(std::shared_ptr<Race> self, std::size_t i) {
    const Candidate& c = self->_candidates[i];
    try {
      auto sock = co_await rt::withTimeout(
          self->_connect(c.endpoint.dial, c.port, self->_opt.proxy, self->_opt.timeout), self->_opt.timeout);
      boost::system::error_code ignored;
      sock.close(ignored);
      self->connected(i);
    } catch (...) {
      self->failed(i, std::current_exception());
    }
  }

  // The timer counts from start(), the clock from wherever its owner began it; whichever reaches
  // the budget first stops further launches.
  bool budgetReached() const { return _budgetPassed || _clock() >= _opt.budget; }

  void launch() {
    const std::size_t i = _next++;
    // Slots are added in step with _next, so a slot and its candidate share the same index.
    _slots.emplace_back();
    ++_inFlight;
    _slots[i].startedAt = _clock();
    if (_opt.onStart) _opt.onStart(_candidates[i]);
    asio::co_spawn(_ex, attempt(shared_from_this(), i),
                   asio::bind_cancellation_slot(_slots[i].cancel->slot(), asio::detached));
    if (_next < _candidates.size()) {
      // With warm set, only the second candidate waits 400 ms. Given a stagger of 120 ms and no
      // failures, starts fall at about 0, 400 and 520 ms.
      RaceDuration gap = (_opt.warm && i == 0) ? RaceDuration(400ms) : _opt.stagger;
      _stagger.expires_after(gap);  // cancels a pending wait
      asio::co_spawn(_ex, staggerWait(shared_from_this()), asio::detached);
    } else {
      _stagger.cancel();
    }
  }

  void tryLaunch() {
    // If the in-flight cap blocks the launch, the timer is not armed again; the next launch then
    // comes from failed(), once a place is free.
    if (_delivered || _winner || _next >= _candidates.size() || budgetReached() ||
        _inFlight >= _opt.maxInFlight)
      return;
    launch();
  }

  void connected(std::size_t i) {
    Slot& slot = _slots[i];
    slot.done = true;
    --_inFlight;
    slot.elapsed = _clock() - slot.startedAt;
    if (_winner || _delivered) return;
    _winner = i;
    deliver();
  }

  void failed(std::size_t i, std::exception_ptr error) {
    Slot& slot = _slots[i];
    slot.done = true;
    --_inFlight;
    if (_delivered) return;
    slot.error = std::move(error);
    // Fills the freed place at once instead of waiting out the stagger. A launch may grow _slots
    // and invalidate the slot reference, which is why the error is stored first and slot is not
    // used afterwards.
    tryLaunch();
    check();
  }

  void check() {
    if (_delivered) return;
    if (_winner) return deliver();
    // A running attempt may still win, even past the budget. With none running, the race ends
    // without a winner once the candidates or the budget are used up.
    if (_inFlight > 0) return;
    if (_next < _candidates.size() && !budgetReached()) return;
    deliver();
  }

  void stopAll() {
    _stagger.cancel();
    _budget.cancel();
    for (Slot& slot : _slots)
      if (!slot.done) slot.cancel->emit(asio::cancellation_type::terminal);
  }

  void deliver() {
    if (_delivered) return;
    _delivered = true;
    RaceResult r;
    // Covers started attempts only; candidates never launched do not appear. The copy is made
    // before stopAll(), so attempts still running have neither time nor error and print as
    // "cancelled".
    for (std::size_t i = 0; i < _slots.size(); ++i) {
      RaceAttempt a{_candidates[i], std::nullopt, nullptr};
      if (_slots[i].done) {
        a.elapsed = _slots[i].elapsed;
        if (!a.elapsed) a.error = _slots[i].error;
      }
      r.attempts.push_back(std::move(a));
    }
    if (_winner) {
      r.winner = _candidates[*_winner];
      r.elapsed = _slots[*_winner].elapsed;
    }
    stopAll();
    _result.complete(std::move(r));
  }

  asio::any_io_executor _ex;
  std::vector<Candidate> _candidates;
  ConnectFn _connect;
  RaceClockFn _clock;
  RaceOptions _opt;
  std::size_t _next = 0;
  std::vector<Slot> _slots;
  std::size_t _inFlight = 0;
  std::optional<std::size_t> _winner;
  rt::Timer _stagger;
  rt::Timer _budget;
  bool _budgetPassed = false;
  bool _delivered = false;
  rt::Completer<RaceResult> _result;
};

}  // namespace

RaceClockFn startRaceClock() {
  const auto start = rt::LoopClock::now();
  // The start is captured by value, so copies of the clock share the same zero.
  return [start] { return rt::LoopClock::now() - start; };
}

std::string RaceAttempt::toString() const {
  std::string outcome;
  if (elapsed)
    outcome = wholeMs(*elapsed);
  else if (error)
    outcome = isNameResolutionFailure(error) ? "no DNS answer" : "failed";
  else
    outcome = "cancelled";
  return "RaceAttempt(" + label(candidate) + ", " + outcome + ")";
}

std::string RaceResult::toString() const {
  return "RaceResult(" + (winner ? label(*winner) : std::string("null")) + " " +
         (elapsed ? wholeMs(*elapsed) : std::string("null")) + ", " + std::to_string(attempts.size()) +
         " attempts)";
}

namespace EndpointRace {

asio::awaitable<RaceResult> run(std::vector<Candidate> candidates, ConnectFn connect, RaceClockFn clock,
                                RaceOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, std::move(candidates), std::move(connect), std::move(clock),
                                     std::move(options));
  race->start();
  try {
    co_return co_await race->wait();
  } catch (...) {
    // The race's coroutines hold it by shared pointer and would go on connecting after the caller
    // has left, so they are stopped before the exception travels on.
    race->abandon();
    throw;
  }
}

RaceDuration portRaceBudget(std::size_t ports) noexcept {
  // Rounds up to groups of eight, with 1.5 s for each group and 1 s on top: 8 ports give 2.5 s, 9
  // give 4 s and 20 give 5.5 s.
  const auto groups = static_cast<std::int64_t>((ports + 7) / 8);
  return std::chrono::milliseconds(1500) * groups + std::chrono::seconds(1);
}

asio::awaitable<RaceResult> runOtherPorts(std::vector<int> ports, ServerEndpoint endpoint, ConnectFn connect,
                                          RaceClockFn clock, RaceDuration budget,
                                          std::optional<ProxyConfig> proxy) {
  std::vector<Candidate> candidates;
  // Begins at index 1, leaving out the first port. A list of one port or none makes no candidates,
  // and the race then ends at once.
  for (std::size_t i = 1; i < ports.size(); ++i) candidates.push_back(Candidate{endpoint, ports[i], 0});
  RaceOptions options;
  options.budget = budget == std::chrono::seconds(2) ? budget : portRaceBudget(candidates.size());
  options.maxInFlight = 8;
  options.stagger = 120ms;
  options.proxy = std::move(proxy);
  co_return co_await run(std::move(candidates), std::move(connect), std::move(clock), std::move(options));
}

}  // namespace EndpointRace

asio::awaitable<std::optional<RaceDuration>> probeServer(VpnServer server, ProbeServerOptions options) {
  std::vector<RaceDuration> times;
  for (int i = 0; i < options.attempts; ++i) {
    auto state = co_await asio::this_coro::cancellation_state;
    // The catch below can also swallow the exception of a cancelled connect, so the state is
    // checked before each try.
    if (state.cancelled() != asio::cancellation_type::none) throw rt::OperationCancelled();
    const auto start = rt::LoopClock::now();
    try {
      auto sock = co_await rt::withTimeout(
          options.connect(server.host, server.port, options.proxy, options.timeout), options.timeout);
      times.push_back(rt::LoopClock::now() - start);
      boost::system::error_code ignored;
      sock.close(ignored);
    } catch (const std::exception&) {
      // a failed or timed-out try keeps nothing
    }
  }
  if (times.empty()) co_return std::nullopt;
  std::sort(times.begin(), times.end());
  // The median, or the slower of the middle two for an even count: of 30, 40, 50 and 90 ms it is
  // 50 ms. Failed tries are not in the list and do not shift it.
  co_return times[times.size() / 2];
}

}  // namespace qb
