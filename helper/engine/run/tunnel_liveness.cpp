/*
 * Turns successive counter samples into a verdict on the tunnel. Each call compares with the
 * sample before it and with the probe round the last verdict asked for, so calls must come in time
 * order.
 */
#include "helper/engine/run/tunnel_liveness.hpp"

#include <algorithm>

namespace qb::helper {

namespace {

// Growth of a counter; a counter that went back (the adapter made anew)
// starts over and shows nothing.
std::int64_t growth(std::int64_t now, std::int64_t before) { return now >= before ? now - before : 0; }

}  // namespace

LivenessVerdict TunnelLiveness::note(const LivenessSample& sample, int probesSent) {
  const int replies = std::max(0, sample.gatewayReplies) + std::max(0, sample.beyondReplies);
  bool cameIn = false;
  bool sentOut = false;
  // The first sample is only a baseline: the adapter's earlier totals would otherwise look like
  // fresh traffic.
  if (_seen) {
    const auto rx = growth(sample.counters.rxBytes, _last.rxBytes);
    const auto tx = growth(sample.counters.txBytes, _last.txBytes);
    // With one reply and no errors the limit is 128 + 320 = 448 bytes, so 449 count as heard.
    cameIn = rx > replies * kProbeFrameBytes + std::max<std::int64_t>(0, sample.errorBytes) + kNoiseBytes;
    sentOut = tx > std::max(0, probesSent) * kProbeFrameBytes + kNoiseBytes;
  }
  _seen = true;
  _last = sample.counters;

  if (sample.beyondReplies > 0) _beyondKnown = true;
  bool heard = cameIn || sample.beyondReplies > 0;
  if (heard) {
    _unanswered = false;
  } else {
    if (sentOut) _unanswered = true;
    heard = sample.gatewayReplies > 0 && !(_beyondKnown && _unanswered);
  }
  if (heard) {
    _heardAt = sample.at;
    _unansweredRounds = 0;
  } else if (_probing) {
    ++_unansweredRounds;
  }

  const auto quiet = sample.at - _heardAt;
  LivenessVerdict verdict;
  verdict.probe = quiet >= kQuietAfter;
  if (!_beyondKnown && (_learning < kLearnRounds || sample.at - _learntAt >= kLearnEvery)) {
    ++_learning;
    _learntAt = sample.at;
    verdict.probe = true;
  }
  _probing = verdict.probe;
  // After a 20 s stall quiet exceeds kLostAfter, yet health stays alive until two rounds went
  // unanswered.
  if (_unansweredRounds >= kUnansweredRounds) {
    if (quiet >= kLostAfter)
      verdict.health = TunnelHealth::lost;
    else if (quiet >= kSilentAfter)
      verdict.health = TunnelHealth::silent;
  }
  return verdict;
}

}  // namespace qb::helper
