// One plan sent: this account's learning on this network, the TCP profile
// and the MTU chosen, the plan built on the core's builder (as the
// command-line client's Automatic connect builds it), its request, the
// session and the plan run recorded before the send, then the helper's
// reply. Only the run still in force acts on the reply; a run that a
// disconnect stopped meanwhile has its accepted plan stopped at once.

#include <algorithm>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/journal_ingest.hpp"
#include "app/connection/late_helper_engine.hpp"
#include "app/connection/learning_merge.hpp"
#include "app/connection/mtu_work.hpp"
#include "app/connection/network_cost.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/plan_choices.hpp"
#include "app/connection/plan_gate.hpp"
#include "app/connection/plan_path.hpp"
#include "app/connection/session_launch.hpp"
#include "app/connection/speed_policy_note.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_notes.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/engine/sni_tier.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/servers/cdn_lane_plan.hpp"
#include "qb_core/settings/error_type_name.hpp"
#include "qb_core/speed/speed_endpoint.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The separator is added only once the output has text, so {"a", "b"} with ", " gives "a, b", an
// empty list gives an empty string, and an empty name at the front leaves no separator behind it.
std::string joinedNames(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += separator;
    out += n;
  }
  return out;
}

// The helper answers a plan within 30 s; a link that does not is failed.
constexpr std::chrono::seconds kPlanReplyWait{30};
// The history record's schema, as the connect road writes it.
constexpr std::int64_t kPlanEntrySchema = 2;

// Hands out the count in MillisTime's own ticks; no unit is converted here.
std::int64_t planEpochMs(MillisTime time) { return time.time_since_epoch().count(); }

}  // namespace

// The working values of one send; none outlives it.
struct PlanPath::PlanSend {
  // Takes over only what the caller of sendPlan passes in. The remaining fields start empty or at
  // their defaults and are filled step by step, so a step may read only what an earlier one has
  // set.
  PlanSend(AppSettings s, AutoCapsV1 c, Credentials cr, std::optional<ProxyConfig> p, AttemptRef a,
           std::int64_t g, PlanCancelled x, SendPlanOptions o)
      : settings(std::move(s)),
        caps(std::move(c)),
        credentials(std::move(cr)),
        proxy(std::move(p)),
        attempt(std::move(a)),
        generation(g),
        cancelled(std::move(x)),
        options(std::move(o)) {}

  AppSettings settings;
  AutoCapsV1 caps;
  Credentials credentials;
  std::optional<ProxyConfig> proxy;
  AttemptRef attempt;
  std::int64_t generation = 0;
  // Asked again after the awaits, since a disconnect or a newer attempt can come in while the
  // coroutine is suspended. A resend's test turns true once the controller is gone, the generation
  // has moved or the attempt is no longer current.
  PlanCancelled cancelled;
  SendPlanOptions options;

  std::shared_ptr<AutoHostLink> link;
  NetworkFingerprint fingerprint;
  CapabilitySet engineCaps;
  std::vector<DiagnosticsEntry> history;
  // Taken once in _planInputs, so the ranking, the ledger, the MTU choice and the plan all reckon
  // from the same moment however long the awaits between them last.
  MillisTime now{};
  std::optional<std::string> only;
  std::optional<ServerDirectory> directory;
  PlanRanking ranking;
  std::optional<std::string> accountScope;
  std::uint64_t learningEpoch = 0;
  std::optional<CpuCapacityClass> cpuClass;
  // The learning as it was loaded, beside the working copy that the choices below change.
  // settleLearning gets both at acceptance, together with what the store holds by then.
  AutoLearning base;
  AutoLearning learning;
  // Started in _planInputs and awaited in _planChoice, so the cost lookup can run while the
  // evidence context is gathered.
  std::optional<rt::SharedTask<std::optional<NetworkCost>>> cost;
  std::optional<EvidenceContext> context;
  std::optional<ExperimentLedger> ledger;
  std::optional<AutoTestBudget> budget;
  bool experiments = false;
  bool powerSaving = false;
  std::optional<AutoDecision> decision;
  // The user test test now reconnected for, when it rides on this plan.
  std::optional<AutoExperimentRequest> userTest;
  AutoStageProfile stageProfile = kDefaultStageProfile;
  std::set<AutoLane> udpLanes;
  // The restricted lanes' decisions, each of which may ask for its lane's
  // experiment.
  std::map<AutoLane, AutoDecision> laneDecisions;
  bool mtuTest = false;
  int planMtu = 0;
  bool mtuTrial = false;
  // The node the test gate reckons with before the plan exists. _planBuild compares it with the
  // plan's real first server and logs a difference.
  std::optional<std::string> expectedNode;
  // Starts as true, so no test is possible until _planChoice has checked all its conditions.
  bool noExperiment = true;
  std::optional<SpeedEndpoint> testPoint;
  std::optional<AutoPlanBuild> built;
  std::optional<ConnectRequest> request;
  std::optional<PlanNetworkKey> networkKey;
  // The same object that _run holds after the hand-over. Kept here too because _run may be cleared
  // or replaced while the helper answers, and _planReply has to notice that.
  std::shared_ptr<PlanRun> run;

  bool viaProxy() const { return proxy.has_value(); }
  // Dereferences both optionals unchecked, so it may be called only after _planBuild has got past
  // its test for a missing plan.
  const AutoPlanV1& plan() const { return *built->plan; }
};

// True means that the helper accepted the plan for the run still in force. False covers a
// cancelled send, no plan, a rejection and a missing reply alike; where the user should see an
// error, the step that met it has already published it.
asio::awaitable<bool> PlanPath::sendPlan(AppSettings settings, AutoCapsV1 caps, Credentials credentials,
                                         std::optional<ProxyConfig> proxy, AttemptRef attempt,
                                         std::int64_t generation, PlanCancelled cancelled,
                                         SendPlanOptions options) {
  // Lives in this coroutine's frame, so the references the steps take stay valid across their
  // awaits.
  PlanSend send(std::move(settings), std::move(caps), std::move(credentials), std::move(proxy),
                std::move(attempt), generation, std::move(cancelled), std::move(options));
  if (!co_await _planInputs(send)) co_return false;
  if (!co_await _planChoice(send)) co_return false;
  if (!co_await _planBuild(send)) co_return false;
  co_return co_await _planHandOver(send);
}

// Steps 1 to 5: the link, the fingerprint, the inputs, the account scope,
// the learning and the evidence context.
asio::awaitable<bool> PlanPath::_planInputs(PlanSend& send) {
  // A shared copy, which keeps the link alive through the awaits even if the one in the deps is
  // replaced.
  send.link = _ctx.deps.hostLink;
  if (!send.link) co_return false;
  send.fingerprint = co_await _fingerprints.fingerprint(send.proxy).wait();
  // The test follows the await at once: a send that was overtaken must not go on to write
  // learning, swap the session or publish anything.
  if (send.cancelled()) co_return false;
  send.engineCaps = co_await _launch.capabilitySet();
  if (send.cancelled()) co_return false;
  send.history = _tuning._history();
  send.now = _now();
  send.only = forcedServerId(send.settings.server);
  // This one copy serves the ranking, the plan, the request and the run record, so a server id
  // means the same thing in all of them even if the keeper loads a newer directory meanwhile.
  send.directory = planDir();
  send.ranking = planRanking(send.settings, send.fingerprint, send.now, *send.directory);
  send.accountScope = co_await send.link->accountScope(send.credentials.username);
  if (send.cancelled()) co_return false;

  // This account's learning with the journal folded in; every write of the
  // send is dropped once a reset or a sign-out moved the store's counter.
  send.learningEpoch = AutoLearningStore::resetGeneration;
  // Without an account scope or a store, base and learning stay as they were default-built and the
  // journal is not read; the send goes on with that.
  if (send.accountScope && _ctx.deps.learning) {
    const AutoLearningStore& store = *_ctx.deps.learning;
    send.cpuClass = cpuClassNamed(store.lastCpuClass());
    if (send.cpuClass) {
      const CpuCapacityClass cls = *send.cpuClass;
      const AutoLearning stored = store.load();
      // Compared first so that the store is written only when the class changes something. The
      // update applies the class again to what is stored at that moment, not to the copy loaded
      // above.
      if (!(adoptCpuClass(stored, cls) == stored))
        _ctx.deps.learning->update([cls](const AutoLearning& l) { return adoptCpuClass(l, cls); },
                                   send.learningEpoch);
    }
    // Loads the store a second time, so that a CPU class adopted just above is part of the base.
    send.base = AutoLearning::forAccount(store.load(), *send.accountScope);
    // The reader captures this pointer by value, so the link lives as long as the reader does.
    auto link = send.link;
    JournalReader read = [link](std::optional<AutoJournalCursor> cursor) {
      return link->journal(std::move(cursor), AutoHostLink::kJournalPageLimit);
    };
    const bool udpCandidate = _ctx.deps.tuning.autoUdpAccelCandidate || _ctx.deps.tuning.autoUdpStartsOn;
    send.learning = co_await ingestJournal(read, send.base, planEpochMs(send.now), udpCandidate);
    if (send.cancelled()) co_return false;
  }

  send.cost = rt::SharedTask<std::optional<NetworkCost>>::start(
      _ctx.deps.executor, _gate.costAtConnect(costNetOf(send.fingerprint)));
  // Stays empty when the ranking is empty; the evidence context is then asked for without a
  // server.
  std::optional<Candidate> first;
  if (!send.ranking.ranked.empty()) first = send.ranking.ranked.front();
  send.context = co_await evidenceContext(send.accountScope, first, send.fingerprint, send.proxy, send.caps,
                                          send.learning);
  if (send.cancelled()) co_return false;
  _planAdoptTwinRoutes(send);
  co_return true;
}

// The same server reached by its name and by its address is one route:
// what was learnt under the other digest moves to this context's own.
void PlanPath::_planAdoptTwinRoutes(PlanSend& send) {
  if (!send.context || send.context->twinRouteDigests.empty()) return;
  const EvidenceContext context = *send.context;
  const AutoLearning adopted = adoptTwinRoutes(send.learning, context);
  // Nothing moved, so neither the store nor the log is touched.
  if (adopted == send.learning) return;
  send.learning = adopted;
  // The base gets the same move as the working copy. Otherwise settleLearning would be handed two
  // sets of learning that keep one route under different digests.
  send.base = adoptTwinRoutes(send.base, context);
  if (_ctx.deps.learning && send.accountScope) {
    const std::string scope = *send.accountScope;
    _ctx.deps.learning->update(
        [context, scope](const AutoLearning& stored) {
          // By the time this runs the store may hold another account's learning, which is handed
          // back as it is.
          return stored.user == scope ? adoptTwinRoutes(stored, context) : stored;
        },
        send.learningEpoch);
  }
  _log("auto learning: one route for the server's name and IP");
}

// Steps 7 to 14: experiments and power, the network cost, the TCP profile,
// the MTU test and the test gate.
asio::awaitable<bool> PlanPath::_planChoice(PlanSend& send) {
  send.experiments = _ctx.deps.tuning.autoExperimentsEnabled;
  // The ledger is loaded only when a test is possible at all: experiments on, a context to file
  // the result under, and a store to read.
  if (send.experiments && send.context && _ctx.deps.ledger) {
    try {
      send.ledger = _ctx.deps.ledger->load(send.now);
    } catch (const std::exception&) {
      // An unwritable store leaves no budget to spend today.
      send.ledger.reset();
    }
  }
  send.powerSaving = co_await _tuning.powerSaving();
  if (send.cancelled()) co_return false;
  // The user test that test now reconnected for rides on this plan when it
  // belongs here; taken and cleared either way.
  send.userTest = takeUserTestReconnect(send.context, send.now);
  const std::optional<NetworkCost> cost = co_await send.cost->wait();
  if (send.cancelled()) co_return false;
  _gate.seedGateCost(costNetOf(send.fingerprint));

  // The TCP profile, with the user test when one rides here.
  AutoChoiceInputs in;
  in.userTest = send.userTest;
  in.signals = budgetSignalsOf(cost);
  // A pointer into send, not a copy, so send.caps must outlive every use of these inputs.
  in.caps = &send.caps;
  in.context = send.context;
  in.experiments = send.experiments;
  // The age is set only when a CPU sample exists; left empty, it tells the chooser that there is
  // none.
  if (_notes.cpuSample()) in.sampleAge = _notes.cpuAgeNow();
  in.samples = _notes.cpuSamples();
  in.stepUpWithoutLoad = _ctx.deps.tuning.cpuStepUpWithoutMachineLoad;
  in.tunnelQuiet = _notes.cpuSampleQuiet();
  in.ledger = send.ledger;
  in.nowMs = planEpochMs(send.now);
  in.powerSaving = send.powerSaving;
  // A copy of the learning as it stands now. Later changes to send.learning don't reach these
  // inputs by themselves, which is why the field is set again before the restricted lanes are
  // chosen.
  in.learning = send.learning;
  in.udpCandidate = _ctx.deps.tuning.autoUdpAccelCandidate;
  in.udpStartsOn = _ctx.deps.tuning.autoUdpStartsOn;
  // The budget comes back through the callback rather than in the result. If the chooser does not
  // call it, send.budget stays empty and the run's metered flag is later taken from the context or
  // the transport.
  TcpProfileChoice tcp = chooseTcpProfile(in, [&send](const AutoTestBudget& b) { send.budget = b; });
  _gate.publishBudget(send.budget, in.signals);
  send.decision = std::move(tcp.decision);
  send.stageProfile = tcp.profile;
  send.learning = std::move(tcp.learning);
  // Two things rule the MTU test out: a decision that holds the MTU, and power saving. With
  // neither, the plan may carry a test.
  send.mtuTest = MtuWork::planHoldsMtu(send.decision) ? false : !send.powerSaving;

  // The test gate: the node a test would ride, the fixed server or the
  // first node of a plan built as this one without its choices.
  send.expectedNode = send.only;
  if (!send.only)
    send.expectedNode =
        planFirstServer(send.settings, send.caps, send.fingerprint, send.proxy, send.now).serverId;
  const auto ids = planServerIdsFor(*send.directory, send.only);
  // A first answer from the servers the plan could use. _planBuild replaces it with one from the
  // servers that the finished plan and request dial.
  send.testPoint =
      experimentEndpointFor(ServerIdSet(ids.begin(), ids.end()), nodePoint(send.expectedNode),
                            !_ctx.deps.tuning.nodeMeasureLive, _ctx.deps.tuning.autoTestEndpointOverride);
  // One missing condition is enough to rule a test out: experiments on, a context, an account
  // scope, an origin other than wake recovery, and a test point. A connect after wake therefore
  // has no test even when the other four hold.
  send.noExperiment = !(send.experiments && send.context && send.accountScope &&
                        send.attempt->origin != ConnectOrigin::wakeRecovery && send.testPoint);
  const bool userTestAsked = send.userTest.has_value();
  // The profile is settled only after the gate, because it is told whether a test can run on this
  // connection.
  send.stageProfile = planTcpProfile(send.stageProfile, send.decision, !send.noExperiment, userTestAsked);

  // The inputs still hold the learning from before the TCP choice. Without this line the
  // restricted lanes would be chosen from the old learning, and their result, stored into
  // send.learning below, would drop what the TCP choice had added.
  in.learning = send.learning;
  RestrictedUdpChoice udp = chooseRestrictedUdpAccel(in, !send.noExperiment);
  send.udpLanes = std::move(udp.lanes);
  send.laneDecisions = std::move(udp.decisions);
  send.learning = std::move(udp.learning);
  if (!send.udpLanes.empty()) {
    std::vector<std::string> names;
    for (const AutoLane lane : send.udpLanes) names.emplace_back(wireName(lane));
    _log("auto plan: UDP acceleration next to " + joinedNames(names, ", "));
  }
  co_return true;
}

// Steps 15 to 21: the plan, its CDN lane and its request.
asio::awaitable<bool> PlanPath::_planBuild(PlanSend& send) {
  // A server remembered as full is passed on only when the server is on Automatic; with a fixed
  // server nothing is avoided.
  const std::optional<std::string> avoid =
      send.settings.server == ServerChoice::automatic ? _retries.capacityServerId() : std::nullopt;
  std::vector<Candidate> ranked = demoteServer(send.ranking.ranked, avoid);
  // Both values outlive the build: the session record later gets the trial flag and checks the MTU
  // chosen here against the one in the plan's first stage.
  const auto [mtu, trial] = _mtu.planMtu(send.fingerprint, send.history, send.now, send.mtuTest);
  send.planMtu = mtu;
  send.mtuTrial = trial;
  // A strict proxy overrides the user's setting: with strictProxy on, fallbackDirect is false even
  // where proxyFallbackDirect is true. What the builder makes of it comes back as directAllowed,
  // which decides in _onPlanEnd whether a direct retry may follow.
  send.built = buildAutoPlan(
      autoPlanInput({.caps = send.caps,
                     .directory = *send.directory,
                     .fallbackDirect = !send.options.strictProxy && send.settings.proxyFallbackDirect,
                     .mtu = mtu,
                     .nowMs = planEpochMs(send.now),
                     .onlyServerId = send.only,
                     .planId = newAutoPlanId(planRandom()),
                     .ports = send.ranking.ports,
                     .proxied = send.viaProxy(),
                     .ranked = std::move(ranked),
                     .restrictedUdpAccel = send.udpLanes,
                     .tcpProfile = send.stageProfile}));
  // This exit comes before anything is recorded, so the session and the run already in place stay
  // untouched.
  if (!send.built->plan) {
    _log("auto plan: none (" + send.built->toString() + ")");
    _publish({.error = ConnectError::noServerReachable});
    co_return false;
  }
  const AutoPlanV1& plan = send.plan();
  // The CDN lane: the server of the last CDN stage, never through a proxy.
  std::optional<std::string> cdnServer;
  for (const auto& stage : plan.stages)
    if (stage.lane == AutoLane::cdnWss && !stage.targets.empty()) cdnServer = stage.targets.front().serverId;
  std::optional<CdnLane> cdnLane;
  if (cdnServer && !send.proxy) {
    // Taken from the keeper as it is now and possibly absent, in which case the lane planner gets
    // a null pointer.
    const auto& dir = _directories.dir();
    cdnLane =
        planCdnLane(dir ? &*dir : nullptr, *cdnServer, send.only.has_value(), std::nullopt, planRandom());
  }
  std::optional<std::vector<std::string>> dns;
  if (send.settings.publicDns) dns = buildSettings().publicResolvers;
  // Relies on a built plan having a first stage with at least one target; calling front() on an
  // empty vector is undefined.
  const std::string firstServer = plan.stages.front().targets.front().serverId;
  const NetworkFlags* flags = _tuning.peekFlags(send.fingerprint.id());
  send.request =
      planConnectRequest({.cdnLane = std::move(cdnLane),
                          .directory = *send.directory,
                          .dnsOverride = std::move(dns),
                          .killSwitch = send.settings.killSwitch,
                          .password = send.credentials.password,
                          .plan = plan,
                          .proxy = send.proxy,
                          .sizeSeeds = _tuning.sizeSeedsFor(send.engineCaps, send.fingerprint, firstServer),
                          .sniFallback = sniFallbackFor(send.engineCaps, false, flags, send.now),
                          .username = send.credentials.username});
  send.networkKey = co_await _gate.networkKey();
  // The last test before the hand-over. _planHandOver does not await until the new session and run
  // are in place, so nothing can come between this answer and the swap.
  if (send.cancelled() || !_ctx.mayDispatch(send.attempt)) co_return false;
  if (firstServer != send.expectedNode)
    _log("auto plan: first node " + firstServer + ", the test gate expected " +
         send.expectedNode.value_or("none"));
  // The gate worked from an expected plan; now the servers really dialled are known. The point may
  // turn out empty here, and _planExperiment then runs no test.
  if (!send.noExperiment) {
    const auto ids = planDialedServerIds(plan, *send.request);
    send.testPoint =
        experimentEndpointFor(ServerIdSet(ids.begin(), ids.end()), nodePoint(send.expectedNode),
                              !_ctx.deps.tuning.nodeMeasureLive, _ctx.deps.tuning.autoTestEndpointOverride);
  } else {
    // Cleared so that the UDP note and _planExperiment don't take the first answer from
    // _planChoice for a usable test point.
    send.testPoint.reset();
  }
  co_return true;
}

// Steps 22 to 26 and the reply: the session and the run recorded, the
// plan's line, the hand-over.
asio::awaitable<bool> PlanPath::_planHandOver(PlanSend& send) {
  const AutoPlanV1& plan = send.plan();
  const ConnectRequest& request = *send.request;
  if (_session()) {
    // The old session is taken out of its place first, and the local pointer keeps it alive while
    // its statistics are closed.
    auto old = _hooks.exchangeSession(nullptr);
    _hooks.endSessionStats(*old, true);
  }
  // Recorded before the send because events of this plan can arrive before its reply, and the
  // status path finds the session by its plan id.
  _hooks.exchangeSession(_planSession(send, request));

  // The earlier run's driver has to stop before _run is replaced below, after which it could no
  // longer be reached from here.
  if (_run) _hooks.stopPlanDriver(*_run);
  // The run gets its own copies of the settings, caps and credentials: PlanSend ends with this
  // send, while a fallback after the plan's end sends again from the run.
  auto run = std::make_shared<PlanRun>();
  run->attempt = send.attempt;
  run->generation = send.generation;
  run->settings = send.settings;
  run->caps = send.caps;
  run->credentials = send.credentials;
  run->viaProxy = send.viaProxy();
  run->directAllowed = send.built->directAllowed;
  run->plan = plan;
  run->directory = send.directory;
  run->fingerprint = send.fingerprint;
  // Carried from run to run, like directRetried below, so that one connect looks for a desktop
  // proxy once and retries directly once, however many plans it sends.
  run->laneBTried = send.options.laneBTried;
  run->id = plan.planId;
  run->directRetried = send.options.directRetried;
  run->accountScope = send.accountScope;
  run->learningEpoch = send.learningEpoch;
  // The day's test budget knows best; else the context's flag, else cellular.
  if (send.budget) {
    run->metered = send.budget->metered;
  } else if (send.context && send.context->metered) {
    run->metered = *send.context->metered;
  } else {
    run->metered = send.fingerprint.transport == Transport::cellular;
  }
  send.run = run;
  _run = run;
  _publish({.selectedServerId = request.primary.id});
  ++send.attempt->requestsHandedOver;
  _display.handOver();

  const AutoStageV1& head = plan.stages.front();
  std::vector<std::string> lanes;
  for (const auto& stage : plan.stages) lanes.emplace_back(wireName(stage.lane));
  _log("auto plan " + plan.planId + ": " + joinedNames(lanes, " > ") + ", directory " + plan.directoryRev +
       ", " + std::to_string(head.profile.count) + " connections" + (head.profile.half ? " half" : "") +
       ", MTU " + std::to_string(head.profile.mtu) + (send.only ? ", only " + *send.only : "") +
       (send.viaProxy() ? ", via proxy" : ""));
  _hooks.launchedWith(request.killSwitch);

  // The controller may be torn down or gone while the helper answers: then
  // nothing of it is touched again.
  auto life = _ctx.life.view();
  co_await _fingerprints.fingerprintLookupsDone();
  auto link = send.link;
  // Stays empty only when the call throws, and failure then holds the name of the exception's type
  // for the log.
  std::optional<AutoConnectReply> reply;
  std::string failure;
  try {
    reply = co_await rt::withTimeout(link->connectPlan(request), kPlanReplyWait);
  } catch (const std::exception& e) {
    failure = errorTypeName(e);
  }
  if (!life.alive()) co_return false;
  if (reply) co_return _planReply(send, *reply);
  // The send failed.
  const bool stopped = run->stopped;
  // Clears the slot only if this run is still in it; a newer run that took its place meanwhile is
  // left alone.
  if (_run.holds(run)) _run.reset();
  _dropPlanSession(send.attempt);
  _log("auto plan " + plan.planId + ": connect failed (" + failure + ")");
  // A missing reply does not prove that the helper ignored the plan, so a run that was stopped
  // during the wait still has its plan stopped by id.
  if (stopped) _stopOvertaken(plan.planId);
  // A cancelled send stays silent, as its error would show up against whatever the user started
  // since.
  if (!send.cancelled()) _publish({.error = ConnectError::engine});
  co_return false;
}

// Returns true only for an acceptance that reaches the run still in force. The tests for a mounted
// controller and for the current run come first, so a late reply can neither clear a newer run nor
// publish an error over it.
bool PlanPath::_planReply(PlanSend& send, const AutoConnectReply& reply) {
  const std::string planId = send.plan().planId;
  if (!_mounted()) return false;
  if (!_run.holds(send.run)) {
    // Only an acceptance leaves something to stop. An overtaken run whose plan was rejected, or
    // that was replaced without being marked stopped, ends here with no further step.
    if (send.run->stopped && std::holds_alternative<AutoAccepted>(reply)) _stopOvertaken(planId);
    return false;
  }
  if (const auto* accepted = std::get_if<AutoAccepted>(&reply)) {
    _planAccepted(send, *accepted);
    return true;
  }
  // Anything but an acceptance takes back the run and the session recorded before the send, and
  // does so before the error is published.
  _run.reset();
  _dropPlanSession(send.attempt);
  if (const auto* rejected = std::get_if<AutoRejected>(&reply)) {
    _log("auto plan " + planId + ": rejected (" + rejected->reason + ")");
    // The reason "engine_too_old" becomes engineIncompatible; any other reason becomes the general
    // engine error.
    _publish({.error = rejected->reason == "engine_too_old" ? ConnectError::engineIncompatible
                                                            : ConnectError::engine});
    return false;
  }
  _log("auto plan " + planId + ": engine_incompatible (the reply did not echo the plan)");
  _publish({.error = ConnectError::engineIncompatible});
  return false;
}

void PlanPath::_planAccepted(PlanSend& send, const AutoAccepted& accepted) {
  PlanRun& run = *send.run;
  // From here on onPlanStatus wants events of this very intent; until it is set, the plan id alone
  // is enough.
  run.intent = accepted.intent;
  run.intentSessionId = evidenceSessionId(accepted.intent);
  run.context = send.context;
  _log("auto plan " + send.plan().planId + ": accepted as " + accepted.intent.toString());
  const auto& tcp = send.caps.lane(AutoLane::tcpPrimary);
  AutoUdpNoteInput note;
  note.udpAccelCandidate = _ctx.deps.tuning.autoUdpAccelCandidate;
  note.udpStartsOn = _ctx.deps.tuning.autoUdpStartsOn;
  note.engineUdpAccel = tcp.udpAccel.value_or(false);
  note.viaProxy = send.viaProxy();
  note.cellular = send.fingerprint.transport == Transport::cellular;
  // The context's flag counts when it is known; otherwise a cellular network is taken as metered
  // and any other as not.
  note.metered = send.context && send.context->metered ? *send.context->metered : note.cellular;
  note.decision = send.decision;
  note.testsEnabled = send.experiments;
  note.testPoint = send.testPoint.has_value();
  note.planUdpAccel = send.stageProfile.udpAccel;
  if (send.caps.cpu) note.machineLoadKnown = send.caps.cpu->systemLoad;
  note.stepUpWithoutMachineLoad = _ctx.deps.tuning.cpuStepUpWithoutMachineLoad;
  // Read afresh, since the helper may have taken many seconds to reply and send.now dates from the
  // start of the send.
  note.nowMs = planEpochMs(_now());
  note.testThisConnect = send.attempt->origin != ConnectOrigin::wakeRecovery;
  run.udpNote = note;
  publishUdpNote(run);
  _planExperiment(send);
  // Ties the plan id to its context inside the learning, so it has to come before the update that
  // stores it.
  if (send.context) send.learning = send.learning.withPlanContext(send.plan().planId, *send.context);
  if (send.learning.user && _ctx.deps.learning) {
    const std::int64_t nowMs = planEpochMs(_now());
    // The merge starts from what the store holds at this moment, not from the copy loaded at the
    // start, so writes made during the send are taken into account. The lambda captures by
    // reference and therefore has to run before this call returns.
    _ctx.deps.learning->update(
        [&](const AutoLearning& stored) {
          return settleLearning(send.base, stored, send.cpuClass, send.learning, nowMs, true);
        },
        send.learningEpoch);
  }
}

namespace {
constexpr std::string_view kFloorProbeLine =
    "auto experiment: the only rate known is the doubled discovery estimate; "
    "this test is sized to fit the day and its result replaces it";
}  // namespace

// Gives the accepted run an experiment driver when a test was asked for and a test point exists.
// Each early return leaves the run without a driver; the plan itself goes on.
void PlanPath::_planExperiment(PlanSend& send) {
  // A user test that rides this plan (the reconnect made for it).
  const std::optional<AutoExperimentRequest>& userTest = send.userTest;
  ConnectExperimentRequests asked;
  // If one of these is missing, asked stays empty and anyAsked below is false.
  if (send.experiments && send.context && send.accountScope) {
    const std::vector<std::pair<AutoLane, AutoDecision>> lanes(send.laneDecisions.begin(),
                                                               send.laneDecisions.end());
    asked = connectExperimentRequests(lanes, send.decision, userTest);
  }
  const bool anyAsked = asked.request.has_value() || !asked.perLane.empty();
  const auto why = noExperimentDriverWhy(send.decision, send.experiments, send.context.has_value(), anyAsked,
                                         send.accountScope.has_value(), send.attempt->origin);
  if (why) {
    _log(*why);
    return;
  }
  if (send.decision && std::ranges::find(send.decision->reasons, AutoReason::floorEstimateProbe) !=
                           send.decision->reasons.end())
    _log(kFloorProbeLine);
  if (!send.testPoint) {
    _log("auto experiment: no test point rides this tunnel (" +
         (send.only ? "only " + *send.only : std::string("server on Automatic")) +
         "); no test on this connection");
    return;
  }
  std::string line = "auto experiment: test point " + experimentEndpointNode(*send.testPoint).value_or("lab");
  // With no overall request there are only requests for single lanes, so the line names those.
  if (!asked.request) {
    std::vector<std::string> names;
    for (const auto& entry : asked.perLane) names.emplace_back(wireName(entry.first));
    line += " (only on " + joinedNames(names, ", ") + ")";
  }
  _log(line);
  const auto ids = planDialedServerIds(send.plan(), *send.request);
  // Dereferences the context and the account scope, so it depends on noExperimentDriverWhy giving
  // a reason whenever either is unset. The requests are moved out, and asked must not be read
  // afterwards.
  send.run->driver =
      _hooks.experimentDriver(*send.run, {.request = std::move(asked.request),
                                          .requests = std::move(asked.perLane),
                                          .context = *send.context,
                                          .accountScope = *send.accountScope,
                                          .testPoint = *send.testPoint,
                                          .dialedServerIds = ServerIdSet(ids.begin(), ids.end())});
  // The reconnect was made for the user's test: it starts on this session,
  // the driver waiting for it to connect.
  if (userTest && send.run->driver)
    rt::spawn(
        _ctx.deps.executor,
        [](PlanPath* self, rt::LifeToken::View life, std::shared_ptr<PlanRun> run) -> asio::awaitable<void> {
          // The task may run after the controller is gone, so self is touched only once life has
          // been asked. The lambda takes its values as parameters, not captures: parameters are
          // copied into the coroutine's frame, while captures would end with the temporary lambda.
          if (life.alive()) co_await self->_hooks.startUserTest(*run);
        }(this, _ctx.life.view(), send.run));
}

// Builds the session without putting it in place; _planHandOver does that. Server, port and lane
// are the planned ones and are corrected by _notePlanConnected once an attempt connects.
std::shared_ptr<Session> PlanPath::_planSession(const PlanSend& send, const ConnectRequest& request) {
  const AutoPlanV1& plan = send.plan();
  const AutoStageV1& head = plan.stages.front();
  const std::optional<double> planLimit = _tuning.accountPlanLimit();
  DiagnosticsEntry entry;
  entry.time = _tuning.uniqueNow(send.history);
  entry.fingerprint = send.fingerprint;
  entry.profile = tuningOfStage(head.profile);
  entry.automatic = true;
  entry.serverId = request.primary.id;
  entry.port = request.primary.port;
  entry.accountScope = send.accountScope;
  entry.policyRevision = plan.policyRevision;
  if (send.proxy) {
    entry.lane = "proxy";
    // A send that names no source is recorded as "manual"; a proxy found by discovery brings its
    // own source.
    entry.proxySource = send.options.proxySource.value_or("manual");
  }
  entry.schema = kPlanEntrySchema;
  entry.planLimitMbps = planLimit;
  // The tuner's view of this network: only its verdict on measuring and its
  // explanation; the plan keeps its own profile.
  const bool helperEngine = helperEngineBehind(_ctx.deps.engine.get()) != nullptr;
  const TuningDecision decision = _tuning._tuner().decide(
      send.fingerprint, send.history, helperEngine, send.proxy ? "proxy" : "direct", send.now, planLimit,
      std::nullopt, request.primary.id, Capabilities(send.engineCaps.begin(), send.engineCaps.end()),
      AutoTuner::Options{.explore = false, .sent = entry.profile});
  SessionTuning tuning;
  tuning.measureWhy = decision.why.empty() ? std::nullopt : std::optional<std::string>(decision.why);
  tuning.mtuPlanned = send.engineCaps.contains("mtu");
  // A first ceiling of at most 1500: a platform ceiling of 1400 gives 1400, one of 1600 gives
  // 1500. It is set again for the lane that connects.
  tuning.mtu = std::min(1500, _tuning.platformMtuCeiling());
  tuning.liveMtu = _tuning._liveMtu(send.engineCaps);
  tuning.mtuTrial = send.mtuTrial;
  tuning.mtuVerify = _mtu.planMtuVerify(send.fingerprint, head.profile.mtu, send.now, send.planMtu);
  tuning.measureMtu = true;
  tuning.viaProxy = send.viaProxy();
  // A device under a power constraint runs no quick test, whatever the
  // tuner says.
  const bool measure = ConnectTuning::quickTestWanted(decision, send.powerSaving);
  // The entry and the tuning are moved into the session, so later changes have to go through the
  // session.
  auto session = std::make_shared<Session>(std::move(entry), measure, std::move(tuning));
  session->attempt = send.attempt;
  session->generation = send.generation;
  // The link between session and run: the status path writes to a session only when this id
  // matches the run's.
  session->planId = plan.planId;
  session->networkKey = send.networkKey;
  session->planInput = true;
  session->sniFallback = request.sniFallback;
  session->seeded = request.sizeSeeds.has_value();
  session->sizesAsked = session->seeded;
  if (send.proxy) session->proxyText = send.proxy->host() + ":" + std::to_string(send.proxy->port());
  session->sinceLaunch = _ctx.deps.tuning.stopwatch();
  session->sinceLaunch.restart();
  return session;
}

}  // namespace qb::app
