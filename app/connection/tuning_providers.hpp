#pragma once

// What the tuning side of the controller reads instead of building it: the
// platform switches, the clock and stopwatches, the tuner, the MTU scope, the
// time constants and the measuring functions (MTU senders and tester, size
// renegotiation, throughput and line tests, the in-session round trip, the
// node-point check, the experiment runner, the evidence digests, the
// engine's capabilities). `linuxTuningProviders` fills every field for the
// Linux desktop; a test replaces any one and keeps the rest.
//
// Native-runner adapters of other platforms (the engine's own tunnel probe
// and size renegotiation) do not exist here: on Linux the engine is the
// helper's or none, and the same requests go to the helper over its socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/evidence_digests.hpp"
#include "app/connection/experiment_glue.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/experiment/experiment_abort.hpp"
#include "qb_core/experiment/speed_experiment.hpp"
#include "qb_core/mtu/df_echo_link.hpp"
#include "qb_core/mtu/mtu_sender.hpp"
#include "qb_core/mtu/mtu_tester.hpp"
#include "qb_core/mtu/probe_outcome.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/optimizer/platform_switches.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/settings/store_clock.hpp"
#include "qb_core/speed/line_check.hpp"
#include "qb_core/speed/speed_endpoint.hpp"
#include "qb_core/speed/throughput_run.hpp"
#include "qb_core/stats/connection_probe_result.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/tuning/auto_tuner.hpp"

namespace qb::app {

enum class HostPlatform { android, iOS, macOS, linux, windows, other };

// What the native runner says of the present network. No Linux runner
// answers, so the app's reading is always none there.
struct SystemNetwork {
  std::optional<bool> metered;
  std::optional<Transport> transport;  // wifi, cellular or ethernet only

  // Only a map is read: "metered" when it is a flag, "transport" when it is
  // exactly "wifi", "cellular" or "ethernet". None when neither is there.
  static std::optional<SystemNetwork> fromAnswer(const boost::json::value& answer);
  bool operator==(const SystemNetwork&) const = default;
};

// Where the present MTU measurement runs: written before each measurement,
// read by the path tester.
class MtuScope {
 public:
  struct Scope {
    std::string networkId;
    std::string carrier;  // "rudp", "udp" or "stream"
    bool operator==(const Scope&) const = default;
  };
  void set(Scope scope) { _scope = std::move(scope); }
  void clear() { _scope.reset(); }
  const std::optional<Scope>& scope() const noexcept { return _scope; }

 private:
  std::optional<Scope> _scope;
};

// The engine's capabilities for the performance card. Only a non-empty
// answer is kept: the helper engine answers empty when its request fails,
// and a kept empty set would hide every capability until the app restarts.
class EngineCapabilities {
 public:
  explicit EngineCapabilities(std::shared_ptr<VpnEngine> engine) : _engine(std::move(engine)) {}
  // The kept set, else the engine's answer; a failed call is the empty set.
  boost::asio::awaitable<CapabilitySet> get();
  bool kept() const noexcept { return _kept->has_value(); }

 private:
  std::shared_ptr<VpnEngine> _engine;
  // Shared with a pending `get`, which may end after this holder is gone.
  std::shared_ptr<std::optional<CapabilitySet>> _kept = std::make_shared<std::optional<CapabilitySet>>();
};

struct ThroughputTestArgs {
  bool metered = false;
  std::optional<std::vector<ServerEndpoint>> registry;  // none: the built-in endpoints
  std::optional<std::string> serverId;
};

struct LineSpeedTestArgs {
  // Awaited beside the latency probes; may be empty.
  std::function<boost::asio::awaitable<void>()> alongside;
  std::shared_ptr<LineTestCancel> cancel;
  std::optional<ProxyConfig> proxy;
  std::optional<std::string> serverId;
};

struct ExperimentRunArgs {
  ExperimentAbort abort;
  ExperimentCarrierFn carrier;
  ExperimentCountersFn counters;
  ServerIdSet dialedServerIds;
};

using NetworkMeteredFn = std::function<boost::asio::awaitable<std::optional<SystemNetwork>>()>;
using ConnectionProbeFn =
    std::function<boost::asio::awaitable<ConnectionProbeResult>(VpnServer, std::optional<ProxyConfig>)>;
using SizeRenegotiateFn = std::function<boost::asio::awaitable<ProbeAnswer>()>;
using ThroughputTestFn = std::function<boost::asio::awaitable<ThroughputResult>(ThroughputTestArgs)>;
using LineSpeedTestFn = std::function<boost::asio::awaitable<LineTestOutcome>(LineSpeedTestArgs)>;
using SessionRttProbeFn = std::function<boost::asio::awaitable<std::optional<std::chrono::microseconds>>()>;
using NodeEndpointCheckFn = std::function<boost::asio::awaitable<std::optional<std::string>>(SpeedEndpoint)>;
using ExperimentRunnerFn = std::function<boost::asio::awaitable<ExperimentTestResult>(
    SpeedEndpoint, ExperimentTestPlan, ExperimentRunArgs)>;
// Starts a new stopwatch at each call; the function it returns gives the
// time elapsed on it.
using BudgetWatchFn = std::function<std::function<rt::LoopClock::duration()>()>;
// The MTU of the manual tuning when the manual-MTU setting is on, else none;
// the settings are loaded at each call.
using ManualMtuFn = std::function<std::optional<int>()>;

struct TuningProviders {
  // Platform switches.
  std::string mtuPlatform = "linux";
  AutoUdpAccelPlatforms autoUdpAccelOverride;
  bool autoUdpStartsOn = true;
  bool autoUdpAccelCandidate = true;
  bool cpuStepUpWithoutMachineLoad = false;
  std::set<SizeEngine> negotiatedSizesOverride;
  // Negotiated tunnel sizes are used with this engine.
  bool negotiatedSizesGate = false;
  // Measurements may use the service's in-tunnel node points.
  bool nodeMeasureLive = true;
  std::optional<SpeedEndpoint> autoTestEndpointOverride;
  // Speed experiments may run: only with a host link.
  bool autoExperimentsEnabled = false;
  // An in-tunnel speed test is offered (the diagnostics screen).
  bool inTunnelSpeedTestAvailable = true;

  // Clocks and holders.
  StoreClock clock = storeWallNow;
  std::function<Stopwatch()> stopwatch = [] { return Stopwatch(); };
  std::shared_ptr<AutoTuner> autoTuner;
  std::shared_ptr<MtuScope> mtuScope = std::make_shared<MtuScope>();
  BudgetWatchFn mtuBudgetWatch;

  // Durations.
  std::chrono::milliseconds measureDelay{1000};
  std::chrono::milliseconds mtuBackgroundBudget{10'000};
  std::chrono::seconds networkRedecideCooldown{600};
  std::chrono::seconds networkRedecideConfirm{45};
  std::chrono::seconds sessionCheckpoint{300};
  std::chrono::seconds sessionRttInterval{60};
  // The experiment driver's timing; the lab tool shortens its start delay.
  AutoExperimentTiming experimentTiming = autoExperimentTimingProvider();

  // Measuring functions.
  NetworkMeteredFn networkMetered;
  ConnectionProbeFn connectionProbe;
  // One first-supported sender over the platform's senders, kept as long as
  // the set: a sender that once answered unsupported stays skipped. None
  // when the platform has no sender.
  std::optional<MtuSender> mtuSeedSender;
  std::shared_ptr<MtuTester> mtuTest;
  SizeRenegotiateFn sizeRenegotiate;
  ThroughputTestFn throughputTest;
  LineSpeedTestFn lineSpeedTest;
  SessionRttProbeFn sessionRttProbe;
  NodeEndpointCheckFn nodeEndpointCheck;
  ExperimentRunnerFn experimentRunner;
  std::shared_ptr<EvidenceDigests> evidenceDigests = std::make_shared<NoEvidenceDigests>();
  std::shared_ptr<EngineCapabilities> engineCapabilities;
  // The endpoint memory's manual MTU (its one-time repair compares with it).
  ManualMtuFn manualMtu;
};

// Where the providers are made: the store flag, and the don't-fragment echo
// link of the built-in ICMP sender (none: the Linux link, opened on the
// first probe).
struct TuningWiring {
  bool storeBuild = false;
  std::shared_ptr<DfEchoLink> echoLink;
};

// The Linux desktop's providers for an engine, its host link (none for the
// unavailable and the demo engine) and the settings (may be gone).
TuningProviders linuxTuningProviders(boost::asio::any_io_executor ex, std::shared_ptr<VpnEngine> engine,
                                     const std::shared_ptr<AutoHostLink>& hostLink,
                                     std::weak_ptr<SettingsStore> settings, TuningWiring wiring = {});

// The size engine of an engine: the helper engine is desktopHelper; every
// other engine here (the unavailable and the demo engine) has none.
std::optional<SizeEngine> sizeEngineOf(const VpnEngine& engine, std::string_view platform, bool storeBuild);
// The MTU senders of a platform in the order they are tried: none for
// "macos", "android" and a store build's "windows"; else the built-in ICMP
// sender, then the native channel's (which has no handler on Linux).
std::vector<MtuSender> platformMtuSendersFor(std::string_view platform, bool storeBuild,
                                             std::shared_ptr<DfEchoLink> echoLink = nullptr);
// The MTU tester's senders for one measurement: the helper's probe first
// with the helper engine, then the platform's.
std::vector<MtuSender> mtuTestSendersFor(const std::shared_ptr<VpnEngine>& engine, std::string_view platform,
                                         bool storeBuild, std::shared_ptr<DfEchoLink> echoLink = nullptr);
// The manual-MTU function over the settings.
ManualMtuFn manualMtuOf(std::weak_ptr<SettingsStore> settings);
// The throughput test of a point: 8,000,000 bytes down and 3,000,000 up
// when small (metered or cellular), else 25,000,000 and 10,000,000.
ThroughputTest sizedThroughputTest(boost::asio::any_io_executor ex, SpeedEndpoint endpoint, bool small,
                                   HttpClientFactory clientFactory = defaultHttpClient,
                                   std::optional<ProxyConfig> proxy = std::nullopt);
// The node check of a point: the issue word of a zero-byte download
// ("testPointBusy", "testPointUnreachable"), or none when it answered.
boost::asio::awaitable<std::optional<std::string>> checkNodeEndpoint(
    boost::asio::any_io_executor ex, SpeedEndpoint endpoint,
    HttpClientFactory clientFactory = defaultHttpClient);
// A network whose interface names classify as cellular.
bool cellularByNames(std::span<const std::string> names);
// The line test's speed test (the providers' `lineSpeedTest`): each speed
// host timed with one TCP connect to port 8443 within 2 s (through the
// proxy), then a throughput test per point sized for the network, its
// clients made by `plain` through the run's token.
boost::asio::awaitable<LineTestOutcome> runLineSpeedTest(boost::asio::any_io_executor ex,
                                                         LineSpeedTestArgs args,
                                                         HttpClientFactory plain = defaultHttpClient);

}  // namespace qb::app
