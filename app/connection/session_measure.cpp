// The quick test after a connect: one short throughput test through the
// fresh tunnel, with the CPU load of the VPN processes while it ran, the
// rule that leaves it to an Automatic experiment, and what this run
// remembers of the in-tunnel test points.

#include "app/connection/session_measure.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <set>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/mtu_work.hpp"
#include "app/connection/plan_choices.hpp"
#include "app/connection/plan_gate.hpp"
#include "app/connection/status_pipeline.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// An unanswered in-tunnel point is not tried by automatic tests for this
// long.
constexpr auto kNodeMissingHold = std::chrono::minutes(60);

bool measureListHas(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string oneDecimal(double value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// "12.3 MB (12345678 B)", "?" when unknown.
std::string movedText(std::optional<std::int64_t> bytes) {
  if (!bytes) return "?";
  return oneDecimal(static_cast<double>(*bytes) / 1e6) + " MB (" + std::to_string(*bytes) + " B)";
}

std::string rateText(const std::optional<double>& mbps) { return mbps ? oneDecimal(*mbps) : "-"; }

// The UTC day: whole days since the epoch.
std::int64_t utcDay(MillisTime at) {
  using Days = std::chrono::duration<std::int64_t, std::ratio<86'400>>;
  return std::chrono::floor<Days>(at.time_since_epoch()).count();
}

}  // namespace

SessionMeasure::SessionMeasure(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _pick(parts.pick),
      _tuning(parts.tuning),
      _mtu(parts.mtu),
      _planGating(parts.planGate),
      _pipeline(parts.pipeline),
      _hooks(std::move(hooks)) {}

std::string SessionMeasure::quickTestLine(const std::string& label, const ThroughputResult& r, bool metered,
                                          const std::string& why) {
  // A byte count the test did not move in that direction is unknown.
  const auto moved = [](std::int64_t bytes,
                        const std::optional<double>& rate) -> std::optional<std::int64_t> {
    if (bytes > 0 || rate) return bytes;
    return std::nullopt;
  };
  std::string line = label + ": moved " + movedText(moved(r.bytesDown, r.downMbps)) + " down, " +
                     movedText(moved(r.bytesUp, r.upMbps)) + " up (" + rateText(r.downMbps) + " / " +
                     rateText(r.upMbps) + " Mbit/s";
  if (metered) line += ", metered sizes";
  if (!r.errors.empty()) {
    line += ", errors ";
    for (std::size_t i = 0; i < r.errors.size(); ++i) line += (i ? "," : "") + r.errors[i];
  }
  line += ")";
  if (!why.empty()) line += "; why: " + why;
  return line;
}

std::optional<SpeedEndpoint> SessionMeasure::nodePointAny(const std::string& serverId) const {
  return nodeMeasureEndpointFor(serverId, _ctx.deps.tuning.nodeMeasureLive, _pick.registry());
}

template <class T>
asio::awaitable<std::pair<T, std::optional<SessionMeasure::CpuFigures>>> SessionMeasure::sampleCpu(
    std::function<asio::awaitable<T>()> action) {
  const auto life = _ctx.life.view();
  auto list = std::make_shared<std::vector<double>>();
  _pipeline.takeCpuReadings(list);
  std::exception_ptr failure;
  std::optional<T> result;
  try {
    T got = co_await action();
    result.emplace(std::move(got));
  } catch (...) {
    failure = std::current_exception();
  }
  // Only this run's list goes: a later run may have installed its own.
  if (life.alive()) _pipeline.endCpuReadings(list);
  if (failure) std::rethrow_exception(failure);
  std::optional<CpuFigures> figures;
  if (!list->empty()) {
    figures = CpuFigures{std::accumulate(list->begin(), list->end(), 0.0) / static_cast<double>(list->size()),
                         *std::max_element(list->begin(), list->end())};
  }
  co_return std::pair<T, std::optional<CpuFigures>>{std::move(*result), figures};
}

template asio::awaitable<std::pair<ThroughputResult, std::optional<SessionMeasure::CpuFigures>>>
    SessionMeasure::sampleCpu<ThroughputResult>(std::function<asio::awaitable<ThroughputResult>()>);

asio::awaitable<std::optional<std::string>> SessionMeasure::quickTestCovered(
    std::shared_ptr<Session> session) {
  const PlanRun* run = _hooks.planRun();
  if (!session || !session->planId || !run || run->id != session->planId || !run->context)
    co_return std::nullopt;
  if (run->driver && run->driver->automaticTestPending())
    co_return std::string("the auto experiment measures this connection");
  if (!_ctx.deps.ledger) co_return std::nullopt;
  const MillisTime now = _now();
  // The context's own key and its twins (the same network under another
  // route digest of the server, or without the CPU class).
  std::set<std::string, std::less<>> keys{run->context->key()};
  for (auto& twin : autoContextTwinKeys(*run->context)) keys.insert(std::move(twin));
  try {
    if (_ctx.deps.ledger->load(now).measuredOn(utcDay(now), &keys))
      co_return std::string("an auto experiment measured this network today (UTC)");
  } catch (const std::exception& e) {
    _log("quick test: the experiment ledger could not be read (" + _ctx.deps.scrubbed(e.what()) + ")");
  }
  co_return std::nullopt;
}

asio::awaitable<void> SessionMeasure::measure(std::shared_ptr<Session> session, bool duringSetup) {
  if (!session || !_ctx.mounted()) co_return;
  Session& s = *session;
  const auto life = _ctx.life.view();
  // 1. The readings from before the test.
  const std::optional<bool> udpBefore = _ctx.status().udpActive;
  const std::optional<std::string> serverId = _ctx.status().serverId;
  ThroughputResult result;
  std::optional<CpuFigures> cpu;
  if (serverId && nodeMeasureKnownMissing(*serverId)) {
    // 2. The point did not answer lately: no test traffic.
    result = ThroughputResult::only("testPointUnreachable");
  } else {
    const bool metered = _planGating.sessionMetered(s);
    if (!_mtu._live(s)) co_return;
    s.entry.metered = metered;
    s.entry.link = _tuning._userLink(s.entry.fingerprint);
    if (metered && _planGating.meteredQuickTestDone(s)) {
      _log("quick test: a metered link, already measured today; not again");
      co_return;
    }
    if (metered && s.planId && _planGating.meteredExperimentToday(s)) {
      _log("quick test: a metered link, an auto experiment measured today; not again");
      co_return;
    }
    if (!_mtu._live(s) || !_ctx.deps.tuning.throughputTest) co_return;
    // The test function stays in the controller's deps while it runs: a
    // coroutine lambda's captures live in its closure.
    std::function<asio::awaitable<ThroughputResult>()> action =
        [this, args = ThroughputTestArgs{metered, _pick.registry(), serverId}]() {
          return _ctx.deps.tuning.throughputTest(args);
        };
    std::pair<ThroughputResult, std::optional<CpuFigures>> sampled =
        co_await sampleCpu<ThroughputResult>(std::move(action));
    if (!life.alive()) co_return;
    result = std::move(sampled.first);
    cpu = sampled.second;
    if (serverId) noteNodePoint(nodePointAny(*serverId), *serverId, result.errors, "quick test");
    if (!measureListHas(result.errors, "noTestPoint") &&
        !measureListHas(result.errors, "testPointUnreachable"))
      _log(
          quickTestLine("quick test", result, metered, s.measureWhy.value_or(s.entry.tunerWhy.value_or(""))));
  }
  if (!_mtu._live(s) || measureListHas(result.errors, "noTestPoint")) co_return;
  storeQuickTest(s, result, cpu, duringSetup, udpBefore);
}

void SessionMeasure::storeQuickTest(Session& s, const ThroughputResult& result,
                                    const std::optional<CpuFigures>& cpu, bool duringSetup,
                                    std::optional<bool> udpBefore) {
  if (result.latency) s.entry.latency = std::chrono::duration_cast<DiagnosticsEntry::Millis>(*result.latency);
  if (result.downMbps) s.entry.downMbps = result.downMbps;
  if (result.upMbps) s.entry.upMbps = result.upMbps;
  s.entry.errors.insert(s.entry.errors.end(), result.errors.begin(), result.errors.end());
  if (cpu) {
    s.entry.cpuAvg = cpu->avg;
    s.entry.cpuMax = cpu->max;
  }
  if (duringSetup) s.entry.duringSetup = true;
  const std::optional<bool> udpAfter = _ctx.status().udpActive;
  if (udpBefore == true || udpAfter == true) {
    s.entry.measuredOverUdp = true;
  } else if (udpBefore == false && udpAfter == false) {
    s.entry.measuredOverUdp = false;
  }
  _hooks.save(s);
  noteStall(s, result);
}

void SessionMeasure::noteNodePoint(const std::optional<SpeedEndpoint>& endpoint, const std::string& serverId,
                                   const std::vector<std::string>& errors, const std::string& label) {
  if (measureListHas(errors, "noTestPoint")) {
    _log(label + ": no test point inside the tunnel (node endpoint " +
         (_ctx.deps.tuning.nodeMeasureLive ? "unknown for this node" : "off") +
         "); nothing measured, Automatic keeps its profile");
    return;
  }
  // Only a server's own point says something about that server.
  if (!endpoint || !endpoint->isNode() || serverId.empty()) return;
  const bool unreachable = measureListHas(errors, "testPointUnreachable");
  const bool busy = measureListHas(errors, "testPointBusy");
  noteSessionCheck(serverId, !unreachable && !busy);
  if (unreachable) {
    holdNodePoint(serverId, _now());
    _log(label + ": the measurement endpoint of " + serverId +
         " did not answer; nothing measured, Automatic keeps its profile (no automatic test there for " +
         std::to_string(kNodeMissingHold.count()) + " min)");
  } else if (busy) {
    _log(label + ": the measurement endpoint of " + serverId + " refused (caps); nothing measured");
  } else if (label == "test now") {
    // The user's test reached the point again: automatic tests may use it.
    _nodeMissing.erase(serverId);
  }
}

bool SessionMeasure::nodeMeasureKnownMissing(const std::string& serverId) {
  const auto it = _nodeMissing.find(serverId);
  if (it == _nodeMissing.end()) return false;
  const auto age = _now() - it->second;
  // A hold stamped in the future (the clock was set back) is over as well.
  if (age >= kNodeMissingHold || age < MillisTime::duration::zero()) {
    _nodeMissing.erase(it);
    return false;
  }
  return true;
}

void SessionMeasure::holdNodePoint(const std::string& serverId, MillisTime since) {
  const MillisTime now = _now();
  std::erase_if(_nodeMissing, [&](const auto& held) { return now - held.second >= kNodeMissingHold; });
  _nodeMissing[serverId] = since;
}

void SessionMeasure::noteSessionCheck(const std::string& serverId, bool passed) {
  // The check belongs to the session only while it runs on that server.
  const std::shared_ptr<Session>& session = _ctx.session();
  if (!session || _ctx.status().serverId != serverId) return;
  session->checkServerId = serverId;
  session->checkOk = passed;
  session->checkedAt = _now();
}

void SessionMeasure::noteStall(Session& s, const ThroughputResult& result) {
  if (!s.mtuPlanned || !result.latency || result.downMbps) return;
  // A busy point and a point that ended its answer early say nothing of the
  // tunnel.
  if (measureListHas(result.errors, "testPointBusy") || measureListHas(result.errors, kShortDownload)) return;
  int& count = _stallCounts[s.entry.fingerprint.id()];
  count = std::min(count + 1, 1'000'000);
  if (count >= 2 && !s.reprobed) s.reprobeWanted = true;
}

int SessionMeasure::stallCount(const std::string& networkId) const {
  const auto it = _stallCounts.find(networkId);
  return it == _stallCounts.end() ? 0 : it->second;
}

void SessionMeasure::beginLegacyTest() {
  // A measurement of the app's own disturbs a speed experiment that runs
  // beside it: the experiment is aborted, and its result is not kept.
  if (PlanRun* run = _hooks.planRun(); run && run->driver) run->driver->abortIfRunning();
  ++_legacyTests;
  if (_ctx.mounted() && !_ctx.view().testing) _ctx.publish({.testing = true});
}

void SessionMeasure::endLegacyTest() {
  _legacyTests = std::max(0, _legacyTests - 1);
  if (_ctx.mounted() && _legacyTests == 0 && !_hooks.userTestRunning() && _ctx.view().testing)
    _ctx.publish({.testing = false});
}

}  // namespace qb::app
