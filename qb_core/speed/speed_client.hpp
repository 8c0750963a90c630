#pragma once

// The HTTP client of every speed test. Points outside the tunnel go through
// the proxy lane's client; a node point is dialled at its in-tunnel address
// under the server's TLS name, always direct. No point is ever accepted
// with a certificate that fails to verify.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "qb_core/net/http_client.hpp"
#include "qb_core/net/proxied_http.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/speed/speed_endpoint.hpp"

namespace qb {

// A node point closed the connection during the TLS handshake without a
// certificate fault: it is busy.
class NodeEndpointClosed : public std::runtime_error {
 public:
  NodeEndpointClosed() : std::runtime_error("NodeEndpointClosed") {}
};

inline constexpr std::chrono::seconds kSpeedConnectTimeout{3};
// Connections a speed client keeps open to its point between requests.
inline constexpr std::size_t kSpeedKeptConnections = 2;

class SpeedHttpClient {
 public:
  SpeedHttpClient(SpeedEndpoint endpoint, std::unique_ptr<HttpClient> client);
  SpeedHttpClient(const SpeedHttpClient&) = delete;
  SpeedHttpClient& operator=(const SpeedHttpClient&) = delete;
  ~SpeedHttpClient() { close(); }

  // As HttpClient::send; for a node point the connection goes to its
  // address, and a handshake the point broke off is NodeEndpointClosed.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request, rt::LoopClock::duration timeout);
  // Forceful: a request in flight fails at once.
  void close();
  HttpClient& plain() noexcept { return *_client; }

 private:
  SpeedEndpoint _endpoint;
  std::unique_ptr<HttpClient> _client;
};

std::unique_ptr<SpeedHttpClient> speedHttpClient(boost::asio::any_io_executor executor,
                                                 const SpeedEndpoint& endpoint,
                                                 const std::optional<ProxyConfig>& proxy = std::nullopt,
                                                 const HttpClientFactory& factory = defaultHttpClient);

// Whether a node point is ready: none, "testPointBusy" or
// "testPointUnreachable". Never throws; the client stays the caller's.
boost::asio::awaitable<std::optional<std::string>> nodeEndpointCheck(SpeedHttpClient& client,
                                                                     const SpeedEndpoint& endpoint);

}  // namespace qb
