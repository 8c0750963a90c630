// The settings page's latencies: one TCP connect per server of the automatic
// choice, at most a few at once, each time recorded in the endpoint memory.

#include "app/connection/latency_measure.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/endpoint_pick.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/sign_in.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// A server that has not answered by then is shown without a time.
constexpr std::chrono::milliseconds kLatencyLimit{1500};

using Latency = std::optional<std::chrono::milliseconds>;

// One TCP connect's time, the socket closed at once; none on any failure or
// at the limit.
asio::awaitable<Latency> connectTime(ConnectFn connect, std::string host, int port,
                                     std::optional<ProxyConfig> proxy) {
  const Stopwatch watch;
  try {
    auto socket = co_await rt::withTimeout(connect(std::move(host), port, std::move(proxy), kLatencyLimit),
                                           kLatencyLimit);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(watch.elapsed());
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return elapsed;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The dials of one latency run, shared by its workers.
struct LatencyDials {
  struct Target {
    std::size_t index;
    std::string host;
    int port;
  };
  ConnectFn connect;
  std::optional<ProxyConfig> proxy;
  std::vector<Target> targets;
  std::size_t next = 0;
  std::vector<Latency> times;  // by server, none where nothing was dialled
};

// One worker: takes the next target until none is left.
asio::awaitable<void> dialInTurn(std::shared_ptr<LatencyDials> dials) {
  while (dials->next < dials->targets.size()) {
    const LatencyDials::Target target = dials->targets[dials->next++];
    dials->times[target.index] = co_await connectTime(dials->connect, target.host, target.port, dials->proxy);
  }
}

}  // namespace

LatencyMeasure::LatencyMeasure(const ControllerContext& ctx, Parts parts)
    : _ctx(ctx), _pick(parts.pick), _signIn(parts.signIn), _fingerprints(parts.fingerprints) {}

asio::awaitable<void> LatencyMeasure::measureLatencies() {
  // One run at a time: a caller while one runs (the settings page opened
  // again) waits for that run instead of dialling every server once more.
  if (!_latencyRun || _latencyRun->isCompleted()) {
    _latencyRun = rt::SharedTask<void>::start(
        _ctx.deps.executor, [](LatencyMeasure* self, rt::LifeToken::View life) -> asio::awaitable<void> {
          if (life.alive()) co_await self->_measureLatenciesNow();
        }(this, _ctx.life.view()));
  }
  const rt::SharedTask<void> run = *_latencyRun;
  co_await run.wait();
}

asio::awaitable<void> LatencyMeasure::_measureLatenciesNow() {
  auto life = _ctx.life.view();
  const AppSettings settings = _ctx.deps.settingsStore().load();
  const std::optional<ProxyConfig> proxy = co_await _signIn.proxy();
  if (!life.alive()) co_return;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  const rt::SharedTask<NetworkFingerprint> lookup = _fingerprints.fingerprint(proxy);
  const NetworkFingerprint fingerprint = co_await lookup.wait();
  if (!life.alive() || !_ctx.mounted()) co_return;
  const std::string net = fingerprint.id();
  const int port = _pick.firstPort(settings, fingerprint, _ctx.now());
  const std::vector<ServerEndpoint> registry = _pick.registryFor(ServerChoice::automatic);
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _pick.memoryOrNone();
  // The best-ranked candidate of each server.
  std::map<std::string, Candidate> best;
  for (auto& c : EndpointRanker::rank(ServerChoice::automatic, net, memory ? *memory : kNoMemory, _ctx.now(),
                                      port, registry))
    best.try_emplace(c.endpoint.serverId, std::move(c));

  const std::vector<std::string> ids = serverIdsOf(registry);
  auto dials = std::make_shared<LatencyDials>();
  dials->connect = _ctx.deps.route.endpointConnect;
  dials->proxy = proxy;
  dials->times.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = best.find(ids[i]);
    if (it != best.end()) dials->targets.push_back({i, it->second.endpoint.dial, it->second.port});
  }
  // At most kLatencyDialsAtOnce connects in flight, whatever the size of
  // the directory.
  std::vector<rt::SharedTask<void>> workers;
  const std::size_t count = std::min(kLatencyDialsAtOnce, dials->targets.size());
  for (std::size_t w = 0; w < count; ++w)
    workers.push_back(rt::SharedTask<void>::start(_ctx.deps.executor, dialInTurn(dials)));
  for (const auto& worker : workers) co_await worker.wait();
  const std::vector<Latency> times = dials->times;
  if (!life.alive() || !_ctx.mounted()) co_return;

  const MillisTime now = _ctx.now();
  if (EndpointMemory* stored = _pick.memoryOrNone()) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!times[i]) continue;
      EndpointStat& stat = stored->stat(net, best.at(ids[i]).endpoint);
      ranking_detail::push(stat.tcpMs, static_cast<std::int64_t>(times[i]->count()));
      stat.lastTcp = now;
    }
    if (_ctx.deps.endpointMemory) _ctx.deps.endpointMemory->scheduleSave();
  }
  ServerLatencies latencies;
  for (std::size_t i = 0; i < ids.size(); ++i) latencies[ids[i]] = times[i];
  _ctx.publish({.latencies = std::move(latencies)});
}

}  // namespace qb::app
