// The quick actions, and the controller's server label and foreground flag.

#include "app/connection/quick_actions.hpp"

#include <algorithm>
#include <map>

#include "app/connection/connection_controller.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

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

bool atRest(VpnState state) { return state == VpnState::disconnected || state == VpnState::error; }

// A controller that may still act: there and mounted.
ConnectionController* live(const QuickActions::ControllerRef& ref) {
  ConnectionController* ctl = ref ? ref() : nullptr;
  return ctl && ctl->mounted() ? ctl : nullptr;
}

}  // namespace

asio::awaitable<void> QuickActions::toggle() {
  ConnectionController* ctl = live(_controller);
  if (!ctl) co_return;
  const auto& view = ctl->state();
  const std::string shown(name(view.vpn.state));
  if (!atRest(view.vpn.state)) {
    ctl->_log("toggle: disconnect (shown " + shown + ")");
    co_await ctl->disconnect();
    co_return;
  }
  if (view.busy) {
    ctl->_log("toggle: ignored, busy (shown " + shown + ")");
    co_return;
  }
  co_await ctl->connect(ConnectOrigin::manual);
}

asio::awaitable<void> QuickActions::useServer(ServerChoice choice) {
  ConnectionController* ctl = live(_controller);
  if (!ctl || !ctl->_deps.settingsController) co_return;
  auto& settings = *ctl->_deps.settingsController;
  if (settings.state().server == choice) co_return;
  try {
    settings.update([choice](AppSettings s) {
      s.server = choice;
      return s;
    });
  } catch (const PrefsWriteError& e) {
    // In force for the run all the same (the user is told); the reconnect
    // below goes to the server chosen.
    ctl->_log("settings: save failed (" + errorTypeName(e) + ")");
  }
  const auto& view = ctl->state();
  if (view.busy || atRest(view.vpn.state)) co_return;
  co_await ctl->disconnect({.preserveIntent = true});
  // The controller may have gone while the engine disconnected.
  ctl = live(_controller);
  if (!ctl) co_return;
  co_await ctl->connect(ConnectOrigin::manual);
}

asio::awaitable<void> QuickActions::disconnectForQuit() {
  ConnectionController* ctl = live(_controller);
  if (!ctl) co_return;
  ctl->_slot.clearIntent();
  if (atRest(ctl->state().vpn.state)) co_return;
  // The disconnect runs on by itself after the limit: the app quits anyway.
  auto done =
      rt::SharedTask<bool>::start(ctl->_deps.executor, [](ConnectionController* c) -> asio::awaitable<bool> {
        co_await c->disconnect();
        co_return true;
      }(ctl));
  try {
    co_await rt::tryWithTimeout(done.wait(), kQuitDisconnectLimit);
  } catch (const std::exception&) {
    // a failed disconnect is no reason to stay
  }
}

asio::awaitable<void> ConnectionController::measureLatencies() {
  // One run at a time: a caller while one runs (the settings page opened
  // again) waits for that run instead of dialling every server once more.
  if (!_latencyRun || _latencyRun->isCompleted()) {
    _latencyRun = rt::SharedTask<void>::start(
        _deps.executor, [](ConnectionController* self, rt::LifeToken::View life) -> asio::awaitable<void> {
          if (life.alive()) co_await self->_measureLatenciesNow();
        }(this, _life.view()));
  }
  const rt::SharedTask<void> run = *_latencyRun;
  co_await run.wait();
}

asio::awaitable<void> ConnectionController::_measureLatenciesNow() {
  auto life = _life.view();
  const AppSettings settings = _settings().load();
  const std::optional<ProxyConfig> proxy = co_await _proxy();
  if (!life.alive()) co_return;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  const rt::SharedTask<NetworkFingerprint> lookup = _fingerprint(proxy);
  const NetworkFingerprint fingerprint = co_await lookup.wait();
  if (!life.alive() || !mounted()) co_return;
  const std::string net = fingerprint.id();
  const int port = _road._firstPort(settings, fingerprint, _now());
  const std::vector<ServerEndpoint> registry = _road._registryFor(ServerChoice::automatic);
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _road._memoryOrNone();
  // The best-ranked candidate of each server.
  std::map<std::string, Candidate> best;
  for (auto& c : EndpointRanker::rank(ServerChoice::automatic, net, memory ? *memory : kNoMemory, _now(),
                                      port, registry))
    best.try_emplace(c.endpoint.serverId, std::move(c));

  const std::vector<std::string> ids = serverIdsOf(registry);
  auto dials = std::make_shared<LatencyDials>();
  dials->connect = _deps.route.endpointConnect;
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
    workers.push_back(rt::SharedTask<void>::start(_deps.executor, dialInTurn(dials)));
  for (const auto& worker : workers) co_await worker.wait();
  const std::vector<Latency> times = dials->times;
  if (!life.alive() || !mounted()) co_return;

  const MillisTime now = _now();
  if (EndpointMemory* stored = _road._memoryOrNone()) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!times[i]) continue;
      EndpointStat& stat = stored->stat(net, best.at(ids[i]).endpoint);
      ranking_detail::push(stat.tcpMs, static_cast<std::int64_t>(times[i]->count()));
      stat.lastTcp = now;
    }
    _scheduleMemorySave();
  }
  ServerLatencies latencies;
  for (std::size_t i = 0; i < ids.size(); ++i) latencies[ids[i]] = times[i];
  _publish({.latencies = std::move(latencies)});
}

std::optional<std::string> ConnectionController::serverLabel(const std::string& id) {
  for (const auto& server : _servers())
    if (server.id == id) return server.label;
  return std::nullopt;
}

void ConnectionController::setForeground(bool foreground) {
  if (_sweep) _sweep->setForeground(foreground);
}

}  // namespace qb::app
