// What a kept speed experiment tells the session's record, how the
// optimizer's experiment requests are sorted by lane, the experiment id and
// the driver's timing.

#include <array>
#include <cmath>
#include <string_view>

#include "app/connection/experiment_glue.hpp"

namespace qb::app {

namespace {

// Both directions, download first; none when one is missing.
std::optional<std::array<const ThroughputWitness*, 2>> sessionSpeedWitnesses(const ExperimentRun& run) {
  if (!run.result || !run.result->download || !run.result->upload) return std::nullopt;
  // The pointers lead into `run.result`, so they hold only while the run stays alive and
  // unchanged.
  return std::array<const ThroughputWitness*, 2>{&*run.result->download, &*run.result->upload};
}

// Why the witnesses say nothing of the session's speed, or none.
std::optional<std::string> sessionSpeedWitnessWhy(const std::array<const ThroughputWitness*, 2>& witnesses,
                                                  bool discovery) {
  // One bad direction refuses both: the session's record takes a download and an upload speed
  // together.
  for (const ThroughputWitness* w : witnesses) {
    if (!w->tunnelVerified || w->errored || w->carrierChanged || w->duringSetup)
      return std::string("a direction is not a clean, verified transfer");
    if (w->bytes < 1 || w->durationMs < 1) return std::string("a direction moved nothing");
  }
  if (discovery) {
    // A sample that ended without the cap passes here; one the cap cut needs its steady part, so
    // steady bytes over 0 ms are refused.
    for (const ThroughputWitness* w : witnesses)
      if (w->cutByCap && (!w->steadyBytes || w->steadyMs <= 0))
        return std::string("a discovery sample cut before a steady rate");
  }
  return std::nullopt;
}

bool sessionSpeedProfileDiffers(const AutoExperimentRequest& request, const TuningProfile& profile) {
  // A request without a pair is compared by UDP acceleration alone. With a pair, 8 connections
  // against a profile of 4 already differ.
  if (request.pair &&
      (request.pair->count != profile.maxConnections || request.pair->half != profile.halfConnection))
    return true;
  return request.udpAccel != profile.udpAcceleration;
}

}  // namespace

DiagnosticsEntry ExperimentSessionSpeed::apply(const DiagnosticsEntry& record) const {
  DiagnosticsEntry::Changes changes;
  changes.downMbps = downMbps;
  changes.upMbps = upMbps;
  // Rounds to the nearest tick of the record's type, where a duration_cast would cut the rest off.
  if (latency) changes.latency = std::chrono::round<DiagnosticsEntry::Millis>(*latency);
  changes.measuredOverUdp = measuredOverUdp;
  if (flows) changes.flows = flows;
  changes.speedSource = std::string("experiment");
  return record.copyWith(changes);
}

// The checks run in order and the first that fails gives the one reason reported. The order
// matters: the witness pointers are dereferenced only after both directions are known to exist.
std::optional<ExperimentSessionSpeed> experimentSessionSpeed(
    const ExperimentRun& run, const AutoExperimentRequest& request, const TuningProfile& profile,
    const std::function<void(const std::string& why)>& noSpeed) {
  const auto refuse = [&noSpeed](const std::string& why) -> std::optional<ExperimentSessionSpeed> {
    if (noSpeed) noSpeed(why);
    return std::nullopt;
  };
  const bool discovery = request.purpose == AutoExperimentPurpose::discovery;
  // A discovery sample needs no pending result; for any other purpose its absence means there is
  // nothing to take a speed from.
  if (!discovery && !run.pending) return refuse("the result was not kept");
  const auto witnesses = sessionSpeedWitnesses(run);
  if (!witnesses) return refuse("a direction moved nothing");
  if (auto why = sessionSpeedWitnessWhy(*witnesses, discovery)) return refuse(*why);
  if (sessionSpeedProfileDiffers(request, profile)) return refuse("its profile is not the session's");

  const ThroughputWitness& down = *(*witnesses)[0];
  const ThroughputWitness& up = *(*witnesses)[1];
  ExperimentSessionSpeed speed;
  // Bits per second to Mbit/s: 25,000,000 becomes 25.0.
  speed.downMbps = witnessRateBps(down) / 1'000'000.0;
  speed.upMbps = witnessRateBps(up) / 1'000'000.0;
  // The upload's value stands in only when the download has none. A negative or non-finite
  // download value is not replaced: the latency then stays unset. 12.3456 ms becomes 12,346
  // microseconds.
  const std::optional<double> rttMs = down.rttP95Ms ? down.rttP95Ms : up.rttP95Ms;
  if (rttMs && std::isfinite(*rttMs) && *rttMs >= 0)
    speed.latency = std::chrono::microseconds(std::llround(*rttMs * 1000.0));
  // Set only when both directions agree on 1 or 8; 1 with 8, or 4 with 4, leaves it unset.
  if (down.flows == up.flows && (down.flows == 1 || down.flows == 8))
    speed.flows = static_cast<int>(down.flows);
  // One direction over UDP is enough to mark the whole measurement.
  speed.measuredOverUdp = down.udpActive == true || up.udpActive == true;
  return speed;
}

ConnectExperimentRequests connectExperimentRequests(
    const std::vector<std::pair<AutoLane, AutoDecision>>& perLane, const std::optional<AutoDecision>& tcp,
    const std::optional<AutoExperimentRequest>& userTest) {
  ConnectExperimentRequests out;
  // The user's test wins even when the TCP decision carries a request too. With neither, `request`
  // stays empty while the lanes below may still get theirs.
  if (userTest) {
    out.request = userTest;
  } else if (tcp && tcp->experiment) {
    out.request = tcp->experiment;
  }
  // A lane without a matching request gets no entry, and a lane listed twice keeps its last
  // matching one.
  for (const auto& [lane, decision] : perLane) {
    // A lane's decision may carry a request for another lane: it is not this
    // lane's test.
    if (decision.experiment && decision.experiment->lane == lane)
      out.perLane.insert_or_assign(lane, *decision.experiment);
  }
  return out;
}

std::string newExperimentId(RandomSource& random) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id = "x";
  // Each draw is an index from 0 to 15, so the id is 16 characters long with its "x".
  for (int i = 0; i < 15; ++i) id += kHex[uniformBelow(random, kHex.size())];
  return id;
}

AutoExperimentTiming autoExperimentTimingProvider() {
  // The values bind by position and share one type, so a changed field order in
  // AutoExperimentTiming would still compile and swap them silently.
  return AutoExperimentTiming{std::chrono::seconds(60),  std::chrono::seconds(10), std::chrono::seconds(5),
                              std::chrono::seconds(600), std::chrono::seconds(10), std::chrono::seconds(2),
                              std::chrono::seconds(12)};
}

}  // namespace qb::app
