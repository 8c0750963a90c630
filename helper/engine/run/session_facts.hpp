#pragma once

// What a session's facts (the VPN client's session information and the
// physical network) feed besides the status: the status facts themselves,
// the size-seed guard, the fragment memory and a plan's effective profile.
// The supervision's health check and the run call these after each read.

#include <memory>
#include <optional>
#include <string>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/platform/physical_route.hpp"
#include "helper/softether/session_info.hpp"
#include "qb_core/auto/cpu_sample.hpp"

namespace qb::helper {

// "gateway|device|source" of a route with a known source address (a missing
// gateway written "null"); none otherwise.
std::optional<std::string> networkKeyOf(const std::optional<PhysicalRoute>& route);

// Takes fresh session information into the status facts: the buffer rows,
// the transport (kept unless the session goes through a CDN), the omitted
// TLS name, the R-UDP lane, the size rows (starting the late negotiated TUN
// MTU when they first say "negotiated"), the lowering to a lane ceiling
// that became known, and, for a session without a plan, the information
// itself and the connections the server granted when fewer than asked.
void noteSessionInfo(EngineContext& ctx, const std::shared_ptr<Session>& session,
                     const std::optional<SessionInfo>& info);

// The size-seed guard's view of the network and of the size rows. `rows`
// are those of the read that noteSessionInfo just took in (given only when
// sizes were asked); the guard keeps the session's stored copy of them.
void noteSeedNetwork(Session& session, const std::optional<std::string>& networkKey);
void noteSeedRows(Session& session, const std::optional<QbSizeRows>& rows, std::optional<bool> ipv6Underlay,
                  const std::optional<std::string>& networkKey);
// The fragment memory's lesson from the size rows.
void learnFrag(EngineContext& ctx, Session& session, const std::optional<QbSizeRows>& rows);
// A plan session's effective profile from fresh session information: for
// the connected step of a run that is still current, kept on the run and
// in the status publisher (no status is published here).
void updatePlanEffective(EngineContext& ctx, Session& session, const std::optional<SessionInfo>& info);
// A plan session's latest CPU sample.
void notePlanCpu(Session& session, const CpuSampleV1& sample);

}  // namespace qb::helper
