#pragma once

// One quick measurement of a speed-test point: the TCP connect latency, a
// timed download and a timed upload, one after the other, each capped in
// bytes and in time. Network failures never escape; each becomes an issue
// word in the result.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/net/proxied_http.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/speed/speed_endpoint.hpp"

namespace qb {

// The issue word of a download the point ended before the bytes asked for:
// its rate is unknown, and it says nothing about the tunnel.
inline constexpr std::string_view kShortDownload = "shortDownload";

struct ThroughputResult {
  std::optional<std::chrono::microseconds> latency;
  std::optional<double> downMbps;
  std::optional<double> upMbps;
  std::vector<std::string> errors;
  std::optional<std::string> server;
  std::int64_t bytesDown = 0;
  std::int64_t bytesUp = 0;

  // Only an issue word, nothing measured ("noTestPoint", "cancelled").
  static ThroughputResult only(std::string issue);
  // "latencyMs", "downMbps", "upMbps" (null when missing), "errors", and
  // "server" when set; byte counts are not written.
  boost::json::object toJson() const;
  // "ThroughputResult(12 ms, ↓93.1 ↑40.2 Mbps, errors: [], node)"
  std::string toString() const;
  bool operator==(const ThroughputResult&) const = default;
};

// Connect times of `attempts` TCP connects to host:port, each bounded by
// `timeout`; an attempt that fails adds nothing.
using LatencyProbe = std::function<boost::asio::awaitable<std::vector<std::chrono::microseconds>>(
    std::string host, int port, int attempts, std::chrono::milliseconds timeout,
    std::optional<ProxyConfig> proxy)>;

boost::asio::awaitable<std::vector<std::chrono::microseconds>> connectLatencies(
    std::string host, int port, int attempts, std::chrono::milliseconds timeout,
    std::optional<ProxyConfig> proxy);

struct ThroughputSizes {
  std::int64_t downloadBytes;
  std::int64_t uploadBytes;
  // 25,000,000 and 10,000,000 bytes; 8,000,000 and 3,000,000 when metered.
  static ThroughputSizes forNetwork(bool metered);
};

class ThroughputTest {
 public:
  static constexpr std::chrono::milliseconds kTransferTime{2500};
  static constexpr std::chrono::seconds kStepTimeout{3};
  static constexpr std::size_t kUploadChunk = 65536;

  ThroughputTest(boost::asio::any_io_executor executor, SpeedEndpoint endpoint, ThroughputSizes sizes,
                 HttpClientFactory clientFactory = defaultHttpClient,
                 std::optional<ProxyConfig> proxy = std::nullopt, LatencyProbe probe = connectLatencies);

  boost::asio::awaitable<ThroughputResult> run();
  boost::asio::awaitable<std::optional<std::chrono::microseconds>> measureLatency();
  boost::asio::awaitable<std::optional<double>> measureDownload();
  boost::asio::awaitable<std::optional<double>> measureUpload();
  static std::optional<double> mbps(std::int64_t bytes, std::chrono::microseconds elapsed);

  const SpeedEndpoint& endpoint() const noexcept { return _endpoint; }
  std::int64_t downloadBytes() const noexcept { return _sizes.downloadBytes; }
  std::int64_t uploadBytes() const noexcept { return _sizes.uploadBytes; }
  std::optional<int> downloadStatus() const noexcept { return _downloadStatus; }
  std::optional<int> uploadStatus() const noexcept { return _uploadStatus; }
  // The last download's 200 answer ended before the bytes asked for.
  bool downloadShort() const noexcept { return _downloadShort; }
  std::int64_t bytesDown() const noexcept { return _bytesDown; }
  std::int64_t bytesUp() const noexcept { return _bytesUp; }

 private:
  std::optional<ProxyConfig> proxyFor() const;

  boost::asio::any_io_executor _executor;
  SpeedEndpoint _endpoint;
  ThroughputSizes _sizes;
  HttpClientFactory _clientFactory;
  std::optional<ProxyConfig> _proxy;
  LatencyProbe _probe;
  std::optional<int> _downloadStatus;
  std::optional<int> _uploadStatus;
  std::int64_t _bytesDown = 0;
  std::int64_t _bytesUp = 0;
  bool _downloadShort = false;
};

}  // namespace qb
