#pragma once

// Which endpoint and port answer on the present network: plain TCP connects
// launched one after another at a fixed stagger, a cap on how many are in
// flight, the first to connect wins, the whole race bounded by a budget.
// Every socket that connects is closed at once: the race measures only
// reachability and connect time. Also the latency probe: the median of a
// few sequential connects to one server.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb {

using RaceDuration = rt::LoopClock::duration;
// Time since the race began, read from the caller's stopwatch.
using RaceClockFn = std::function<RaceDuration()>;
// A stopwatch started now, on the loop clock.
RaceClockFn startRaceClock();

// One launched candidate: connected (elapsed set), failed (error set) or
// cancelled (neither: still in flight when the race ended).
struct RaceAttempt {
  Candidate candidate;
  std::optional<RaceDuration> elapsed;
  std::exception_ptr error;

  bool connected() const noexcept { return elapsed.has_value(); }
  bool failed() const noexcept { return !elapsed && error != nullptr; }
  bool cancelled() const noexcept { return !elapsed && !error; }
  // "RaceAttempt(buc-1 directIp:443, 120 ms)"; the outcome is "no DNS
  // answer", "failed" or "cancelled" when nothing connected.
  std::string toString() const;
};

struct RaceResult {
  std::optional<Candidate> winner;
  std::optional<RaceDuration> elapsed;
  std::vector<RaceAttempt> attempts;  // launch order; never-launched candidates absent

  // "RaceResult(buc-1 directIp:443 120 ms, 2 attempts)"; "null" for a
  // missing winner or time.
  std::string toString() const;
};

struct RaceOptions {
  RaceDuration budget = std::chrono::seconds(6);
  std::size_t maxInFlight = 3;
  RaceDuration stagger = std::chrono::milliseconds(350);
  RaceDuration timeout = std::chrono::milliseconds(1500);
  // The second launch waits 400 ms instead of the stagger.
  bool warm = false;
  std::optional<ProxyConfig> proxy = std::nullopt;
  // Called with each candidate just before it is dialled.
  std::function<void(const Candidate&)> onStart = nullptr;
};

namespace EndpointRace {

// Never fails for a connect's failure: a race where nothing connects ends
// without a winner. Attempts still in flight when the result is delivered
// are cancelled (their sockets closed); cancelling the race itself does the
// same and ends it with the cancellation.
boost::asio::awaitable<RaceResult> run(std::vector<Candidate> candidates, ConnectFn connect,
                                       RaceClockFn clock, RaceOptions options = {});

// The endpoint on each port but the first, eight at a time. A budget of
// exactly 2 s is kept; any other becomes portRaceBudget of the count.
boost::asio::awaitable<RaceResult> runOtherPorts(std::vector<int> ports, ServerEndpoint endpoint,
                                                 ConnectFn connect, RaceClockFn clock, RaceDuration budget,
                                                 std::optional<ProxyConfig> proxy);

// 1.5 s per started group of eight ports, plus 1 s.
RaceDuration portRaceBudget(std::size_t ports) noexcept;

}  // namespace EndpointRace

struct ProbeServerOptions {
  int attempts = 3;
  ConnectFn connect = connectTcp;
  std::optional<ProxyConfig> proxy = std::nullopt;
  RaceDuration timeout = std::chrono::seconds(3);
};

// The median connect time of `attempts` sequential connects to the server's
// host and port (with two times the larger); none when every try fails.
boost::asio::awaitable<std::optional<RaceDuration>> probeServer(VpnServer server,
                                                                ProbeServerOptions options = {});

}  // namespace qb
