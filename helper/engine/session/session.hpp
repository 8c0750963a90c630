#pragma once

// One connect's session: the checked request and what the run learns and
// decides along the way, its cancel flag and signal, and the completion of
// its run. Made per connect, never reused, held by shared_ptr by the engine
// and by every coroutine of its run.
//
// Cancellation is cooperative: `cancel` only sets the flag and fires the
// signal; every wait of the run goes through `sleep` or `orCancel` (or
// checks `cancelled()` right after), and a command already started runs to
// its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/engine/mtu/session_mtu.hpp"
#include "helper/engine/session/connect_timeline.hpp"
#include "helper/platform/virtual_mac.hpp"
#include "helper/softether/tunnel_status.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/or_cancel.hpp"

namespace qb::helper {

class CdnDialer;
class PlanRun;
class SessionBridge;

struct SessionStart {
  // A held block was in place when the session started.
  bool blockHeld = false;
  // Names resolved before the previous session was stopped: name -> addresses.
  std::map<std::string, std::vector<std::string>> preResolved;
  // Every entry of the run is a relay entry.
  bool allRelay = false;
};

struct SessionEnd {
  // The stop that cancelled this session asked to keep the kill-switch block.
  bool keepBlock = false;
  // The stop gave up waiting for the run and cleaned up without it; the
  // run's later end does nothing.
  bool abandoned = false;
  // This session's kill-switch intent is on disk.
  bool intentSaved = false;
};

struct AttemptHistory {
  // How long the last account connect command took.
  std::optional<std::chrono::microseconds> lastSetup;
  // When the session's last tunnel was lost; on the boot clock, so that a
  // sleep of the machine counts as time gone by.
  std::optional<rt::BootClock::time_point> lostAt;
  // The gateway of the last lease: what supervision probes first.
  std::optional<std::string> tunnelGateway;
};

struct SessionCdn {
  // Servers not to try again in this session.
  std::set<std::string> refused;
  // Addresses and ports the CDN lanes may use.
  std::set<std::string> laneIps;
  std::set<int> lanePorts;
  // The CDN lane dialers of the run, by server id, and the local bridge the
  // VPN client is pointed at while a CDN entry is tried.
  std::map<std::string, std::shared_ptr<CdnDialer>> dialers;
  std::shared_ptr<SessionBridge> bridge;
};

// A try connected in this session (it is tried again on every reconnect); a
// try failed before any connected (later attempts go straight to the race);
// the terminal client failure of the last try.
struct DirectRudpState {
  bool up = false;
  bool off = false;
  std::optional<TunnelFailure> failure;
};

// The lane of the plan step running now and the profile its stage applies.
struct PlanStepState {
  std::optional<AutoLane> lane;
  std::optional<TuningProfile> applied;
};

class Session {
 public:
  Session(ConnectRequest request, bool tcpOnly, std::optional<int> transports, VirtualMacPolicy macPolicy,
          AutoIntent intent, std::shared_ptr<PlanRun> plan = nullptr);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Given at the start.
  ConnectRequest request;
  bool tcpOnly = false;
  // Transport selection bits: tcp 1, udp 2, dns 4, icmp 8; none for no selection.
  std::optional<int> transports;
  VirtualMacPolicy macPolicy;
  // Set for an Automatic plan.
  std::shared_ptr<PlanRun> plan;
  // The host intent the session belongs to.
  AutoIntent intent;

  // What the engine found when it started the session, and the run's set-up.
  SessionStart start;
  // What the run and its stop decide about the session's end.
  SessionEnd end;
  // What the attempts learned that later attempts use.
  AttemptHistory history;
  // The session's CDN lanes.
  SessionCdn cdn;
  // Direct R-UDP tries of this session.
  DirectRudpState directRudp;
  // In a plan: the step running now (set by the plan walk for every step).
  PlanStepState planStep;
  // The tunnel MTU facts of this session.
  SessionMtu mtu;
  // The debug lines of where the connect's time goes.
  ConnectTimeline timeline;

  // Whether the session runs an Automatic plan.
  bool runsPlan() const noexcept { return plan != nullptr || planStep.lane.has_value(); }

  // Cancellation.
  // Sets the flag and fires the signal; later calls change nothing.
  void cancel() { _cancel.cancel(); }
  bool cancelled() const noexcept { return _cancel.isCancelled(); }
  // The signal itself, for a wait that races it in its own way.
  const rt::CancelToken& cancelToken() const noexcept { return _cancel; }

  // Waits `d`, or less when the session is cancelled meanwhile; returns at
  // once when it already is.
  boost::asio::awaitable<void> sleep(rt::LoopClock::duration d);

  // The outcome of `op` (its value, or its error thrown), or none when the
  // session is cancelled first. When it is cancelled first, or already was,
  // `op` is left to run to its end on its own: its result is dropped and a
  // late error goes to the late-error sink. For void, true when `op` ended
  // and false when the cancel came first. `op` must not refer to the
  // caller's locals.
  template <class T>
  boost::asio::awaitable<rt::OrCancelResult<T>> orCancel(boost::asio::awaitable<T> op);

  // Where a late error of an operation left behind by `orCancel` goes
  // (default: the process's unhandled-error log).
  void setLateError(rt::LateError sink) { _lateError = std::move(sink); }

  // The run.
  // The run's completion, set once when the run is started. A second call
  // is a programming error: throws std::logic_error.
  void setDone(rt::SharedTask<void> run);
  bool hasDone() const noexcept { return _done.has_value(); }
  // Whether the run has ended (false while none was set).
  bool ended() const noexcept { return _done && _done->isCompleted(); }
  // Waits at most `limit` for the run to end: true when it ended in time.
  // A run that failed has ended too; its error is reported once to the
  // process's unhandled-error log. Without a run set, true at once.
  boost::asio::awaitable<bool> waitDone(rt::LoopClock::duration limit);

 private:
  rt::CancelToken _cancel;
  rt::LateError _lateError;
  std::optional<rt::SharedTask<void>> _done;
  bool _doneErrorReported = false;
};

template <class T>
boost::asio::awaitable<rt::OrCancelResult<T>> Session::orCancel(boost::asio::awaitable<T> op) {
  if (!_cancel.isCancelled()) {
    auto race = rt::orCancel(std::move(op), _cancel, _lateError);
    co_return co_await std::move(race);
  }
  // Already cancelled: the operation was asked for, so it still runs, but
  // nobody waits for it.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto sink = _lateError;
  auto report = [sink](std::exception_ptr e) {
    if (!e || rt::isCancellation(e)) return;
    if (sink)
      sink(e);
    else
      rt::reportUnhandled(e);
  };
  if constexpr (std::is_void_v<T>)
    boost::asio::co_spawn(executor, std::move(op), report);
  else
    boost::asio::co_spawn(executor, std::move(op), [report](std::exception_ptr e, T) { report(e); });
  co_return rt::OrCancelResult<T>{};
}

}  // namespace qb::helper
