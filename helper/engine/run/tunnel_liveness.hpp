#pragma once

// Whether a connected tunnel still carries traffic, judged once a tick from
// the adapter's byte counters and the echo probes sent through it. The VPN
// client goes on calling a session connected until its own time-out, half a
// minute or more after the server went silent; this tells within seconds.
//
// Heard: bytes came in beyond what the probes' own replies and ICMP errors
// account for, or a target past the tunnel's gateway answered. The gateway's own answer counts
// too, unless a target past it has answered in this watch and the user's
// traffic since went unanswered: a gateway that answers but passes nothing on
// is no sign of a working tunnel.
//
// Until something past the gateway has answered, the first `kLearnRounds`
// ticks probe anyway, and then one every `kLearnEvery` (a tunnel may pass
// nothing for its first seconds). Nothing heard for `kQuietAfter`: a probe round
// each tick. For
// `kSilentAfter`, with `kUnansweredRounds` rounds unanswered: the tunnel is
// silent (the status leaves connected, the
// session is kept, as a server back soon resumes it). For `kLostAfter`: lost.

#include <chrono>
#include <cstdint>

#include "helper/platform/traffic_counters.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

enum class TunnelHealth { alive, silent, lost };

// What one tick saw.
struct LivenessSample {
  rt::LoopClock::time_point at;
  TrafficCounters counters;
  // Echo replies since the previous tick: from the tunnel's gateway, and
  // from targets past it.
  int gatewayReplies = 0;
  int beyondReplies = 0;
  // Bytes of ICMP error messages that came in since the previous tick: not
  // traffic (a gateway with a dead uplink answers the user's packets so).
  std::int64_t errorBytes = 0;
};

struct LivenessVerdict {
  TunnelHealth health = TunnelHealth::alive;
  // Send a probe round now.
  bool probe = false;
};

class TunnelLiveness {
 public:
  static constexpr std::chrono::seconds kQuietAfter{1};
  static constexpr std::chrono::seconds kSilentAfter{3};
  static constexpr std::chrono::seconds kLostAfter{15};
  static constexpr int kLearnRounds = 3;
  static constexpr std::chrono::seconds kLearnEvery{10};
  // Probe rounds that must have gone unanswered before the tunnel counts as
  // silent: a loop that stalled for seconds has not asked yet.
  static constexpr int kUnansweredRounds = 2;
  // What one echo request or reply may add to a counter (an Ethernet frame
  // of the small probe), and what else may come and go in a tick without
  // counting as traffic: the hub's own chatter (ARP, a broadcast, an IPv6
  // neighbour message: up to some 250 bytes every few seconds).
  static constexpr std::int64_t kProbeFrameBytes = 128;
  static constexpr std::int64_t kNoiseBytes = 320;

  explicit TunnelLiveness(rt::LoopClock::time_point start) : _heardAt(start) {}

  // `probesSent`: the echo requests of the round sent after the previous
  // sample.
  LivenessVerdict note(const LivenessSample& sample, int probesSent);

  // How long nothing has been heard, at `now`.
  rt::LoopClock::duration silentFor(rt::LoopClock::time_point now) const { return now - _heardAt; }
  // A target past the gateway answered in this watch.
  bool beyondKnown() const { return _beyondKnown; }

 private:
  rt::LoopClock::time_point _heardAt;
  bool _seen = false;
  TrafficCounters _last;
  bool _beyondKnown = false;
  int _learning = 0;
  rt::LoopClock::time_point _learntAt;
  // The user sent traffic since bytes last came in.
  bool _unanswered = false;
  // A round was due after the previous sample, and how many went
  // unanswered since anything was heard.
  bool _probing = false;
  int _unansweredRounds = 0;
};

}  // namespace qb::helper
