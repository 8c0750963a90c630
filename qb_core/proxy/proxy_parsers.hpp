#pragma once

// The small text parsers that turn what the desktop says about proxies into
// candidates: one proxy text, PAC/WPAD scripts, the resolver file's search
// domains, Windows-style server lists, the proxy environment variables and
// GVariant values. Pure and synchronous; they never throw and answer none or
// an empty list for what they cannot use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/proxy/proxy_candidate.hpp"

namespace qb {

using ProxyEnvironment = std::map<std::string, std::string>;

// "[scheme://][user[:password]@]host[:port][/anything]". The default port
// follows the scheme (http 80, https 443, socks 1080).
std::optional<ProxyCandidate> parseProxyUrl(std::string_view text, const std::string& source,
                                            std::string_view defaultScheme = "http");

// Every "PROXY host:port" and "HTTPS host:port" of a PAC or WPAD script, in
// text order, without running it.
std::vector<ProxyCandidate> extractPacProxies(std::string_view script, const std::string& source);

// "http://wpad.<domain>/wpad.dat" for each search or domain entry.
std::vector<std::string> wpadUrlsFromResolvConf(std::string_view text);

// "http=a:80;https=b:443 c:8080": https entries, then http, then keyless.
std::vector<ProxyCandidate> parseWindowsProxyServer(std::string_view text, const std::string& source);

// https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY.
std::vector<ProxyCandidate> proxiesFromEnv(const ProxyEnvironment& environment);

// An integer from trimmed text: one leading sign allowed, "0x" for
// hexadecimal. None for anything else, and beyond the 32-bit range.
std::optional<std::int64_t> readProxyInt(std::string_view text);

namespace proxy_detail {

// "http", "https", "socks" (socks4, socks4a, socks5, socks5h), or none.
std::optional<std::string> scheme(std::string_view word);
// %XX escapes decoded as UTF-8; the text as it is when an escape is
// malformed or the result is not UTF-8.
std::string decode(std::string_view text);
// A registry-style integer ("0x2", "2").
std::optional<std::int64_t> regInt(const std::optional<std::string>& text);
// A GVariant value as gsettings prints it, without its quotes or "uint32 ".
std::string gvalue(std::string_view text);

}  // namespace proxy_detail

}  // namespace qb
