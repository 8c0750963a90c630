#pragma once

// The road of an engine status: the engine's status stream, which statuses
// are dropped (a remote disconnect latches until the user connects again),
// how each becomes the view state, and what the current session learns from
// it (counters, transport, sizes, handshake, day band, the first connect,
// reconnects, its end). It owns the stream's subscription, the remote
// disconnect's latch, the settings the running session took, the waiters of
// the next status and the CPU readings of a sampled measurement; only this
// class writes them. The session, the attempt and the generation stay the
// controller's: the pipeline reads them through the context and changes them
// through named hooks, as it reaches the steps of the flows beside it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/account_checks.hpp"
#include "app/connection/connect_road.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/held_resume.hpp"
#include "app/connection/mtu_work.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/session.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_notes.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/server_bands.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

class ControllerTestView;

// What the pipeline asks of the controller and of the flows beside it.
struct StatusPipelineHooks {
  // ---- the session, the attempt and the intent (the controller's) --------
  // The current session taken away; null when there was none.
  std::function<std::shared_ptr<Session>()> endSession;
  // A remote disconnect: the intent dropped, the attempt retired, the
  // generation moved on, the road abandoned.
  std::function<void()> retire;
  std::function<bool(const AttemptRef&)> isCurrent;
  // The first connect of the current attempt: the user wants to stay
  // connected, from `origin`.
  std::function<void(ConnectOrigin origin)> keepIntent;
  // The sign-in beside a connect, while one runs.
  std::function<std::optional<rt::SharedTask<bool>>()> signIn;
  // The session's record stored in the history.
  std::function<void(Session&)> save;

  // ---- the steps of the flows beside it ------------------------------------
  std::function<void(const VpnStatus&)> logSessionEnd;
  std::function<void(const VpnStatus&)> resumeHeldBlock;
  std::function<void()> cancelProtectedRefresh;
  std::function<void()> startAccountRefreshWindow;
  std::function<void()> refreshWhenProtected;
  // The CPU notes of every status.
  std::function<void(const VpnStatus&)> noteCpuStatus;
  // The status handed to the current plan run, when there is one.
  std::function<void(const VpnStatus&)> planStatus;
  // A plan session's end without an event: the host asked first.
  std::function<void(const std::shared_ptr<Session>&, const std::string& planId, const VpnStatus&)>
      checkPlanEnd;
  std::function<void()> endAutomaticAndRestricted;
  std::function<void(Session&, bool save)> endSessionStats;
  std::function<void(Session&)> startSessionStats;
  std::function<void(Session&)> dropSetup;
  std::function<void(Session&, const VpnStatus&)> startSetup;
  std::function<void(Session&, const VpnStatus&)> replanSetup;
  std::function<void(Session&, const VpnStatus&)> checkSetup;
  std::function<void(Session&, const VpnStatus&)> publishLaneNotes;
  std::function<void(Session&, const VpnStatus&)> rememberRestricted;
  std::function<void(bool connected)> endRestricted;
  std::function<void(Session&, const std::optional<ProxyConfig>&)> verifyAfterRestricted;
  std::function<void(const DiagnosticsEntry&, BandOutcome, const std::optional<std::string>& serverId)>
      recordBand;
  std::function<void(const std::shared_ptr<Session>&, const VpnStatus&)> onEngineError;
  std::function<bool(const Session&, const VpnStatus&)> instantDrop;
  // True when a new plan connect was started for a new network.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<Session>, bool confirm)> safeRedecide;
};

class StatusPipeline {
 public:
  // The components the pipeline hands a status to.
  struct Parts {
    StatusDisplay& display;
    StatusNotes& notes;
    MtuWork& mtu;
    ErrorRetries& retries;
    RouteChoice& routes;
    ConnectRoad& road;
    HeldResume& heldResume;
  };
  using Hooks = StatusPipelineHooks;

  StatusPipeline(const ControllerContext& ctx, Parts parts, Hooks hooks);
  StatusPipeline(const StatusPipeline&) = delete;
  StatusPipeline& operator=(const StatusPipeline&) = delete;

  // The engine's statuses reach `onEngineStatus` from now on; `stop` ends it.
  void subscribe();
  void stop() { _statusSub.cancel(); }

  // One status of the engine: the view state, then the current session.
  void onEngineStatus(const VpnStatus& status);
  // The current session's part of a status; `planChecked` once the host was
  // asked whether a plan session's end is its walk's.
  void _track(const VpnStatus& status, bool planChecked = false);
  // The settings the running session took: kept while connected, gone at
  // its end.
  void trackSessionSettings(VpnState state);
  // After a run of reconnecting: the Automatic re-decision, else the MTU.
  void afterEngineReconnect(const std::shared_ptr<Session>& session);

  // The proxy lane hears whether the session came up through a proxy it
  // found.
  void proxyLaneConnected(bool viaFoundProxy);

  // A remote disconnect latched; an explicit connect clears it.
  bool remoteDisconnected() const noexcept { return _remoteDisconnected; }
  void clearRemoteDisconnect() noexcept { _remoteDisconnected = false; }
  const std::optional<AppSettings>& sessionSettings() const noexcept { return _sessionSettings; }
  // The settings differ from the running session's in what shapes a
  // connect; false while not connected.
  bool tuningDiffersFromSession(const AppSettings& settings) const;
  // A new road took its settings: the running session's go.
  void forgetSessionSettings() noexcept { _sessionSettings.reset(); }
  // Completed at the next status; a waiter dropped when its wait ended.
  void addStatusWaiter(rt::Completer<void> waiter) { _statusWaiters.push_back(std::move(waiter)); }
  void dropStatusWaiter(const rt::Completer<void>& waiter);
  // The statuses' CPU readings go to `readings` while a sampled action
  // runs; `endCpuReadings` stops it when `readings` is still the list.
  void takeCpuReadings(std::shared_ptr<std::vector<double>> readings) { _cpuPercents = std::move(readings); }
  void endCpuReadings(const std::shared_ptr<std::vector<double>>& readings);

 private:
  friend class ControllerTestView;

  void _remoteDisconnect(const VpnStatus& status);
  void _trackConnected(const std::shared_ptr<Session>& session, const VpnStatus& status);
  void _trackReconnecting(Session& session, const VpnStatus& status);
  void _trackError(const std::shared_ptr<Session>& session, const VpnStatus& status);
  void _trackDisconnected(Session& session, const VpnStatus& status);
  void _firstConnect(const std::shared_ptr<Session>& session, const VpnStatus& status);
  void _recordHandshake(Session& session, const VpnStatus& status);
  void _markFoundProxy(Session& session);
  void _learnSni(Session& session, const VpnStatus& status);
  void _scheduleMemorySave();

  const ControllerContext& _ctx;
  StatusDisplay& _display;
  StatusNotes& _notes;
  MtuWork& _mtu;
  ErrorRetries& _retries;
  RouteChoice& _routes;
  ConnectRoad& _road;
  HeldResume& _heldResume;
  Hooks _hooks;

  rt::Subscription _statusSub;
  bool _remoteDisconnected = false;
  std::optional<AppSettings> _sessionSettings;
  std::vector<rt::Completer<void>> _statusWaiters;
  // The statuses' CPU readings while a sampled action runs.
  std::shared_ptr<std::vector<double>> _cpuPercents;
};

}  // namespace qb::app
