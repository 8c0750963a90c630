// The helper walks an accepted plan by itself and reports each step as an
// Automatic event in its statuses. Here the plan path (PlanPath) follows
// those events for its current plan run: what each attempt teaches the
// endpoint memory and the plan's session record, when the plan counts as ended, and what
// follows a plan that ended without a connection (a direct retry, a desktop
// proxy, the captive portal's offer, or "no server answered"). Events can go
// missing on the way, so a plan's connected end also stands in for the
// attempt that connected.

#include <algorithm>
#include <chrono>

#include "app/connection/connect_road.hpp"
#include "app/connection/connect_tuning.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/plan_path.hpp"
#include "app/connection/status_pipeline.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// How long the end check waits for the host's current intent.
constexpr auto kPlanIntentWait = std::chrono::seconds(2);

// Only these two states count as an end; in any other the helper may still be walking the plan.
bool planStatusEnds(VpnState state) { return state == VpnState::disconnected || state == VpnState::error; }

// Error codes the road's own status handling reports: no fallback for them.
bool planAccountOrCapacity(const std::optional<std::string>& code) {
  // An empty code equals none of these strings, so a plan that ended without a code still gets its
  // fallback.
  return code == "access_denied" || code == "sessions_limit" || code == "server_busy" ||
         code == "auth_failed";
}

// The CDN lane is tested first and keeps its own label whatever viaProxy says; only the other
// lanes are told apart as "proxy" or "direct".
std::string planLaneLabel(AutoLane lane, bool viaProxy) {
  if (lane == AutoLane::cdnWss) return "cdn";
  return viaProxy ? "proxy" : "direct";
}

// Both TCP lanes leave the switch for the shared "tcp" at the end. There is no default case, so a
// compiler can warn about a lane that is not listed, which would otherwise come out as "tcp" too.
std::string planTransportLabel(AutoLane lane) {
  switch (lane) {
    case AutoLane::restrictedRudp:
      return "udp";
    case AutoLane::restrictedDns:
      return "dns";
    case AutoLane::restrictedIcmp:
      return "icmp";
    case AutoLane::cdnWss:
      return "cdnws";
    case AutoLane::tcpPrimary:
    case AutoLane::tcpOtherPorts:
      break;
  }
  return "tcp";
}

}  // namespace

// ---- following a status -------------------------------------------------------

void PlanPath::onPlanStatus(PlanRun& given, const VpnStatus& status) {
  // A hook that returns true has dealt with the status, and nothing below sees it.
  if (_ctx.deps.planStatusFirst && _ctx.deps.planStatusFirst(given, status)) return;
  // The run may be cleared below while its fallbacks still need it.
  if (!_run || &*_run != &given) return;
  const std::shared_ptr<PlanRun> run = _run.shared();
  const std::optional<AutoEvent>& event = status.autoEvent;
  const bool ours = event && run->id && event->envelope.planId == *run->id;
  // Events can arrive before the helper's reply has given the run its intent; until then a
  // matching plan id is enough.
  const bool current = ours && (!run->intent || event->envelope.intent.isCurrent(*run->intent));
  // A status without an event still reaches the driver, as it may carry a change of state. One
  // with an event of another plan or intent does not.
  if (!event || current) {
    if (run->driver) run->driver->onStatus(status);
    _hooks.publishUserTestOffer(*run);
    if (!planStatusEnds(status.state)) publishUdpNote(*run);
  }
  if (!current) return;

  // A later status may carry the same event again. After number 4, a second 4 is skipped and 5 is
  // taken; under a different intent any number is fresh, since the count is compared only within
  // one intent.
  const bool fresh =
      !run->lastIntent || *run->lastIntent != event->envelope.intent || event->eventSeq > run->lastEventSeq;
  if (fresh) {
    run->lastIntent = event->envelope.intent;
    run->lastEventSeq = event->eventSeq;
    // Has to come before the connected case below, which passes on the connectedLane that this
    // call may just have set.
    _learnFromPlanEvent(*run, *event);
    if (event->kind == "planEnded" && event->outcome == "connected") {
      // A walk that connects cancels an unconnected end noted earlier, so that end can no longer
      // start a fallback.
      run->endEvent.reset();
      if (run->driver) run->driver->onConnected(event->envelope.intent, run->connectedLane);
      if (run->attempt && _hooks.isCurrent(run->attempt)) {
        // As after a normal connect: the user wants to stay connected.
        _hooks.keepIntent(run->attempt->origin);
      }
    } else if (event->kind == "planEnded") {
      // Only noted here. It is acted on once a status is also in an ended state, which may be this
      // one or a later one.
      run->endEvent = *event;
    }
  }
  if (_session() && _session()->planId == run->id && status.state == VpnState::connected && status.effective)
    _session()->entry.effective = status.effective;
  // endHandled lets the end be acted on once, though the statuses after it may still be in an
  // ended state.
  if (run->endEvent && !run->endHandled && planStatusEnds(status.state)) _onPlanEnd(run, status);
}

// Closes the run first, then picks one way on: nothing more while the block is held, a direct
// retry after an exhausted proxied plan, or _onPlanFailed for the rest. The caller's shared
// pointer keeps the run alive after _run is cleared.
void PlanPath::_onPlanEnd(const std::shared_ptr<PlanRun>& run, const VpnStatus& status) {
  run->endHandled = true;
  _hooks.stopPlanDriver(*run);
  if (_run.holds(run)) _run.reset();
  _ingestJournal(*run);
  const AutoEvent end = *run->endEvent;
  const std::string outcome = end.outcome.value_or("null");
  const std::string id = run->id.value_or("-");
  // Traffic is still blocked or the clean-up is not finished, so no other plan is started on top
  // of it.
  if (outcome == "cleanup_pending" || status.killSwitchHeld) {
    _log("auto plan " + id + ": ended " + outcome + ", block held: nothing more is started");
    return;
  }
  if (outcome == "exhausted" && run->viaProxy && run->directAllowed && !run->directRetried &&
      run->generation == _ctx.generation() && _hooks.isCurrent(run->attempt)) {
    // Set before the task is spawned, and passed on to the new run by _retryPlanDirect, so a
    // direct retry cannot follow another one.
    run->directRetried = true;
    rt::spawn(
        _ctx.deps.executor,
        [](PlanPath* self, rt::LifeToken::View life, std::shared_ptr<PlanRun> run) -> asio::awaitable<void> {
          if (life.alive()) co_await self->_retryPlanDirect(std::move(run));
        }(this, _ctx.life.view(), run));
    // Leaves before _onPlanFailed, so no error is shown while the direct retry is still to come.
    return;
  }
  _onPlanFailed(run, status, end);
}

// The hook hears of the stop while the driver is still running. The driver is not released, so the
// run keeps it after the stop.
void PlanPath::stopPlanDriver(PlanRun& run) {
  if (!run.driver) return;
  if (_ctx.deps.planDriverStopped) _ctx.deps.planDriverStopped(run);
  run.driver->stop();
}

void PlanPath::_ingestJournal(const PlanRun& run) {
  rt::spawn(_ctx.deps.executor,
            [](PlanPath* self, rt::LifeToken::View life,
               std::optional<std::string> scope) -> asio::awaitable<void> {
              // The scope travels as a copy, so the task does not need the run, which may be gone
              // by then.
              if (life.alive()) co_await self->ingestJournalFor(std::move(scope));
            }(this, _ctx.life.view(), run.accountScope));
}

// ---- learning from an event -----------------------------------------------------

void PlanPath::_learnFromPlanEvent(PlanRun& run, const AutoEvent& event) {
  if (event.kind == "attemptStart") {
    run.attemptStart = PlanRun::AttemptTarget{event.lane, event.serverId, event.dial, event.port};
    run.attemptClock = _ctx.deps.tuning.stopwatch ? _ctx.deps.tuning.stopwatch() : Stopwatch();
    run.attemptClock->restart();
    // Kept because only the distance between event numbers shows later whether other events came
    // between this start and the plan's end.
    run.attemptStartSeq = event.eventSeq;
    run.attemptConnected = false;
    return;
  }
  // The connected "attemptEnd" may have been missed: the plan's connected
  // end then records the connection. With no connected attempt seen at all
  // it is always late (a first event of the walk follows no attempt).
  const bool connectedEnd = event.kind == "planEnded" && event.outcome == "connected";
  // Example: the connected attemptEnd had number 7. A planEnded with number 8 follows it directly
  // and is not late; one with number 10 that names a lane is late, because events between them
  // were missed and another attempt may have connected.
  const bool late =
      connectedEnd && (!run.attemptConnected || (event.lane && event.eventSeq != run.connectedSeq + 1));
  if (event.kind != "attemptEnd" && !late) return;

  // A late record borrows the attempt's start only when nothing came
  // between them but the missed end.
  std::optional<PlanRun::AttemptTarget> details;
  // Example: start 5, missed end 6, plan end 7 makes 7 = 5 + 2, so the start still describes the
  // attempt that connected. With a plan end of 9 another attempt may lie between, and the start is
  // not used.
  if (!late || event.eventSeq == run.attemptStartSeq + 2) details = run.attemptStart;
  // What the event says itself comes first; the attempt's start only fills the gaps, here and for
  // the three values below.
  const std::optional<AutoLane> lane = event.lane ? event.lane : details ? details->lane : std::nullopt;
  const std::optional<std::string> serverId = event.serverId ? event.serverId
                                              : details      ? details->serverId
                                                             : std::nullopt;
  const std::optional<std::int64_t> port = event.port ? event.port : details ? details->port : std::nullopt;
  const std::optional<std::string> dial = event.dial ? event.dial : details ? details->dial : std::nullopt;
  const std::optional<ServerEndpoint> endpoint = _planEndpoint(run, lane, serverId, dial);
  std::optional<std::int64_t> handshakeMs;
  // Measured from the moment the start event was seen. Without a start that belongs to this
  // attempt there is no time, and the endpoint memory then records no connection.
  if (details && run.attemptClock) handshakeMs = run.attemptClock->elapsedMs();

  // Runs before the return below, so failed attempts teach something too.
  _learnPlanAttempt(run, event, endpoint, serverId);
  if (!late && event.outcome != "connected") return;

  run.attemptConnected = true;
  // Only a real attemptEnd sets this number; a late planEnded stands in for the end but is not
  // one.
  if (event.kind == "attemptEnd") run.connectedSeq = event.eventSeq;
  run.connectedLane = lane;
  if (run.udpNote && lane) {
    run.udpNote = run.udpNote->withTcpLane(isTcp(*lane));
    publishUdpNote(run);
  }
  _notePlanConnected(run, lane, serverId, port, endpoint, handshakeMs);
}

// Two separate lessons. An unreachable server counts against the route in the endpoint memory. A
// busy one did answer, so it is noted as full and its route is not blamed.
void PlanPath::_learnPlanAttempt(PlanRun& run, const AutoEvent& event,
                                 const std::optional<ServerEndpoint>& endpoint,
                                 const std::optional<std::string>& serverId) {
  const bool memory = _ctx.deps.endpointMemory && run.fingerprint;
  const std::string networkId = run.fingerprint ? run.fingerprint->id() : std::string();
  const bool planSession = _session() && run.id && _session()->planId == run.id;
  // Through a proxy a failure says nothing of the route itself; a name
  // whose server the plan also dials by address is no route of its own.
  if (event.outcome == "failed" && event.errorCode == "server_unreachable" && endpoint && !run.viaProxy &&
      memory && !(run.plan && _hooks.ipBesideName(*endpoint, _planListed(*run.plan)))) {
    _ctx.deps.endpointMemory->memory().recordRouteFail(networkId, *endpoint, _now());
    _scheduleMemorySave();
  }
  if (event.errorCode == "server_busy" && serverId) {
    // Remembered only on Automatic, the one setting for which _planBuild asks which server was
    // full.
    if (run.settings && run.settings->server == ServerChoice::automatic)
      _retries.rememberFullServer(serverId);
    // The session in place may belong to another plan by now, and its record must not get this
    // plan's result.
    if (planSession) {
      _session()->planFullServer = serverId;
      _hooks.recordBand(_session()->entry, BandOutcome::capacity, serverId);
    }
  }
}

// The endpoint memory learns even when this plan's session is no longer in place; the rest applies
// only to a session with the run's plan id.
void PlanPath::_notePlanConnected(PlanRun& run, std::optional<AutoLane> lane,
                                  const std::optional<std::string>& serverId,
                                  std::optional<std::int64_t> port,
                                  const std::optional<ServerEndpoint>& endpoint,
                                  std::optional<std::int64_t> handshakeMs) {
  if (endpoint && handshakeMs && _ctx.deps.endpointMemory && run.fingerprint) {
    _ctx.deps.endpointMemory->memory().recordConnected(run.fingerprint->id(), *endpoint, *handshakeMs,
                                                       _now());
    _scheduleMemorySave();
  }
  if (!_session() || !run.id || _session()->planId != run.id) return;
  Session& s = *_session();
  if (run.plan) s.mtu = planSessionMtuCeiling(*run.plan, lane, std::min(1500, _tuning.platformMtuCeiling()));
  s.viaCdn = lane == AutoLane::cdnWss;
  // Once the session counts as connected its record is left as it is, while the MTU ceiling and
  // the CDN flag above are still brought up to date.
  if (s.connected) return;
  DiagnosticsEntry& entry = s.entry;
  if (serverId) entry.serverId = serverId;
  // Cleared for a lane that uses no ports, as the entry still holds the planned port. An unknown
  // server or handshake time, by contrast, leaves the earlier value in place.
  entry.port = lane && usesPorts(*lane) ? port : std::nullopt;
  entry.endpoint = endpoint ? std::optional(endpoint->dial) : std::nullopt;
  entry.endpointKind = endpoint ? std::optional(endpoint->kind) : std::nullopt;
  if (handshakeMs) entry.handshakeMs = handshakeMs;
  // A connection whose lane is not known is recorded as primary TCP, so its transport reads "tcp".
  const AutoLane shown = lane.value_or(AutoLane::tcpPrimary);
  entry.lane = planLaneLabel(shown, run.viaProxy);
  entry.transport = planTransportLabel(shown);
}

// Lists what the plan dials by address or name, for the test whether a name stands beside an
// address of its own server. Targets without a dial or a TLS name are left out, and one that
// appears in several stages is listed again for each.
std::vector<ServerEndpoint> PlanPath::_planListed(const AutoPlanV1& plan) {
  std::vector<ServerEndpoint> out;
  for (const AutoStageV1& stage : plan.stages) {
    for (const AutoTargetV1& target : stage.targets) {
      if (!target.dial || !target.tlsName) continue;
      out.push_back(
          ServerEndpoint{target.serverId, *target.dial, *target.tlsName,
                         isIpv4Literal(*target.dial) ? EndpointKind::directIp : EndpointKind::directName});
    }
  }
  return out;
}

// Finds the directory's endpoint for an attempt, and only if the plan lists that dial for the
// server too. Lanes other than TCP, an unknown server and an ambiguous dial give nothing, so no
// route is credited or blamed on a guess.
std::optional<ServerEndpoint> PlanPath::_planEndpoint(const PlanRun& run, std::optional<AutoLane> lane,
                                                      const std::optional<std::string>& serverId,
                                                      const std::optional<std::string>& dial) const {
  if (!lane || !serverId || !isTcp(*lane) || !run.plan || !run.directory) return std::nullopt;
  const auto& stages = run.plan->stages;
  const auto stage =
      std::find_if(stages.begin(), stages.end(), [&](const AutoStageV1& s) { return s.lane == *lane; });
  if (stage == stages.end()) return std::nullopt;
  std::vector<std::string> dials;
  for (const AutoTargetV1& target : stage->targets)
    if (target.serverId == *serverId && target.dial) dials.push_back(*target.dial);
  std::optional<std::string> wanted = dial;
  // With no dial reported, a server that has one dial in the stage leaves no doubt. With two, it
  // stays open which was used and nothing is returned.
  if (!wanted && dials.size() == 1) wanted = dials.front();
  if (!wanted || std::find(dials.begin(), dials.end(), *wanted) == dials.end()) return std::nullopt;
  // Returns the directory's own entry, so its kind and other fields come from there and not from
  // the plan.
  for (const ServerEndpoint& endpoint : run.directory->endpoints())
    if (endpoint.serverId == *serverId && endpoint.dial == *wanted) return endpoint;
  return std::nullopt;
}

// ---- a plan that ended without a connection ---------------------------------------

bool PlanPath::_planFallbackAllowed(const PlanRun& run) const {
  // Asked when a fallback begins and not only when it is spawned, because the user may have
  // disconnected or started something else in between.
  return !_ctx.view().busy && run.generation == _ctx.generation() && _hooks.isCurrent(run.attempt);
}

void PlanPath::_onPlanFailed(const std::shared_ptr<PlanRun>& run, const VpnStatus& status,
                             const AutoEvent& event) {
  if (!_hooks.isCurrent(run->attempt) || run->generation != _ctx.generation()) return;
  // The event's own code is preferred; the status's code is used only when the event has none.
  const std::optional<std::string> code = event.errorCode ? event.errorCode : status.errorCode;
  const std::string outcome = event.outcome.value_or("null");
  _log("auto plan " + run->id.value_or("-") + ": ended " + outcome + " (" + code.value_or("null") + ")");
  // The road's own status handling reports these.
  if (outcome == "terminal" || planAccountOrCapacity(code)) return;
  rt::spawn(
      _ctx.deps.executor,
      [](PlanPath* self, rt::LifeToken::View life, std::shared_ptr<PlanRun> run) -> asio::awaitable<void> {
        if (life.alive()) co_await self->_planNothingAnswered(std::move(run));
      }(this, _ctx.life.view(), run));
}

// Tries a desktop proxy first, then looks for a captive portal, and reports that no server
// answered only when neither explains it. A run that went through a proxy skips both and goes
// straight to the error.
asio::awaitable<void> PlanPath::_planNothingAnswered(std::shared_ptr<PlanRun> run) {
  const auto life = _ctx.life.view();
  const std::int64_t generation = run->generation;
  const auto gone = [&] { return !life.alive() || !_mounted() || _ctx.generation() != generation; };
  // A desktop proxy, once per connect.
  if (!run->viaProxy && !run->laneBTried && run->settings && run->fingerprint && run->directory) {
    ProxyLaneResult found = co_await discoverProxy(*run->settings, *run->fingerprint, *run->directory);
    if (gone()) co_return;
    // Tested before found.ok(), so a portal met during the search is offered and no plan is sent.
    if (found.captivePortal) {
      _road.offerCaptive();
      co_return;
    }
    if (found.ok()) {
      // From here the proxied send reports its own outcome; the run is moved away and must not be
      // used again in this method.
      co_await _sendViaDiscovered(std::move(run), std::move(found));
      co_return;
    }
  }
  // A portal in the way of the direct path.
  if (!run->viaProxy) {
    const BaselineProbe probe = _ctx.deps.route.baseline;
    // Starts as failed, so without a probe the run ends with the same error as when the probe
    // fails.
    Baseline baseline = Baseline::failed;
    try {
      if (probe) baseline = co_await probe();
    } catch (const std::exception&) {
      // Nothing to tell the user that the road has not shown already.
      co_return;
    }
    if (gone()) co_return;
    if (baseline == Baseline::captivePortal) {
      _road.offerCaptive();
      co_return;
    }
  }
  if (!gone()) _publish({.error = ConnectError::noServerReachable});
}

asio::awaitable<void> PlanPath::_sendViaDiscovered(std::shared_ptr<PlanRun> run, ProxyLaneResult result) {
  if (!_planFallbackAllowed(*run) || !run->settings || !run->caps || !run->credentials) co_return;
  _log("auto plan: through the discovered proxy (" + result.source.value_or("null") + ")");
  // Shows the connect as busy again before the send; while the view is busy, _planFallbackAllowed
  // refuses any other fallback.
  _publish({.error = kClear, .busy = true});
  // laneBTried prevents a second search for a proxy in this connect, and strictProxy makes
  // _planBuild ask for a plan without the direct fallback.
  SendPlanOptions options{.laneBTried = true, .proxySource = result.source, .strictProxy = true};
  co_await _resendPlan(std::move(run), std::move(result.config), std::move(options), false);
}

asio::awaitable<void> PlanPath::_retryPlanDirect(std::shared_ptr<PlanRun> run) {
  if (!_planFallbackAllowed(*run) || !run->settings || !run->caps || !run->credentials) co_return;
  _log("auto plan " + run->id.value_or("-") + ": nothing answered through the proxy, a direct plan follows");
  _publish({.error = kClear, .proxyBypassed = true, .busy = true});
  // The proxy search keeps its earlier state: if it has not been tried in this connect, it may
  // still follow this direct plan should that fail as well.
  SendPlanOptions options{.directRetried = true, .laneBTried = run->laneBTried};
  co_await _resendPlan(std::move(run), std::nullopt, std::move(options), true);
}

// Sends a plan again under the same attempt and generation. While the controller is alive and
// mounted, each way out passes through settle, so the expected state and the busy flag set for
// this send are taken back. engineOnFailure chooses whether a standard exception becomes an engine
// error or goes on to the caller.
asio::awaitable<void> PlanPath::_resendPlan(std::shared_ptr<PlanRun> run, std::optional<ProxyConfig> proxy,
                                            SendPlanOptions options, bool engineOnFailure) {
  _display.expect(VpnState::connecting);
  const auto life = _ctx.life.view();
  const AttemptRef attempt = run->attempt;
  const std::int64_t generation = run->generation;
  // Captures by value because the send takes it over. life is asked first, since the other two
  // tests touch the controller, which may be gone.
  PlanCancelled cancelled = [this, life, attempt, generation] {
    return !life.alive() || _ctx.generation() != generation || !_hooks.isCurrent(attempt);
  };
  const auto settle = [&](bool handedOver) {
    if (!life.alive() || !_mounted()) return;
    _display.settle(VpnState::connecting, handedOver);
    _publish({.busy = false});
  };
  bool handedOver = false;
  try {
    handedOver = co_await sendPlan(*run->settings, *run->caps, *run->credentials, std::move(proxy), attempt,
                                   generation, std::move(cancelled), std::move(options));
  } catch (const std::exception&) {
    if (!engineOnFailure) {
      settle(false);
      throw;
    }
    if (life.alive() && _mounted() && _ctx.generation() == generation && _hooks.isCurrent(attempt))
      _publish({.error = ConnectError::engine});
  } catch (...) {
    // An exception of any other type is passed on whatever engineOnFailure says, but only after
    // the display has been settled.
    settle(false);
    throw;
  }
  settle(handedOver);
}

// ---- a plan session that ended outside the helper's walk -----------------------------

void PlanPath::checkPlanEnd(const std::shared_ptr<Session>& session, const std::string& planId,
                            const VpnStatus& status) {
  rt::spawn(_ctx.deps.executor,
            [](PlanPath* self, rt::LifeToken::View life, std::shared_ptr<Session> session, std::string planId,
               VpnStatus status) -> asio::awaitable<void> {
              if (life.alive())
                co_await self->_checkPlanEndRun(std::move(session), std::move(planId), std::move(status));
            }(this, _ctx.life.view(), session, planId, status));
}

// Asks the host whether it is still walking this plan before the session is closed. A missing
// link, a timeout and a failing host all count as no answer, and the session is then closed.
asio::awaitable<void> PlanPath::_checkPlanEndRun(std::shared_ptr<Session> session, std::string planId,
                                                 VpnStatus status) {
  const auto life = _ctx.life.view();
  const std::shared_ptr<AutoHostLink> link = _ctx.deps.hostLink;
  std::optional<AutoHostIntent> answer;
  if (link) {
    try {
      // A timeout and a host without an intent both end up as the same empty answer.
      answer = (co_await rt::tryWithTimeout(link->currentIntent(), kPlanIntentWait)).value_or(std::nullopt);
    } catch (const std::exception&) {
      // A failing host counts as no answer.
    }
  }
  // The wait may last two seconds, long enough for a new connect to put its own session in place,
  // which this status must not close.
  if (!life.alive() || !_mounted() || _session() != session) co_return;
  // The helper still walks the plan: this status is a step of its walk.
  if (answer && answer->active && answer->planId == planId) co_return;
  std::string line = "auto plan " + planId + ": ended outside its walk (" + std::string(name(status.state));
  if (status.errorCode) line += ", " + *status.errorCode;
  _log(line + "): session closed");
  // The run in force may belong to a newer plan, which is left running.
  if (_run && _run->id == planId) {
    // Marked before the run is let go: a send still waiting for the helper's reply holds the same
    // run, finds it stopped and has an accepted plan stopped.
    _run->stopped = true;
    _hooks.stopPlanDriver(*_run);
    _run.reset();
  }
  // Read before _track handles the status, because the test below asks how the session stood
  // before that.
  const bool wasConnected = session->connected;
  _pipeline._track(status, true);
  // The engine error is only a last resort: it is left out when the session had connected, when an
  // error is already shown or when the attempt is no longer current.
  if (status.state == VpnState::error && !wasConnected && _mounted() && !_ctx.view().error &&
      _hooks.isCurrent(session->attempt))
    _publish({.error = ConnectError::engine});
}

}  // namespace qb::app
