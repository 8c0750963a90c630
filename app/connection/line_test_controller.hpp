#pragma once

// The line test of the diagnostics screen: the user's internet line,
// measured outside the VPN while it is not connected, against the speed
// point of the server a connect would use now (or the next that answers),
// with a probe of the packet size that passes on the path to that server
// beside it. The result lives in memory only and never tunes anything.
// A connect during a run abandons it: its HTTP clients are closed and the
// earlier result stays.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/line_test_records.hpp"
#include "app/connection/tuning_providers.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/speed/line_check.hpp"

namespace qb::app {

class ConnectionController;

// "LineTestTarget(<server id>, manual: <bool>, <source name>)"
std::string toString(const LineTestTarget& target);

struct LineTestState {
  using Time = std::chrono::system_clock::time_point;

  bool testing = false;
  // The last result of the line speed test.
  std::optional<LineTestOutcome> outcome;
  // When the last result was taken (the app's wall clock).
  std::optional<Time> at;
  bool viaProxy = false;
  bool manual = false;
  LineTestSource source = LineTestSource::ranking;
  std::optional<std::string> targetLabel;
  // The display name of the server whose point measured, "CDN" for the CDN
  // provider's public point, else none.
  std::optional<std::string> measuredLabel;
  std::optional<int> pathMtu;
  // The path probe ran and answered (possibly that no echo came back).
  bool pathMtuMeasured = false;
  // The kill switch blocked traffic outside the tunnel at the start or the
  // end of the test.
  bool killSwitchHeld = false;

  LineTestState withTesting(bool value) const {
    LineTestState copy = *this;
    copy.testing = value;
    return copy;
  }
  // A result for a chosen server whose own point gave no download rate:
  // another point was measured.
  bool fellBack() const noexcept { return outcome && targetLabel && !outcome->chosenAnswered(); }
  bool operator==(const LineTestState& other) const;
};

// What a run reads and calls. The controller's wiring fills it from the
// connection controller (`lineTestDepsFor`); tests script it.
struct LineTestDeps {
  using Proxy = std::optional<ProxyConfig>;
  using ViewListener =
      std::function<void(const ConnectionViewState& previous, const ConnectionViewState& next)>;

  std::function<const ConnectionViewState&()> view;
  std::function<rt::Subscription(ViewListener)> listenView;
  // The proxy a connect would use now.
  std::function<boost::asio::awaitable<Proxy>()> proxy;
  std::function<boost::asio::awaitable<LineTestTarget>(Proxy)> target;
  std::function<boost::asio::awaitable<std::optional<LineTestPathAnswer>>(LineTestTarget, bool viaProxy)>
      pathMtu;
  // The line speed test (the tuning providers' `lineSpeedTest`).
  std::function<boost::asio::awaitable<LineTestOutcome>(LineSpeedTestArgs)> speedTest;
  // The display name of a server id; none for an unknown one.
  std::function<std::optional<std::string>(const std::string&)> serverLabel;
  std::function<LineTestState::Time()> now;
};

// Reads everything from `controller`, which must outlive the deps' use.
LineTestDeps lineTestDepsFor(ConnectionController& controller);

class LineTestController {
 public:
  // Follows the connection view from now on.
  LineTestController(boost::asio::any_io_executor executor, LineTestDeps deps);
  ~LineTestController();
  LineTestController(const LineTestController&) = delete;
  LineTestController& operator=(const LineTestController&) = delete;

  // Starts a line test unless one runs, the session's speed test runs or
  // the VPN is neither disconnected nor in error; completes when it ends.
  // The result is in `state()`; an error of the run reaches the caller
  // after the earlier state was put back.
  boost::asio::awaitable<void> run();

  const LineTestState& state() const noexcept { return _state.value(); }
  rt::Observable<LineTestState>& observable() noexcept { return _state; }
  // Stops following the view and cancels a run in flight.
  void dispose();

 private:
  struct RunScope;
  boost::asio::awaitable<void> _run(std::int64_t generation, LineTestState before);
  boost::asio::awaitable<void> _measure(std::int64_t generation, std::shared_ptr<LineTestCancel> cancel);
  void _onView(const ConnectionViewState& previous, const ConnectionViewState& next);
  std::optional<std::string> _measuredLabel(const LineTestOutcome& outcome) const;

  boost::asio::any_io_executor _executor;
  LineTestDeps _deps;
  std::int64_t _generation = 0;
  std::shared_ptr<LineTestCancel> _cancel;
  std::optional<rt::Completer<void>> _done;
  rt::Observable<LineTestState> _state{LineTestState{}};
  rt::Subscription _viewSub;
  rt::LifeToken _life;
};

}  // namespace qb::app
