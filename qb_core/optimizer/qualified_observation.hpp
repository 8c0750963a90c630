#pragma once

// One evidence row: a session as the helper's journal reported it, filed
// under its context, with the throughput witnesses of a speed experiment
// when one ran. Every row passes the row check, whether new or read back, so
// a stored row always reads back unchanged.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/optimizer/evidence_context.hpp"

namespace qb {

enum class WitnessDirection { download, upload };
inline constexpr std::string_view kWitnessDirectionNames[] = {"download", "upload"};
std::string_view name(WitnessDirection direction) noexcept;

// Why an observation is no evidence, in the order the checks find them.
enum class EvidenceRejection {
  noAccountScope,
  noEffective,
  unknownCarrier,
  effectiveIncomplete,
  otherAccount,
  invalidContext,
  unreadableEntry,
  unknownLane,
  noSessionIdentity,
  noObservedTime,
  sessionErrored,
  sessionReconnected,
  invalidWitness,
  mixedCarrier,
  discoverySample,
  setupOrRamp,
  notThroughTunnel,
  erroredTransfer,
  cutByCap,
  shortTransfer,
  capStale,
  downloadMissing,
  uploadMissing,
};
inline constexpr std::string_view kEvidenceRejectionNames[] = {
    "noAccountScope",    "noEffective",     "unknownCarrier",  "effectiveIncomplete",
    "otherAccount",      "invalidContext",  "unreadableEntry", "unknownLane",
    "noSessionIdentity", "noObservedTime",  "sessionErrored",  "sessionReconnected",
    "invalidWitness",    "mixedCarrier",    "discoverySample", "setupOrRamp",
    "notThroughTunnel",  "erroredTransfer", "cutByCap",        "shortTransfer",
    "capStale",          "downloadMissing", "uploadMissing"};
std::string_view name(EvidenceRejection rejection) noexcept;

// One measured direction of a speed experiment.
struct ThroughputWitness {
  static constexpr std::int64_t kMaxBytes = std::int64_t{1} << 40;
  static constexpr std::int64_t kMaxMs = 9007199254740991;

  WitnessDirection direction = WitnessDirection::download;
  std::int64_t bytes = 1;
  std::int64_t durationMs = 1;
  std::int64_t steadyMs = 0;
  std::optional<std::int64_t> steadyBytes;
  std::int64_t flows = 1;
  std::optional<EffectiveDataPath> dataPath;
  bool carrierChanged = false;
  std::optional<bool> udpActive;
  bool tunnelVerified = false;
  bool duringSetup = false;
  bool errored = false;
  bool cutByCap = false;
  std::int64_t rttSamples = 0;
  std::optional<double> rttP95Ms;
  std::int64_t rttLost = 0;
  bool udpPathWaited = false;
  bool discovery = false;
  std::optional<std::string> method;

  boost::json::object toMap() const;
  // None unless every required field is valid and the witness is plausible.
  static std::optional<ThroughputWitness> fromMap(const boost::json::value& v);
  // "ThroughputWitness(download, 1000 B in 5000 ms, 8 flows, tcp)"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const ThroughputWitness&) const = default;
};

struct LoadedLatency {
  std::int64_t samples = 0;
  double p95Ms = 0.0;

  // "LoadedLatency(12 samples, p95 40.5 ms)"
  std::string toString() const;
  bool operator==(const LoadedLatency&) const = default;
};

class AutoEvidenceStore;
namespace testing {
struct QualifiedObservationTestView;
}

struct QualifiedObservation {
  AutoObservation observation;
  EvidenceContext context;
  std::optional<std::string> capRevisionAtConnect;
  std::optional<ThroughputWitness> download;
  std::optional<ThroughputWitness> upload;

  // The journal entry's identity.
  std::string key() const;
  // The session's identity; empty for a row without an intent (which the row
  // check refuses).
  std::string sessionId() const;
  std::optional<AutoLane> lane() const noexcept { return observation.lane; }
  std::int64_t observedAtMs() const noexcept { return observation.observedAtMs.value_or(0); }
  bool passive() const noexcept { return !download && !upload; }
  // The larger percentile and the summed samples of the witnesses that took
  // samples; none below 10 samples or when one of them has no percentile.
  std::optional<LoadedLatency> loadedLatency() const;

  // "QualifiedObservation(e1:4, tcp.primary, 8 connections, passive)"
  std::string toString() const;
  std::size_t hash() const;
  friend bool operator==(const QualifiedObservation& a, const QualifiedObservation& b);

 private:
  // The stored form and the merge steps belong to the evidence store; tests
  // reach them through the view.
  friend class AutoEvidenceStore;
  friend struct testing::QualifiedObservationTestView;

  boost::json::object _toMap() const;
  // None unless the parts read and the row passes the row check.
  static std::optional<QualifiedObservation> _fromMap(const boost::json::value& v);
  // Same context, lane and effective profile (live connections aside).
  bool _sameProfile(const QualifiedObservation& other) const;
  QualifiedObservation _withTransfersOf(const QualifiedObservation& other) const;
  QualifiedObservation _withCpuClass(CpuCapacityClass cls) const;
};

// The row check, for the optimizer's own stages and their tests.
namespace optimizer_detail {
// The first defect of the row, in the row check's order; none for a row that
// may be stored.
std::optional<EvidenceRejection> rowDefect(const QualifiedObservation& row);
}  // namespace optimizer_detail

}  // namespace qb

template <>
struct std::hash<qb::ThroughputWitness> {
  std::size_t operator()(const qb::ThroughputWitness& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::QualifiedObservation> {
  std::size_t operator()(const qb::QualifiedObservation& v) const { return v.hash(); }
};
