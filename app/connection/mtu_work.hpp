#pragma once

// The after-connect work and the MTU of a live session: what runs once a
// session is first connected (the wait for negotiated sizes, the MTU ladder
// with its 30 s gap per network, the reconnect it may ask for, the quick
// test; after_connect.cpp), the re-probe and the renegotiation of sizes with
// the run snapshot a measurement is judged against (mtu_reprobe.cpp), the
// user's re-test and the advice beside a manual MTU (mtu_retest.cpp), and
// the MTU rules of an Automatic plan (mtu_plan_rules.cpp). It owns whether
// the re-test display saw the tunnel drop; what a run learned is in the MTU
// memory it is given, what a session learned in the session. It reaches the
// rest through the controller's context, the tuning (the platform's MTU,
// the network's flags, the manual advice) and named hooks for the flows
// beside it: the quick test, the reconnect for the MTU, the app's own
// measurement count, the record's save.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "app/connection/mtu_memory.hpp"
#include "app/connection/mtu_run.hpp"
#include "app/connection/session.hpp"
#include "app/connection/view_records.hpp"
#include "qb_core/mtu/mtu_ladder.hpp"
#include "qb_core/mtu/mtu_tester.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"
#include "qb_core/ranking/network_flags.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

class ConnectTuning;

// What the MTU work asks of the flows beside it.
struct MtuWorkHooks {
  // Why the quick test need not run, or none; the quick test itself.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::shared_ptr<Session>)>
      quickTestCovered;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Session>, bool duringSetup)> measure;
  // Disconnects keeping the intent and connects again, for the MTU; the
  // same without waiting, a failure logged as `failed`.
  std::function<boost::asio::awaitable<void>(bool trial)> reconnect;
  std::function<void(std::function<boost::asio::awaitable<void>()> step, std::string failed)> detachReconnect;
  // A measurement of the app's own begins and ends ("testing").
  std::function<void()> beginTest;
  std::function<void()> endTest;
  // The session's record stored; the endpoint memory saved soon.
  std::function<void(Session&)> save;
  std::function<void()> scheduleMemorySave;
  // The proxy a connect would use now, and this network's fingerprint.
  std::function<boost::asio::awaitable<std::optional<ProxyConfig>>()> proxy;
  std::function<rt::SharedTask<NetworkFingerprint>(const std::optional<ProxyConfig>&)> fingerprint;
};

class MtuWork {
 public:
  using Hooks = MtuWorkHooks;
  struct Parts {
    const ConnectTuning& tuning;
    MtuMemory& memory;
  };
  MtuWork(const ControllerContext& ctx, Parts parts, Hooks hooks);
  MtuWork(const MtuWork&) = delete;
  MtuWork& operator=(const MtuWork&) = delete;

  // ---- after connecting (after_connect.cpp) ---------------------------------
  // Starts the after-connect sequence of the session.
  void _afterConnected(const std::shared_ptr<Session>& session);
  // The size wait, the ladder, the reconnect it asks for, the quick test.
  boost::asio::awaitable<void> _afterConnectedRun(std::shared_ptr<Session> session);
  // Runs the ladder; true when the controller should reconnect for the MTU.
  boost::asio::awaitable<bool> _connectMtu(std::shared_ptr<Session> session, bool again = false);
  boost::asio::awaitable<MtuLadderRun> _mtuLadder(std::shared_ptr<Session> session, bool again);
  // At most one measurement in 30 s on a network, unless this session's top
  // is higher; `force` (a trial, a due verification) passes unless the
  // network gave no value 3 times in the last day. `what` names it in the log.
  bool _mtuGapAllows(const Session& session, std::string_view what, bool force = false);
  boost::asio::awaitable<void> _remeasureAfterReconnect(std::shared_ptr<Session> session);

  // ---- the re-probe and the session checks (mtu_reprobe.cpp) ----------------
  // After an engine reconnect: a re-probe once the entry counts more than
  // 2 reconnects, else an Automatic session measures again under the gap.
  void afterEngineReconnectMtu(const std::shared_ptr<Session>& session);
  void reprobeIfWanted(const std::shared_ptr<Session>& session);
  // `why`: "stalls", "reconnects" or "user" (always forced).
  boost::asio::awaitable<std::optional<Reprobed>> reprobe(std::shared_ptr<Session> session, std::string why,
                                                          bool force = false);
  // Steps 5 on of a re-probe that may run: none when the session was lost.
  boost::asio::awaitable<std::optional<Reprobed>> _reprobeRun(std::shared_ptr<Session> session,
                                                              std::string why, bool force);
  bool _shouldReconnectForAdvice(MtuAdvice advice, bool mtuPlanned, bool automatic) const;
  MtuRun mtuRunFor(const Session& session);
  // On true the measurement is in the network's flags (when the run has some).
  bool mtuRunKept(const Session& session, const MtuRun& run, std::optional<int> live);
  void _logMtuMeasurement(Session* session, const MtuTester& tester);
  // "rudp", "udp" or "stream": what carries the tunnel now.
  std::string _mtuCarrier() const;
  static bool _restrictedRoute(const std::optional<std::string>& transport);
  int _ladderCeiling(const Session& session, const NetworkFlags& flags) const;
  int tunnelTop(const Session& session) const;
  void _stampMtu(const Session& session);
  // The session is the controller's, connected, while mounted.
  bool _live(const Session& session) const;
  // The session asked for sizes and the engine negotiated them.
  bool sessionNegotiated(const Session& session) const;
  boost::asio::awaitable<MtuRetestKind> renegotiate(std::shared_ptr<Session> session);
  // The session's setup ended: true when it completed (at once without one).
  boost::asio::awaitable<bool> _awaitSetup(std::shared_ptr<Session> session);

  // ---- the user's re-test and the manual advice (mtu_retest.cpp) -----------
  // True when a size renegotiation started, false for a negotiated session
  // that cannot be re-tested now, none otherwise.
  boost::asio::awaitable<std::optional<bool>> recheckMtu();
  boost::asio::awaitable<ManualMtuAdvice> manualMtuAdvice(AppSettings settings);
  // A measurement shown to the user only; nothing is stored.
  boost::asio::awaitable<MtuRetest> _measureForDisplay(std::shared_ptr<Session> session);
  static MtuRetest _mtuRetestOf(const MtuLadderOutcome& outcome);
  void _showMtuRetest(std::optional<MtuRetest> retest, const Session* session);
  // The change to the re-test offer at a new state: none for no change; a
  // value whose inner is empty removes the offer.
  std::optional<std::optional<MtuRetest>> retestAfterStatus(VpnState state);
  // After a re-test that reconnects, the tunnel was seen leaving connected.
  bool retestSawDrop() const noexcept { return _retestSawDrop; }

  // ---- the plan's MTU (mtu_plan_rules.cpp) -----------------------------------
  // An Automatic decision holds the MTU still (no trial) while it runs an
  // experiment, a round, a promotion check or a count re-check.
  static bool planHoldsMtu(const std::optional<AutoDecision>& decision);
  // The MTU of a plan and whether it is a trial above the verified value.
  std::pair<int, bool> planMtu(const NetworkFingerprint& fingerprint,
                               const std::vector<DiagnosticsEntry>& history, MillisTime now,
                               bool trialsAllowed) const;
  // Whether a plan stage at `stageMtu` is verified after connecting.
  bool planMtuVerify(const NetworkFingerprint& fingerprint, int stageMtu, MillisTime now, int planMtu) const;

 private:
  void _log(std::string_view line) const { _ctx.log(line); }
  MillisTime _now() const { return _ctx.now(); }
  std::string _networkIdOf(const Session& session) const { return session.entry.fingerprint.id(); }

  const ControllerContext& _ctx;
  const ConnectTuning& _tuning;
  MtuMemory& _mtuMemory;
  Hooks _hooks;
  bool _retestSawDrop = false;
};

}  // namespace qb::app
