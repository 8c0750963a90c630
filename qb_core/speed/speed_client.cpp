#include "qb_core/speed/speed_client.hpp"

#include <exception>

#include "qb_core/config/build_settings.hpp"

namespace qb {

SpeedHttpClient::SpeedHttpClient(SpeedEndpoint endpoint, std::unique_ptr<HttpClient> client)
    : _endpoint(std::move(endpoint)), _client(std::move(client)) {
  // A speed test's requests follow each other to one host: a handshake
  // each would cost more CPU than moving their bytes.
  if (_client) _client->keepConnections(kSpeedKeptConnections);
}

boost::asio::awaitable<HttpResponse> SpeedHttpClient::send(HttpRequest request,
                                                           rt::LoopClock::duration timeout) {
  if (!_endpoint.isNode()) {
    // The own LibreSpeed points may prove themselves with a pinned key; no
    // certificate that fails to verify is taken otherwise.
    if (allowsInvalidCertificate(_endpoint.host(), _endpoint.port()))
      request.pinnedKeys = buildSettings().libreSpeedPinnedKeys;
    co_return co_await _client->send(std::move(request), timeout);
  }
  // The node point's name is never resolved and never goes to a proxy.
  request.dialAddress = *_endpoint.address();
  try {
    co_return co_await _client->send(std::move(request), timeout);
  } catch (const TlsException& e) {
    if (e.certificateRefused()) throw;
    throw NodeEndpointClosed();
  }
}

void SpeedHttpClient::close() {
  if (_client) _client->close();
}

std::unique_ptr<SpeedHttpClient> speedHttpClient(boost::asio::any_io_executor executor,
                                                 const SpeedEndpoint& endpoint,
                                                 const std::optional<ProxyConfig>& proxy,
                                                 const HttpClientFactory& factory) {
  // A certificate that fails verification is refused for every kind of
  // point; the own LibreSpeed hosts may instead show a pinned key.
  if (endpoint.isNode()) return std::make_unique<SpeedHttpClient>(endpoint, factory(std::move(executor)));
  return std::make_unique<SpeedHttpClient>(endpoint, proxiedHttpClient(std::move(executor), proxy, factory));
}

boost::asio::awaitable<std::optional<std::string>> nodeEndpointCheck(SpeedHttpClient& client,
                                                                     const SpeedEndpoint& endpoint) {
  using namespace std::chrono_literals;
  std::optional<std::string> issue;
  try {
    HttpRequest request;
    request.url = endpoint.download(0);
    // The check asks for no body: a point that sends one anyway is read
    // for one read's worth at most.
    std::size_t drained = 0;
    request.onBodyBytes = [&drained](std::size_t got) {
      drained += got;
      return drained < 65'536;
    };
    // 3 s to open, 3 s for the head, 3 s to drain the body.
    const HttpResponse answer = co_await client.send(std::move(request), 9s);
    if (answer.status == 200)
      issue.reset();
    else if (answer.status == 429 || answer.status == 503)
      issue = "testPointBusy";
    else
      issue = "testPointUnreachable";
  } catch (const NodeEndpointClosed&) {
    issue = "testPointBusy";
  } catch (const std::exception&) {
    issue = "testPointUnreachable";
  }
  co_return issue;
}

}  // namespace qb
