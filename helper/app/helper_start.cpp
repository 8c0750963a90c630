/*
 * Builds the running helper from its configuration and takes it down again. startHelper prepares
 * the host, removes what an earlier client left, installs the port guard, and builds the backend,
 * the engine and at last the IPC server, so that clients are served only after crash recovery. The
 * services are joined by shared pointers and some plain references; the keep list holds them in
 * building order. The resulting HelperApp owns that list and the closures that stop the server,
 * the engine and the guard.
 */
#include "helper/app/helper_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <system_error>

#include "helper/engine/kill_switch/file_kill_switch_store.hpp"
#include "helper/engine/mac_install_id.hpp"
#include "helper/engine/mtu/frag_memory.hpp"
#include "helper/engine/run/server_resolution.hpp"
#include "helper/engine/tunnel_engine.hpp"
#include "helper/ipc/server/ipc_connection_source.hpp"
#include "helper/ipc/server/ipc_server.hpp"
#include "helper/ipc/server/session_owner.hpp"
#include "helper/ipc/server/unix_socket_listener.hpp"
#include "helper/platform/linux/cpu/device_state.hpp"
#include "helper/platform/linux/cpu/linux_cpu_source.hpp"
#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/platform/linux/firewall/nft_kill_switch.hpp"
#include "helper/platform/linux/firewall/nft_rpc_guard.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/linux/net/tunnel_echo_probe.hpp"
#include "helper/platform/port_owner.hpp"
#include "helper/softether/client_features.hpp"
#include "helper/softether/client_log_tail.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/client_service.hpp"
#include "helper/softether/secret_files.hpp"
#include "helper/softether/softether_backend.hpp"
#include "helper/support/client_log_pruner.hpp"
#include "helper/support/diag_logs_service.hpp"
#include "helper/support/session_end_log.hpp"
#include "helper/util/file_install_secret_store.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/mtu/linux_df_echo_link.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::helper {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// keep must be in building order, since the destructor empties it from the back.
HelperApp::HelperApp(Log log, Steps steps, std::vector<std::shared_ptr<void>> keep)
    : _log(std::move(log)), _steps(std::move(steps)), _keep(std::move(keep)) {}

HelperApp::~HelperApp() {
  // Later services hold on to earlier ones by reference: release them in
  // reverse order of building.
  while (!_keep.empty()) _keep.pop_back();
}

// Stops the app once, in a fixed order: the stop hook, the IPC server, the engine, the port guard.
// Exceptions derived from std::exception are logged and do not reach the caller.
asio::awaitable<void> HelperApp::stop() {
  if (_stopped) co_return;
  // Set before the first co_await, so a second call made while the first is suspended does
  // nothing. That second call returns at once and does not wait for the first to finish.
  _stopped = true;
  _log.info("stopping");
  if (_steps.stopHook) {
    try {
      _steps.stopHook();
    } catch (const std::exception& e) {
      _log.error("stop hook failed: " + rt::errorText(e));
    }
  }
  // Each step runs even when the one before it failed: the engine must still
  // take its host changes down when the socket could not be closed.
  auto stepOf = [this](const std::function<asio::awaitable<void>()>& step,
                       const char* what) -> asio::awaitable<void> {
    // A step may be left empty; calling an empty std::function would throw.
    if (!step) co_return;
    try {
      co_await step();
    } catch (const std::exception& e) {
      _log.error(std::string(what) + " failed: " + rt::errorText(e));
    }
  };
  // The server goes first so that requests no longer reach an engine that is shutting down. The
  // guard goes last, so the management port stays covered until the engine is done. Each call is
  // awaited at once, which keeps the closure and its reference arguments alive while the step
  // runs.
  co_await stepOf(_steps.stopIpc, "IPC server stop");
  co_await stepOf(_steps.shutdownEngine, "engine shutdown");
  co_await stepOf(_steps.removeGuard, "port guard removal");
}

// Asks the id command for the user number. Its output ends in a newline, so it is trimmed before
// the comparison; empty or other output gives false.
asio::awaitable<bool> runsAsRoot(CommandRunner& runner) {
  std::vector<std::string> args{"-u"};
  auto result = co_await runner.run("id", std::move(args));
  co_return trimAscii(result.output) == "0";
}

// Makes the run folder and its private subfolder. The filesystem calls that create them throw on
// failure, and startHelper lets that end the start.
asio::awaitable<void> prepareRunDirectory(CommandRunner& runner, const std::string& runDir) {
  const std::string privateDir = runDir + "/private";
  // With an error code is_directory does not throw; a failed check counts as no folder, and the
  // create call then reports the real trouble.
  std::error_code ec;
  // The mode of a folder the helper did not make is not the helper's to
  // change (a configured /tmp would lose its sticky bit).
  if (!fs::is_directory(runDir, ec)) {
    fs::create_directories(runDir);
    std::vector<std::string> runArgs{"755", runDir};
    // A new folder's mode depends on the umask, so it is set outright. 755 lets other users pass
    // through to the socket, which lies in this folder by default.
    co_await runner.run("chmod", std::move(runArgs));
  }
  if (!fs::is_directory(privateDir, ec)) fs::create_directories(privateDir);
  // Unlike the run folder, the private one gets its mode on each start, also when it was there
  // before, because it belongs to the helper alone.
  std::vector<std::string> privateArgs{"700", privateDir};
  co_await runner.run("chmod", std::move(privateArgs));
}

// Puts a backslash before each character with a meaning in a regular expression, so that the text
// matches itself: "a.b" becomes "a\.b".
std::string escapeProcessPattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Ends a client left running from this directory and then removes its configuration files. It has
// to run before the helper starts a client of its own, which would match the same executable path.
asio::awaitable<void> stopStrayClient(CommandRunner& runner, const std::string& softetherDir, const Log& log,
                                      HelperWait wait, const std::string& procRoot) {
  // This directory's client only, told by the executable's real path: a
  // command line anyone can write matches nothing.
  const auto pids = findClientPids(softetherDir + "/vpnclient", procRoot);
  if (!pids.empty()) {
    // The "--" ends the options, so what follows is read as process numbers: kill -TERM -- 812
    // 813.
    std::vector<std::string> args{"-TERM", "--"};
    for (int pid : pids) args.push_back(std::to_string(pid));
    auto result = co_await runner.run("kill", std::move(args));
    // The result decides only about the log line. The wait below follows a failed kill too, for
    // instance when the process had just ended by itself.
    if (result.ok()) log.info("stopped a stray vpnclient from a previous run");
    // Gives the client time to end before its files are removed; the signal alone does not wait
    // for that.
    co_await wait(kStrayClientSettle);
  }
  for (const char* name : {"vpn_client.config", "vpn_client.config.bak"}) {
    const fs::path path = fs::path(softetherDir) / name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is still found, and
    // remove then deletes the link and not its target.
    const auto status = fs::symlink_status(path, ec);
    // A missing file is the normal case. Any other error stops the start, as an old configuration
    // could otherwise stay in place unnoticed.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw std::runtime_error("cannot check " + path.string() + ": " + ec.message());
    if (fs::exists(status)) fs::remove(path);
  }
}

// Turns the feature facts into log lines without logging them. Four info lines are always there;
// the two error lines appear only when connects will be refused, so the result has four to six
// entries.
std::vector<std::pair<LogLevel, std::string>> clientFeatureLines(const ClientFeatureFacts& f) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  lines.emplace_back(LogLevel::info,
                     f.rpcPassword ? "vpnclient management port: random password for this run "
                                     "(QUILLBARROW_RPC_PASSWORD_FILE_V1)"
                                   : "vpncmd cannot read the RPC password from a file "
                                     "(QUILLBARROW_RPC_PASSWORD_FILE_V1 missing): the management port has "
                                     "no password");
  if (!f.managementPortProtected)
    lines.emplace_back(LogLevel::error,
                       "nothing keeps other local processes away from the vpnclient management port (no RPC "
                       "password, no guard): every connect will be refused (reinstall or update the app)");
  if (!f.serverName)
    lines.emplace_back(
        LogLevel::error,
        "vpnclient/vpncmd do not both carry QUILLBARROW_SERVER_NAME_V1: the server certificate "
        "name cannot be verified, every connect will be refused (reinstall or update the app)");
  lines.emplace_back(LogLevel::info,
                     f.sniName ? "vpnclient sends the node name as SNI on an IP dial "
                                 "(QUILLBARROW_SNI_NAME_V1)"
                               : "vpnclient sends no SNI on an IP dial (QUILLBARROW_SNI_NAME_V1 missing)");
  // The fallback counts only together with the server name option: sniFallback without sniName
  // gives the second text.
  lines.emplace_back(LogLevel::info,
                     f.sniName && f.sniFallback
                         ? "vpnclient runs the no-SNI tier (tls.noSni, QUILLBARROW_SNI_FALLBACK_V1)"
                         : "no no-SNI tier (QUILLBARROW_SNI_FALLBACK_V1 missing): tls.noSni not announced");
  lines.emplace_back(LogLevel::info,
                     f.transportSelect
                         ? "vpnclient takes a transport selection (QUILLBARROW_TRANSPORT_SELECT_V1)"
                         : "vpnclient races every transport (no transport selection)");
  return lines;
}

// Each call makes a new Redactor. startIpcServer later hands the logger's redactor to the
// diagnostics service as well.
std::shared_ptr<HelperLogger> stderrLogger(LogLevel level) {
  return std::make_shared<HelperLogger>(std::make_shared<Redactor>(), HelperLogger::standardErrorSink(),
                                        level);
}

namespace {

// Reads the link /proc/self/exe, which names the running executable; an empty string means it
// could not be read.
std::string helperSelfPath() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

std::vector<std::string> helperHostNames() {
  char name[256] = {};
  // One byte less than the buffer is offered: a cut-off name may come without its terminator, and
  // the zeroed last byte then ends it. A failure or an empty name gives an empty list.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return {};
  return {std::string(name)};
}

// Suspends only this coroutine; the timer lives in its frame until the wait is over.
asio::awaitable<void> helperWaitFor(std::chrono::milliseconds d) {
  rt::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The client's command output is read in English.
void setClientLanguage(const HelperConfig& c, const Log& log) {
  try {
    // Logged only when the call reports true. A failure is a warning and the start goes on.
    if (ensureEnglishLangConfig(c.softetherDir)) log.info("vpnclient language set to English (lang.config)");
  } catch (const std::exception& e) {
    log.warn("lang.config not set to English: " + rt::errorText(e));
  }
}

// The Linux services the backend and the engine build on.
struct HostServices {
  std::shared_ptr<LinuxNetwork> network;
  std::shared_ptr<NftKillSwitch> killSwitch;
  std::shared_ptr<ProcessClientService> clientService;
  std::shared_ptr<LinuxCpuSource> cpuSource;
};

// Builds the host services and adds each to keep after those it uses. The runner must already be
// in keep, because the device state takes it by reference. Of the objects made here, only the four
// that later steps need are returned.
HostServices buildHostServices(const asio::any_io_executor& executor, const HelperConfig& c,
                               const LinuxPaths& paths, const std::shared_ptr<SystemCommandRunner>& runner,
                               const Log& log, const std::string& self,
                               std::vector<std::shared_ptr<void>>& keep) {
  auto echoLink = std::make_shared<LinuxDfEchoLink>(executor);
  keep.push_back(echoLink);
  LinuxNetworkSettings networkSettings;
  networkSettings.routeReadsOnChange = true;
  // One network object serves later as routes, tunnel link, DNS, path probe and recovery for the
  // engine, and also answers the backend's interface questions.
  auto network = std::make_shared<LinuxNetwork>(runner, paths, log, self, echoLink, networkSettings);
  keep.push_back(network);
  auto killSwitch = std::make_shared<NftKillSwitch>(runner, paths);
  keep.push_back(killSwitch);
  auto clientService = std::make_shared<ProcessClientService>(c.softetherDir, runner, log);
  keep.push_back(clientService);
  auto deviceFiles = std::make_shared<LinuxDeviceFiles>();
  keep.push_back(deviceFiles);
  // Without a system bus, busctl is not started only to fail every 30 s.
  auto deviceState = std::make_shared<LinuxDeviceState>(executor, *runner, *deviceFiles, sinceStart,
                                                        [] { return systemBusMayAnswer(); });
  keep.push_back(deviceState);
  auto cpuSource = std::make_shared<LinuxCpuSource>(
      // The closure keeps the device state (and what it reads through)
      // alive as long as the CPU source that refers to it.
      [clientService, deviceState, deviceFiles, runner]() -> std::optional<std::int64_t> {
        // The process number is asked for at each call, so a client started again later is
        // followed without rebuilding the source.
        if (auto pid = clientService->pid()) return *pid;
        return std::nullopt;
      },
      *deviceState);
  keep.push_back(cpuSource);
  return {network, killSwitch, clientService, cpuSource};
}

struct ClientBackend {
  // Set when vpncmd reads the RPC password from a file.
  std::shared_ptr<ClientRpcAuth> auth;
  std::shared_ptr<SoftEtherBackend> backend;
};

// The client build's features and the SoftEther backend.
ClientBackend buildClientBackend(const asio::any_io_executor& executor, const HelperConfig& c,
                                 const LinuxPaths& paths, const std::shared_ptr<SystemCommandRunner>& runner,
                                 const Log& log, const HostServices& host,
                                 const std::shared_ptr<NftRpcGuard>& guard) {
  // Feature checks and the backend use these two binaries from the configured directory. The
  // closures below copy the paths, the port and the shared pointers instead of capturing c, which
  // refers to a parameter of startHelper and is gone once that coroutine ends.
  const std::string vpnclient = c.softetherDir + "/vpnclient";
  const std::string vpncmd = c.softetherDir + "/vpncmd";
  std::shared_ptr<ClientRpcAuth> auth;
  // Without this feature auth stays null and the backend is built without it; startHelper later
  // reads that null as "no RPC password" for its log lines.
  if (nativeRpcPasswordFile(vpncmd))
    auth = std::make_shared<ClientRpcAuth>(c.softetherDir,
                                           std::make_shared<PosixSecretFiles>(paths.privateDir), log);
  auto network = host.network;
  SoftEtherDeps se;
  se.clientService = host.clientService;
  se.secretFiles = std::make_shared<PosixSecretFiles>(paths.privateDir);
  se.log = log;
  // The shared pointer in the closure keeps the network alive as long as the backend holds the
  // closure.
  se.tunnelInterfaceExists = [network] { return network->tunnelInterfaceExists(); };
  se.setTunnelMac = [network](Mac mac) { return network->setTunnelMac(mac); };
  se.ensureRpcGuard = [guard] { return guard->ensure(); };
  se.checkManagementPort = [port = c.managementPort](int pid) { return checkPortOwner(port, pid); };
  se.clientLog = std::make_shared<ClientLogTail>(c.clientLogDir());
  // The sense is turned round: allowing a missing guard in the configuration means that the build
  // does not require one.
  se.build.guardRequired = !c.allowNoRpcGuard;
  se.build.serverName = nativeServerName(vpnclient, vpncmd);
  // Runs the same check again on the files as they are at that moment, while the value above is
  // fixed at start.
  se.build.recheckServerName = [vpnclient, vpncmd] { return nativeServerName(vpnclient, vpncmd); };
  se.build.sniName = nativeSniName(vpnclient, vpncmd);
  se.build.sniFallback = nativeSniFallback(vpnclient, vpncmd);
  se.build.sizeNegotiation = nativeSizeNegotiation(vpnclient, vpncmd);
  se.build.transportSelect = nativeTransportSelect(vpnclient, vpncmd);
  // One probe object is shared by all calls of the closure, and it is asked only when the backend
  // calls, not during start.
  auto cloudProbe = std::make_shared<NoSoftEtherCloudProbe>(vpnclient);
  se.build.noSoftEtherCloud = [cloudProbe] { return cloudProbe->call(); };
  auto backend = std::make_shared<SoftEtherBackend>(executor, c.softetherDir, runner, auth, std::move(se));
  return {auth, backend};
}

// The stores and the tunnel engine.
std::shared_ptr<TunnelEngine> buildTunnelEngine(const asio::any_io_executor& executor, const HelperConfig& c,
                                                const Log& log, const std::string& self,
                                                const HostServices& host,
                                                const std::shared_ptr<SoftEtherBackend>& backend,
                                                const std::shared_ptr<NftRpcGuard>& guard,
                                                std::vector<std::shared_ptr<void>>& keep) {
  // Both stores are of the same class and differ only in their file, one for the install secret
  // and one for the MAC install id.
  auto installSecret = std::make_shared<FileInstallSecretStore>(c.installSecretFile(), log);
  auto macStore = std::make_shared<FileInstallSecretStore>(c.macInstallIdFile(), log);
  keep.push_back(installSecret);
  keep.push_back(macStore);
  const auto& network = host.network;
  // The engine gets what it needs through this struct. Closures stored in it must hold shared
  // pointers or copies, as the engine outlives this function and the configuration c refers to.
  EngineDeps deps;
  deps.executor = executor;
  deps.log = log;
  deps.hostRoutes = network;
  deps.tunnelLink = network;
  deps.dnsConfig = network;
  deps.pathProbe = network;
  deps.networkRecovery = network;
  deps.tunnelProbe = tunnelEchoProbeFactory();
  deps.backend = backend;
  deps.killSwitch = host.killSwitch;
  // The store gets the ruleset builder as a function, so it can turn rules into nft text itself.
  // Intent and rules lie in the state folder, the mark of a lift in the run folder.
  deps.killSwitchStore = std::make_shared<FileKillSwitchStore>(
      c.killSwitchIntentFile(), c.killSwitchRulesFile(),
      [](const KillSwitchRules& r) { return buildNftRuleset(r); }, c.killSwitchLiftedFile());
  deps.hostResolver = std::make_shared<SystemHostResolver>();
  deps.cpuSource = host.cpuSource;
  deps.fragMemory = std::make_shared<FragMemory>(std::make_shared<FileFragMemoryStore>(c.fragMemoryFile()));
  deps.installSecret = [installSecret] { return installSecret->secret(); };
  deps.macInstallId = macInstallIdReader(macStore);
  // Passes the engine's bridge port on to the guard, which connects the two without either being
  // built with the other's type; an empty optional is handed on as it is.
  deps.onBridgePort = [guard](std::optional<int> port) { return guard->setBridgePort(port); };
  deps.selfPath = self;
  return std::make_shared<TunnelEngine>(std::move(deps));
}

// The client log pruner and the session-end log; what stops them is the
// app's stop hook.
std::function<void()> startSessionLogs(const asio::any_io_executor& executor, const HelperConfig& c,
                                       const Log& log, const std::shared_ptr<TunnelEngine>& engine,
                                       const std::shared_ptr<SoftEtherBackend>& backend,
                                       std::vector<std::shared_ptr<void>>& keep) {
  // Starts the pruner and links the session-end log to the engine. The caller must keep the
  // returned function and run it at shutdown, as it is what stops both.
  auto pruner = std::make_shared<ClientLogPruner>(executor, c.clientLogDir(), log);
  keep.push_back(pruner);
  pruner->start();
  auto sessionEnd = std::make_shared<SessionEndLog>(
      log, [backend] { return backend->lastEndHint(); }, [backend] { return backend->lastServer(); });
  keep.push_back(sessionEnd);
  engine->setSessionEndNotes(sessionEnd);
  // The status map names the transport only while connected.
  auto endSubscription = std::make_shared<rt::Subscription>(engine->status().listen(
      [weakEngine = std::weak_ptr<TunnelEngine>(engine), sessionEnd](const VpnStatus& s) {
        std::optional<std::string> transport;
        auto engine = weakEngine.lock();
        // The full status map is built only for a connected state. In other states, or when the
        // engine is gone, transport stays empty and the status is still passed on.
        if (engine && s.state == VpnState::connected) {
          const auto map = engine->statusMap(s);
          if (const auto* t = map.if_contains("transport"); t && t->is_string())
            transport = std::string(t->as_string());
        }
        sessionEnd->onStatus(s, transport);
      }));
  // HelperApp::stop runs this before the engine shuts down. The session-end log hears of the stop
  // first and then loses its subscription, so the statuses of the shutdown itself do not reach it.
  return [pruner, sessionEnd, endSubscription] {
    pruner->stop();
    sessionEnd->helperStopping();
    *endSubscription = {};
  };
}

// The diagnostics logs and the IPC server.
std::shared_ptr<IpcServer> startIpcServer(const asio::any_io_executor& executor, const HelperConfig& c,
                                          const Log& log, const HelperLogger& logger,
                                          const std::shared_ptr<SystemCommandRunner>& runner,
                                          const std::shared_ptr<UnixSocketListener>& listener,
                                          const std::shared_ptr<TunnelEngine>& engine,
                                          std::vector<std::shared_ptr<void>>& keep) {
  // Each source has a name, a reader and its own size cap. The first reads the journal through the
  // command runner, the second the client's log folder.
  std::vector<DiagLogSource> sources;
  sources.emplace_back("helper", journaldReader(runner), kHelperLogCap);
  sources.emplace_back("vpnclient", clientLogReader(c.clientLogDir()), kClientLogCap);
  auto diag = std::make_shared<DiagLogsService>(std::move(sources), helperHostNames(), logger.redactor);
  keep.push_back(diag);
  // The dependencies are matched by position. The two owner stores have the same type, so swapping
  // them would compile and mix up the current and the last owner.
  auto server = IpcServer::create(
      executor,
      IpcServer::Deps{connectionsOf(listener), engine, log, c.peerPolicy, HostPolicy(c.allowAnyHost),
                      std::make_shared<FileSessionOwnerStore>(c.sessionOwnerFile()),
                      std::make_shared<FileSessionOwnerStore>(c.lastOwnerFile()), diag});
  keep.push_back(server);
  // From here on clients are served. The listener was bound earlier, so those who connected in the
  // meantime have been waiting in its queue.
  server->start();
  return server;
}

}  // namespace

// Performs the start in a fixed order and returns the finished app. The parameters are taken by
// value because a coroutine keeps them in its frame, so c stays valid across each co_await. An
// exception that is not caught here ends the start, and no app is returned.
asio::awaitable<std::shared_ptr<HelperApp>> startHelper(asio::any_io_executor executor, HelperConfig config,
                                                        std::shared_ptr<HelperLogger> logger) {
  const Log log(logger);
  const HelperConfig& c = config;
  // Everything built here lives as long as the app; later entries may hold
  // references to earlier ones.
  std::vector<std::shared_ptr<void>> keep;

  // 1. The client's command output is read in English.
  setClientLanguage(c, log);

  // 2, 3, 4. Host paths, the run directory, leftover command scripts.
  const LinuxPaths paths = LinuxPaths::forDirectories(c.runDir, c.stateDir);
  auto runner = std::make_shared<SystemCommandRunner>();
  // First in the list, so released last: nearly everything built later runs commands through it.
  keep.push_back(runner);
  co_await prepareRunDirectory(*runner, c.runDir);
  try {
    sweepLeftoverCommandFiles(paths.privateDir, log);
  } catch (const std::exception&) {
    // A script that stays is overwritten by the next command of its kind.
  }

  // 5. The Linux services.
  const std::string self = helperSelfPath();
  // Has to follow the lines above, as it needs the paths and a runner that is already kept.
  const HostServices host = buildHostServices(executor, c, paths, runner, log, self, keep);

  // 6. No client of an earlier run, no configuration of it.
  co_await stopStrayClient(*runner, c.softetherDir, log, helperWaitFor);

  // 7. The management-port guard.
  auto guard =
      std::make_shared<NftRpcGuard>(runner, paths, log, c.allowNoRpcGuard, std::nullopt, c.managementPort);
  keep.push_back(guard);
  // Installed before the backend exists, so the port is covered before the helper can start a
  // client of its own.
  co_await guard->install();

  // 8. The client build's features and the SoftEther backend.
  const ClientBackend client = buildClientBackend(executor, c, paths, runner, log, host, guard);
  // auth may be null. It is not added to keep, since the backend was given the shared pointer.
  const auto& auth = client.auth;
  const auto& backend = client.backend;
  keep.push_back(backend);

  // 9. The socket: a stale file is gone, connections queue until the server
  // starts.
  auto listener = co_await UnixSocketListener::bind(c.socketPath);
  keep.push_back(listener);

  // 10. The stores and the tunnel engine.
  auto engine = buildTunnelEngine(executor, c, log, self, host, backend, guard, keep);
  // Added after the backend, the guard and the stores it was built with, so the list lets go of it
  // before them.
  keep.push_back(engine);

  // 11, 12. Crash recovery before any client is served; the warm-up runs
  // alongside.
  co_await engine->recover();
  // Not awaited, so the start goes on while the warm-up is at work.
  engine->warmUp();

  // 13, 14. The client log pruner and the session-end log.
  std::function<void()> stopHook = startSessionLogs(executor, c, log, engine, backend, keep);

  // 15. The diagnostics logs and the IPC server.
  auto server = startIpcServer(executor, c, log, *logger, runner, listener, engine, keep);

  // 16, 17.
  log.info("quillbarrow-helper listening on " + c.socketPath);
  // The facts are given by position in the order of the struct's fields; two swapped flags would
  // compile and log the wrong text.
  for (const auto& [level, line] :
       clientFeatureLines({auth != nullptr, backend->managementPortProtected(), backend->supportsServerName(),
                           backend->sniName(), backend->sniFallback(), backend->transportSelect()}))
    log.write(level, line);

  HelperApp::Steps steps;
  steps.stopHook = std::move(stopHook);
  // These closures own shared pointers, so the server, the engine and the guard are still there
  // when stop calls them.
  steps.stopIpc = [server] { return server->stop(); };
  steps.shutdownEngine = [engine] { return engine->shutdown(); };
  steps.removeGuard = [guard] { return guard->remove(); };
  // Ownership passes to the app here: keep is moved, with its order intact for the release in
  // reverse.
  co_return std::make_shared<HelperApp>(log, std::move(steps), std::move(keep));
}

}  // namespace qb::helper
