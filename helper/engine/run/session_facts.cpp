/*
 * Spreads what is learnt about a running session to the parts that keep it: status, tunnel MTU,
 * seed guard, fragment memory and plan. noteSessionInfo is the main path; it takes one read of the
 * client's session info, passes it on and may spawn MTU work on the engine's executor. The other
 * functions each record one kind of fact, and do nothing or store an empty value when their input
 * is missing.
 */
#include "helper/engine/run/session_facts.hpp"

#include "helper/engine/host_intents.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/mtu/frag_memory.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/engine/plan/plan_effective.hpp"
#include "helper/engine/policy/size_rules.hpp"
#include "helper/engine/session/plan_run.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/softether/account_spec.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::helper {

// Without a source address there is no key. A route on device eth0 with source S and no gateway
// gives "null|eth0|S", so a missing gateway still yields a stable key.
std::optional<std::string> networkKeyOf(const std::optional<PhysicalRoute>& route) {
  if (!route || !route->source) return std::nullopt;
  return route->gateway.value_or("null") + "|" + route->device + "|" + *route->source;
}

namespace {

// The rows of a read, kept on the session; a late negotiated TUN MTU starts
// when they are the first to say "negotiated".
void takeSizeRows(EngineContext& ctx, const std::shared_ptr<Session>& session, const QbSizeRows& rows) {
  auto& facts = session->mtu;
  // Worked out before the rows are replaced, since it asks what the previous read said. Successive
  // reads that say "negotiated" therefore start the task only once.
  const bool toSet = !facts.negotiatedTun && !(facts.sizeRows && facts.sizeRows->negotiated());
  facts.sizeRows = std::make_shared<const QbSizeRows>(rows);
  if (!toSet || !rows.negotiated()) return;
  // The lambda below holds a reference to the lifecycle, so the engine context must outlive the
  // spawned task.
  const Lifecycle& lifecycle = ctx.lifecycle;
  rt::spawn(ctx.deps.executor,
            ctx.mtu.lateNegotiatedTun(session, [&lifecycle] { return lifecycle.teardowns() > 0; }));
}

void lowerForLane(EngineContext& ctx, const std::shared_ptr<Session>& session) {
  TunnelMtu& mtu = ctx.mtu;
  const auto ceiling = mtu.laneCeiling(*session);
  // Only ever lowers: a ceiling of 1300 under a tunnel MTU of 1400 starts the task, while 1400 or
  // more changes nothing.
  if (!ceiling || *ceiling >= mtu.tunnelMtu()) return;
  rt::spawn(ctx.deps.executor,
            mtu.lowerForLateLane(session, [&mtu, session] { return mtu.isCurrent(*session); }));
}

}  // namespace

void noteSessionInfo(EngineContext& ctx, const std::shared_ptr<Session>& sessionPtr,
                     const std::optional<SessionInfo>& info) {
  if (!info) return;
  Session& session = *sessionPtr;
  // A plan carries the CDN lane whenever it has a CDN fallback; only its
  // CDN stage goes through it.
  const bool throughCdn =
      session.runsPlan() ? session.planStep.lane == AutoLane::cdnWss : session.request.cdnLane.has_value();
  ctx.status.noteSessionInfo(*info, throughCdn);
  ctx.mtu.noteLane(session, info);
  if (session.mtu.sizesAsked && info->sizeRows) takeSizeRows(ctx, sessionPtr, *info->sizeRows);
  lowerForLane(ctx, sessionPtr);
  // Plan runs stop here, so the last info and the connection limit are noted only for runs without
  // a plan.
  if (session.runsPlan()) return;
  ctx.status.noteLastInfo(*info);
  const auto granted = info->maxTcpConnections;
  // A missing or out-of-range count leaves the limit noted earlier as it is.
  if (!granted || *granted < 1 || *granted > 32) return;
  // Compared with what the VPN client account asks for, which may be more
  // than the request (an Automatic half-duplex profile raised to its floor).
  const auto account = legacyAccountTuning(session.request.tuning, session.request.tuningAuto == true).tuning;
  const TuningProfile asked = account.value_or(TuningProfile{}).clamped();
  // On a direct run that asks for 8 connections, a grant of 4 is noted as the limit and a grant of
  // 8 clears it. Through the CDN the granted number is noted even when it meets what was asked.
  if (!throughCdn && *granted >= asked.maxConnections)
    ctx.status.noteConnectionsLimit(std::nullopt);
  else
    ctx.status.noteConnectionsLimit(*granted);
}

void noteSeedNetwork(Session& session, const std::optional<std::string>& networkKey) {
  session.mtu.seedGuard.noteNetwork(networkKey);
}

void noteSeedRows(Session& session, const std::optional<QbSizeRows>& rows, std::optional<bool> ipv6Underlay,
                  const std::optional<std::string>& networkKey) {
  std::shared_ptr<const QbSizeRows> noted;
  // The session's own rows are shared when it has some, and `rows` is copied only otherwise.
  // Without `rows` the guard gets a null pointer, even if the session holds older ones.
  if (rows) noted = session.mtu.sizeRows ? session.mtu.sizeRows : std::make_shared<const QbSizeRows>(*rows);
  session.mtu.seedGuard.note(std::move(noted), ipv6Underlay, networkKey);
}

void learnFrag(EngineContext& ctx, Session& session, const std::optional<QbSizeRows>& rows) {
  const auto& facts = session.mtu;
  // Learning needs rows, a known server, sizes that were asked for and a memory to write to;
  // lacking one of these, nothing is stored.
  if (!rows || !facts.fragServer || !facts.sizesAsked || !ctx.deps.fragMemory) return;
  const std::optional<bool> outer = sizeOuterIpv6(*facts.fragServer);
  const auto dfPasses = [outer](std::string_view carrier) { return sizeDfVerified(carrier, outer); };
  if (ctx.deps.fragMemory->learn(*rows, dfPasses, facts.fragNetwork, *facts.fragServer))
    ctx.deps.log.info("fragment reports: server memory updated");
}

void updatePlanEffective(EngineContext& ctx, Session& session, const std::optional<SessionInfo>& info) {
  if (!session.plan) return;
  PlanRun& run = *session.plan;
  // A plan whose intent is no longer current must not overwrite the effective values of the one
  // that replaced it.
  if (!run.current || !ctx.intents.isCurrent(run.intent)) return;
  auto effective = stepEffective(ctx, session, *run.current, info);
  // Copied to the run first, because the status call below moves the value away.
  run.effective = effective;
  // Taken by the next status the supervision publishes.
  ctx.status.noteEffective(std::move(effective));
}

// The sample replaces the previous one, and is dropped when the session runs no plan.
void notePlanCpu(Session& session, const CpuSampleV1& sample) {
  if (session.plan) session.plan->cpu = sample;
}

}  // namespace qb::helper
