/*
 * Each setter of the builder writes straight into the one DiagnosticsEntry it holds and returns
 * the builder by reference, so calls chain and a later call overwrites what an earlier one set.
 * The age given at the start is counted back from kTestNow, not from the real clock, so ages and
 * orderings come out the same on every run. The finished record leaves through entry() or through
 * the implicit conversion, which lets a whole chain stand where a DiagnosticsEntry is expected.
 */
#pragma once

// Session records for tuner tests: a builder that starts from a plain
// Automatic record on one Wi-Fi network, a fixed "now", and the full set of
// tuning capabilities.

#include <chrono>
#include <iterator>
#include <set>
#include <string>

#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::testing {

inline const NetworkFingerprint kTestNetwork{Transport::wifi, "203.0.113.0/24", false};
inline const MillisTime kTestNow = *parseIsoTime("2026-06-01T12:00:00Z");
inline const std::set<std::string> kAllKnobs(std::begin(kTuningKnobNames), std::end(kTuningKnobNames));

class Rec {
 public:
  // A record `minutesAgo` before kTestNow: Automatic, server "buc-1", lane
  // "direct", the default profile, nothing measured.
  explicit Rec(double minutesAgo) {
    // The product is cut to whole milliseconds, so fractions of a minute work: 0.5 gives 30,000 ms
    // before kTestNow. A negative age puts the record after kTestNow.
    _e.time = kTestNow - std::chrono::milliseconds(static_cast<std::int64_t>(minutesAgo * 60'000));
    _e.fingerprint = kTestNetwork;
    _e.serverId = "buc-1";
    _e.lane = "direct";
  }
  static Rec hoursAgo(double h) { return Rec(h * 60); }
  static Rec daysAgo(double d) { return Rec(d * 24 * 60); }

  // Both fields are written on every call, so conns(4) also turns halfConnection on, whatever an
  // earlier call set.
  Rec& conns(int n, bool half = true) {
    _e.profile.maxConnections = n;
    _e.profile.halfConnection = half;
    return *this;
  }
  // Replaces the whole profile, so call it before conns(), udpOff(), udpNeverUp() and
  // compression(), whose settings it would wipe.
  Rec& profile(const TuningProfile& p) {
    _e.profile = p;
    return *this;
  }
  Rec& down(double mbps) {
    _e.downMbps = mbps;
    return *this;
  }
  Rec& up(double mbps) {
    _e.upMbps = mbps;
    return *this;
  }
  Rec& latencyMs(int ms) {
    _e.latency = std::chrono::milliseconds(ms);
    return *this;
  }
  // Session statistics: length, stalls, capacity and median round trip.
  Rec& stats(std::int64_t durationS, std::int64_t stalls, double capacity = 0,
             std::optional<std::int64_t> rttMedianMs = std::nullopt) {
    // Starts from a fresh SessionStats, so a second stats() call drops the first one's values
    // instead of merging with them.
    SessionStats s;
    s.durationS = durationS;
    s.stalls = stalls;
    s.capacityMbps = capacity;
    s.rttMedianMs = rttMedianMs;
    _e.session = s;
    return *this;
  }
  Rec& failed(std::optional<ErrorClass> errorClass = ErrorClass::route) {
    _e.failed = true;
    _e.errorClass = errorClass;
    return *this;
  }
  Rec& reconnects(std::int64_t n) {
    _e.reconnects = n;
    return *this;
  }
  Rec& errors(std::vector<std::string> codes) {
    _e.errors = std::move(codes);
    return *this;
  }
  Rec& manual() {
    _e.automatic = false;
    return *this;
  }
  Rec& explored() {
    _e.explored = true;
    return *this;
  }
  Rec& udpOff() {
    _e.profile.udpAcceleration = false;
    return *this;
  }
  Rec& udpActive() {
    _e.udpActiveSeen = true;
    return *this;
  }
  Rec& overUdp(bool over) {
    _e.measuredOverUdp = over;
    return *this;
  }
  // UDP acceleration asked for and watched, never up.
  Rec& udpNeverUp(std::int64_t watchedS = 120) {
    // Overrides an earlier udpOff() or udpActive(), since all three fields must agree for this
    // state.
    _e.profile.udpAcceleration = true;
    _e.udpWatchedS = watchedS;
    _e.udpActiveSeen = false;
    return *this;
  }
  Rec& udpDemoted() {
    _e.udpDemoted = true;
    return *this;
  }
  Rec& lane(std::optional<std::string> l) {
    _e.lane = std::move(l);
    return *this;
  }
  Rec& server(std::optional<std::string> id) {
    _e.serverId = std::move(id);
    return *this;
  }
  Rec& network(const NetworkFingerprint& f) {
    _e.fingerprint = f;
    return *this;
  }
  Rec& cpu(double avg) {
    _e.cpuAvg = avg;
    return *this;
  }
  Rec& compression(bool on = true) {
    _e.profile.compression = on;
    return *this;
  }
  Rec& mtu(std::int64_t reading, bool bound = false) {
    _e.mtu = reading;
    _e.mtuBound = bound;
    return *this;
  }
  Rec& duringSetup() {
    _e.duringSetup = true;
    return *this;
  }
  Rec& planLimit(double mbps) {
    _e.planLimitMbps = mbps;
    return *this;
  }
  Rec& speedSource(std::string s) {
    _e.speedSource = std::move(s);
    return *this;
  }

  Rec& port(std::int64_t p) {
    _e.port = p;
    return *this;
  }
  Rec& transport(std::optional<std::string> t) {
    _e.transport = std::move(t);
    return *this;
  }
  // Connect probes per port; none for a failed probe.
  Rec& portProbes(DiagnosticsEntry::PortProbes probes) {
    _e.portProbes = std::move(probes);
    return *this;
  }

  const DiagnosticsEntry& entry() const { return _e; }
  // Returns a copy, so one builder can be changed further and used for the next record. The
  // reference from entry() is good only while the builder lives.
  operator DiagnosticsEntry() const { return _e; }  // NOLINT: builder

 private:
  DiagnosticsEntry _e;
};

}  // namespace qb::testing
