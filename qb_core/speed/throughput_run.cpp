/*
 * Measures a speed-test point in sequence: connect latency, a timed download, then a timed upload.
 * run() first checks that a node point is ready, then calls the three measuring methods and turns
 * missing values into issue words. Each transfer opens and closes its own client, and its
 * callbacks record the status, the time of the answer's head and the byte counts. Those members
 * are shared by the methods of one ThroughputTest, so its measurements must not overlap.
 */
#include "qb_core/speed/throughput_run.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <cstdio>
#include <exception>

#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/speed/speed_client.hpp"

namespace qb {

using namespace std::chrono_literals;
using std::chrono::microseconds;

namespace {

microseconds usSince(rt::LoopClock::time_point start) {
  return std::chrono::duration_cast<microseconds>(rt::LoopClock::now() - start);
}

std::string oneDecimal(const std::optional<double>& v) {
  if (!v) return "null";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", *v);
  return buf;
}

// The upload's body: one zero-filled buffer of the chunk size, handed out
// again and again until the byte cap or the time cap.
class ZeroUploadSource final : public HttpBodySource {
 public:
  // Keeps references to the caller's counter and start time, so both must outlive the source's use
  // by the request.
  ZeroUploadSource(std::int64_t cap, std::int64_t& counter,
                   std::optional<rt::LoopClock::time_point>& startedAt)
      : _cap(cap), _counter(counter), _startedAt(startedAt) {}
  // The length is not known beforehand, since the time cap may end the body before the byte cap;
  // hence the chunked body.
  std::uint64_t size() const override { return 0; }
  bool chunked() const override { return true; }
  std::string_view next() override {
    const auto now = rt::LoopClock::now();
    // The sending clock starts when the first chunk is asked for, not when the source is built.
    if (!_startedAt) _startedAt = now;
    // An empty view ends the body.
    if (_sent >= _cap || now - *_startedAt >= ThroughputTest::kTransferTime) return {};
    // The last chunk is cut to fit the cap: 3,000,000 bytes are 45 chunks of 65,536 and one of
    // 50,880.
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(ThroughputTest::kUploadChunk), _cap - _sent));
    return {_zeros.data(), n};
  }
  void written(std::uint64_t sentSoFar) override {
    // The argument is a running total, so it is assigned, not added. next() relies on this value
    // to see how much of the cap is left.
    _sent = static_cast<std::int64_t>(sentSoFar);
    _counter = _sent;
  }

 private:
  std::int64_t _cap;
  std::int64_t _sent = 0;
  std::int64_t& _counter;
  std::optional<rt::LoopClock::time_point>& _startedAt;
  std::array<char, ThroughputTest::kUploadChunk> _zeros{};
};

}  // namespace

ThroughputResult ThroughputResult::only(std::string issue) {
  ThroughputResult r;
  r.errors.push_back(std::move(issue));
  return r;
}

// Missing measurements are written as null, while a missing server leaves its key out. Latency is
// cut to whole milliseconds: 12,900 microseconds becomes 12.
boost::json::object ThroughputResult::toJson() const {
  boost::json::object o;
  if (latency)
    o["latencyMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count();
  else
    o["latencyMs"] = nullptr;
  if (downMbps)
    o["downMbps"] = *downMbps;
  else
    o["downMbps"] = nullptr;
  if (upMbps)
    o["upMbps"] = *upMbps;
  else
    o["upMbps"] = nullptr;
  boost::json::array list;
  for (const auto& e : errors) list.emplace_back(e);
  o["errors"] = std::move(list);
  if (server) o["server"] = *server;
  return o;
}

std::string ThroughputResult::toString() const {
  std::string s = "ThroughputResult(";
  s += latency ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count())
               : "null";
  s += " ms, \u2193" + oneDecimal(downMbps) + " \u2191" + oneDecimal(upMbps) + " Mbps, errors: [";
  for (std::size_t i = 0; i < errors.size(); ++i) s += (i ? ", " : "") + errors[i];
  s += "]";
  if (server) s += ", " + *server;
  return s + ")";
}

ThroughputSizes ThroughputSizes::forNetwork(bool metered) {
  return metered ? ThroughputSizes{8'000'000, 3'000'000} : ThroughputSizes{25'000'000, 10'000'000};
}

// Connects one after another, so the attempts do not compete with each other. The result may hold
// fewer times than attempts, and is empty when none succeeded. The host is taken by value because
// the coroutine still needs it after suspending.
boost::asio::awaitable<std::vector<microseconds>> connectLatencies(std::string host, int port, int attempts,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::optional<ProxyConfig> proxy) {
  std::vector<microseconds> times;
  for (int i = 0; i < attempts; ++i) {
    const auto start = rt::LoopClock::now();
    try {
      auto sock = co_await connectTcp(host, port, proxy, timeout);
      times.push_back(usSince(start));
      boost::system::error_code ignored;
      sock.close(ignored);
    } catch (const std::exception&) {
    }
  }
  co_return times;
}

ThroughputTest::ThroughputTest(boost::asio::any_io_executor executor, SpeedEndpoint endpoint,
                               ThroughputSizes sizes, HttpClientFactory clientFactory,
                               std::optional<ProxyConfig> proxy, LatencyProbe probe)
    : _executor(std::move(executor)),
      _endpoint(std::move(endpoint)),
      _sizes(sizes),
      _clientFactory(std::move(clientFactory)),
      _proxy(std::move(proxy)),
      _probe(std::move(probe)) {}

std::optional<ProxyConfig> ThroughputTest::proxyFor() const {
  // A node point is inside the tunnel: never through a proxy.
  return _endpoint.isNode() ? std::nullopt : _proxy;
}

// Bits per microsecond equal megabits per second, so no further scaling is needed: 25,000,000
// bytes in 2,000,000 microseconds are 100 Mbps. No bytes or no elapsed time means no rate, rather
// than zero or a division by zero.
std::optional<double> ThroughputTest::mbps(std::int64_t bytes, microseconds elapsed) {
  if (bytes <= 0 || elapsed.count() <= 0) return std::nullopt;
  return static_cast<double>(bytes) * 8.0 / static_cast<double>(elapsed.count());
}

boost::asio::awaitable<ThroughputResult> ThroughputTest::run() {
  // A node point that is not ready ends the run here, with the check's issue word and no
  // transfers. The check's client is closed before any measurement starts.
  if (_endpoint.isNode()) {
    auto client = speedHttpClient(_executor, _endpoint, _proxy, _clientFactory);
    const auto issue = co_await nodeEndpointCheck(*client, _endpoint);
    client->close();
    if (issue) {
      ThroughputResult r = ThroughputResult::only(*issue);
      r.server = _endpoint.name();
      co_return r;
    }
  }
  ThroughputResult r;
  r.latency = co_await measureLatency();
  r.downMbps = co_await measureDownload();
  r.upMbps = co_await measureUpload();
  if (!r.latency) r.errors.emplace_back("latency");
  if (!r.downMbps) r.errors.emplace_back("download");
  if (_downloadShort) r.errors.emplace_back(std::string(kShortDownload));
  if (!r.upMbps) r.errors.emplace_back("upload");
  const auto busy = [](const std::optional<int>& s) { return s && (*s == 429 || *s == 503); };
  // Only a node point's 429 or 503 is reported as busy. The word is added beside "download" or
  // "upload", because a status other than 200 also leaves the rate empty.
  if (_endpoint.isNode() && (busy(_downloadStatus) || busy(_uploadStatus)))
    r.errors.emplace_back("testPointBusy");
  r.server = _endpoint.name();
  r.bytesDown = _bytesDown;
  r.bytesUp = _bytesUp;
  co_return r;
}

// Gives the median of up to three connect times, which one slow attempt cannot distort: 30, 12 and
// 14 ms give 14. With two times the larger is taken. A probe that throws counts the same as one
// that returned nothing.
boost::asio::awaitable<std::optional<microseconds>> ThroughputTest::measureLatency() {
  std::vector<microseconds> times;
  try {
    times = co_await _probe(_endpoint.probeHost(), _endpoint.port(), 3,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kStepTimeout), proxyFor());
  } catch (const std::exception&) {
    times.clear();
  }
  if (times.empty()) co_return std::nullopt;
  std::sort(times.begin(), times.end());
  co_return times[times.size() / 2];
}

boost::asio::awaitable<std::optional<double>> ThroughputTest::measureDownload() {
  _bytesDown = 0;
  _downloadShort = false;
  auto client = speedHttpClient(_executor, _endpoint, _proxy, _clientFactory);
  // Stays empty until the answer's head arrives. The rate is timed from that moment, so connecting
  // and waiting for the answer do not lower it.
  std::optional<rt::LoopClock::time_point> headAt;
  HttpRequest request;
  request.url = _endpoint.download(static_cast<std::uint64_t>(_sizes.downloadBytes));
  request.onStatus = [this, &headAt](int status) {
    _downloadStatus = status;
    headAt = rt::LoopClock::now();
  };
  request.onBodyBytes = [this](std::size_t n) {
    // Only a 200's body is counted; any other answer's is drained.
    if (_downloadStatus == 200) _bytesDown += static_cast<std::int64_t>(n);
    return true;
  };
  request.bodyWindow = kTransferTime;
  bool bodyBroke = false;
  try {
    // The whole request is limited to 8.5 s: two steps of 3 s and 2.5 s of transfer.
    co_await client->send(std::move(request), kStepTimeout + kStepTimeout + kTransferTime);
  } catch (const std::exception&) {
    // An exception is not yet a failure: whether a 200 head came, and how much body followed,
    // decides below.
    bodyBroke = true;
  }
  client->close();
  if (!headAt || _downloadStatus != 200) co_return std::nullopt;
  // A body cut short after a 200 head (the transfer time ran out, the link
  // broke) still gives the rate of what came. A body the point ended itself
  // before the bytes asked for is no measurement: an error page, a proxy's
  // answer, a misconfigured point.
  const bool windowPassed = rt::LoopClock::now() - *headAt >= kTransferTime;
  // Tells a broken body from a finished one. If 10,000,000 of 25,000,000 bytes came in 1 s and the
  // link broke, the rate is 80 Mbps; if the point itself ended the body there, the download is
  // short and has no rate.
  if (!bodyBroke && !windowPassed && _bytesDown < _sizes.downloadBytes) {
    _downloadShort = true;
    co_return std::nullopt;
  }
  co_return mbps(_bytesDown, usSince(*headAt));
}

boost::asio::awaitable<std::optional<double>> ThroughputTest::measureUpload() {
  _bytesUp = 0;
  auto client = speedHttpClient(_executor, _endpoint, _proxy, _clientFactory);
  std::optional<rt::LoopClock::time_point> startedAt;
  std::optional<rt::LoopClock::time_point> headAt;
  HttpRequest request;
  request.method = "POST";
  request.url = _endpoint.upload();
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  // The source writes its progress straight into _bytesUp and sets startedAt at its first chunk.
  // Both live outside the request, so they can still be read after it has been moved into send.
  request.bodySource = std::make_shared<ZeroUploadSource>(_sizes.uploadBytes, _bytesUp, startedAt);
  request.onStatus = [this, &headAt](int status) {
    _uploadStatus = status;
    headAt = rt::LoopClock::now();
  };
  request.onBodyBytes = [](std::size_t) { return true; };
  request.bodyWindow = kStepTimeout;
  bool failed = false;
  try {
    // 3 s to open, 2.5 s of sending, 3 s for the last chunk's flush, 3 s
    // for the answer's head.
    co_await client->send(std::move(request), kStepTimeout + kTransferTime + kStepTimeout + kStepTimeout);
  } catch (const std::exception&) {
    failed = true;
  }
  client->close();
  // An error after the head arrived does not spoil the measurement, since the time needed is
  // already known.
  if (failed && !headAt) co_return std::nullopt;
  // The start time is missing when the point answered before any chunk was asked for. With
  // 10,000,000 bytes and a 200 head 1.6 s after the first chunk, the result is 50 Mbps.
  if (!headAt || !startedAt || _uploadStatus != 200) co_return std::nullopt;
  // The elapsed time runs to the answer's head: the bytes have only arrived
  // once the point says so.
  co_return mbps(_bytesUp, std::chrono::duration_cast<microseconds>(*headAt - *startedAt));
}

}  // namespace qb
