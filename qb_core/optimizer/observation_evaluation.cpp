/*
 * Decides whether a journal entry counts as evidence, and whether a context already runs at its
 * speed cap. An entry must first pass the shared row check. The checks on connections, ramp-up and
 * directions follow only when a witness exists, and the first that fails names the rejection.
 */
#include "qb_core/optimizer/observation_evaluation.hpp"

#include <set>

namespace qb {
namespace {

constexpr std::int64_t kMinStableMs = 3000;

}  // namespace

std::string EvidenceVerdict::toString() const {
  if (_row) return "EvidenceVerdict(qualified)";
  return "EvidenceVerdict(" + std::string(name(*_rejection)) + ")";
}

EvidenceVerdict evaluateObservation(const AutoObservation& observation, const EvidenceContext& context,
                                    const SessionCap& cap, const EvidenceWitnesses& witnesses) {
  QualifiedObservation row{observation, context, cap.revision, witnesses.download, witnesses.upload};
  if (auto defect = optimizer_detail::rowDefect(row)) return EvidenceVerdict::refused(*defect);
  const bool measured = witnesses.download || witnesses.upload;
  if (measured) {
    // The row check guarantees an effective profile with a granted count.
    const EffectiveTunnelProfile& e = *observation.effective;
    const std::int64_t granted = *e.grantedConnections;
    if (!e.liveConnections || *e.liveConnections > granted)
      return EvidenceVerdict::refused(EvidenceRejection::effectiveIncomplete);
    // With 8 granted, 9 live was refused above as effectiveIncomplete, 6 live is setupOrRamp here,
    // and only 8 goes on.
    if (!observation.stableMs || *observation.stableMs < kMinStableMs || *e.liveConnections < granted)
      return EvidenceVerdict::refused(EvidenceRejection::setupOrRamp);
    // At least one witness exists at this point, so the one present tells which is missing.
    if (witnesses.bothDirectionsRequired && (!witnesses.download || !witnesses.upload))
      return EvidenceVerdict::refused(witnesses.download ? EvidenceRejection::uploadMissing
                                                         : EvidenceRejection::downloadMissing);
  }
  return EvidenceVerdict::qualified(std::move(row));
}

bool configuredTargetAttained(std::span<const QualifiedObservation> rows, const EvidenceContext& context,
                              WitnessDirection direction) {
  const EvidenceCap& cap = context.cap;
  const DirectionalLimit& limit = direction == WitnessDirection::download ? cap.download : cap.upload;
  if (!cap.revision || !limit.isLimited() || !limit.bps) return false;
  const double capBps = static_cast<double>(*limit.bps);
  std::set<std::string> sessions;
  for (const auto& row : rows) {
    const auto& w = direction == WitnessDirection::download ? row.download : row.upload;
    // Requiring a positive steadyMs also guards the division below.
    if (!w || !w->steadyBytes || w->steadyMs <= 0 || !row.context.sameKey(context)) continue;
    // Bytes per millisecond times 8000 is bit/s: 1,250,000 bytes in 1000 ms give 10,000,000.
    const double rate = static_cast<double>(*w->steadyBytes) * 8000.0 / static_cast<double>(w->steadyMs);
    // The set counts a session once, however many of its rows reach the mark.
    if (rate * 100.0 >= capBps * 90.0) sessions.insert(row.sessionId());
    if (sessions.size() >= 2) return true;
  }
  return false;
}

}  // namespace qb
