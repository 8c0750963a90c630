#pragma once

// Which connect or stop is the current one. Every connect, plan connect and
// stop makes a new intent (the host epoch and the next sequence number)
// before it waits for anything, so the newest request is current at once and
// an older one that wakes up later sees that it was replaced. The epoch is
// new on every start of the service, so intents of an earlier run never
// match.
//
// It also counts the intent operations that are running, so that a replaced
// plan walk can wait until the operation that replaced it has finished
// instead of racing it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb::helper {

// Sixteen lower-case hex digits: eight bytes of `random`, two digits each.
std::string randomEpoch(RandomSource& random = secureRandom());

class HostIntents {
 public:
  // Called after each new intent; the engine clears the plan's last event
  // and effective profile there.
  using OnNewIntent = std::function<void(const AutoIntent&)>;

  explicit HostIntents(std::string hostEpoch = randomEpoch(), OnNewIntent onNewIntent = {});
  HostIntents(const HostIntents&) = delete;
  HostIntents& operator=(const HostIntents&) = delete;

  const std::string& hostEpoch() const noexcept { return _hostEpoch; }

  // (epoch, seq + 1) becomes the current intent, with `planId` (none for a
  // plain connect or a stop).
  AutoIntent newIntent(std::optional<std::string> planId = std::nullopt);
  // None before the first connect or stop.
  const std::optional<AutoIntent>& current() const noexcept { return _intent; }
  const std::optional<std::string>& planId() const noexcept { return _planId; }
  // The sequence number of the newest intent; 0 before the first.
  std::int64_t seq() const noexcept { return _seq; }
  // Whether `intent` still is the current one.
  bool isCurrent(const AutoIntent& intent) const noexcept { return _intent == intent; }

  // Runs `op` counted as one intent operation; its result or error passes
  // through unchanged. The intents must outlive the operation (the engine
  // outlives every coroutine it starts).
  template <class T>
  boost::asio::awaitable<T> intentOp(boost::asio::awaitable<T> op);
  // Intent operations running now.
  int opsRunning() const noexcept { return _ops; }
  // Completes at once when none runs, else the next time the count returns
  // to 0 (even when a new one starts right after). Can be cancelled (an
  // `||` race against a cancel signal).
  boost::asio::awaitable<void> opsIdle();

 private:
  void opEnded() noexcept;

  std::string _hostEpoch;
  OnNewIntent _onNewIntent;
  std::int64_t _seq = 0;
  std::optional<AutoIntent> _intent;
  std::optional<std::string> _planId;
  int _ops = 0;
  // Counts the returns to 0, so a waiter wakes for the one it waited for.
  std::uint64_t _idleCount = 0;
  rt::Notifier _idle;
};

template <class T>
boost::asio::awaitable<T> HostIntents::intentOp(boost::asio::awaitable<T> op) {
  ++_ops;
  struct Count {
    HostIntents* self;
    ~Count() { self->opEnded(); }
  } count{this};
  co_return co_await std::move(op);
}

}  // namespace qb::helper
