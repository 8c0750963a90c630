#pragma once

// The machine's public address as the CDN provider's trace service sees it:
// the part of the network fingerprint that tells one network from another.
// Bounded tightly so that it never holds up a connect.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/net/proxied_http.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb {

inline constexpr std::chrono::milliseconds kPublicIpTimeout{1500};

// The address on the first "ip=" line of a trace answer, when it is an IPv4
// or IPv6 address; none for malformed UTF-8, no such line, or another value.
std::optional<std::string> publicIpFromTrace(std::string_view body);

// An "https" address with a host and no user part: the only trace address
// that is asked.
bool isSecureTraceUri(std::string_view uri);

// GET of the build's trace address through the proxy (direct without),
// connection and whole exchange within 1.5 s; the server's certificate and
// name are checked (HttpClient). None for any status but 200, any error or
// the time limit, and at once, without a request, when the setting is not a
// secure trace address. The client is closed in every case.
boost::asio::awaitable<std::optional<std::string>> lookupPublicIp(
    std::optional<ProxyConfig> proxy, HttpClientFactory factory = defaultHttpClient);

}  // namespace qb
