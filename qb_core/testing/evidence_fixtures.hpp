/*
 * Builds a context, an observation and throughput witnesses whose values agree with one another,
 * and joins them into complete rows. The defaults share one scope and one cap revision, so a test
 * that overrides a single argument or field gets a row that differs in just that respect. The
 * functions return fresh values, so changes in one test do not reach another.
 */
#pragma once

// A valid measured evidence row and its parts, for the optimizer's tests to
// change one field at a time.

#include <cstdint>
#include <string>

#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/optimizer/qualified_observation.hpp"

namespace qb::evidence_fixtures {

inline constexpr const char* kScope = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kOtherScope = "fedcba9876543210fedcba9876543210";
inline constexpr const char* kNetwork = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kRoute = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Used both in the context's cap and as the row's own revision; the two match until a test changes
// one.
inline constexpr const char* kCapRevision = "00112233aabbccdd";
// 2026-06-01T00:00:00Z, well after the store's earliest time.
inline constexpr std::int64_t kT = 1'780'272'000'000;

// Takes the same default scope as observation(); pass the other scope to only one of them to get a
// mismatched pair.
inline EvidenceContext context(std::string scope = kScope) {
  EvidenceContext c;
  c.accountScope = std::move(scope);
  c.networkDigest = kNetwork;
  c.transport = Transport::wifi;
  c.routeDigest = kRoute;
  c.engineId = "helper";
  c.engineVersion = "dp-3";
  c.policyRevision = 1;
  c.cap =
      EvidenceCap{kCapRevision, DirectionalLimit::limitedTo(50'000'000), DirectionalLimit::unknownLimit()};
  c.cpuClass = CpuCapacityClass::upTo8;
  return c;
}

// Journal entry `seq` of session (epoch, sessionSeq), 8 connections, TCP.
inline AutoObservation observation(std::int64_t seq = 4, std::int64_t sessionSeq = 2,
                                   std::string epoch = "e1", std::int64_t atMs = kT,
                                   std::string scope = kScope) {
  AutoObservation o;
  // Copied, not moved, because the intent below needs the same epoch again.
  o.hostEpoch = epoch;
  o.seq = seq;
  o.accountScope = std::move(scope);
  o.intent = AutoIntent{epoch, sessionSeq};
  o.observedAtMs = atMs;
  o.lane = AutoLane::tcpPrimary;
  o.serverId = "srv-1";
  AutoStageProfile requested;
  requested.count = 8;
  requested.half = true;
  requested.qos = true;
  requested.mtu = 1400;
  requested.intervalSec = 1;
  o.requested = requested;
  EffectiveTunnelProfile e;
  // The effective profile grants what was requested: 8 connections, half and QoS on, MTU 1400. UDP
  // is neither requested nor active, in line with the TCP lane and data path.
  e.grantedConnections = 8;
  e.liveConnections = 8;
  e.halfActive = true;
  e.qosSent = true;
  e.udpAccelRequested = false;
  e.udpActive = false;
  e.dataPath = EffectiveDataPath::tcp;
  e.mtuApplied = 1400;
  o.effective = e;
  o.stableMs = 120'000;
  return o;
}

// The numbers fit together: 50,000,000 bytes in 10,000 ms and 40,000,000 steady bytes in 8,000 ms
// are both 5,000,000 bytes a second, or 40 Mbit/s. The 8 flows equal the observation's
// connections.
inline ThroughputWitness witness(WitnessDirection direction = WitnessDirection::download) {
  ThroughputWitness w;
  w.direction = direction;
  w.bytes = 50'000'000;
  w.durationMs = 10'000;
  w.steadyMs = 8'000;
  w.steadyBytes = 40'000'000;
  w.flows = 8;
  w.dataPath = EffectiveDataPath::tcp;
  w.udpActive = false;
  w.tunnelVerified = true;
  w.rttSamples = 20;
  w.rttP95Ms = 40.5;
  w.method = "http";
  return w;
}

// Carries a witness for each direction. The arguments are taken as they come, so a custom
// observation and context are not checked against each other.
inline QualifiedObservation measuredRow(AutoObservation o = observation(), EvidenceContext c = context()) {
  return QualifiedObservation{std::move(o), std::move(c), std::string(kCapRevision),
                              witness(WitnessDirection::download), witness(WitnessDirection::upload)};
}

// The same row with no witness in either direction.
inline QualifiedObservation passiveRow(AutoObservation o = observation(), EvidenceContext c = context()) {
  return QualifiedObservation{std::move(o), std::move(c), std::string(kCapRevision), std::nullopt,
                              std::nullopt};
}

}  // namespace qb::evidence_fixtures
