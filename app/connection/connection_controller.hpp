#pragma once

// The desktop app's one connection controller: it owns the app's VPN
// connection and publishes the one ConnectionViewState that every screen and
// the tray show. Everything runs on the loop's one thread; the controller
// never blocks, and every asynchronous step checks after each wait that the
// controller is still mounted and, on the connect road, that its attempt is
// still current.
//
// Each flow (the connect road, the status pipeline, the retries, the account
// checks, the session tuning, the Automatic plan) is a component of its own
// (README.md says which); the controller's parts (controller_parts.hpp)
// build and wire them, and the public face below forwards to them. Tests
// build the controller over fakes (ControllerHarness) and reach a component
// through ControllerTestView; no step is virtual.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/connection/account_checks.hpp"
#include "app/connection/connection_deps.hpp"
#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/latency_measure.hpp"
#include "app/connection/session_end.hpp"
#include "app/connection/view_records.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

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
  boost::asio::awaitable<std::optional<ProxyConfig>> lineTestProxy() const;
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
  const std::optional<ServerDirectory>& directory();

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

  // ---- test now and forgetting what was learned (TestNow) -----------------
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

  // ---- Settings page ------------------------------------------------------
  // The engine's capabilities, asked once and kept; empty while the engine
  // has not answered (it is asked again next time).
  boost::asio::awaitable<CapabilitySet> engineCapabilities();
  // -------------------------------------------------------------------------

 protected:
  // The collaborators, and the components with their wiring
  // (controller_parts.hpp, built right after the fields below); the lab's
  // tools reach both from a subclass.
  ConnectionDeps _deps;

 private:
  rt::Observable<ConnectionViewState> _state;
  rt::LifeToken _life;
  bool _built = false;
  bool _tornDown = false;
  rt::Subscription _settingsSub;
  rt::Subscription _selfSub;

 protected:
  struct Parts;
  std::unique_ptr<Parts> _parts;

 private:
  ConnectionViewState _initialState() const;
  void _firstStatus();
  void _publish(const ConnectionViewState::Changes& changes);
};

}  // namespace qb::app
