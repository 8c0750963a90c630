/*
 * Picks the point for a line test and measures it. runServerLineTest first probes all table hosts
 * at once, then puts the asked server's own host ahead of the list from orderLineEndpoints, and
 * tests the candidates one by one until one yields a download rate. The table from buildSettings
 * gives both the probe order and the rank of the hosts. LineTestCancel works beside this: it
 * closes the tracked clients and stops the loop before its next test.
 */
#include "qb_core/speed/line_check.hpp"

#include <algorithm>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/net/proxied_http.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb {

std::string toString(LineTestSource source) {
  // Indexed by the enum's value, so the names must keep the order of LineTestSource.
  static constexpr const char* kNames[] = {"fallback", "manual", "plan", "ranking"};
  return std::string("LineTestSource.") + kNames[static_cast<int>(source)];
}

void LineTestCancel::cancel() {
  if (_cancelled) return;
  _cancelled = true;
  // The closers are moved out before they run, so one that calls back into this object cannot
  // change the list being walked. With _cancelled already set, a client made meanwhile is closed
  // by track itself.
  auto closers = std::move(_closers);
  _closers.clear();
  for (auto& close : closers) close();
}

std::unique_ptr<HttpClient> LineTestCancel::track(boost::asio::any_io_executor executor) {
  return track(std::move(executor), defaultHttpClient);
}

std::unique_ptr<HttpClient> LineTestCancel::track(boost::asio::any_io_executor executor,
                                                  const HttpClientFactory& factory) {
  auto client = factory(std::move(executor));
  auto closer = client->closer();
  // After a cancel the caller still gets a client, already closed, rather than null.
  if (_cancelled) {
    closer();
    return client;
  }
  _closers.push_back(std::move(closer));
  return client;
}

std::vector<SpeedEndpoint> orderLineEndpoints(const HostLatencies& latencies) {
  const auto& table = buildSettings().libreSpeedHosts;
  struct Answered {
    std::string host;
    std::chrono::microseconds latency;
  };
  std::vector<Answered> answered;
  // Only the first two rows compete on latency. With answers of 30, 20 and 5 ms the order is row
  // 2, row 1, row 3, then the CDN: the third row stays in reserve however fast it is.
  for (std::size_t i = 0; i < table.size() && i < 2; ++i) {
    auto it = latencies.find(table[i].first);
    if (it != latencies.end() && it->second) answered.push_back({table[i].first, *it->second});
  }
  std::stable_sort(answered.begin(), answered.end(),
                   [](const Answered& a, const Answered& b) { return a.latency < b.latency; });
  std::vector<SpeedEndpoint> out;
  for (const auto& a : answered) out.push_back(SpeedEndpoint::libreSpeed(a.host));
  if (table.size() >= 3) {
    auto it = latencies.find(table[2].first);
    if (it != latencies.end() && it->second) out.push_back(SpeedEndpoint::libreSpeed(table[2].first));
  }
  out.push_back(SpeedEndpoint::cloudflare());
  return out;
}

boost::asio::awaitable<LineTestOutcome> runServerLineTest(LineTestHooks hooks,
                                                          std::shared_ptr<LineTestCancel> cancel,
                                                          std::optional<std::string> serverId) {
  const auto& table = buildSettings().libreSpeedHosts;
  auto debug = [&hooks](const std::string& line) {
    if (hooks.debug) hooks.debug(line);
  };

  // Every host's probe and the caller's own step, side by side.
  std::vector<boost::asio::awaitable<std::optional<std::chrono::microseconds>>> probes;
  for (const auto& [host, id] : table) {
    (void)id;
    // The probe and host are passed as parameters, so the coroutine keeps its own copies after
    // this temporary lambda is gone. A probe that throws counts as no answer and does not end the
    // others.
    probes.push_back(
        [](auto probe, std::string h) -> boost::asio::awaitable<std::optional<std::chrono::microseconds>> {
          try {
            co_return co_await probe(h);
          } catch (const std::exception&) {
            co_return std::nullopt;
          }
        }(hooks.probe, host));
  }
  auto alongside = [](auto step) -> boost::asio::awaitable<void> {
    if (!step) co_return;
    try {
      co_await step();
    } catch (const std::exception&) {
    }
  }(hooks.alongside);
  auto [times, done] = co_await rt::whenAll(rt::whenAll(std::move(probes)), std::move(alongside));
  (void)done;

  HostLatencies latencies;
  // Results are matched to hosts by position, as the probes were added in table order.
  for (std::size_t i = 0; i < table.size(); ++i) latencies[table[i].first] = times[i];

  const std::vector<std::string> own = serverId ? libreSpeedHostsOf(*serverId) : std::vector<std::string>{};
  const std::optional<std::string> first = own.empty() ? std::nullopt : std::optional(own.front());

  std::vector<SpeedEndpoint> candidates;
  // The asked server's host leads whatever its latency, but only if it answered the probe.
  if (first && latencies[*first]) candidates.push_back(SpeedEndpoint::libreSpeed(*first));
  HostLatencies others;
  // All hosts of the asked server are left out here, so its first one is not tested twice.
  for (const auto& [host, latency] : latencies)
    if (std::find(own.begin(), own.end(), host) == own.end()) others[host] = latency;
  for (auto& e : orderLineEndpoints(others)) candidates.push_back(std::move(e));
  if (first && !latencies[*first]) debug("line speed test: " + *serverId + " did not answer; next");

  std::optional<ThroughputResult> last;
  std::optional<SpeedEndpoint> measured;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Checked between tests only; a result already obtained is kept when the loop stops here.
    if (cancel && cancel->cancelled()) break;
    const SpeedEndpoint& candidate = candidates[i];
    last = co_await hooks.testFor(candidate);
    measured = candidate;
    // A download rate alone decides success; without one the next candidate is tried.
    if (last->downMbps) break;
    if (i + 1 < candidates.size()) {
      std::string label =
          candidate.isLibreSpeed() ? libreSpeedServerOf(candidate.host()).value_or("?") : "CDN";
      std::string errors;
      for (std::size_t k = 0; k < last->errors.size(); ++k) errors += (k ? ", " : "") + last->errors[k];
      debug("line speed test: " + label + " failed ([" + errors + "]); next");
    }
  }

  LineTestOutcome outcome;
  // The candidate list always ends with the CDN, so having no result means the cancel came before
  // the first test.
  outcome.result = last ? *last : ThroughputResult::only("cancelled");
  outcome.serverId = serverId;
  // Names the last point tested even if it failed, which is why chosenAnswered also asks for a
  // download rate. The CDN leaves it empty.
  if (measured && measured->isLibreSpeed()) outcome.measuredServerId = libreSpeedServerOf(measured->host());
  // False only when a server was asked for and it has no host of its own.
  outcome.hadPoint = first.has_value() || !serverId;
  co_return outcome;
}

}  // namespace qb
