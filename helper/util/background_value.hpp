#pragma once

// A value that a slow asynchronous reader refreshes in the background, at
// most once per period. Reading it never waits: it is unknown while no
// refresh has finished, once it is older than 2 x period + run limit, and
// while a refresh has been running longer than the run limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::helper {

template <class T>
class BackgroundValue {
 public:
  using Reader = std::function<boost::asio::awaitable<std::optional<T>>()>;
  using MonotonicMs = std::function<std::int64_t()>;

  BackgroundValue(
      boost::asio::any_io_executor executor, Reader reader, std::chrono::milliseconds period,
      std::chrono::milliseconds runLimit, MonotonicMs clock = [] { return rt::Clock::monoMs(); })
      : _executor(std::move(executor)), _s(std::make_shared<State>()) {
    _s->reader = std::move(reader);
    _s->period = period.count();
    _s->runLimit = runLimit.count();
    _s->clock = std::move(clock);
  }

  std::optional<T> current() const {
    const State& s = *_s;
    std::int64_t now = s.clock();
    if (s.running && s.startedAt) {
      std::int64_t since = now - *s.startedAt;
      if (since < 0 || since > s.runLimit) return std::nullopt;
    }
    if (!s.finishedAt) return std::nullopt;
    std::int64_t age = now - *s.finishedAt;
    if (age >= 0 && age <= 2 * s.period + s.runLimit) return s.value;
    return std::nullopt;
  }

  void refreshIfDue() {
    State& s = *_s;
    if (s.running) return;
    std::int64_t now = s.clock();
    if (s.startedAt) {
      std::int64_t since = now - *s.startedAt;
      if (since >= 0 && since < s.period) return;
    }
    s.running = true;
    s.startedAt = now;
    // The state outlives this object while a refresh runs.
    rt::spawn(_executor, run(_s));
  }

 private:
  struct State {
    Reader reader;
    std::int64_t period = 0;
    std::int64_t runLimit = 0;
    MonotonicMs clock;
    std::optional<T> value;
    bool running = false;
    std::optional<std::int64_t> startedAt;
    std::optional<std::int64_t> finishedAt;
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<State> s) {
    std::optional<T> answer;
    try {
      answer = co_await s->reader();
    } catch (...) {
      answer.reset();
    }
    s->value = std::move(answer);
    s->running = false;
    s->finishedAt = s->clock();
  }

  boost::asio::any_io_executor _executor;
  std::shared_ptr<State> _s;
};

}  // namespace qb::helper
