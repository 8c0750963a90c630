#pragma once

// What the tunnel engine is built with: its collaborators, each behind the
// narrow interface the engine uses of it, handed over in one struct. Empty
// functions take their production defaults in the engine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/cdn/lane_target.hpp"
#include "helper/engine/kill_switch/kill_switch_store.hpp"
#include "helper/engine/ports/host_resolver.hpp"
#include "helper/engine/ports/session_bridge.hpp"
#include "helper/engine/ports/session_end_notes.hpp"
#include "helper/platform/cpu_source.hpp"
#include "helper/platform/dns_config.hpp"
#include "helper/platform/host_routes.hpp"
#include "helper/platform/kill_switch.hpp"
#include "helper/platform/network_recovery.hpp"
#include "helper/platform/path_probe.hpp"
#include "helper/platform/port_owner.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "helper/platform/tunnel_probe.hpp"
#include "helper/softether/tunnel_backend.hpp"
#include "helper/util/log.hpp"

namespace qb {
struct VpnStatus;
}

namespace qb::helper {

struct EngineContext;
class FragMemory;
class PlanHostOps;
class PlanRun;
class PlanWalk;
class Session;
struct PlanPrepared;

// Makes the stage walk of one plan run (plan/plan_walk.hpp).
using PlanWalkFactory =
    std::function<std::unique_ptr<PlanWalk>(EngineContext& ctx, std::shared_ptr<Session> session,
                                            PlanRun& run, PlanPrepared& prepared, PlanHostOps& host)>;

struct EngineDeps {
  // The helper's loop: every coroutine of the engine runs on it.
  boost::asio::any_io_executor executor;

  // Puts the local CDN bridge's port into the VPN client's port guard (none
  // takes it out); may throw. Empty: there is no guard to tell.
  std::function<boost::asio::awaitable<void>(std::optional<int> port)> onBridgePort;
  // Who listens on the bridge's port. Empty: the helper's own process,
  // checked in /proc.
  std::function<PortCheck(int port)> checkBridgePort;
  // Starts a CDN bridge (empty: the relay's CdnBridge) and opens the lane
  // sockets of its dialers (empty: TLS to the edge).
  BridgeFactory bridgeFactory;
  LaneOpener laneOpener;
  std::shared_ptr<CpuSource> cpuSource;
  // What servers and networks showed of fragment reports; none keeps no
  // memory (and bets on nothing).
  std::shared_ptr<FragMemory> fragMemory;
  // The install secret (evidence digests, account scopes); throws when it
  // cannot be read or made.
  std::function<std::vector<std::uint8_t>()> installSecret;
  // The MAC install id each session's virtual MAC is derived from; throws
  // when it cannot be read or made. Empty: there is none.
  std::function<std::string()> macInstallId;
  std::shared_ptr<KillSwitch> killSwitch;
  std::shared_ptr<KillSwitchStore> killSwitchStore;
  // The service log; its redactor also masks the status messages clients see.
  Log log;
  // Told why a session was lost, how each run ended and each reconnect
  // delay, before the status that shows it; null: nobody listens.
  std::shared_ptr<SessionEndNotes> sessionEnd;
  // Called with each status the moment it becomes the engine's last one,
  // before any delivery to the stream: lets a test check the host against
  // it. Empty: nobody observes.
  std::function<void(const VpnStatus&)> statusObserver;

  // The host network.
  std::shared_ptr<HostRoutes> hostRoutes;
  std::shared_ptr<TunnelLink> tunnelLink;
  std::shared_ptr<DnsConfig> dnsConfig;
  std::shared_ptr<PathProbe> pathProbe;
  std::shared_ptr<NetworkRecovery> networkRecovery;
  // Echo probes through the tunnel adapter, which tell a silent tunnel from
  // an idle one. Empty: supervision trusts the VPN client's own word alone.
  TunnelProbeFactory tunnelProbe;

  // The helper's own executable: the program CDN lane traffic is allowed for.
  std::string selfPath;
  // The VPN client driver.
  std::shared_ptr<TunnelBackend> backend;
  // Name look-ups of the runs (production: a SystemHostResolver).
  std::shared_ptr<HostResolver> hostResolver;

  // Milliseconds of the process-monotonic clock. Empty: the process's own.
  std::function<std::int64_t()> monoMs;
  // A double in [0, 1) for backoff jitter. Empty: one engine-wide generator.
  std::function<double()> jitter;
  // The stage walk of each plan run. Empty: the engine's own (makePlanWalk).
  PlanWalkFactory planWalk;
};

}  // namespace qb::helper
