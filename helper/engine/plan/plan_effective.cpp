/*
 * Works out two facts about a plan stage from the engine's context. Size negotiation is decided by
 * building an account from the stage's first attempt and asking sizeOptionOf about it, without
 * connecting. stepEffective keeps its UDP acceleration verdict in the PlanStep, so its result
 * depends on earlier reads as well as on the one passed in.
 */
#include "helper/engine/plan/plan_effective.hpp"

#include <string>

#include "helper/engine/attempt/attempt_account.hpp"
#include "helper/engine/plan/plan_profile.hpp"
#include "helper/engine/policy/request_tuning.hpp"
#include "helper/engine/process_mono_clock.hpp"
#include "helper/softether/account_spec.hpp"

namespace qb::helper {

std::int64_t planMonoNow(const EngineContext& ctx) {
  // connectedAtMs must come from this same clock, or the elapsed time in stepEffective means
  // nothing.
  return ctx.deps.monoMs ? ctx.deps.monoMs() : processMonoMs();
}

bool stageNegotiatesSizes(const EngineContext& ctx, const Session& session, const AutoStageV1& stage,
                          const std::optional<PlanAttempt>& first) {
  if (!first || !ctx.deps.backend) return false;
  AccountSpec spec;
  spec.host = first->target.dial.value_or("");
  spec.port = first->port.value_or(443);
  spec.hub = std::string(session.request.hub());
  spec.username = session.request.username;
  spec.password = session.request.password;
  spec.serverName = first->target.tlsName.value_or("");
  spec.tcpOnly = isTcp(stage.lane);
  // The attempt's port is passed on as it is, possibly none, without the 443 fallback used above.
  if (stage.lane == AutoLane::restrictedRudp) spec.rudpPort = first->port;
  if (stage.lane == AutoLane::restrictedDns) spec.transports = kTransportRudpDns;
  if (stage.lane == AutoLane::restrictedIcmp) spec.transports = kTransportRudpIcmp;
  return sizeOptionOf(session, *ctx.deps.backend, spec, ctx.deps.fragMemory).has_value();
}

EffectiveTunnelProfile stepEffective(const EngineContext& ctx, const Session& session, PlanStep& step,
                                     const std::optional<SessionInfo>& info) {
  // Once a read has shown it active, later reads do not clear this here.
  if (info && info->udpAccelerationActive == true) step.udpSeen = true;
  // A step without a connect time counts as 0 ms.
  const std::int64_t since = step.connectedAtMs ? planMonoNow(ctx) - *step.connectedAtMs : 0;
  // The previous verdict goes in and the new one replaces it; udpDownLogged holds back only the
  // message.
  step.udpDown = planUdpAccelDown(step.udpSeen, info, step.udpDown, step.helperApplied.udpAccel, since);
  if (step.udpDown && !step.udpDownLogged) {
    step.udpDownLogged = true;
    const bool unsupported = info && info->udpAccelerationSupported == false;
    ctx.deps.log.info("plan stage " + step.stage.stageId + ": UDP acceleration asked for and " +
                      (unsupported ? "not granted by the server" : "not active 30 s after connected") +
                      "; the session goes on over " + std::string(wireName(step.stage.lane)));
  }
  return planEffective(step.helperApplied, step.stage.lane, info, session.mtu.applied, session.mtu.lowered,
                       step.udpDown);
}

}  // namespace qb::helper
