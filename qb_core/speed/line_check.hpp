#pragma once

// The line test: the user's physical line, outside the tunnel, measured
// against the service's own LibreSpeed-style points, the asked server's
// first, then the others by latency, then the CDN provider's service. A
// cancel handle closes every HTTP client the run's tests opened.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/net/http_client.hpp"
#include "qb_core/speed/speed_endpoint.hpp"
#include "qb_core/speed/throughput_run.hpp"

namespace qb {

struct LineTestOutcome {
  ThroughputResult result;
  std::optional<std::string> serverId;
  std::optional<std::string> measuredServerId;
  bool hadPoint = true;

  // The asked server's own point answered with a download rate.
  bool chosenAnswered() const noexcept {
    return serverId && measuredServerId == serverId && result.downMbps.has_value();
  }
};

enum class LineTestSource { fallback, manual, plan, ranking };
// "LineTestSource.manual"
std::string toString(LineTestSource source);

class LineTestCancel {
 public:
  // Idempotent: closes every client made through `track`, at once.
  void cancel();
  bool cancelled() const noexcept { return _cancelled; }
  // A new plain client, closed at once when already cancelled. The client
  // factory of each throughput test of a cancellable run.
  std::unique_ptr<HttpClient> track(boost::asio::any_io_executor executor);
  // `track` with a maker of the plain client (tests give their own roots).
  std::unique_ptr<HttpClient> track(boost::asio::any_io_executor executor, const HttpClientFactory& factory);
  std::size_t trackedClients() const noexcept { return _closers.size(); }

 private:
  bool _cancelled = false;
  std::vector<std::function<void()>> _closers;
};

struct LineTestHooks {
  // The caller's own measurement waited for with the latency probes.
  std::function<boost::asio::awaitable<void>()> alongside;
  // The latency of one LibreSpeed host, or none when it did not answer.
  std::function<boost::asio::awaitable<std::optional<std::chrono::microseconds>>(std::string host)> probe;
  // One throughput test of a point.
  std::function<boost::asio::awaitable<ThroughputResult>(SpeedEndpoint point)> testFor;
  // The debug output.
  std::function<void(const std::string&)> debug;
};

using HostLatencies = std::map<std::string, std::optional<std::chrono::microseconds>>;

// Rows 1 and 2 that answered, by latency (ties keep table order), then
// the reserve row when it answered, then the CDN service.
std::vector<SpeedEndpoint> orderLineEndpoints(const HostLatencies& latencies);

boost::asio::awaitable<LineTestOutcome> runServerLineTest(LineTestHooks hooks,
                                                          std::shared_ptr<LineTestCancel> cancel,
                                                          std::optional<std::string> serverId);

}  // namespace qb
