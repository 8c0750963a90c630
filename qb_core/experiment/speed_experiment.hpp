#pragma once

// The Automatic speed experiment: 8 parallel HTTP flows against one speed
// point through the live tunnel, download first, then upload. Each direction
// ramps up, measures a steady window, samples round-trip times during it,
// and stops at a byte cap, a time cap or an abort. The counted bytes are then
// held against the tunnel's own byte counters, so that a result that did not
// really pass through the tunnel is not taken as evidence. Network failures
// never escape; they become failure texts and issue words.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/experiment/experiment_abort.hpp"
#include "qb_core/net/http_client.hpp"
#include "qb_core/net/proxied_http.hpp"
#include "qb_core/optimizer/qualified_observation.hpp"
#include "qb_core/speed/speed_endpoint.hpp"

namespace qb {

struct ExperimentDirectionState;

inline constexpr std::size_t kExperimentPayloadBytes = 2'097'152;
inline constexpr std::int64_t kExperimentFlows = 8;
inline constexpr int kExperimentWorkersPerFlow = 2;
inline constexpr int kExperimentMaxProbesInFlight = 6;

struct UdpPathWait {
  std::chrono::milliseconds duration{15'000};
  bool requireUp = false;
  bool operator==(const UdpPathWait&) const = default;
};

// Asked after the UDP wait: whether the test may still go on.
using ExperimentAfterWait = std::function<boost::asio::awaitable<bool>()>;

struct ExperimentTestPlan {
  std::int64_t flows = kExperimentFlows;
  std::int64_t downloadBytes = 0;
  std::int64_t uploadBytes = 0;
  std::int64_t rampMs = 1'000;
  std::int64_t windowMs = 2'000;
  std::int64_t maxDirectionMs = 5'000;
  std::int64_t totalMs = 15'000;
  std::chrono::milliseconds sampleEvery{100};
  bool discovery = false;
  bool duringSetup = false;
  std::optional<UdpPathWait> udpWait;
  ExperimentAfterWait afterWait;

  // clamp(downloadBytes / 128, 64 KiB, 2 MiB)
  std::int64_t downloadRequestBytes() const noexcept;
  // clamp(uploadBytes / 256, 8 KiB, 512 KiB)
  std::int64_t uploadRequestBytes() const noexcept;
};

struct ExperimentCarrier {
  std::optional<EffectiveDataPath> dataPath;
  std::optional<bool> udpActive;
  bool operator==(const ExperimentCarrier&) const = default;
  std::size_t hash() const noexcept;
};

struct TunnelCounters {
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
};

struct ExperimentTestResult {
  std::optional<ThroughputWitness> download;
  std::optional<ThroughputWitness> upload;
  std::int64_t downloadBytes = 0;
  std::int64_t uploadBytes = 0;
  std::optional<std::int64_t> downloadCharged;
  std::optional<std::int64_t> uploadCharged;
  std::vector<std::string> issues;
  bool aborted = false;
  std::optional<std::string> downloadFailure;
  std::optional<std::string> uploadFailure;
  std::vector<std::string> notes;

  // A test that stopped before measuring: one issue word and nothing else.
  static ExperimentTestResult only(std::string issue);
};

enum class DirectionEnd { target, byteCap, flowDone, timeCap, aborted, failed };
inline constexpr std::string_view kDirectionEndNames[] = {"target",  "byteCap", "flowDone",
                                                          "timeCap", "aborted", "failed"};
std::string_view name(DirectionEnd end) noexcept;
// "DirectionEnd.target"
std::string toString(DirectionEnd end);

// One direction's byte meter; times are microseconds of the direction's
// stopwatch.
class DirectionMeter {
 public:
  DirectionMeter(std::int64_t rampMs, std::int64_t windowMs, std::int64_t capBytes)
      : _rampMs(rampMs), _windowMs(windowMs), _capBytes(capBytes) {}

  void add(std::int64_t atUs, std::int64_t bytes);
  void timeUp() { endIfOpen(DirectionEnd::timeCap); }
  void abort() { endIfOpen(DirectionEnd::aborted); }
  void flowDone() { endIfOpen(DirectionEnd::flowDone); }
  // A request failed: also after a cap, never after the full window or an abort.
  void fail();
  // Bytes handed to upload requests.
  void issue(std::int64_t bytes);

  bool open() const noexcept { return !_end.has_value(); }
  const std::optional<DirectionEnd>& end() const noexcept { return _end; }
  bool steadyPhase(std::int64_t atUs) const noexcept;
  std::optional<std::int64_t> steadyBytes() const noexcept;
  std::int64_t steadyMs() const noexcept;
  std::optional<double> rateBytesPerSecond() const noexcept;
  // More than a quarter of the steady bytes sent and never acknowledged.
  bool tailTooBig() const noexcept;

  std::int64_t counted() const noexcept { return _counted; }
  std::int64_t total() const noexcept { return _total; }
  std::int64_t issued() const noexcept { return _issued; }
  std::int64_t issuedAtClose() const noexcept { return _issuedAtClose; }
  std::optional<std::int64_t> firstAtUs() const noexcept { return _firstAtUs; }
  std::optional<std::int64_t> steadyAtUs() const noexcept { return _steadyAtUs; }
  std::int64_t lastAtUs() const noexcept { return _lastAtUs; }
  std::int64_t capBytes() const noexcept { return _capBytes; }

 private:
  void endIfOpen(DirectionEnd end) {
    if (!_end) _end = end;
  }

  std::int64_t _rampMs;
  std::int64_t _windowMs;
  std::int64_t _capBytes;
  std::int64_t _counted = 0;
  std::int64_t _total = 0;
  std::int64_t _issued = 0;
  std::int64_t _issuedAtClose = 0;
  std::optional<std::int64_t> _firstAtUs;
  std::optional<std::int64_t> _steadyAtUs;
  std::int64_t _steadyBase = 0;
  std::int64_t _lastAtUs = 0;
  std::optional<DirectionEnd> _end;
};

// What a witness takes besides the meter.
struct WitnessFacts {
  WitnessDirection direction = WitnessDirection::download;
  ExperimentCarrier before;
  std::optional<ExperimentCarrier> after;
  bool verified = false;
  std::vector<double> rttMs;
  std::int64_t rttLost = 0;
  bool udpPathWaited = false;
  bool discovery = false;
};

// None when the meter counted nothing.
std::optional<ThroughputWitness> experimentWitness(const DirectionMeter& meter, const WitnessFacts& facts);

// The 95th percentile by rank: the element at ceil(n x 0.95), from 1.
std::optional<double> experimentP95(std::vector<double> samples);

// The bytes to charge the ledger: what was counted, raised towards the
// tunnel's figure by at most `marginPercent` over the counted bytes and their
// overhead, plus 64 KiB.
std::int64_t experimentChargeBytes(std::optional<std::int64_t> tunnelDelta, std::int64_t overhead,
                                   std::int64_t counted, std::int64_t marginPercent) noexcept;

// Whether the tunnel's counters bear out the counted bytes.
bool experimentVerified(bool ridesTunnel, WitnessDirection direction, std::int64_t counted,
                        std::optional<std::int64_t> tunnelDelta, std::int64_t overhead) noexcept;

// The length of the request line, the request's own headers and the blank line.
std::int64_t requestHeadBytes(const HttpRequest& request);

// The upload filler: SplitMix64 from "QUIL", big-endian, 2 MiB.
std::shared_ptr<const std::string> makeExperimentPayload();

// Where an upload body starts in the payload.
std::size_t experimentUploadOffset(std::int64_t requestNumber, std::int64_t flow, std::int64_t size) noexcept;

using ExperimentCarrierFn = std::function<ExperimentCarrier()>;
using ExperimentCountersFn = std::function<boost::asio::awaitable<std::optional<TunnelCounters>>()>;
// One round-trip probe of the point: its time, or none when it got no answer.
using ExperimentProbeFn =
    std::function<boost::asio::awaitable<std::optional<std::chrono::microseconds>>(const SpeedEndpoint&)>;

// One TCP connect to the point's probe host (1 attempt, 2 s).
boost::asio::awaitable<std::optional<std::chrono::microseconds>> experimentConnectProbe(
    const SpeedEndpoint& endpoint);

struct ExperimentTestHooks {
  ExperimentCarrierFn carrier;
  ExperimentCountersFn counters;
  ServerIdSet dialedServerIds;
  HttpClientFactory clientFactory = defaultHttpClient;
  ExperimentProbeFn probe = experimentConnectProbe;
};

class ExperimentTest {
 public:
  static constexpr std::chrono::seconds kStepTimeout{3};

  ExperimentTest(boost::asio::any_io_executor executor, SpeedEndpoint endpoint, ExperimentTestHooks hooks);

  // Never throws for the network, the counters or the after-wait check; a
  // failing carrier callback reaches the caller.
  // `abort` is the caller's handle: the session stopped or the user stopped
  // the test.
  boost::asio::awaitable<ExperimentTestResult> run(ExperimentTestPlan plan, ExperimentAbort abort);

  const SpeedEndpoint& endpoint() const noexcept { return _endpoint; }
  const std::string& payload() const noexcept { return *_payload; }

 private:
  struct Outcome;
  boost::asio::awaitable<Outcome> direction(WitnessDirection direction, const ExperimentTestPlan& plan,
                                            std::int64_t capMs, ExperimentAbort abort, bool waited);
  // Each flow's client and its two workers.
  void startFlows(const std::shared_ptr<ExperimentDirectionState>& d, const ExperimentTestPlan& plan,
                  std::int64_t flows, std::int64_t capMs);
  boost::asio::awaitable<std::optional<TunnelCounters>> readCounters();

  boost::asio::any_io_executor _executor;
  SpeedEndpoint _endpoint;
  ExperimentTestHooks _hooks;
  std::shared_ptr<const std::string> _payload;
};

}  // namespace qb

template <>
struct std::hash<qb::ExperimentCarrier> {
  std::size_t operator()(const qb::ExperimentCarrier& v) const noexcept { return v.hash(); }
};
