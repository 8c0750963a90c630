/*
 * Wires the shared fakes into the engine's dependencies, and builds the engine's components around
 * such dependencies for tests that run without the engine itself.
 */
#include "helper/testing/engine_parts.hpp"

#include <optional>
#include <utility>

namespace qb::helper::testing {

EngineDeps EngineFakes::fakeDeps(boost::asio::any_io_executor executor) {
  EngineDeps deps;
  deps.executor = std::move(executor);
  deps.killSwitch = killSwitch;
  deps.killSwitchStore = store;
  deps.log = log.log();
  useHostNetwork(deps, network);
  deps.backend = backend;
  deps.hostResolver = resolver;
  deps.tunnelProbe = probes->factory();
  deps.bridgeFactory = bridges->factory();
  // The callbacks hold this pointer rather than the EngineFakes object, so the bridges stay alive
  // as long as the deps do.
  auto guard = bridges;
  deps.onBridgePort = [guard](std::optional<int> port) { return guard->setGuardPort(port); };
  deps.checkBridgePort = [guard](int port) { return guard->check(port); };
  deps.monoMs = [] { return rt::Clock::monoMs(); };
  return deps;
}

// The keeper gets a fresh fake when the deps have no kill switch or store. ctx ties together the
// components built before it, so tests reach them through one object.
EngineContextParts::EngineContextParts(EngineDeps& deps, std::string hostEpoch, MonoMs statusClock)
    : status(deps.executor, deps.log, std::move(statusClock)),
      keeper(deps.killSwitch ? deps.killSwitch : std::make_shared<FakeKillSwitch>(),
             deps.killSwitchStore ? deps.killSwitchStore : std::make_shared<MemoryKillSwitchStore>(),
             deps.log),
      intents(std::move(hostEpoch)),
      mtu(deps.tunnelLink, deps.backend, status, deps.log),
      ctx{deps, kEngineTimings, status, keeper, lifecycle, intents, mtu, attempts} {}

}  // namespace qb::helper::testing
