#pragma once

// The MTU search for an engine that can itself send a probe of a given size
// through the tunnel: several sizes a round, first at the tunnel's gateway
// and then at a public resolver, within 2500 ms and 20 probes, with a grade
// of how far the result can be trusted. PathMtuTester offers it as an
// MtuTester. The Linux build measures with senders instead; this search runs
// against any probe function of this shape.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/mtu/mtu_tester.hpp"
#include "qb_core/mtu/probe_outcome.hpp"

namespace qb {

// Sends one probe of `size` (the whole IPv4 packet) to `target` and answers
// what became of it; may throw MtuProbeUnsupported or anything else.
using TunnelProbe = std::function<boost::asio::awaitable<ProbeAnswer>(int size, std::string target,
                                                                      std::chrono::milliseconds timeout)>;

enum class PathMtuMethod { inTunnelIcmp, udpDf, computed };
// "in-tunnel-icmp", "udp-df", "computed"
std::string_view label(PathMtuMethod method) noexcept;
// "PathMtuMethod.udpDf"
std::string toString(PathMtuMethod method);

enum class PathMtuConfidence { high, medium, low, none };
// "high", ...
std::string_view name(PathMtuConfidence confidence) noexcept;
// "PathMtuConfidence.high"
std::string toString(PathMtuConfidence confidence);

struct PathMtuMeasurement {
  std::optional<int> mtu;
  PathMtuMethod method = PathMtuMethod::inTunnelIcmp;
  PathMtuConfidence confidence = PathMtuConfidence::none;
  std::optional<std::string> carrier;  // of the answer that passed at mtu
  int probes = 0;
  std::chrono::milliseconds elapsed{0};
  std::optional<std::string> target;  // the last target asked
  bool unreachable = false;           // no target gave any passing answer
  bool minBlocked = false;            // the lower bound got no answer while a small packet did
  bool unsupported = false;           // the engine cannot probe
  std::optional<int> localLimit;
  std::optional<std::string> reason;  // the first reason any answer gave
  std::optional<std::string> note;

  // "measured 1418 via udp-df (udp, high, 17 probes, 12 ms)" or
  // "not measured, <why> (3 probes, 0 ms)".
  std::string toString() const;
  MtuProbeResult toProbeResult() const;
  // Marked as an upper bound (confidence low, with a note) when it has an mtu.
  PathMtuMeasurement asUpperBound() const;

  friend bool operator==(const PathMtuMeasurement&, const PathMtuMeasurement&) = default;
};

namespace PathMtuPlan {
// A value that was not measured: max over "rudp", confidence low.
PathMtuMeasurement computed(int max);
}  // namespace PathMtuPlan

class PathMtuTester;
namespace testing {
struct PathMtuDiscoveryTestView;
}

struct PathMtuDiscovery {
  std::chrono::milliseconds budget{2500};
  std::chrono::milliseconds probeTimeout{450};
  int maxProbes = 20;
  int precision = 4;  // the search ends once passing and failing are this close

  // The size every first round adds to see whether anything gets through.
  static constexpr int kReachabilitySize = 128;
  static constexpr std::string_view kGatewayTarget = "gateway";

  // Never fails: a probe that cannot run is an unsupported answer.
  boost::asio::awaitable<PathMtuMeasurement> measure(TunnelProbe probe, int max, int min) const;

 private:
  // Only measurements and the tester's checks ask; tests ask through the
  // view.
  friend class PathMtuTester;
  friend struct testing::PathMtuDiscoveryTestView;
  // One search in progress.
  struct Search;

  // One probe with the per-probe time-out; every failure becomes an
  // unsupported answer carrying the reason.
  boost::asio::awaitable<ProbeAnswer> _ask(TunnelProbe probe, int size, std::string target) const;
};

// The present measurement scope: the network and the carrier ("rudp",
// "udp" or "stream").
struct MtuLaneScope {
  std::string networkKey;
  std::string carrier;
};

class PathMtuTester : public MtuTester {
 public:
  using ProbeFactory = std::function<TunnelProbe()>;
  using LaneFn = std::function<std::optional<MtuLaneScope>()>;

  // `streamOnly`: the engine probes only over its stream carrier, so a
  // result on a UDP lane is only an upper bound.
  PathMtuTester(ProbeFactory factory, bool streamOnly, LaneFn lane, PathMtuDiscovery discovery = {});

  boost::asio::awaitable<MtuProbeOutcome> check(int size) override;
  // Over R-UDP nothing is measured: unsupported, with a computed last
  // measurement.
  boost::asio::awaitable<MtuProbeResult> run(int min, int max) override;
  using MtuTester::run;

  // For the caller's log line "mtu: " + its text form.
  const std::optional<PathMtuMeasurement>& lastMeasurement() const noexcept { return _last; }

 private:
  ProbeFactory _factory;
  PathMtuDiscovery _discovery;
  bool _streamOnly;
  LaneFn _lane;
  std::optional<PathMtuMeasurement> _last;
};

}  // namespace qb
