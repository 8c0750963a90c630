/*
 * Builds the HTTP client a caller uses: the client comes from the factory, and any proxy and its
 * credentials are set on it before it is handed over.
 */
#include "qb_core/net/proxied_http.hpp"

namespace qb {

std::unique_ptr<HttpClient> defaultHttpClient(boost::asio::any_io_executor executor) {
  return std::make_unique<HttpClient>(std::move(executor));
}

std::unique_ptr<HttpClient> proxiedHttpClient(boost::asio::any_io_executor executor,
                                              const std::optional<ProxyConfig>& proxy,
                                              const HttpClientFactory& factory) {
  // An empty std::function cannot be called, so it falls back to the default client.
  auto client = factory ? factory(std::move(executor)) : defaultHttpClient(std::move(executor));
  if (!proxy) return client;
  client->useProxy(proxy->host(), proxy->port());
  if (proxy->hasCredentials())
    client->addProxyCredentials(proxy->host(), proxy->port(), "", *proxy->username(),
                                proxy->password().value_or(""));
  return client;
}

}  // namespace qb
