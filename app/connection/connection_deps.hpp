#pragma once

// Everything the connection controller works with, in one aggregate given
// to its constructor: the engine, the stores, the host link, the proxy
// checker, the clock, the random sources, the time limits and the platform
// switches. Nothing in the controller builds a collaborator itself; a test
// replaces any one field and keeps the rest.
//
// The app makes it with `makeConnectionDeps` from what its start-up chose
// (the settings store, the engine, the television flag, the device facts);
// `demoConnectionDeps` is the set without them: the demo engine, empty
// device facts, and no settings store (reading it fails "override at
// startup").

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/device_power_monitor.hpp"
#include "app/connection/diagnostics_controller.hpp"
#include "app/connection/experiment_glue.hpp"
#include "app/connection/fingerprint_providers.hpp"
#include "app/connection/network_cost.hpp"
#include "app/connection/route_providers.hpp"
#include "app/connection/session_notes_records.hpp"
#include "app/connection/stored_learning.hpp"
#include "app/connection/tuning_providers.hpp"
#include "helper/client/helper_client.hpp"
#include "qb_core/account/account_api.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/connection/connect_retry.hpp"
#include "qb_core/device/device_info.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/proxy/discovered_proxies.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/diagnostics_store.hpp"
#include "qb_core/settings/endpoint_memory_store.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/settings/server_directory_store.hpp"
#include "qb_core/settings/settings_controller.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/settings/size_seed_store.hpp"
#include "qb_core/settings/store_clock.hpp"
#include "qb_core/stats/link_monitor.hpp"
#include "qb_core/util/app_log.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb::app {

struct PlanRun;

// A part of the set the app's start-up must supply was read without it.
class UnimplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Makes a log text fit for the app log (credentials, names and addresses
// masked). Every log line that carries outside text goes through it.
using LogScrubber = std::function<std::string(std::string_view)>;

// The time limits of the connection side; tests shorten them.
struct ConnectionTiming {
  // How long the asked-for state shows after a request reached the engine.
  std::chrono::milliseconds settle{5000};
  // Quiet time before the passive sweep may run.
  std::chrono::seconds sweepSettle{30};
  // The reconnect delays of store builds.
  std::vector<std::chrono::seconds> storeReconnectBackoff{
      std::chrono::seconds(1),  std::chrono::seconds(2),   std::chrono::seconds(4),
      std::chrono::seconds(8),  std::chrono::seconds(16),  std::chrono::seconds(32),
      std::chrono::seconds(64), std::chrono::seconds(128), std::chrono::seconds(180)};
  // The retry delays after an instant drop; no jitter is added.
  std::vector<std::chrono::milliseconds> instantDropBackoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(5), std::chrono::seconds(10),
                                                            std::chrono::seconds(30)};
  // After a full server (`busy`) and a sessions limit right after this
  // device's own session (`limit`, within `limitWindow` of it): the one
  // schedule the command-line client follows too.
  RetrySchedule retries = ConnectRetries::schedule();
  // Before each account check through the tunnel after a restricted connect.
  std::chrono::milliseconds restrictedVerifyDelay{3000};
};

struct ConnectionDeps {
  boost::asio::any_io_executor executor;
  std::shared_ptr<VpnEngine> engine;

  // The settings and the stores over its preferences.
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<SettingsController> settingsController;
  std::shared_ptr<SecureStore> secrets;
  std::shared_ptr<CredentialsStore> credentials;
  std::shared_ptr<DiagnosticsStore> diagnosticsStore;
  std::shared_ptr<DiagnosticsController> diagnostics;
  std::shared_ptr<ServerDirectoryStore> serverDirectory;
  std::shared_ptr<EndpointMemoryStore> endpointMemory;
  std::shared_ptr<SizeSeedStore> sizeSeeds;
  std::shared_ptr<AutoLearningStore> learning;
  std::shared_ptr<AutoLedgerStore> ledger;
  // The proxies found on each network ("proxyCandidates"), the same list
  // the proxy lane keeps.
  std::shared_ptr<DiscoveredProxyStore> discoveredProxies;
  // The account service's client, made with the app's device facts; none in
  // the demo set.
  std::shared_ptr<AccountApi> accountApi;

  // None for engines without one (the unavailable and the demo engine).
  std::shared_ptr<AutoHostLink> hostLink;
  std::shared_ptr<AutoInstallSecretStore> installSecret;
  ProxyChecker proxyChecker;
  // A user is signed in and the privacy notice is accepted.
  std::shared_ptr<rt::Observable<bool>> loggedIn;
  std::shared_ptr<AppLog> log;  // may be null
  LogScrubber scrub;
  // The network's cost (NetworkManager through busctl); none reads unknown.
  NetworkCostReader networkCost;
  // Whether the app's window is being drawn, fed by the desktop shell
  // (`appUiDrawingProvider`); true while nobody said otherwise.
  std::shared_ptr<AppUiDrawing> appUiDrawingProvider = std::make_shared<AppUiDrawing>();
  // The device's power monitor; null where none is read (the demo set).
  std::shared_ptr<DevicePowerMonitor> devicePower;
  // The interface set and the fingerprint with its address lookup; a
  // missing one reads as failing.
  FingerprintProviders fingerprints;

  StoreClock now = storeWallNow;
  // The retry jitter, a fraction in [0, 1).
  std::function<double()> retryJitter;
  // The plan's random source (one shared, cryptographically secure).
  RandomSource* planRandom = nullptr;

  // The route choice's connect function, random source and proxy lane.
  RouteProviders route;
  ConnectionTiming timing;
  SessionNotesConfig notes;
  // The tuning side's switches, clocks, tuner and measuring functions.
  TuningProviders tuning;
  // Samples link quality while a session is connected, for the log and the
  // support package; the app's set samples the host's default link. May be
  // null (the demo set).
  std::shared_ptr<LinkMonitor> linkMonitor;
  HostPlatform platform = HostPlatform::linux;
  bool storeBuild = false;
  bool autoPlanSwitch = true;
  // The plan gate's wait, handed through this when set (a lab tool times
  // it); answers the task to wait on.
  std::function<rt::SharedTask<std::optional<AutoCapsV1>>(rt::SharedTask<std::optional<AutoCapsV1>>)>
      planGateWait;
  // A plan run's status offered here first when set; true when it took it
  // (a lab tool drives the plan sessions it made itself).
  std::function<bool(PlanRun&, const VpnStatus&)> planStatusFirst;
  // Told of each stop of a plan run's experiment driver when set (tests
  // count them: a driver stopped again shows nothing of it).
  std::function<void(const PlanRun&)> planDriverStopped;
  bool television = false;
  DeviceInfo device;

  // The settings store; UnimplementedError "override at startup" without one.
  SettingsStore& settingsStore() const;
  void writeLog(std::string_view line) const {
    if (log) log->write(line);
  }
  // The text through the scrubber; without one nothing of it is kept.
  std::string scrubbed(std::string_view text) const { return scrub ? scrub(text) : std::string("-"); }
};

// What the app's start-up chose before the set is made: all required.
struct StartupOverrides {
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<VpnEngine> engine;
  bool television = false;
  DeviceInfo device;
  // The account service's origin and client (the build's by default).
  AccountApiOptions account{};
};

// The app's set: every store over the settings store's preferences, the host
// link of the engine, the credential store over `secrets` (the desktop's
// secret store in the app), the default proxy check. Throws
// std::invalid_argument when an override is missing.
ConnectionDeps makeConnectionDeps(boost::asio::any_io_executor ex, StartupOverrides overrides,
                                  std::shared_ptr<SecureStore> secrets, std::shared_ptr<AppLog> log,
                                  LogScrubber scrub);

// Ends what the set opened: the host link's client, a pending save of the
// endpoint memory. Never fails.
boost::asio::awaitable<void> disposeConnectionDeps(ConnectionDeps& deps);

// The set of a run without start-up: the demo engine, empty device facts, no
// settings store and so none of the stores over it.
ConnectionDeps demoConnectionDeps(boost::asio::any_io_executor ex);

}  // namespace qb::app
