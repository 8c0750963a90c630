#pragma once

// The pieces tests put an engine together from: the state-holding fakes of
// its collaborators with the deps that name them, and the engine's own
// components over a set of deps, wired as the engine wires them, for tests
// of one part of a run without the engine itself.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/host_intents.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/engine/process_mono_clock.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/testing/fake_host_resolver.hpp"
#include "helper/testing/fake_kill_switch.hpp"
#include "helper/testing/fake_network.hpp"
#include "helper/testing/fake_session_bridge.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/fake_tunnel_probe.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/testing/memory_kill_switch_store.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper::testing {

// Names `network` in each of the deps' host-network roles.
template <class Network>
void useHostNetwork(EngineDeps& deps, const std::shared_ptr<Network>& network) {
  deps.hostRoutes = network;
  deps.tunnelLink = network;
  deps.dnsConfig = network;
  deps.pathProbe = network;
  deps.networkRecovery = network;
}

// The manual clock and the engine's collaborators as fakes.
struct EngineFakes {
  // The deps over these fakes on `executor`, reading the manual clock.
  EngineDeps fakeDeps(boost::asio::any_io_executor executor);

  rt::ManualClock::Scope clock;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeKillSwitch> killSwitch = std::make_shared<FakeKillSwitch>();
  std::shared_ptr<MemoryKillSwitchStore> store = std::make_shared<MemoryKillSwitchStore>();
  std::shared_ptr<FakeTunnelBackend> backend = std::make_shared<FakeTunnelBackend>();
  std::shared_ptr<FakeHostResolver> resolver = std::make_shared<FakeHostResolver>();
  // The CDN bridges, the guard's bridge port and who holds a bridge port.
  std::shared_ptr<FakeBridges> bridges = std::make_shared<FakeBridges>();
  // The echo probes through the tunnel; every target answers unless told.
  std::shared_ptr<FakeTunnelProbes> probes = std::make_shared<FakeTunnelProbes>();
  LogCapture log;
};

// The engine's components over `deps` (which must outlive them), and the
// context that names them all. The keeper takes the deps' kill switch and
// intent store, or fakes where the deps name none; the tunnel MTU takes the
// deps' link and VPN client. The status publisher reads `statusClock`.
struct EngineContextParts {
  EngineContextParts(EngineDeps& deps, std::string hostEpoch, MonoMs statusClock = processMonoMs);
  EngineContextParts(const EngineContextParts&) = delete;
  EngineContextParts& operator=(const EngineContextParts&) = delete;

  StatusPublisher status;
  KillSwitchKeeper keeper;
  Lifecycle lifecycle;
  HostIntents intents;
  TunnelMtu mtu;
  AttemptFacts attempts;
  EngineContext ctx;
};

}  // namespace qb::helper::testing
