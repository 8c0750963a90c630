#pragma once

// The Automatic tuner: chooses the tuning profile of the next Automatic
// connect from the session records of the network the app is on, and says
// why in one line. Pure: time, randomness and the records come in as
// arguments; nothing is stored or sent.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/stats/connection_probe_result.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

enum class UdpVerdict { preferred, trial, worse, blocked, proxy, unsupported };
enum class CompressionVerdict { untested, accepted, rejected, notNeeded, noCpuData, unsupported };
enum class TuningReason { unsupported, noHistory, defaults, fallback, best, explore };

std::string_view name(UdpVerdict v) noexcept;
std::string_view name(CompressionVerdict v) noexcept;
std::string_view name(TuningReason r) noexcept;
// "UdpVerdict.trial", "CompressionVerdict.notNeeded", "TuningReason.best"
std::string toString(UdpVerdict v);
std::string toString(CompressionVerdict v);
std::string toString(TuningReason r);

struct TuningDecision {
  TuningProfile profile;
  TuningReason reason = TuningReason::defaults;
  bool capped = false;      // the connect-time limits lowered connections or raised the interval
  bool degraded = false;    // the chosen shape's newest measurement fell sharply
  bool unmeasured = false;  // the session should measure
  std::optional<double> estimate;
  std::string why;  // notes joined by "; "

  // "TuningDecision(best, 4×, half, 1 s, MTU 1400, capped: ...)"
  std::string toString() const;
  bool operator==(const TuningDecision&) const = default;
};

// A uniform draw in [0, bound) for a bound of at least 1.
using RandomBelow = std::function<std::uint32_t(std::uint32_t bound)>;

// A draw from a generator seeded with `seed`: the same seed gives the same
// draws.
RandomBelow seededRandom(std::uint64_t seed);
// A draw from a generator seeded from the system's entropy source.
RandomBelow systemRandom();

using Capabilities = std::set<std::string>;
using History = std::vector<DiagnosticsEntry>;

class AutoTuner {
 public:
  AutoTuner(RandomBelow random, bool udpStartsOn) : _random(std::move(random)), _udpStartsOn(udpStartsOn) {}

  struct Options {
    bool explore = true;
    bool powerConstrained = false;  // the device saves power
    std::optional<TuningProfile> sent = std::nullopt;
  };

  // The profile of the next Automatic connect. `lane` is "proxy" with a
  // proxy, otherwise the lane of the chosen port ("direct", "cdn", ...).
  TuningDecision decide(const NetworkFingerprint& fingerprint, const History& history, bool helperEngine,
                        std::string_view lane, MillisTime now, std::optional<double> planLimitMbps,
                        const std::optional<ConnectionProbeResult>& probe,
                        const std::optional<std::string>& serverId, const Capabilities& capabilities,
                        const Options& options) const;
  TuningDecision decide(const NetworkFingerprint& fingerprint, const History& history, bool helperEngine,
                        std::string_view lane, MillisTime now, std::optional<double> planLimitMbps,
                        const std::optional<ConnectionProbeResult>& probe,
                        const std::optional<std::string>& serverId, const Capabilities& capabilities) const {
    return decide(fingerprint, history, helperEngine, lane, now, planLimitMbps, probe, serverId, capabilities,
                  Options{});
  }

  bool udpStartsOn() const noexcept { return _udpStartsOn; }

  // The verdict on UDP acceleration for this network and server, with its
  // note.
  static std::pair<UdpVerdict, std::string> udpVerdict(const NetworkFingerprint& fingerprint,
                                                       const History& history, MillisTime now,
                                                       const std::optional<std::string>& serverId,
                                                       const Capabilities& capabilities);
  // Whether a record may testify about UDP acceleration on this server.
  static bool udpEvidence(const DiagnosticsEntry& e, const NetworkFingerprint& fingerprint,
                          const std::optional<std::string>& serverId);
  // UDP acceleration failed to come up in the last 3 sessions with this
  // server, the newest less than 24 hours ago.
  static bool udpDemoted(const NetworkFingerprint& fingerprint, const History& history, MillisTime now,
                         const std::optional<std::string>& serverId);
  static CompressionVerdict compressionVerdict(const NetworkFingerprint& fingerprint, const History& history,
                                               MillisTime now, const std::set<std::string>& knobNames);
  // The newest trustworthy tunnel packet-size reading of this network.
  static std::optional<int> measuredMtu(const NetworkFingerprint& fingerprint, const History& history);

  // The order in which to try the allowed TCP ports on this network: the
  // last port that worked, 443, the ports whose recent probes answered
  // fastest, the rest, then ports whose latest recent probe failed, and last
  // the ports that failed or kept reconnecting within a day. The last good
  // and the bad ports come from the forced server's sessions when it has any
  // here; probes from every server's. Holds every allowed port once.
  static std::vector<int> portOrder(const NetworkFingerprint& fingerprint, const History& entries,
                                    MillisTime now, const std::vector<int>& allowed,
                                    const std::optional<std::string>& serverId);

  // 0.15 on cellular, 0.08 otherwise.
  static double switchMarginFor(Transport transport) noexcept;
  // "half needs 4 connections: raised from 2×"
  static std::string halfRaisedNote(int connections);

 private:
  RandomBelow _random;
  bool _udpStartsOn;
};

}  // namespace qb
