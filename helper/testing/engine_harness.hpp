#pragma once

// The tunnel engine on the manual clock with state-holding fakes around it:
// the host network, the kill switch and its intent store, and the VPN client
// driver scripted per host. `advance` and `runUntil` drive hours in
// milliseconds. Every status the engine emits is recorded, and checked at
// the moment it is emitted against what that state guarantees about the
// kill switch and the host; a violation the test did not take with
// `takeViolations`, or a transition the publisher counts as not allowed,
// fails the test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helper/engine/tunnel_engine.hpp"
#include "helper/testing/engine_parts.hpp"
#include "helper/testing/tunnel_engine_test_view.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/subscription.hpp"

namespace qb::helper::testing {

class EngineHarness : public EngineFakes {
 public:
  // An operation started in the background, and how it ended.
  struct Call {
    bool done = false;
    std::exception_ptr error;
  };

  // `adjust` changes the fake deps before the engine is built (a scripted
  // plan walk, say).
  explicit EngineHarness(std::function<void(EngineDeps&)> adjust = {});
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // A checked request for `host` ("buc-1" then "buc-2" as server ids).
  static ConnectRequest request(bool killSwitch = false, std::string host = "198.51.100.7");

  // The loop the engine runs on, for neighbours that share it.
  boost::asio::io_context& io() noexcept { return _io; }

  // Runs what is ready now; moves the clock by `d` and runs what came due.
  void settle();
  void advance(rt::LoopClock::duration d);
  // Drives the loop until the engine emits `state` (counting from now);
  // false at the deadline.
  bool runUntil(VpnState state, rt::LoopClock::duration deadline = std::chrono::minutes(5));
  // Runs `op` to its end on the loop.
  template <class T>
  T run(boost::asio::awaitable<T> op, rt::LoopClock::duration deadline = std::chrono::minutes(5));
  // Starts `op` without waiting for it.
  std::shared_ptr<Call> start(boost::asio::awaitable<void> op);
  std::shared_ptr<Call> connect(ConnectRequest request, std::optional<int> transports = std::nullopt,
                                bool tcpOnly = false);

  // The guarantees broken so far, each as "after <status>: <what>"; taken
  // ones no longer fail the test.
  std::vector<std::string> takeViolations() { return std::exchange(_violations, {}); }

  // The states emitted so far, in order.
  std::vector<VpnState> states() const;
  // Statuses as emitted, and as the stream delivered them.
  std::vector<VpnStatus> emitted;
  std::vector<VpnStatus> delivered;

  // The MAC install id the engine reads; none: it cannot be read.
  std::optional<std::string> macInstallId;

  // The clock and the fakes (network, killSwitch, store, backend, resolver,
  // bridges, log) come from EngineFakes.
  std::unique_ptr<TunnelEngine> engine;
  // What the tests read of the engine beyond its client-facing interface.
  TunnelEngineTestView view() const noexcept { return TunnelEngineTestView(*engine); }

 private:
  void _check(const VpnStatus& status);
  void _checkDial(const AccountSpec& account);
  void _violation(const std::string& where, const std::string& what);

  std::vector<std::string> _violations;
  // Ends the engine's status observer before the engine goes.
  rt::LifeToken _observing;
  rt::Subscription _delivery;
  // Last, so that it goes first: coroutines still parked on it end while the
  // engine and the fakes they refer to are still there.
  boost::asio::io_context _io;
};

}  // namespace qb::helper::testing

#include "qb_core/testing/run_for.hpp"

namespace qb::helper::testing {

template <class T>
T EngineHarness::run(boost::asio::awaitable<T> op, rt::LoopClock::duration deadline) {
  return qb::testing::runFor(_io, std::move(op), deadline);
}

}  // namespace qb::helper::testing
