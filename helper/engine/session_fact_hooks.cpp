/*
 * Copies what the VPN client reports about a session into the shared status publisher, and builds
 * a text key from a physical route's gateway, device and source.
 */
#include "helper/engine/session_fact_hooks.hpp"

#include "helper/engine/status_publisher.hpp"

namespace qb::helper {

// Without a gateway the text "null" takes its place, as in "null|en0|<source>"; without a route or
// a source there is no key.
std::optional<std::string> networkKeyOf(const std::optional<PhysicalRoute>& route) {
  if (!route || !route->source) return std::nullopt;
  return route->gateway.value_or("null") + "|" + route->device + "|" + *route->source;
}

void noteSessionInfo(EngineContext& ctx, Session& session, const std::optional<SessionInfo>& info) {
  if (!info) return;
  ctx.status.setBufferRows(info->bufferSizes);
  const bool throughCdn = session.request.cdnLane.has_value() || session.planLane == AutoLane::cdnWss;
  if (!throughCdn && info->transport) ctx.status.setTransport(info->transport);
  ctx.status.setSniOmitted(info->sniOmitted);
  if (session.runsPlan()) return;
  ctx.status.setLastInfo(info);
  const auto granted = info->maxTcpConnections;
  // A count outside 1 to 32 leaves the published limit as it was.
  if (!granted || *granted < 1 || *granted > 32) return;
  const TuningProfile asked = session.request.tuning.value_or(TuningProfile{}).clamped();
  // Asked for 8 and granted 4 publishes 4; granted 8 clears the limit, except through the CDN,
  // where the granted count is published regardless.
  if (!throughCdn && *granted >= asked.maxConnections)
    ctx.status.setConnectionsLimit(std::nullopt);
  else
    ctx.status.setConnectionsLimit(*granted);
}

void noteSeedNetwork(Session&, const std::optional<std::string>&) {}

void noteSeedRows(Session&, const std::optional<QbSizeRows>&, std::optional<bool>,
                  const std::optional<std::string>&) {}

void learnFrag(EngineContext&, Session&, const std::optional<QbSizeRows>&) {}

void updatePlanEffective(EngineContext&, Session&, const std::optional<SessionInfo>&) {}

void notePlanCpu(Session&, const CpuSampleV1&) {}

}  // namespace qb::helper
