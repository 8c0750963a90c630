/*
 * Asks the configured trace address for the machine's public IP and extracts it from the answer.
 * lookupPublicIp checks the address, sends one request through the proxied client and passes a 200
 * body to publicIpFromTrace, which checks the encoding before it scans lines. An exception during
 * the exchange ends as an empty result.
 */
#include "qb_core/stats/public_ip.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/util/text_trim.hpp"

namespace qb {
namespace {

// Well-formed UTF-8 only: no overlong forms, surrogates or values past
// U+10FFFF.
bool isStrictUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    // C0 and C1 could only start overlong forms and F5 upward would exceed U+10FFFF, so they reach
    // the final branch, as do stray continuation bytes.
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last byte needed, so it must stay below the size.
    if (i + n >= s.size()) return false;  // cut short
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused here. Two-byte forms need no such test
    // because their lead starts at C2.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool isSecureTraceUri(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https && !parsed->host().empty() &&
         !parsed->has_userinfo();
}

std::optional<std::string> publicIpFromTrace(std::string_view body) {
  if (!isStrictUtf8(body)) return std::nullopt;
  std::size_t start = 0;
  // When no newline is left, end becomes the size and start moves one past it, which ends the
  // loop.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("ip=")) {
      std::string value(trimWhitespace(line.substr(3)));
      if (isIpv4Literal(value) || isIpv6Literal(value)) return value;
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> lookupPublicIp(std::optional<ProxyConfig> proxy,
                                                                  HttpClientFactory factory) {
  // The answer keys every per-network memory: a plain-HTTP setting would let
  // anyone on the path choose the network, so it is never asked.
  std::string uri = buildSettings().traceUri;
  if (!isSecureTraceUri(uri)) co_return std::nullopt;
  auto ex = co_await boost::asio::this_coro::executor;
  std::unique_ptr<HttpClient> client = proxiedHttpClient(ex, proxy, factory);
  // The destructor closes the client on every way out once it exists, including an exception that
  // leaves the coroutine. Being declared after client, it runs before the client is destroyed.
  struct CloseAtEnd {
    HttpClient& c;
    ~CloseAtEnd() { c.close(); }
  } closeAtEnd{*client};
  HttpRequest request;
  request.url = std::move(uri);
  std::optional<std::string> answer;
  try {
    // The client's one limit bounds the connection and the whole exchange.
    HttpResponse response = co_await client->send(std::move(request), kPublicIpTimeout);
    if (response.status == 200) answer = publicIpFromTrace(response.body);
  } catch (const std::exception&) {
    // no answer: the fingerprint goes without a prefix
  }
  co_return answer;
}

}  // namespace qb
