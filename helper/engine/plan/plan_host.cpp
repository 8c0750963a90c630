/*
 * Checks plans, turns them into runs, and reports what the runs do. rejectReason judges a request
 * first; admit relies on that, makes the plan the current intent and builds its PlanRun. From then
 * on the run's intent is compared with the current one: planEvent goes silent for a replaced run,
 * and superseded brings its walk to an end. Events reach clients through the status, observations
 * go to the journal.
 */
#include "helper/engine/plan/plan_host.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <utility>

#include "helper/engine/host_intents.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/status_publisher.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

bool planHostNameRefused(const std::string& text, bool checkPolicy, bool (*allowed)(std::string_view)) {
  // Refused even when the policy allows any host; checkPolicy switches off only the allow list.
  if (isSoftEtherCloudHost(text)) return true;
  return checkPolicy && !allowed(text);
}

bool planHostEventHasDial(std::string_view kind) { return kind == "attemptStart" || kind == "attemptEnd"; }

}  // namespace

// Answers the path of the first refused name, in stage and target order with dial before tlsName.
// The third target of the first stage, refused for its TLS name, gives
// "stages[0].targets[2].tlsName". Names that are absent pass.
std::optional<std::string> planHostDefect(const AutoPlanV1& plan, const HostPolicy& policy) {
  const bool checkPolicy = !policy.allowAnyHost();
  for (std::size_t i = 0; i < plan.stages.size(); ++i) {
    const auto& targets = plan.stages[i].targets;
    for (std::size_t j = 0; j < targets.size(); ++j) {
      const std::string path = "stages[" + std::to_string(i) + "].targets[" + std::to_string(j) + "]";
      const AutoTargetV1& t = targets[j];
      if (t.dial && planHostNameRefused(*t.dial, checkPolicy, &isAllowedDial)) return path + ".dial";
      if (t.tlsName && planHostNameRefused(*t.tlsName, checkPolicy, &isAllowedServerName))
        return path + ".tlsName";
    }
  }
  return std::nullopt;
}

PlanHost::PlanHost(EngineContext& ctx, PlanJournal& journal, std::optional<int> engineBuild,
                   AccountScopeFn accountScope)
    : _ctx(ctx), _journal(journal), _engineBuild(engineBuild), _accountScope(std::move(accountScope)) {}

// ---- admission ----

std::optional<std::string> PlanHost::rejectReason(const ConnectRequest& request,
                                                  const HostPolicy& policy) const {
  if (!request.autoPlan) return std::nullopt;
  const AutoPlanV1& plan = *request.autoPlan;
  // Without a build number the plan's minimum cannot be compared, so no plan is accepted.
  if (!_engineBuild) return std::string("bad_plan");
  if (*_engineBuild < plan.minEngineBuild) return std::string("engine_too_old");
  if (auto defect = planHostDefect(plan, policy)) {
    _ctx.deps.log.warn("plan refused: " + *defect + " is not a Quillbarrow server");
    return std::string("bad_plan");
  }
  // Staleness alone does not refuse a plan: one that still has TCP stages passes, and admit marks
  // its run stale.
  if (plan.isStaleAt(rt::Clock::wallMs(), kPlanAdmissionToleranceMs) && plan.tcpStages().empty())
    return std::string("plan_stale");
  return std::nullopt;
}

std::shared_ptr<PlanRun> PlanHost::admit(const ConnectRequest& request, std::optional<std::string> owner) {
  const AutoPlanV1& plan = request.autoPlan.value();
  // First, before anything waits: from here on this plan is the current request.
  const AutoIntent intent = _ctx.intents.newIntent(plan.planId);
  // Judged anew, because the plan may have gone stale since rejectReason looked at it.
  const bool stale = plan.isStaleAt(rt::Clock::wallMs(), kPlanAdmissionToleranceMs);
  std::optional<std::string> scope;
  // The scope only labels journal entries, so a failed lookup costs the label and not the
  // connection.
  try {
    if (_accountScope) scope = _accountScope(request.username);
  } catch (const std::exception& e) {
    _ctx.deps.log.warn("account scope unavailable, journal entries unscoped: " + rt::errorText(e));
  }
  auto run = std::make_shared<PlanRun>(plan, intent, std::move(owner), std::move(scope), stale);
  _ctx.deps.log.info("plan " + plan.planId + " accepted as " + intent.hostEpoch + ":" +
                     std::to_string(intent.seq) + (stale ? " (stale: TCP stages only)" : ""));
  return run;
}

// ---- intents ----

AutoHostIntent PlanHost::hostIntent(const Session* session) const {
  // Without a session the answer still carries the epoch, intent and plan id, just not active. A
  // session counts as active only if it runs a plan under the current intent and is not cancelled.
  const auto& current = _ctx.intents.current();
  const bool active =
      session && !session->cancelled() && current && session->intent == *current && session->plan != nullptr;
  return AutoHostIntent{_ctx.intents.hostEpoch(), current, _ctx.intents.planId(), active};
}

asio::awaitable<bool> PlanHost::superseded(std::shared_ptr<Session> session) {
  using namespace asio::experimental::awaitable_operators;
  // Cancellation counts as superseded even while the intent is still current.
  if (session->cancelled()) co_return true;
  if (!session->plan || _ctx.intents.isCurrent(session->plan->intent)) co_return false;
  // Replaced: the operation that replaced the run normally stops its
  // session; once none runs any more, the run stops itself.
  while (!session->cancelled()) {
    if (_ctx.intents.opsRunning() == 0) {
      _ctx.deps.log.info("plan walk of a replaced intent ends itself");
      session->cancel();
      break;
    }
    auto token = session->cancelToken();
    // Resumes on whichever comes first, the operations going idle or the cancel. The loop then
    // tests both again, since another operation may have started by the time this runs. The token
    // is a local so that it lives across the wait.
    co_await (_ctx.intents.opsIdle() || token.wait());
  }
  co_return true;
}

// ---- events and journal ----

void PlanHost::planEvent(Session& session, std::string_view kind, PlanEventArgs args) {
  if (session.cancelled() || session.end.abandoned || !session.plan) return;
  PlanRun& run = *session.plan;
  // Dropped events leave before eventSeq is raised, so they make no gap in the numbering.
  if (!_ctx.intents.isCurrent(run.intent)) return;

  AutoEventEnvelope envelope;
  envelope.planId = run.plan.planId;
  envelope.intent = run.intent;
  if (args.stage) envelope.stageId = args.stage->stageId;
  envelope.attemptId = args.attemptId;
  // Held takes both an active kill switch and a block that is on; when one was requested but
  // either is lacking, the answer is unknown.
  if (!session.request.killSwitch)
    envelope.protection = AutoProtection::notRequested;
  else if (_ctx.killSwitch.active() && _ctx.killSwitch.blockOn())
    envelope.protection = AutoProtection::held;
  else
    envelope.protection = AutoProtection::unknown;

  run.eventSeq += 1;
  AutoEvent event;
  event.envelope = std::move(envelope);
  event.eventSeq = run.eventSeq;
  event.kind = std::string(kind);
  if (args.stage) event.lane = args.stage->lane;
  if (args.attempt) {
    event.serverId = args.attempt->target.serverId;
    // Other kinds name the server but leave out the host dialled.
    if (planHostEventHasDial(kind)) event.dial = args.attempt->target.dial;
    if (args.attempt->port) event.port = *args.attempt->port;
  }
  event.outcome = std::move(args.outcome);
  event.errorCode = std::move(args.errorCode);
  event.reason = std::move(args.reason);
  event.nextStageId = std::move(args.nextStageId);
  event.stale = run.stale;

  StatusPublisher& status = _ctx.status;
  // Noted before the emit below, so that the published status already has the event. The server id
  // is read back from the facts, which lets an event without an attempt keep the server known so
  // far.
  status.noteAutoEvent(std::move(event));
  if (args.attempt) status.noteServer(args.attempt->target.serverId);
  VpnStatus s;
  // Unless the caller names a state, a run that has been connected before shows as reconnecting
  // and a first try as connecting.
  s.state = args.state ? *args.state : run.connectedOnce ? VpnState::reconnecting : VpnState::connecting;
  s.serverId = status.facts().serverId;
  if (s.state == VpnState::connected) s.connectedSince = status.facts().connectedSince;
  status.emit(std::move(s));
}

// Makes no check of the intent, unlike planEvent, so the last observation of a cancelled or
// replaced run can still be recorded.
void PlanHost::journalAdd(PlanRun& run, const PlanStep& step, std::optional<std::string> attemptId,
                          PlanJournalExtras extras) {
  AutoObservation o;
  o.hostEpoch = _ctx.intents.hostEpoch();
  // Numbered by the journal, independently of the run's eventSeq.
  o.seq = _journal.nextSeq();
  o.accountScope = run.accountScope;
  o.planId = run.plan.planId;
  o.intent = run.intent;
  o.stageId = step.stage.stageId;
  o.attemptId = std::move(attemptId);
  o.observedAtMs = rt::Clock::wallMs();
  o.lane = step.stage.lane;
  o.serverId = step.attempt.target.serverId;
  o.requested = step.stage.profile;
  o.effective = std::move(extras.effective);
  // A sample handed in by the caller wins over the one in the status facts.
  o.cpu = extras.cpu ? std::move(extras.cpu) : _ctx.status.facts().cpuSample;
  o.stableMs = extras.stableMs;
  o.reconnects = run.reconnects;
  o.errorCode = std::move(extras.errorCode);
  _journal.add(std::move(o), run.owner);
}

std::unique_ptr<PlanWalk> PlanHost::makeWalk(std::shared_ptr<Session> session, PlanRun& run,
                                             PlanPrepared& prepared) {
  // A factory in the dependencies takes the place of the built-in walk. The session is moved into
  // whichever call runs, so it must not be used after that.
  if (_ctx.deps.planWalk) return _ctx.deps.planWalk(_ctx, std::move(session), run, prepared, *this);
  return makePlanWalk(_ctx, std::move(session), run, prepared, *this);
}

}  // namespace qb::helper
