#pragma once

// The HTTP client for callers that may have to go through a proxy.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "qb_core/net/http_client.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb {

using HttpClientFactory = std::function<std::unique_ptr<HttpClient>(boost::asio::any_io_executor)>;

// A plain client with the platform's defaults.
std::unique_ptr<HttpClient> defaultHttpClient(boost::asio::any_io_executor executor);

// The factory's client; with a proxy, every request goes through it, with
// Basic credentials (an empty password when none) when it has a user name.
std::unique_ptr<HttpClient> proxiedHttpClient(boost::asio::any_io_executor executor,
                                              const std::optional<ProxyConfig>& proxy,
                                              const HttpClientFactory& factory = defaultHttpClient);

}  // namespace qb
