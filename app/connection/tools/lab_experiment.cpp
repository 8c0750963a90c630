/*
 * Makes one plan session by hand, hands it to the helper and lets an experiment driver follow it.
 * connectPlan gathers what a plan needs (capabilities, account scope, fingerprint, ranking,
 * learning context), records a session and a plan run, sends the request, and gives the run its
 * driver once the helper accepts. From then on _takePlanStatus claims the statuses whose run id
 * equals _labPlanId and passes them to that driver. userTest needs the driver, so it works only
 * after connectPlan has succeeded; ledgerLine can be asked at any time.
 */
#include "app/connection/tools/lab_experiment.hpp"

#include <algorithm>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/controller_parts.hpp"
#include "helper/client/helper_client.hpp"
#include "qb_core/auto/auto_policy.hpp"
#include "qb_core/optimizer/experiment_ledger.hpp"

namespace qb::app::tools {

namespace asio = boost::asio;

namespace {

// The session record's schema, as the plan path writes it.
constexpr std::int64_t kLabPlanEntrySchema = 2;

// The raw tick count is returned without conversion, so the result is in milliseconds only as long
// as MillisTime ticks in them.
std::int64_t labEpochMs(MillisTime time) { return time.time_since_epoch().count(); }

}  // namespace

// Asks the helper for the scope instead of deriving it here; an answer that does not parse ends in
// an exception, so callers never go on with an empty optional.
asio::awaitable<std::string> ExperimentLabController::_scopeOf(helper::HelperClient& client,
                                                               const std::string& user) {
  boost::json::object params;
  params["username"] = user;
  auto answer = co_await client.call("accountScope", std::move(params));
  auto scope = AutoScopeReply::parse(answer);
  if (!scope) throw std::runtime_error("the helper gave no account scope");
  co_return *scope;
}

// Builds the record from the plan's first stage and the request's primary server, so the plan must
// have at least one stage.
std::shared_ptr<Session> ExperimentLabController::_labSession(const AutoPlanV1& plan,
                                                              const ConnectRequest& request,
                                                              const NetworkFingerprint& fingerprint,
                                                              const std::string& scope) {
  DiagnosticsEntry entry;
  // This time is worked out against the stored history and may differ from the nowMs the plan is
  // built with.
  entry.time = _parts->tuning.uniqueNow(_parts->tuning._history());
  entry.fingerprint = fingerprint;
  entry.profile = tuningOfStage(plan.stages.front().profile);
  entry.automatic = true;
  entry.serverId = request.primary.id;
  entry.port = request.primary.port;
  entry.accountScope = scope;
  entry.policyRevision = plan.policyRevision;
  entry.schema = kLabPlanEntrySchema;
  // No MTU ladder and no quick test: the experiment is this session's only
  // measurement.
  auto session = std::make_shared<Session>(std::move(entry), false, SessionTuning{});
  session->generation = _parts->slot.generation();
  session->planId = plan.planId;
  session->planInput = true;
  session->sinceLaunch = _deps.tuning.stopwatch();
  // Counting starts here, before the request is sent, so the helper's answering time is included.
  session->sinceLaunch.restart();
  return session;
}

asio::awaitable<void> ExperimentLabController::connectPlan(AutoExperimentRequest request,
                                                           AutoExperimentTiming timing) {
  // Every state but disconnected and error is refused, so a connect still under way counts as a
  // session too.
  if (_parts->display.status().state != VpnState::disconnected &&
      _parts->display.status().state != VpnState::error)
    throw std::runtime_error("a session is up");
  auto* link = dynamic_cast<HelperAutoHostLink*>(_deps.hostLink.get());
  if (!link) throw std::runtime_error("no helper link");
  auto client = co_await link->client();
  const auto caps = planCapsOf(co_await client->call("capabilities"));
  if (!caps) throw std::runtime_error("the helper walks no plans");
  const auto credentials = _deps.credentials->load();
  if (!credentials) throw std::runtime_error("not signed in");
  const std::string scope = co_await _scopeOf(*client, credentials->username);
  const AppSettings settings = _deps.settingsStore().load();
  const std::optional<ProxyConfig> noProxy;
  // The same empty proxy goes into the evidence context below, so fingerprint and context both
  // describe a direct road.
  auto fingerprintRead = _parts->fingerprintCache.fingerprint(noProxy);
  const NetworkFingerprint fingerprint = co_await fingerprintRead.wait();
  const MillisTime now = _deps.now();
  // The account service's directory as it is: the built-in addresses the
  // plan path adds answer nowhere in the lab.
  const ServerDirectory directory = planDirectory(_parts->directories.dir());
  auto ranking = _parts->planPath.planRanking(settings, fingerprint, now, directory);
  // Guards the front() call below, which needs a non-empty ranking.
  if (ranking.ranked.empty()) throw std::runtime_error("no server to plan for");

  // The learning belongs to this account, as the sign-in binds it.
  const std::uint64_t epoch = AutoLearningStore::resetGeneration;
  // Only a differing user is replaced; the rest of the learning is returned as it was.
  _deps.learning->update([&](AutoLearning learning) {
    if (learning.user != scope) learning.user = scope;
    return learning;
  });
  // Named arguments, not temporaries of the co_await (GCC 12 may destroy
  // those twice).
  std::optional<std::string> contextScope = scope;
  std::optional<Candidate> first = ranking.ranked.front();
  AutoLearning learning = _deps.learning->load();
  const auto context = co_await _parts->planPath.evidenceContext(contextScope, first, fingerprint, noProxy,
                                                                 *caps, std::move(learning));
  // Up to the recording below, a throw leaves no session or run behind to undo.
  if (!context) throw std::runtime_error("no learning context (the network needs a public prefix)");

  AutoPlanInputArgs input{.caps = *caps,
                          .directory = directory,
                          .nowMs = labEpochMs(now),
                          .planId = newAutoPlanId(_parts->planPath.planRandom()),
                          .ports = ranking.ports,
                          .ranked = ranking.ranked};
  const AutoPlanBuild build = buildAutoPlan(autoPlanInput(std::move(input)));
  if (!build.plan) throw std::runtime_error("no plan: " + build.toString());
  const AutoPlanV1& plan = *build.plan;
  ConnectRequest connect = planConnectRequest({.directory = directory,
                                               .password = credentials->password,
                                               .plan = plan,
                                               .username = credentials->username});

  // Recorded before the hand-over, as the plan path records them.
  _parts->slot.exchangeSession(_labSession(plan, connect, fingerprint, scope));
  // This shared pointer keeps the run alive across the co_await below, even if the plan path
  // adopts another one meanwhile, and lets the code tell afterwards whether the run is still
  // current.
  auto shared = std::make_shared<PlanRun>();
  _parts->planPath.adopt(shared);
  PlanRun& run = *shared;
  run.id = plan.planId;
  // Set before the send, so statuses that arrive while the helper is still answering are already
  // claimed by _takePlanStatus, which drops them until intent and driver exist.
  _labPlanId = plan.planId;
  run.context = context;
  run.generation = _parts->slot.generation();
  run.settings = settings;
  run.caps = caps;
  run.plan = plan;
  run.directory = directory;
  run.fingerprint = fingerprint;
  run.accountScope = scope;
  run.learningEpoch = epoch;
  _sawConnected = false;

  std::optional<AutoConnectReply> reply;
  std::exception_ptr failure;
  try {
    auto answer = co_await client->call("connect", connect.toMap());
    reply = AutoConnectReply::parse(answer, plan.planId);
  } catch (...) {
    // Kept rather than handled at once, because whether this run still holds the slot has to be
    // settled first.
    failure = std::current_exception();
  }
  // Another run may have taken over during the wait. The session slot is then no longer this
  // call's to clear, so it ends quietly, even when the call failed.
  if (!_parts->planPath.run().holds(shared)) co_return;
  const auto* accepted = reply ? std::get_if<AutoAccepted>(&*reply) : nullptr;
  // Null in three cases: the call threw, the reply did not parse, or it parsed as something other
  // than an acceptance. Only the first has an exception of its own to pass on.
  if (!accepted) {
    // As a send without an accepted plan: nothing of it stays.
    _parts->slot.exchangeSession(nullptr);
    _parts->planPath.adopt(nullptr);
    if (failure) std::rethrow_exception(failure);
    throw std::runtime_error("the helper did not take the plan");
  }
  // No co_await follows before the driver is set.
  run.intent = accepted->intent;
  run.intentSessionId = evidenceSessionId(accepted->intent);
  std::cout << "plan " << plan.planId << std::endl;

  _deps.tuning.experimentTiming = timing;
  auto testPoint = _parts->planPath.nodePoint(connect.primary.id);
  if (!testPoint) throw std::runtime_error("no test point for " + connect.primary.id);
  const auto dialed = planDialedServerIds(plan, connect);
  // The request map holds a single entry, keyed by the request's own lane.
  ExperimentDriverArgs args{.request = request,
                            .requests = {{request.lane, request}},
                            .context = *context,
                            .accountScope = scope,
                            .testPoint = std::move(*testPoint),
                            .dialedServerIds = ServerIdSet(dialed.begin(), dialed.end())};
  run.driver = _parts->experiments.experimentDriver(run, std::move(args));
}

// True means the status is consumed, even where it is merely dropped; false leaves it to the plan
// path.
bool ExperimentLabController::_takePlanStatus(PlanRun& run, const VpnStatus& status) {
  // Plans of the road itself take the plan path's own status handling.
  if (!_labPlanId || run.id != _labPlanId) return false;
  // A connected status dropped here does not set _sawConnected, so the next one still reaches
  // onConnected.
  if (!run.driver || !run.intent || run.stopped) return true;
  if (const auto& event = status.autoEvent) {
    // An event of another plan discards the whole status, its state included.
    if (!run.id || event->envelope.planId != *run.id) return true;
    // Stored before the check below, so a status carrying both this event and the connected state
    // already uses the right lane.
    if (event->kind == "attemptEnd" && event->outcome == "connected" && event->lane)
      run.connectedLane = event->lane;
  }
  // Two connected statuses in a row give one onConnected and two onStatus calls. Without an
  // attemptEnd that named a lane, tcpPrimary is assumed.
  if (status.state == VpnState::connected && !_sawConnected) {
    _sawConnected = true;
    run.driver->onConnected(*run.intent, run.connectedLane.value_or(AutoLane::tcpPrimary));
  }
  run.driver->onStatus(status);
  _parts->experiments.publishUserTestOffer(run);
  return true;
}

asio::awaitable<void> ExperimentLabController::userTest() {
  const PlanRunSlot& slot = _parts->planPath.run();
  if (!slot || !slot->driver) throw std::runtime_error("no plan session");
  // A shared copy, since the slot may change while the test is awaited.
  auto run = slot.shared();
  co_await _parts->experiments.startUserTest(*run);
  const auto& refusal = state().userTestRefusal;
  std::cout << "usertest done" << (refusal ? " " + std::string(name(*refusal)) : std::string()) << std::endl;
}

// An empty ledger gives "ledger 0"; each entry adds four words, so two entries make a line of ten.
std::string ExperimentLabController::ledgerLine() const {
  const ExperimentLedger ledger = _deps.ledger->load(_deps.now());
  std::string line = "ledger " + std::to_string(ledger.entries().size());
  for (const LedgerEntry& entry : ledger.entries()) {
    line += " " + std::string(name(entry.reservation.kind)) + " " + std::string(name(entry.state)) + " " +
            std::to_string(entry.downBytes()) + " " + std::to_string(entry.upBytes());
  }
  return line;
}

}  // namespace qb::app::tools
