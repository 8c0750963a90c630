#pragma once

// Whether one journal entry is evidence: the qualified row, or the one
// reason why not. Also the rule by which a context already reaches the
// configured speed cap.

#include <optional>
#include <span>
#include <string>

#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/optimizer/qualified_observation.hpp"

namespace qb {

// The cap under which the session connected.
struct SessionCap {
  std::optional<std::string> revision;
};

// Exactly one of a row and a rejection.
class EvidenceVerdict {
 public:
  static EvidenceVerdict qualified(QualifiedObservation row) { return EvidenceVerdict(std::move(row)); }
  static EvidenceVerdict refused(EvidenceRejection rejection) { return EvidenceVerdict(rejection); }

  const std::optional<QualifiedObservation>& row() const noexcept { return _row; }
  std::optional<EvidenceRejection> rejection() const noexcept { return _rejection; }
  // "EvidenceVerdict(qualified)" or "EvidenceVerdict(" + rejection name + ")"
  std::string toString() const;

 private:
  explicit EvidenceVerdict(QualifiedObservation row) : _row(std::move(row)) {}
  explicit EvidenceVerdict(EvidenceRejection rejection) : _rejection(rejection) {}

  std::optional<QualifiedObservation> _row;
  std::optional<EvidenceRejection> _rejection;
};

// The witnesses of a speed experiment in the session, if any.
struct EvidenceWitnesses {
  bool bothDirectionsRequired = true;
  std::optional<ThroughputWitness> download;
  std::optional<ThroughputWitness> upload;
};

EvidenceVerdict evaluateObservation(const AutoObservation& observation, const EvidenceContext& context,
                                    const SessionCap& cap, const EvidenceWitnesses& witnesses = {});

// True when rows of at least two sessions of this context reached 90 % of
// the cap's limit in this direction with their steady rate.
bool configuredTargetAttained(std::span<const QualifiedObservation> rows, const EvidenceContext& context,
                              WitnessDirection direction);

}  // namespace qb
