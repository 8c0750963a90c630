// The experiment's pure parts: the direction meter, the witness, the charge,
// the request-head size and the payload.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cmath>

#include "qb_core/experiment/speed_experiment.hpp"

namespace qb {

// One request asks for 1/128 of the budget, held between 64 KiB and 2 MiB: a 64 MiB budget gives
// 512 KiB.
std::int64_t ExperimentTestPlan::downloadRequestBytes() const noexcept {
  return std::clamp<std::int64_t>(downloadBytes / 128, 65'536, 2'097'152);
}

// Uploads use half that share, 1/256, between 8 KiB and 512 KiB: a 64 MiB budget gives 256 KiB.
std::int64_t ExperimentTestPlan::uploadRequestBytes() const noexcept {
  return std::clamp<std::int64_t>(uploadBytes / 256, 8'192, 524'288);
}

// Unknown values hash as zero, and known ones are shifted up so that an unknown UDP state differs
// from an inactive one.
std::size_t ExperimentCarrier::hash() const noexcept {
  const std::size_t path = dataPath ? static_cast<std::size_t>(*dataPath) + 1 : 0;
  const std::size_t udp = udpActive ? (*udpActive ? 2 : 1) : 0;
  return path * 31 + udp;
}

ExperimentTestResult ExperimentTestResult::only(std::string issue) {
  ExperimentTestResult r;
  r.issues.push_back(std::move(issue));
  return r;
}

// The enum value indexes the table, so the names must keep the order of the enumerators.
std::string_view name(DirectionEnd end) noexcept { return kDirectionEndNames[static_cast<int>(end)]; }
std::string toString(DirectionEnd end) { return "DirectionEnd." + std::string(name(end)); }

// Feeds one chunk to the meter. The total takes every chunk, while the counted bytes stop once an
// end is set, so late arrivals cannot alter the rate.
void DirectionMeter::add(std::int64_t atUs, std::int64_t bytes) {
  _total += bytes;
  if (_end) return;
  _counted += bytes;
  if (!_firstAtUs) _firstAtUs = atUs;
  _lastAtUs = atUs;
  // The chunk that completes the ramp opens the window and is itself part of the base. With a 1000
  // ms ramp and a 2000 ms window, chunks at 0, 1000 and 3000 ms leave only the last one as steady
  // bytes.
  if (!_steadyAtUs && atUs - *_firstAtUs >= _rampMs * 1'000) {
    _steadyAtUs = atUs;
    _steadyBase = _counted;
  }
  // Tested before the byte cap, so a chunk that meets both ends the direction as target.
  if (_steadyAtUs && atUs - *_steadyAtUs >= _windowMs * 1'000) {
    _end = DirectionEnd::target;
    return;
  }
  if (_counted >= _capBytes) _end = DirectionEnd::byteCap;
}

// A failure replaces an open state or an early cut, but a direction that reached its target or was
// aborted keeps that end.
void DirectionMeter::fail() {
  if (!_end || *_end == DirectionEnd::byteCap || *_end == DirectionEnd::flowDone ||
      *_end == DirectionEnd::timeCap)
    _end = DirectionEnd::failed;
}

void DirectionMeter::issue(std::int64_t bytes) {
  _issued += bytes;
  // Frozen once the direction ends, so that tailTooBig compares what was issued by then with what
  // was counted.
  if (!_end) _issuedAtClose = _issued;
}

// Goes by the given time alone, so it can turn true before the chunk that opens the window has
// arrived.
bool DirectionMeter::steadyPhase(std::int64_t atUs) const noexcept {
  return _firstAtUs && !_end && atUs - *_firstAtUs >= _rampMs * 1'000;
}

// Empty until bytes arrive after the chunk that opened the window.
std::optional<std::int64_t> DirectionMeter::steadyBytes() const noexcept {
  if (!_steadyAtUs || _counted - _steadyBase <= 0) return std::nullopt;
  return _counted - _steadyBase;
}

std::int64_t DirectionMeter::steadyMs() const noexcept {
  if (!steadyBytes()) return 0;
  return (_lastAtUs - *_steadyAtUs) / 1'000;
}

// Prefers the steady window and falls back to the whole run. A single chunk spans no time and
// gives no rate.
std::optional<double> DirectionMeter::rateBytesPerSecond() const noexcept {
  const auto steady = steadyBytes();
  const std::int64_t ms = steadyMs();
  if (steady && *steady > 0 && ms > 0)
    return static_cast<double>(*steady) * 1'000.0 / static_cast<double>(ms);
  if (_firstAtUs && *_firstAtUs < _lastAtUs)
    return static_cast<double>(_counted) * 1'000'000.0 / static_cast<double>(_lastAtUs - *_firstAtUs);
  return std::nullopt;
}

// True when the bytes issued but not counted exceed a quarter of the steady bytes: with 1000
// steady, a tail of 300 is too big and one of 250 is not.
bool DirectionMeter::tailTooBig() const noexcept {
  const auto steady = steadyBytes();
  return steady && _issuedAtClose != 0 && 4 * (_issuedAtClose - _counted) > *steady;
}

// Takes the samples by value because it sorts them. For 20 samples the rank is (1900 + 99) / 100 =
// 19, the second largest.
std::optional<double> experimentP95(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  // ceil(n * 0.95) in integers: (95n + 99) / 100.
  const std::size_t rank = (samples.size() * 95 + 99) / 100;
  return samples[std::max<std::size_t>(rank, 1) - 1];
}

std::optional<ThroughputWitness> experimentWitness(const DirectionMeter& meter, const WitnessFacts& facts) {
  if (meter.counted() < 1) return std::nullopt;
  ThroughputWitness w;
  w.direction = facts.direction;
  w.bytes = meter.counted();
  // At least 1 ms, so a run of one chunk never shows a zero duration.
  w.durationMs = std::max<std::int64_t>(1, (meter.lastAtUs() - meter.firstAtUs().value_or(0)) / 1'000);
  w.steadyMs = meter.steadyMs();
  w.steadyBytes = meter.steadyBytes();
  w.flows = kExperimentFlows;
  w.dataPath = facts.before.dataPath;
  // An unknown carrier after the run counts as changed.
  w.carrierChanged = !(facts.after && *facts.after == facts.before);
  w.udpActive = facts.before.udpActive;
  w.tunnelVerified = facts.verified;
  w.duringSetup = false;
  const auto end = meter.end();
  w.errored = (end == DirectionEnd::aborted || end == DirectionEnd::failed) ? true : meter.tailTooBig();
  w.cutByCap = end == DirectionEnd::byteCap || end == DirectionEnd::flowDone || end == DirectionEnd::timeCap;
  w.rttSamples = static_cast<std::int64_t>(facts.rttMs.size());
  w.rttP95Ms = experimentP95(facts.rttMs);
  w.rttLost = facts.rttLost;
  w.udpPathWaited = facts.udpPathWaited;
  w.discovery = facts.discovery;
  w.method = "chunked-v1";
  return w;
}

// Decides what a direction costs. The tunnel's own count is used when it exceeds the counted
// bytes, but only up to a ceiling, so unrelated traffic is not charged without bound. With
// 1,000,000 counted, 10,000 overhead and a 10 percent margin, the ceiling is 1,111,000 + 65,536 =
// 1,176,536.
std::int64_t experimentChargeBytes(std::optional<std::int64_t> tunnelDelta, std::int64_t overhead,
                                   std::int64_t counted, std::int64_t marginPercent) noexcept {
  const std::int64_t h = std::max<std::int64_t>(overhead, 0);
  if (!tunnelDelta) return counted;
  const std::int64_t d = *tunnelDelta;
  // With nothing counted, only the overhead plus margin can be charged, and never more than the
  // tunnel carried.
  if (counted <= 0) return std::max<std::int64_t>(0, std::min(d, h * (100 + marginPercent) / 100));
  if (d <= counted) return counted;
  return std::min(d, (counted + h) * (100 + marginPercent) / 100 + 65'536);
}

// Checks that the tunnel's count fits the measured bytes: at least half of them, and not far
// above. A download of 1,000,000 without overhead passes from 500,000 to 1,315,536; uploads get a
// wider margin.
bool experimentVerified(bool ridesTunnel, WitnessDirection direction, std::int64_t counted,
                        std::optional<std::int64_t> tunnelDelta, std::int64_t overhead) noexcept {
  if (!ridesTunnel || counted < 1 || !tunnelDelta) return false;
  const std::int64_t d = *tunnelDelta;
  if (2 * d < counted) return false;
  const std::int64_t margin = direction == WitnessDirection::download ? 125 : 150;
  return d <= counted * margin / 100 + std::max<std::int64_t>(overhead, 0) + 65'536;
}

std::int64_t requestHeadBytes(const HttpRequest& request) {
  std::string target = "/";
  // A URL that does not parse is sized as if its target were "/".
  if (auto parsed = boost::urls::parse_uri(request.url)) {
    const std::string path(parsed->encoded_path());
    target = path.empty() ? "/" : path;
    if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  }
  // The request line: a space after the method, nine bytes for " HTTP/1.1" and two for the line
  // end.
  std::int64_t n = static_cast<std::int64_t>(request.method.size() + 1 + target.size() + 9 + 2);
  // Headers of one name travel as one line, values joined by ", ".
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& header : request.headers) {
    const auto& [k, v] = header;
    // Names are compared exactly, so two spellings that differ in case count as two lines.
    auto it =
        std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == header.first; });
    if (it == lines.end())
      lines.emplace_back(k, v);
    else
      it->second += ", " + v;
  }
  for (const auto& [k, v] : lines) n += static_cast<std::int64_t>(k.size() + v.size() + 4);
  // The last two bytes are the blank line that ends the head.
  return n + 2;
}

// Fills the payload with SplitMix64 output from a fixed seed, so every call yields the same bytes.
std::shared_ptr<const std::string> makeExperimentPayload() {
  auto out = std::make_shared<std::string>(kExperimentPayloadBytes, '\0');
  // "QUIL" as a big-endian 32-bit number.
  const std::uint64_t seed = (std::uint64_t{'Q'} << 24) | (std::uint64_t{'U'} << 16) |
                             (std::uint64_t{'I'} << 8) | std::uint64_t{'L'};
  std::uint64_t state = seed ^ 0x2545F4914F6CDD1DULL;
  // Each step writes eight bytes, so the payload size must be a multiple of eight.
  for (std::size_t at = 0; at < kExperimentPayloadBytes; at += 8) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    for (int i = 0; i < 8; ++i)
      (*out)[at + static_cast<std::size_t>(i)] = static_cast<char>(z >> (56 - 8 * i));
  }
  return out;
}

// Spreads requests and flows over different parts of the payload. The offset stays below the span,
// so a slice of the given size fits; a size that fills the payload or more starts at 0.
std::size_t experimentUploadOffset(std::int64_t requestNumber, std::int64_t flow,
                                   std::int64_t size) noexcept {
  const std::int64_t span = static_cast<std::int64_t>(kExperimentPayloadBytes) - size;
  if (span <= 0) return 0;
  std::int64_t at = (requestNumber * 65'536 + flow * 262'147) % span;
  if (at < 0) at += span;
  return static_cast<std::size_t>(at);
}

}  // namespace qb
