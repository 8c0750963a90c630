#pragma once

// One session's world on the manual clock: the engine's components around
// state-holding fakes, without the engine itself, for tests of one part of
// a run (an attempt, the direct R-UDP try, the CDN bridge hooks).

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/engine_hooks.hpp"
#include "helper/engine/host_intents.hpp"
#include "helper/engine/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/plan/plan_step.hpp"
#include "helper/engine/session.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/engine/tunnel_mtu.hpp"
#include "helper/testing/fake_host_resolver.hpp"
#include "helper/testing/fake_kill_switch.hpp"
#include "helper/testing/fake_network.hpp"
#include "helper/testing/fake_session_bridge.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/testing/memory_kill_switch_store.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper::testing {

class EngineBench {
 public:
  explicit EngineBench(ConnectRequest request) {
    deps.executor = io.get_executor();
    deps.killSwitch = killSwitch;
    deps.killSwitchStore = store;
    deps.log = log.log();
    deps.hostRoutes = network;
    deps.tunnelLink = network;
    deps.dnsConfig = network;
    deps.pathProbe = network;
    deps.networkRecovery = network;
    deps.backend = backend;
    deps.hostResolver = resolver;
    deps.bridgeFactory = bridges->factory();
    auto guard = bridges;
    deps.onBridgePort = [guard](std::optional<int> port) { return guard->setGuardPort(port); };
    deps.checkBridgePort = [guard](int port) { return guard->check(port); };
    deps.monoMs = [] { return rt::Clock::monoMs(); };
    status = std::make_unique<StatusPublisher>(io.get_executor(), deps.log, deps.monoMs);
    keeper = std::make_unique<KillSwitchKeeper>(killSwitch, store, deps.log);
    mtu = std::make_unique<TunnelMtu>(network, backend, *status, deps.log);
    ctx = std::make_unique<EngineContext>(
        EngineContext{deps, kEngineTimings, *status, *keeper, lifecycle, intents, *mtu, facts});
    session = makeSession(std::move(request));
  }
  virtual ~EngineBench() = default;
  EngineBench(const EngineBench&) = delete;
  EngineBench& operator=(const EngineBench&) = delete;

  std::shared_ptr<Session> makeSession(ConnectRequest request, std::optional<int> transports = std::nullopt,
                                       bool tcpOnly = false) {
    VirtualMacPolicy mac([] { return std::string("0123456789abcdef-install-id"); },
                         [this] {
                           ++randomMacs;
                           return Mac{0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(randomMacs)};
                         });
    return std::make_shared<Session>(std::move(request), tcpOnly, transports, std::move(mac),
                                     AutoIntent{"epoch", 1});
  }

  // The engine's own direct R-UDP and CDN bridge hooks instead of the base
  // that answers neither is possible.
  void useEngineHooks() { facts.hooks = std::make_shared<EngineAttemptHooks>(*ctx); }

  std::int64_t mono() const { return rt::Clock::monoMs(); }

  // A plan step whose window and stage end `windowMs` and `stageMs` from now.
  std::shared_ptr<PlanStep> step(std::int64_t windowMs, std::int64_t stageMs,
                                 AutoLane lane = AutoLane::tcpPrimary) const {
    auto s = std::make_shared<PlanStep>();
    s->lane = lane;
    s->port = 443;
    s->windowEndMs = mono() + windowMs;
    s->stageEndMs = mono() + stageMs;
    return s;
  }

  rt::ManualClock::Scope clock;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeKillSwitch> killSwitch = std::make_shared<FakeKillSwitch>();
  std::shared_ptr<MemoryKillSwitchStore> store = std::make_shared<MemoryKillSwitchStore>();
  std::shared_ptr<FakeTunnelBackend> backend = std::make_shared<FakeTunnelBackend>();
  std::shared_ptr<FakeHostResolver> resolver = std::make_shared<FakeHostResolver>();
  std::shared_ptr<FakeBridges> bridges = std::make_shared<FakeBridges>();
  LogCapture log;
  EngineDeps deps;
  std::unique_ptr<StatusPublisher> status;
  std::unique_ptr<KillSwitchKeeper> keeper;
  Lifecycle lifecycle;
  HostIntents intents{"epoch"};
  std::unique_ptr<TunnelMtu> mtu;
  AttemptFacts facts;
  std::unique_ptr<EngineContext> ctx;
  std::shared_ptr<Session> session;
  int randomMacs = 0;
  // Last, so that it goes first: coroutines parked on it end while the
  // components they refer to are still there.
  boost::asio::io_context io;
};

}  // namespace qb::helper::testing
