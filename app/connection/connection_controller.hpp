#pragma once

// The desktop app's one connection controller: it owns the app's VPN
// connection and publishes the one ConnectionViewState that every screen and
// the tray show. Everything runs on the loop's one thread; the controller
// never blocks, and every asynchronous step checks after each wait that the
// controller is still mounted and, on the connect road, that its attempt is
// still current.
//
// Each flow (the connect road, the status pipeline, the retries, the account
// checks, the session tuning, the Automatic plan) lives in its own source
// file or component, README.md says which. Tests build the controller over
// fakes (ControllerHarness) and read its effects; no step is virtual.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connection/account_checks.hpp"
#include "app/connection/connection_deps.hpp"
#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/latency_measure.hpp"
#include "app/connection/session_end.hpp"
#include "app/connection/view_records.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/mtu/mtu_ladder.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/server_bands.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

// The components (controller_parts.hpp builds and wires them).
class AttemptSlot;
class ConnectRoad;
class ConnectSequence;
class ConnectTuning;
class DirectoryKeeper;
class EndpointSweep;
class EngineErrors;
class ErrorRetries;
class HeldResume;
class LineTestSteps;
class MtuMemory;
class MtuWork;
class NetworkFingerprints;
class PlanExperiments;
class PlanGate;
class PlanPath;
class PlanRedecide;
class RememberedRoutes;
class RestrictedMode;
class RouteChoice;
class SessionMeasure;
class SessionStatsKeeper;
class SetupReadiness;
class SignIn;
class StatusDisplay;
class StatusNotes;
class StatusPipeline;
class SweepScheduler;
class TestNow;
struct ControllerContext;
struct Session;
// The hooks each component is built with, each made in its flow's file.
struct ConnectRoadHooks;
struct EngineErrorsHooks;
struct FingerprintTunnel;
struct MtuWorkHooks;
struct PlanExperimentsHooks;
struct PlanPathHooks;
struct PlanRedecideHooks;
struct RestrictedModeHooks;
struct SignInHooks;
struct StatusNotesHooks;
struct StatusPipelineHooks;

// What tests read and plant beyond the public face (app/tests/connection/).
class ControllerTestView;
struct LineTestPathAnswer;
struct LineTestTarget;

class ConnectionController {
  // What tests read and plant beyond the public face.
  friend class ControllerTestView;

 public:
  using Listener = std::function<void(const ConnectionViewState& previous, const ConnectionViewState& next)>;

  // Sets the fields to their first values and starts the CPU stopwatch;
  // nothing else until `build`.
  explicit ConnectionController(ConnectionDeps deps);
  // Tears down when built and not yet torn down.
  virtual ~ConnectionController();
  ConnectionController(const ConnectionController&) = delete;
  ConnectionController& operator=(const ConnectionController&) = delete;

  // Subscribes to the engine, the settings and the sign-in state, asks the
  // engine for its present status without waiting, and returns (and
  // publishes) the first view state. Once.
  const ConnectionViewState& build();
  // Cancels every subscription and every timer the controller owns. Once;
  // afterwards the controller is no longer mounted.
  void tearDown();

  const ConnectionViewState& state() const noexcept { return _state.value(); }
  rt::Subscription listen(Listener listener) { return _state.listen(std::move(listener)); }
  bool mounted() const noexcept { return _built && _life.alive(); }
  const ConnectionDeps& deps() const noexcept { return _deps; }

  // Starts a connect road; an automatic start only with `autoConnect` on.
  // Completes when that road has ended, or at once when the connect is
  // dropped; route failures end in the view state, never here
  // (ConnectSequence).
  boost::asio::awaitable<void> connect(ConnectOrigin origin = ConnectOrigin::manual);

  // Ends the session (SessionEnd::disconnect): every attempt in flight
  // retires; without `preserveIntent` the user's wish to stay connected goes
  // too. Fails only when the engine's disconnect fails.
  using DisconnectOptions = SessionEnd::DisconnectOptions;
  boost::asio::awaitable<void> disconnect(DisconnectOptions options);
  boost::asio::awaitable<void> disconnect() { return disconnect(DisconnectOptions{}); }
  // The user reconnect from a blocked state belongs to a store build; here
  // it returns at once.
  boost::asio::awaitable<void> reconnect();

  // Measures a TCP connect time to every server of the automatic choice,
  // records it in the endpoint memory and publishes `latencies`: at most
  // kLatencyDialsAtOnce connects at a time, and one run at a time (a call
  // while one runs waits for it; LatencyMeasure).
  static constexpr std::size_t kLatencyDialsAtOnce = LatencyMeasure::kLatencyDialsAtOnce;
  boost::asio::awaitable<void> measureLatencies();
  // The display name of a server id; none for an unknown one.
  std::optional<std::string> serverLabel(const std::string& id);
  // Whether the app is in front, for the passive sweep; nothing before `build`.
  void setForeground(bool foreground);
  // The user's standing wish to be connected dropped (the quit's).
  void clearConnectedIntent();

  // ---- Line test (LineTestSteps) -------------------------------------------
  // The server a connect would use now with `proxy`, and the path MTU to
  // it outside the tunnel.
  boost::asio::awaitable<LineTestTarget> lineTestTarget(std::optional<ProxyConfig> proxy);
  boost::asio::awaitable<std::optional<LineTestPathAnswer>> lineTestPathMtu(LineTestTarget target,
                                                                            bool viaProxy);
  // The proxy a connect would use now.
  boost::asio::awaitable<std::optional<ProxyConfig>> lineTestProxy() const { return _proxy(); }
  // -----------------------------------------------------------------------

  // ---- sign-in (SignIn), account and server directory (account.cpp) ----
  // Signs in (the proxy checked first) and keeps the credentials and the
  // account. Never throws; `AccountUnreachable` "busy" while a road runs.
  boost::asio::awaitable<LoginResult> login(std::string user, std::string password);
  // Ends the session and forgets the account: credentials, account cache,
  // Automatic learning, the account's ledger entries. A failing engine does
  // not stop it. The directory, the proxy password and the settings stay.
  boost::asio::awaitable<void> logout();
  // Checks the stored account; false only when it was refused or none is
  // stored.
  boost::asio::awaitable<bool> refreshAccount();
  // A screen's check of the account (the main screen at its first show, the
  // settings page): refreshAccount, and while the service could not be
  // reached (or the keyring did not answer), the same check again after
  // each of kAccountCheckRetries, until one answers. A check at start on a
  // busy machine, or before its network is up, would otherwise leave the
  // account shown stale until the next connect. A later call starts the
  // delays anew; sign-out and the tear-down end them.
  boost::asio::awaitable<bool> checkAccount();
  static constexpr const auto& kAccountCheckRetries = AccountChecks::kAccountCheckRetries;
  // The server directory in memory: the stored one until a fetch replaced it.
  const std::optional<ServerDirectory>& directory() { return _dir(); }
  // The keeper of the directory, for the screens and the tests.
  DirectoryKeeper& directories() noexcept { return _directories; }
  // The network fingerprints of the connect road.
  NetworkFingerprints& fingerprints() noexcept { return _fingerprintCache; }
  // What this run learned of the MTU measurements.
  MtuMemory& mtuMemory() noexcept { return _mtuMemory; }
  // The gate of the connects that resume a held block.
  HeldResume& heldResume() noexcept { return _heldResume; }
  // The retries after engine errors and the pending port retry.
  ErrorRetries& retries() noexcept { return _retries; }
  // The checks of the stored account.
  AccountChecks& accountChecks() noexcept { return _accounts; }
  // Sign-in and sign-out, the check beside a fast connect, the keyring.
  SignIn& signIn() noexcept { return _signIn; }
  // The route choice: restricted mode, the remembered route, the CDN lane.
  RouteChoice& routes() noexcept { return _routes; }
  // The engine's last status and the optimistic display over it.
  StatusDisplay& display() noexcept { return _display; }
  // The notes of every status and the CPU samples they keep.
  StatusNotes& notes() noexcept { return _notes; }
  // The connect road's pick and launch, and the capabilities it keeps.
  ConnectRoad& road() noexcept { return _road; }
  // The tuning decision and the MTU seed of a connect.
  ConnectTuning& tuning() noexcept { return _tuning; }

  // The after-connect work and the MTU of a live session.
  MtuWork& mtuWork() noexcept { return _mtu; }
  // The quick test, the test points' holds, the stalls and "testing".
  SessionMeasure& sessionMeasure() noexcept { return _measures; }
  // A session's statistics from its first connected status to its end.
  SessionStatsKeeper& sessionStats() noexcept { return _stats; }
  // The plan gate, the network cost and the metered questions.
  PlanGate& planGate() noexcept { return _planGating; }
  // The re-decision of a plan on a new network.
  PlanRedecide& redecision() noexcept { return _redecision; }
  // The Automatic plan path: the plan run in force, its send, its statuses
  // and fallbacks, the user test's reconnect.
  PlanPath& planPath() noexcept { return _planPath; }
  // The speed experiments of a plan run and the user's speed test.
  PlanExperiments& experiments() noexcept { return _experiments; }
  // The engine's status stream and what each status does.
  StatusPipeline& pipeline() noexcept { return _pipeline; }

  // ---- the MTU of a live session (MtuWork) ----------------------------------
  // The user's MTU re-check of the connected session: true when a size
  // renegotiation started, false for a negotiated session that cannot be
  // re-tested now, none otherwise (a re-probe ran, or nothing could).
  boost::asio::awaitable<std::optional<bool>> recheckMtu();
  // The advice beside a manual MTU for the present network, and the MTU the
  // running tunnel uses.
  boost::asio::awaitable<ManualMtuAdvice> manualMtuAdvice(AppSettings settings);

  // ---- restricted mode (RestrictedMode) ----------------------------------
  // Accepts the waiting offer: a new manual attempt walks the restricted
  // routes. Completes when that road ends; nothing without an offer.
  boost::asio::awaitable<void> connectRestricted();
  // Drops the waiting offer and its error (a captive portal's stays).
  void declineRestricted();
  // The offer, the stage machine, TCP off and the WSS CDN lane.
  RestrictedMode& restrictedMode() noexcept { return _restricted; }
  // The route memory of restricted mode.
  RememberedRoutes& rememberedRoutes() noexcept { return _remembered; }

 protected:
  // The reconnect for a new MTU (SessionEnd::reconnectForMtu); tests call it.
  boost::asio::awaitable<void> _reconnectForMtu(bool trial = false);
  // The servers of the directory, or the two built-in servers without one.
  std::vector<VpnServer> _servers();

  // ---- the connect road --------------------------------------------------
  // The manual proxy with the stored proxy password (SignIn::proxy).
  boost::asio::awaitable<std::optional<ProxyConfig>> _proxy() const;

  // The fingerprint lookups in flight, waited for at most 3 s.
  boost::asio::awaitable<void> _fingerprintLookupsDone();

  // This network's fingerprint for the proxy in force (NetworkFingerprints).
  rt::SharedTask<NetworkFingerprint> _fingerprint(const std::optional<ProxyConfig>& proxy);
  // The stored account checked through the proxy (AccountChecks); false
  // only when the credentials were refused or there are none.
  boost::asio::awaitable<bool> _refreshAccount(std::optional<ProxyConfig> proxy);
  // Ends the session the road may have handed over, for `endedBy`
  // (ConnectSequence::disconnectFor).
  boost::asio::awaitable<void> _disconnectFor(SessionStop endedBy);
  // -----------------------------------------------------------------------

  // The network's key for its cost (the plan gate's reading and cache).
  static std::optional<std::string> _costNetOf(const NetworkFingerprint& fp);

  // ---- test now, the user test's reconnect and forgetting what was learned
  // (test_now.cpp) ------------------------------------------------------------
 public:
  // The diagnostics screen's test of the connected session (TestNow): the
  // user test Automatic mode offers, else the MTU measure, the quick test,
  // one record in the history and one reconnect when the MTU is clearly too
  // large. Ignored while not connected or while a test runs; an error
  // reaches the caller once the test count is released.
  boost::asio::awaitable<void> runTestNow();
  // Forgets every learned fact about networks, routes, tuning and Automatic
  // learning. Credentials, settings, the account cache, the experiment
  // ledger and the install secret stay. A store that fails stops it there.
  boost::asio::awaitable<void> forgetLearned();
  // The settings differ from the running session's in what shapes a connect;
  // false while not connected.
  bool tuningDiffersFromSession(const AppSettings& settings) const;
  // keep without a measurement or at the profile's MTU, lowerNextTime up
  // to 40 bytes below it, reconnect further below.
  static MtuAdvice testNowMtuAdvice(std::optional<int> measured, int profileMtu) noexcept;

 protected:
  bool _signedIn() const;

  // What an engine error reads of a session and its endpoints (EngineErrors).
  static FailedRoute _failedRoute(const Session& session);
  static std::optional<ServerEndpoint> _ipBesideName(const ServerEndpoint& endpoint,
                                                     const std::vector<ServerEndpoint>& endpoints);
  // -----------------------------------------------------------------------

  // Getters of the collaborators.
  VpnEngine& _engine() const { return *_deps.engine; }
  SettingsStore& _settings() const { return _deps.settingsStore(); }
  EndpointMemoryStore& _memory() const { return *_deps.endpointMemory; }
  const ProxyChecker& _checker() const { return _deps.proxyChecker; }
  const std::optional<ServerDirectory>& _dir();

  // Stores the session's record in the history while mounted; a store that
  // fails is logged, the pipeline goes on.
  void _save(Session& session);
  void _publish(const ConnectionViewState::Changes& changes);
  void _log(std::string_view line) const { _deps.writeLog(line); }
  MillisTime _now() const { return _deps.now(); }

  ConnectionDeps _deps;
  rt::Observable<ConnectionViewState> _state;
  rt::LifeToken _life;
  bool _built = false;
  bool _tornDown = false;
  rt::Subscription _settingsSub;
  rt::Subscription _selfSub;

  // The components and their wiring (controller_parts.hpp), built right
  // after the fields above; each is reached through its reference below.
  struct Parts;
  std::unique_ptr<Parts> _parts;
  // What the components reach of the controller.
  ControllerContext& _ctx;
  // The network fingerprints; it reads the tunnel through `_fingerprintTunnel`.
  NetworkFingerprints& _fingerprintCache;
  // The server directory and its fetches.
  DirectoryKeeper& _directories;
  // The engine's status and the optimistic display over it.
  StatusDisplay& _display;
  // The notes of every status: warm-up, CPU samples, UDP watch, sizes.
  StatusNotes& _notes;
  // The generation, the attempt, the session, the connected intent and the
  // session's end.
  AttemptSlot& _slot;
  // Held kill switch and reconnect.
  HeldResume& _heldResume;
  // The retries after engine errors.
  ErrorRetries& _retries;
  // The account checks.
  AccountChecks& _accounts;
  // Sign-in and sign-out, the check beside a fast connect, the keyring.
  SignIn& _signIn;
  // What an engine error does; its retries are `_retries`'.
  EngineErrors& _errors;
  // The route choice: restricted mode, the remembered route, the CDN lane.
  RouteChoice& _routes;
  // The MTU measurements of this run of the app, per network.
  MtuMemory& _mtuMemory;
  // The road's pick and launch; the flows it hands to stay here.
  ConnectRoad& _road;
  // Restricted mode over the route choice.
  RestrictedMode& _restricted;
  // The route memory of restricted mode.
  RememberedRoutes& _remembered;
  // The tuning decision and the MTU seed.
  ConnectTuning& _tuning;
  // The after-connect work and the MTU of a live session.
  MtuWork& _mtu;
  // The session's setup readiness.
  SetupReadiness& _setup;
  // The engine's status stream and what each status does.
  StatusPipeline& _pipeline;
  // The passive endpoint sweep and its scheduler.
  EndpointSweep& _sweeps;
  // The Automatic plan path: the plan run and the user test's reconnect.
  PlanPath& _planPath;
  // The plan gate, the network cost and the gate's cache.
  PlanGate& _planGating;
  // The line test's target and path MTU.
  LineTestSteps& _lineTest;
  // The re-decision of a plan on a new network.
  PlanRedecide& _redecision;
  // The speed experiments of a plan run and the user's speed test.
  PlanExperiments& _experiments;
  // The quick test, the test points' holds, the stalls, "testing".
  SessionMeasure& _measures;
  // A session's statistics: the sampler, the checkpoints, the summary.
  SessionStatsKeeper& _stats;
  // The entry of the connect road and the hand-over of its session.
  ConnectSequence& _sequence;
  // The disconnect, the reconnects and the kill switch's settings change.
  SessionEnd& _ends;
  // The settings page's latencies.
  LatencyMeasure& _latencies;
  // Test now.
  TestNow& _testNow;

 private:
  ConnectionViewState _initialState() const;
  void _firstStatus();
  void _scheduleMemorySave();
  // What the road's pick and launch ask of the flows here.
  ConnectRoadHooks _roadHooks();
  RestrictedModeHooks _restrictedHooks();
  MtuWorkHooks _mtuHooks();
  StatusNotesHooks _notesHooks();
  SignInHooks _signInHooks();
  EngineErrorsHooks _errorHooks();
  PlanRedecideHooks _redecideHooks();
  PlanPathHooks _planHooks();
  PlanExperimentsHooks _experimentHooks();
  StatusPipelineHooks _pipelineHooks();
  std::string _networkIdOf(const Session& session) const { return session.entry.fingerprint.id(); }
  FingerprintTunnel _fingerprintTunnel() const;

  // ---- Settings page ------------------------------------------------------
 public:
  // The engine's capabilities, asked once and kept; empty while the engine
  // has not answered (it is asked again next time).
  boost::asio::awaitable<CapabilitySet> engineCapabilities();
  // -------------------------------------------------------------------------
};

}  // namespace qb::app
