#pragma once

// Probing one packet size in rounds over a few hosts, and the bisection
// between two sizes that finds the largest passing one. A size is the whole
// IPv4 packet; the senders take its payload (size - 28).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/mtu/mtu_sender.hpp"

namespace qb {

struct MtuProbeResult {
  std::optional<int> mtu;  // the largest size that passed
  bool unsupported = false;
  int probes = 0;
  std::optional<int> localLimit;  // the smallest size the local stack refused
  bool minBlocked = false;        // the lower bound got no answer

  // The result of a measurement that does not run.
  static MtuProbeResult notRun() { return MtuProbeResult{std::nullopt, true, 0, std::nullopt, false}; }

  // "MtuProbeResult(1420, 24 probes, local < 1450, min blocked)"
  std::string toString() const;
  friend bool operator==(const MtuProbeResult&, const MtuProbeResult&) = default;
};

namespace testing {
struct MtuProbeTestView;
}

struct MtuProbe {
  int attempts = 2;                // rounds per size
  std::vector<std::string> hosts;  // probed side by side each round; none: the sender's default

  // Up to `attempts` rounds at `size`; the first that is not tooBigPath
  // answers. Throws MtuProbeUnsupported when no sender can probe.
  boost::asio::awaitable<MtuProbeOutcome> check(MtuSender sender, int size) const;
  // The largest passing size in min..max: max first, then min, then
  // bisection (mid rounded toward zero). A size the local stack refuses
  // costs one round. Never throws MtuProbeUnsupported: that ends the run
  // as unsupported.
  boost::asio::awaitable<MtuProbeResult> run(MtuSender sender, int min, int max) const;

 private:
  // Only checks and runs probe a round; tests drive one through the view.
  friend struct testing::MtuProbeTestView;
  // A run's probing of one size after another.
  struct RunState;

  // One round at a payload: every host at once. ok if any passed, else
  // tooBigLocal if any was refused locally, else tooBigPath; throws
  // MtuProbeUnsupported when a sender did or every answer was unsupported.
  boost::asio::awaitable<MtuProbeOutcome> _round(MtuSender sender, int payload) const;
};

}  // namespace qb
