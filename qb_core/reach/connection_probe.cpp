/*
 * Starts a fixed number of connects at once and counts those that come up. The attempts share one
 * ProbeRun, where each leaves its socket and time on success and lowers pending in either case;
 * the probe sleeps until pending is zero, then aborts the sockets and builds the result. No lock
 * guards the shared state, so the attempts must not run in parallel threads.
 */
#include "qb_core/reach/connection_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ProbeRun {
  // Sockets stay here until the last attempt has ended, so the connections are open side by side
  // rather than one replacing another.
  std::vector<tcp::socket> kept;
  std::vector<std::chrono::microseconds> times;
  int pending = 0;
  rt::Notifier changed;
};

asio::awaitable<void> probeAttempt(std::shared_ptr<ProbeRun> run, const VpnServer& server,
                                   const std::optional<ProxyConfig>& proxy, const ConnectFn& connect) {
  const auto start = rt::LoopClock::now();
  try {
    tcp::socket sock = co_await rt::withTimeout(
        connect(server.host, server.port, proxy, kConnectionProbeTimeout), kConnectionProbeTimeout);
    run->times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(rt::LoopClock::now() - start));
    run->kept.push_back(std::move(sock));
  } catch (...) {
    // refused, unreachable, proxy refusal or time-out: not counted
  }
  // Reached after success and failure alike, since the catch takes everything; a missed decrement
  // would leave the probe waiting for good. It comes before the notification so that the woken
  // probe sees the new count.
  --run->pending;
  run->changed.notifyAll();
}

// Closes without waiting for the peer: a reset, no lingering state.
void abortSocket(tcp::socket& sock) {
  boost::system::error_code ignored;
  // The option has to be set while the socket is still open, so it precedes the close.
  if (sock.is_open()) sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

}  // namespace

asio::awaitable<ConnectionProbeResult> probeConnections(VpnServer server, std::optional<ProxyConfig> proxy,
                                                        ConnectFn connect) {
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<ProbeRun>();
  run->pending = kConnectionProbeAttempts;
  // probeAttempt takes its arguments by reference. Each spawned coroutine holds this tuple, so
  // they stay valid even if the probe itself ends first.
  auto shared = std::make_shared<std::tuple<VpnServer, std::optional<ProxyConfig>, ConnectFn>>(
      std::move(server), std::move(proxy), std::move(connect));
  for (int i = 0; i < kConnectionProbeAttempts; ++i)
    asio::co_spawn(
        ex,
        [run, shared]() -> asio::awaitable<void> {
          co_await probeAttempt(run, std::get<0>(*shared), std::get<1>(*shared), std::get<2>(*shared));
        },
        asio::detached);
  while (run->pending > 0) co_await run->changed.wait();
  for (tcp::socket& sock : run->kept) abortSocket(sock);
  std::vector<ConnectionProbeResult::Millis> established;
  for (auto t : run->times)
    established.push_back(std::chrono::duration_cast<ConnectionProbeResult::Millis>(t));
  co_return ConnectionProbeResult(kConnectionProbeAttempts, std::move(established));
}

}  // namespace qb
