#pragma once

// The Automatic plan path: a connect the plan gate hands to the helper
// becomes one plan sent (plan_path.cpp, plan_send.cpp): the manual proxy,
// the credentials, the account and the directory checked as the connect
// road checks them, this account's learning and its evidence context, the
// TCP profile, the MTU and the test gate chosen, the plan built on the
// core's builder, the session and the plan run recorded, the helper's reply.
// Then the plan's statuses (plan_status.cpp): what each Automatic event
// teaches the endpoint memory and the session record, the plan's end and
// its fallbacks (a direct plan after a proxied one, a desktop proxy, the
// captive portal's offer, "no server answered"), the journal folded into
// the learning (learning_ingest.cpp); beside them the speed policy and the
// run's UDP note (speed_policy_note.cpp), the CPU class of the learning
// (learning_context.cpp) and the reconnect for a user test.
//
// It owns the plan run in force and the user test a reconnect was made for;
// only this class writes them (a run made elsewhere, as the lab tool's, is
// adopted). It reaches the rest through the controller's context, the
// components it is handed, and named hooks: the session's hand-over and
// its statistics, the stop of a run's driver, and the experiments of a run.
// The host link and the proxy lane's run are the deps' (tests script them).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/experiment_glue.hpp"
#include "qb_core/account/account_info.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/optimizer/auto_learning.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"
#include "qb_core/proxy/proxy_lane.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/ranking/server_bands.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/speed/speed_endpoint.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

class ConnectRoad;
class EndpointPick;
class SessionLaunch;
class ConnectTuning;
class DirectoryKeeper;
class ErrorRetries;
class MtuWork;
class NetworkFingerprints;
class PlanGate;
class SignIn;
class StatusDisplay;
class StatusNotes;
class StatusPipeline;

// What the plan path asks of the controller and of the flows beside it.
struct PlanPathHooks {
  // ---- the session, its attempt and its statistics (the controller's) ----
  // The controller's session replaced by `next` (none: dropped); the one
  // before it is returned.
  std::function<std::shared_ptr<Session>(std::shared_ptr<Session> next)> exchangeSession;
  std::function<void(Session&, bool save)> endSessionStats;
  std::function<bool(const AttemptRef&)> isCurrent;
  // The user wants to stay connected, from `origin`.
  std::function<void(ConnectOrigin origin)> keepIntent;
  // The plan's request carries this kill switch.
  std::function<void(bool killSwitch)> launchedWith;
  std::function<void(const DiagnosticsEntry&, BandOutcome, const std::optional<std::string>& serverId)>
      recordBand;
  // The same server by address beside a name among `endpoints`.
  std::function<std::optional<ServerEndpoint>(const ServerEndpoint&, const std::vector<ServerEndpoint>&)>
      ipBesideName;
  // The server's in-tunnel point did not answer lately.
  std::function<bool(const std::string& serverId)> nodeMeasureKnownMissing;
  // The stored account checked through the proxy.
  std::function<boost::asio::awaitable<bool>(std::optional<ProxyConfig>)> refreshAccount;
  // A reconnect step run without waiting for it; a failure logged as
  // `failed`.
  std::function<void(std::function<boost::asio::awaitable<void>()> step, std::string failed)> detachReconnect;
  // The session ended keeping the user's intent (a reconnect follows).
  std::function<boost::asio::awaitable<void>()> disconnectKeepingIntent;
  // The road run again for `attempt` (it becomes the current one when
  // none is), when it may still act.
  std::function<boost::asio::awaitable<void>(AttemptRef attempt)> connectAgain;

  // ---- the stop of a run's experiment driver -------------------------------
  std::function<void(PlanRun&)> stopPlanDriver;

  // ---- the run's experiments ----------------------------------------------
  std::function<std::shared_ptr<AutoExperimentDriver>(PlanRun&, ExperimentDriverArgs)> experimentDriver;
  std::function<boost::asio::awaitable<void>(PlanRun&)> startUserTest;
  std::function<void(PlanRun&)> publishUserTestOffer;
};

class PlanPath {
 public:
  // True once the attempt is superseded or the generation moved on.
  using PlanCancelled = std::function<bool()>;
  struct SendPlanOptions {
    bool directRetried = false;
    bool laneBTried = false;
    std::optional<std::string> proxySource = std::nullopt;
    // The plan may not fall back from the proxy to a direct route.
    bool strictProxy = false;
  };
  struct PlanRanking {
    std::vector<int> ports;
    std::vector<Candidate> ranked;
  };
  struct PlanFirstServer {
    std::vector<Candidate> ranked;
    std::optional<std::string> serverId;
  };

  using Hooks = PlanPathHooks;
  struct Parts {
    ConnectRoad& road;
    EndpointPick& pick;
    SessionLaunch& launch;
    ConnectTuning& tuning;
    MtuWork& mtu;
    StatusDisplay& display;
    StatusNotes& notes;
    ErrorRetries& retries;
    SignIn& signIn;
    DirectoryKeeper& directories;
    NetworkFingerprints& fingerprints;
    StatusPipeline& pipeline;
    // Built after this one: only its reference is kept here.
    PlanGate& gate;
  };
  PlanPath(const ControllerContext& ctx, Parts parts, Hooks hooks);
  PlanPath(const PlanPath&) = delete;
  PlanPath& operator=(const PlanPath&) = delete;

  // ---- the plan run ------------------------------------------------------------
  // The run in force, if any.
  const PlanRunSlot& run() const noexcept { return _run; }
  // A run made outside the send (the lab tool's own plan) becomes the one in
  // force; none forgets it.
  void adopt(std::shared_ptr<PlanRun> run) { _run = std::move(run); }
  // A user's disconnect: the run stopped, its experiment with it, forgotten.
  void stopRun();
  // Nothing automatic follows (a sign-out, a remote disconnect): the run
  // stopped through its stop step and forgotten.
  void retireRun();

  // ---- the plan connect and the send (plan_path.cpp, plan_send.cpp) -----------
  // The connect road's hand-over: true when the helper accepted a plan.
  boost::asio::awaitable<bool> connectPlan(const AppSettings& settings, const AutoCapsV1& caps,
                                           AttemptRef attempt, std::int64_t generation);
  // One plan sent; true when the helper accepted it.
  boost::asio::awaitable<bool> sendPlan(AppSettings settings, AutoCapsV1 caps, Credentials credentials,
                                        std::optional<ProxyConfig> proxy, AttemptRef attempt,
                                        std::int64_t generation, PlanCancelled cancelled,
                                        SendPlanOptions options);
  // The proxy lane over the directory's endpoints on port 443.
  boost::asio::awaitable<ProxyLaneResult> discoverProxy(AppSettings settings, NetworkFingerprint fingerprint,
                                                        ServerDirectory directory);
  // The plan directory of the keeper's with the known addresses added.
  ServerDirectory planDir();
  PlanRanking planRanking(const AppSettings& settings, const NetworkFingerprint& fingerprint, MillisTime now,
                          const ServerDirectory& directory);
  // The ranking a plan sent now would use and the server of its first
  // target, without learning, budget or MTU (the test gate, the line test).
  PlanFirstServer planFirstServer(const AppSettings& settings, const AutoCapsV1& caps,
                                  const NetworkFingerprint& fingerprint,
                                  const std::optional<ProxyConfig>& proxy, MillisTime now);
  // None without a candidate, an account scope, a public prefix or digests.
  boost::asio::awaitable<std::optional<EvidenceContext>> evidenceContext(
      std::optional<std::string> accountScope, std::optional<Candidate> first, NetworkFingerprint fingerprint,
      std::optional<ProxyConfig> proxy, AutoCapsV1 caps, AutoLearning learning);
  // The CPU class of the newest sample, else the remembered one; a newly
  // known class is remembered.
  CpuCapacityClass cpuClassNow();
  // The server's test point inside the tunnel; none when it is known to be
  // missing.
  std::optional<SpeedEndpoint> nodePoint(const std::optional<std::string>& serverId);
  RandomSource& planRandom() const;

  // ---- the plan status, its end and its fallbacks (plan_status.cpp) ------------
  // Every status while a plan run is current: the run's driver, offers and
  // notes, then what its new events teach and, once, the plan's end.
  void onPlanStatus(PlanRun& run, const VpnStatus& status);
  // A plan session's error or disconnected status without an event: the
  // host is asked whether it still walks the plan before the road's
  // tracking takes the status.
  void checkPlanEnd(const std::shared_ptr<Session>& session, const std::string& planId,
                    const VpnStatus& status);
  // Reads the host's journal for the account and stores what it taught;
  // nothing without a host link or an account (learning_ingest.cpp).
  boost::asio::awaitable<void> ingestJournalFor(std::optional<std::string> accountScope);
  // Stops the run's experiment driver, if it has one.
  void stopPlanDriver(PlanRun& run);

  // ---- the speed policy and the run's notes (speed_policy_note.cpp) -------------
  // Keeps the learning bound to the signed-in account, with its speed
  // policy; runs without being waited for.
  void keepSpeedPolicy(const AccountInfo& account, const std::string& user);
  // The run's UDP acceleration note into the view state, logged once per
  // change.
  void publishUdpNote(PlanRun& run);
  // Whether the helper reports the machine's load shapes the run's UDP note.
  void noteMachineLoad(bool loadKnown);
  // The acceleration pressure of a VPN that loads the CPU with UDP
  // acceleration on, written once per run into its account's learning.
  void noteAccelPressure();

  // ---- the user test's reconnect ---------------------------------------------------
  // True when the driver's user test took the request: started on this
  // session, or a reconnect with the profile under test begun.
  bool runAutoUserTest();
  // The pending user test of a reconnect, if any; forgotten.
  const std::optional<UserTestReconnect>& userTestReconnect() const noexcept { return _userTestReconnect; }
  void forgetUserTestReconnect() noexcept { _userTestReconnect.reset(); }
  // The plan send's take of the pending user test: always cleared; the
  // request when it belongs to the context (or a twin of it), is younger
  // than 120 s and tests the TCP primary lane.
  std::optional<AutoExperimentRequest> takeUserTestReconnect(const std::optional<EvidenceContext>& context,
                                                             MillisTime now);

 private:
  friend class ControllerTestView;

  // The steps of one send, over its working values.
  struct PlanSend;
  boost::asio::awaitable<bool> _planInputs(PlanSend& send);
  boost::asio::awaitable<bool> _planChoice(PlanSend& send);
  void _planAdoptTwinRoutes(PlanSend& send);
  boost::asio::awaitable<bool> _planBuild(PlanSend& send);
  boost::asio::awaitable<bool> _planHandOver(PlanSend& send);
  bool _planReply(PlanSend& send, const AutoConnectReply& reply);
  void _planAccepted(PlanSend& send, const AutoAccepted& accepted);
  void _planExperiment(PlanSend& send);
  std::shared_ptr<Session> _planSession(const PlanSend& send, const ConnectRequest& request);
  // The session of the attempt that never connected goes, unsaved.
  void _dropPlanSession(const AttemptRef& attempt);
  // The helper's session of a plan whose run was stopped while it was sent.
  void _stopOvertaken(const std::string& planId);

  boost::asio::awaitable<void> _checkPlanEndRun(std::shared_ptr<Session> session, std::string planId,
                                                VpnStatus status);
  void _learnFromPlanEvent(PlanRun& run, const AutoEvent& event);
  // What an attempt's end says of its route and server: a route failure,
  // the busy server.
  void _learnPlanAttempt(PlanRun& run, const AutoEvent& event, const std::optional<ServerEndpoint>& endpoint,
                         const std::optional<std::string>& serverId);
  // The attempt that connected: its connect time in the endpoint memory,
  // the plan session's lane and record.
  void _notePlanConnected(PlanRun& run, std::optional<AutoLane> lane,
                          const std::optional<std::string>& serverId, std::optional<std::int64_t> port,
                          const std::optional<ServerEndpoint>& endpoint,
                          std::optional<std::int64_t> handshakeMs);
  // The directory's endpoint of an event on a TCP lane; none when the
  // plan's stage does not name that dial for the server.
  std::optional<ServerEndpoint> _planEndpoint(const PlanRun& run, std::optional<AutoLane> lane,
                                              const std::optional<std::string>& serverId,
                                              const std::optional<std::string>& dial) const;
  // Every target of the plan with a dial and a TLS name, in plan order.
  static std::vector<ServerEndpoint> _planListed(const AutoPlanV1& plan);
  // The end of a plan that did not connect: once, at its first error or
  // disconnected status.
  void _onPlanEnd(const std::shared_ptr<PlanRun>& run, const VpnStatus& status);
  void _onPlanFailed(const std::shared_ptr<PlanRun>& run, const VpnStatus& status, const AutoEvent& event);
  boost::asio::awaitable<void> _planNothingAnswered(std::shared_ptr<PlanRun> run);
  boost::asio::awaitable<void> _sendViaDiscovered(std::shared_ptr<PlanRun> run, ProxyLaneResult result);
  boost::asio::awaitable<void> _retryPlanDirect(std::shared_ptr<PlanRun> run);
  // The run's plan sent anew for a fallback, shown as connecting until it
  // is handed over; with `engineOnFailure` a send that fails shows the
  // engine error instead of reaching the caller.
  boost::asio::awaitable<void> _resendPlan(std::shared_ptr<PlanRun> run, std::optional<ProxyConfig> proxy,
                                           SendPlanOptions options, bool engineOnFailure);
  // The run's account's journal folded into the learning, not waited for.
  void _ingestJournal(const PlanRun& run);
  // A fallback may start: nothing in progress, the run's generation and its
  // attempt still the controller's.
  bool _planFallbackAllowed(const PlanRun& run) const;
  // Writes the acceleration-pressure outcome into the UDP stability entry
  // `key` of the run's account's learning.
  void _recordAccelPressure(PlanRun& run, const std::string& key);
  boost::asio::awaitable<void> _keepSpeedPolicyRun(AccountInfo account, std::string user);
  boost::asio::awaitable<void> _reconnectForUserTest();

  void _log(std::string_view line) const { _ctx.log(line); }
  MillisTime _now() const { return _ctx.now(); }
  void _publish(const ConnectionViewState::Changes& changes) const { _ctx.publish(changes); }
  const std::shared_ptr<Session>& _session() const { return _ctx.session(); }
  bool _mounted() const { return _ctx.mounted(); }
  void _scheduleMemorySave() const;

  const ControllerContext& _ctx;
  ConnectRoad& _road;
  EndpointPick& _pick;
  SessionLaunch& _launch;
  ConnectTuning& _tuning;
  MtuWork& _mtu;
  StatusDisplay& _display;
  StatusNotes& _notes;
  ErrorRetries& _retries;
  SignIn& _signIn;
  DirectoryKeeper& _directories;
  NetworkFingerprints& _fingerprints;
  StatusPipeline& _pipeline;
  PlanGate& _gate;
  Hooks _hooks;

  PlanRunSlot _run;
  std::optional<UserTestReconnect> _userTestReconnect;
};

}  // namespace qb::app
