/*
 * Assembles the collaborators the controller is given, for the app or for a run without start-up,
 * and ends what the app's set opened. The app's set is filled step by step in one aggregate, and
 * later steps read fields set by earlier ones, so the order of assignments matters: the stores
 * need the settings store's preferences, and the tuning side needs the engine and the host link.
 * Both sets share the same random sources and proxy check.
 */
#include "app/connection/connection_deps.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "process/program_call.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/engine/demo_engine.hpp"
#include "qb_core/settings/error_type_name.hpp"
#include "qb_core/stats/link_probe.hpp"

namespace qb::app {
namespace {

// A fraction in [0, 1) from the secure random source: 53 random bits.
double secureFraction() {
  std::array<std::uint8_t, 8> bytes{};
  secureRandom().fill(std::span<std::uint8_t>(bytes));
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  // The shift drops 11 of the 64 bits; the 53 left fit a double exactly, so the division does not
  // round and the largest result stays just below 1. Bytes 0x80 and seven zeros give 2^63, shifted
  // 2^52, and so 0.5.
  return static_cast<double>(v >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

ProxyChecker defaultProxyChecker() {
  return [](ProxyConfig proxy) { return checkProxy(std::move(proxy)); };
}

// The app's one link monitor: the machine's default link through the
// kernel's tables and `iw` (not found, it only leaves the Wi-Fi figures
// out), on the wall clock, with the interface set the fingerprint keys by.
std::shared_ptr<LinkMonitor> hostLinkMonitor(boost::asio::any_io_executor ex,
                                             std::shared_ptr<CommandRunner> runner,
                                             FingerprintProviders::InterfaceSetFn interfaces,
                                             std::shared_ptr<AppLog> log) {
  LinkMonitor::Probe probe = [iw = programCall(std::move(runner), "iw")]()
      -> boost::asio::awaitable<std::optional<boost::json::object>> {
    LinkProbeOptions options;
    // The capture lives in the lambda object, not in the coroutine's frame; it is copied out
    // before the first wait inside the body, and nothing after that wait reads it.
    options.runIw = iw;
    co_return co_await linuxLinkProbe(std::move(options));
  };
  LinkMonitor::Now now = [] {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  };
  return LinkMonitor::create(std::move(ex), std::move(probe), std::move(now), std::move(interfaces),
                             std::move(log));
}

}  // namespace

SettingsStore& ConnectionDeps::settingsStore() const {
  if (!settings) throw UnimplementedError("override at startup");
  return *settings;
}

ConnectionDeps makeConnectionDeps(boost::asio::any_io_executor ex, StartupOverrides overrides,
                                  std::shared_ptr<SecureStore> secrets, std::shared_ptr<AppLog> log,
                                  LogScrubber scrub) {
  // Checked before anything is moved out of the overrides; the settings store is dereferenced a
  // few lines below.
  if (!overrides.settings || !overrides.engine || !secrets)
    throw std::invalid_argument("the settings store, the engine and the secret store are required");
  ConnectionDeps d;
  d.executor = ex;
  d.engine = std::move(overrides.engine);
  d.settings = std::move(overrides.settings);
  d.television = overrides.television;
  d.device = std::move(overrides.device);

  const auto& prefs = d.settings->prefsHandle();
  d.settingsController = std::make_shared<SettingsController>(*d.settings);
  d.secrets = std::move(secrets);
  // Must follow the line above: the move left the parameter empty, and only the field still holds
  // the store.
  d.credentials = std::make_shared<CredentialsStore>(*d.secrets);
  d.diagnosticsStore = std::make_shared<DiagnosticsStore>(prefs, "website");
  d.diagnostics = std::make_shared<DiagnosticsController>(d.diagnosticsStore);
  d.serverDirectory = std::make_shared<ServerDirectoryStore>(prefs);
  // The manual MTU the memory's one-time repair compares with: the manual
  // profile's, when the user set it.
  d.endpointMemory = std::make_shared<EndpointMemoryStore>(prefs, ex, manualMtuOf(d.settings));
  d.sizeSeeds = std::make_shared<SizeSeedStore>(prefs);
  d.learning = std::make_shared<AutoLearningStore>(prefs);
  d.ledger = std::make_shared<AutoLedgerStore>(prefs);
  // Reads the preferences afresh on every call, as the lane's own store.
  d.discoveredProxies = std::make_shared<DiscoveredProxyStore>(prefs);
  d.accountApi = std::make_shared<AccountApi>(d.device, std::move(overrides.account));

  // Needs the engine set above; the tuning providers below take the result.
  d.hostLink = autoHostLinkProvider(d.engine);
  d.installSecret = std::make_shared<SecureAutoInstallSecretStore>(d.secrets);
  d.proxyChecker = defaultProxyChecker();
  d.loggedIn = std::make_shared<rt::Observable<bool>>(false);
  d.log = std::move(log);
  // Uses the log field, as the parameter was moved away one line earlier, and the clock the
  // aggregate starts with.
  d.route.proxyLane = makeProxyLane(prefs, d.log, d.now);
  d.scrub = std::move(scrub);
  d.retryJitter = secureFraction;
  d.planRandom = &secureRandom();
  // One runner serves the network cost, the power source and the link monitor's probe.
  auto runner = std::make_shared<SystemCommandRunner>();
  d.networkCost = networkCostReader(runner);
  d.devicePower = std::make_shared<DevicePowerMonitor>(ex, linuxDevicePowerSource(runner));
  // The store build switch still has its default here, false.
  d.tuning = linuxTuningProviders(ex, d.engine, d.hostLink, d.settings, {d.storeBuild, nullptr});
  d.fingerprints = hostFingerprintProviders();
  // Comes after the fingerprints, whose interface set it is handed.
  d.linkMonitor = hostLinkMonitor(ex, runner, d.fingerprints.interfaceSet, d.log);
  return d;
}

boost::asio::awaitable<void> disposeConnectionDeps(ConnectionDeps& deps) {
  if (deps.devicePower) deps.devicePower->dispose();
  if (deps.linkMonitor) deps.linkMonitor->dispose();
  if (deps.route.proxyLane) deps.route.proxyLane->dispose();
  // The field is emptied before the wait, so a second call meanwhile finds no link to end, while
  // the local pointer keeps this one alive until its dispose has finished.
  if (auto link = std::exchange(deps.hostLink, nullptr)) co_await link->dispose();
  if (deps.endpointMemory) {
    try {
      deps.endpointMemory->dispose();
    } catch (const std::exception& e) {
      // Only the error's type is logged, so its message text stays out of the log.
      deps.writeLog("endpoints: the endpoint memory was not saved (" + errorTypeName(e) + ")");
    }
  }
}

ConnectionDeps demoConnectionDeps(boost::asio::any_io_executor ex) {
  ConnectionDeps d;
  d.executor = ex;
  d.engine = std::make_shared<FakeVpnEngine>(ex);
  d.device.form.clear();
  d.device.install.clear();
  d.proxyChecker = defaultProxyChecker();
  d.loggedIn = std::make_shared<rt::Observable<bool>>(false);
  d.retryJitter = secureFraction;
  d.planRandom = &secureRandom();
  // The host link was never set here and the settings are passed empty, so the tuning side gets
  // the engine alone.
  d.tuning = linuxTuningProviders(ex, d.engine, d.hostLink, {}, {d.storeBuild, nullptr});
  d.fingerprints = hostFingerprintProviders();
  return d;
}

}  // namespace qb::app
