/*
 * Turns the text in which a desktop names its proxies into ProxyCandidate values: URLs, PAC
 * scripts, Windows proxy lists and environment variables. These all end in parseProxyUrl, which
 * gives none for an entry it cannot accept, so one bad entry drops out without spoiling the rest.
 * The list readers put entries in order of preference before removing duplicates, because the
 * first occurrence is the one kept. For resolv.conf the result is a list of PAC URLs to try, not
 * candidates. The functions work only on the text or map they are given.
 */
#include "qb_core/proxy/proxy_parsers.hpp"

#include <algorithm>
#include <memory>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/redact_pattern.hpp"
#include "qb_core/util/utf8_decode.hpp"

namespace qb {

namespace {

int defaultPortOf(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "socks") return 1080;
  return 80;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool badHostChar(char c) noexcept { return isAsciiBlank(c) || c == '"' || c == '<' || c == '>'; }

// Words of `text` split at runs of the given separators.
std::vector<std::string_view> splitRuns(std::string_view text, bool (*isSeparator)(char)) {
  // The words are views into `text` and must not outlive it. Empty words do not occur: "a;;b"
  // split at semicolons gives "a" and "b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With "<=" the part after a last newline is still returned, even when empty. The loop ends
  // because a line that reaches the end sets start to one past the size.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool hostWordChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

// Reads a whole signed number, decimal or hexadecimal after "0x": "0x1F" gives 31 and "-5" gives
// -5. One wrong character gives none, so "80a" is not read as 80.
std::optional<std::int64_t> readProxyInt(std::string_view text) {
  text = trimAscii(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    int d = hexValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    // The bound is tested after each digit, so n is at most 0xffffffff before this step and cannot
    // overflow 64 bits.
    n = n * base + d;
    if (n > 0xffffffffLL) return std::nullopt;  // nothing here needs more
  }
  return negative ? -n : n;
}

namespace proxy_detail {

// The socks variants fold into one word, so later code compares with "socks" alone.
std::optional<std::string> scheme(std::string_view word) {
  std::string w = lowerAscii(word);
  if (w == "http" || w == "https") return w;
  if (w == "socks" || w == "socks4" || w == "socks4a" || w == "socks5" || w == "socks5h") return "socks";
  return std::nullopt;
}

// Decodes percent escapes all or nothing: "a%40b" gives "a@b", while text with a broken escape,
// such as "50%", comes back as it was.
std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::string(text);
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::string(text);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Bytes that are not valid UTF-8 are changed by the replacing decoder; the difference shows
  // them, and the undecoded text is kept. So "%FF" stays "%FF".
  if (decodeUtf8Replacing(out) != out) return std::string(text);
  return out;
}

std::optional<std::int64_t> regInt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return readProxyInt(lowerAscii(trimAscii(*text)));
}

// Strips the type word and one pair of matching quotes: "uint32 8080" gives "8080" and
// "'proxy.example'" gives the bare name.
std::string gvalue(std::string_view text) {
  text = trimAscii(text);
  if (text.starts_with("uint32 ")) text.remove_prefix(7);
  // A lone quote would otherwise match as both the opening and the closing one.
  if (text.size() < 2) return std::string(text);
  if (text.front() == '\'' && text.back() == '\'') return std::string(text.substr(1, text.size() - 2));
  if (text.front() == '"' && text.back() == '"') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

}  // namespace proxy_detail

std::optional<ProxyCandidate> parseProxyUrl(std::string_view text, const std::string& source,
                                            std::string_view defaultScheme) {
  text = trimAscii(text);
  if (text.empty()) return std::nullopt;
  std::string scheme(defaultScheme);
  if (auto at = text.find("://"); at != std::string_view::npos) {
    auto s = proxy_detail::scheme(text.substr(0, at));
    // An unknown scheme rejects the entry instead of falling back to the default one.
    if (!s) return std::nullopt;
    scheme = *s;
    text.remove_prefix(at + 3);
  }
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);

  std::optional<std::string> username, password;
  // Split at the last at sign, so an unescaped one in the password survives: "u:p@ss@h" has the
  // password "p@ss".
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view info = text.substr(0, at);
    text.remove_prefix(at + 1);
    auto colon = info.find(':');
    // The split at the colon comes before decoding, so that an escaped colon ("%3A") stays part of
    // the user name.
    std::string user = proxy_detail::decode(info.substr(0, colon));
    // Without a user name the password is dropped as well: ":p@h" has no credentials.
    if (!user.empty()) {
      username = std::move(user);
      if (colon != std::string_view::npos) password = proxy_detail::decode(info.substr(colon + 1));
    }
  }

  std::string_view host, portText;
  bool hasPort = false;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    auto colons = std::count(text.begin(), text.end(), ':');
    // Several colons without brackets are an IPv6 address whose port cannot be told apart, as in
    // "::1:8080".
    if (colons > 1) return std::nullopt;
    if (colons == 1) {
      auto colon = text.find(':');
      host = text.substr(0, colon);
      portText = text.substr(colon + 1);
      hasPort = true;
    } else {
      host = text;
    }
  }
  host = trimAscii(host);
  if (host.empty() || std::any_of(host.begin(), host.end(), badHostChar)) return std::nullopt;
  // A bracket left after trimming (an unclosed or doubled one) is no host.
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;

  std::int64_t port = defaultPortOf(scheme);
  if (hasPort) {
    // A colon with nothing after it is rejected; the default port is only for text without a
    // colon.
    auto n = readProxyInt(portText);
    if (!n) return std::nullopt;
    port = *n;
  }
  // Applies to written ports such as 0, -1 or 70000, and guarantees that the cast to int below
  // keeps the value.
  if (port < 1 || port > 65535) return std::nullopt;
  return ProxyCandidate{std::string(host), static_cast<int>(port), scheme, source, username, password};
}

// Searches the script's text without running it, so a proxy is found in whichever branch it
// stands. "PROXY a:3128; HTTPS b:443" gives an http candidate for a and an https one for b; SOCKS
// entries do not match.
std::vector<ProxyCandidate> extractPacProxies(std::string_view script, const std::string& source) {
  static const auto pattern = detail::RedactPattern::compileFixed(
      R"(\b(PROXY|HTTPS)\s+([A-Za-z0-9._\-]+|\[[0-9A-Fa-f:.]+\]):(\d{1,5})\b)",
      detail::RedactPattern::kCaseless);
  std::vector<ProxyCandidate> out;
  detail::Match m;
  std::size_t from = 0;
  while (from < script.size() && pattern->find(script, from, m)) {
    if (m.engineError) {
      // Moves on by at least one character, so the loop ends even when the match has no length.
      from = m.end() > from ? m.end() : from + 1;
      continue;
    }
    std::string keyword = lowerAscii(m.group(1));
    std::string hostPort = std::string(m.group(2)) + ":" + std::string(m.group(3));
    auto c = parseProxyUrl(hostPort, source, keyword == "https" ? "https" : "http");
    if (c) out.push_back(std::move(*c));
    from = m.end() > from ? m.end() : from + 1;
  }
  return dedupeCandidates(out);
}

std::vector<std::string> wpadUrlsFromResolvConf(std::string_view text) {
  std::vector<std::string> urls;
  for (auto line : splitLines(text)) {
    auto words = splitRuns(trimAscii(line), [](char c) { return isAsciiBlank(c); });
    if (words.empty() || (words[0] != "search" && words[0] != "domain")) continue;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      // A word that starts with a hash begins a comment, so the rest of the line is ignored.
      if (w.starts_with('#')) break;
      while (!w.empty() && w.back() == '.') w.remove_suffix(1);
      std::string domain = lowerAscii(w);
      if (domain.find('.') == std::string::npos || domain.ends_with(".local")) continue;
      // A search domain can come from the network's DHCP server: only host
      // name characters may go into the URL, so that it names a host and
      // nothing else.
      if (!std::all_of(domain.begin(), domain.end(), hostWordChar)) continue;
      std::string url = "http://wpad." + domain + "/wpad.dat";
      if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
    }
  }
  return urls;
}

// The key before the equals sign decides only the order, not the candidate's scheme.
// "http=a:80;https=b:443" gives b first and then a; entries without a key come last.
std::vector<ProxyCandidate> parseWindowsProxyServer(std::string_view text, const std::string& source) {
  std::vector<ProxyCandidate> https, http, keyless;
  for (auto item : splitRuns(text, [](char c) { return c == ';' || isAsciiBlank(c); })) {
    std::optional<std::string> key;
    std::string_view value = item;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      key = lowerAscii(item.substr(0, eq));
      value = item.substr(eq + 1);
    }
    auto c = parseProxyUrl(value, source);
    if (!c || c->scheme == "socks") continue;
    // An entry with another key, such as "ftp", matches none of the branches and is dropped.
    if (!key)
      keyless.push_back(std::move(*c));
    else if (*key == "https")
      https.push_back(std::move(*c));
    else if (*key == "http")
      http.push_back(std::move(*c));
  }
  https.insert(https.end(), http.begin(), http.end());
  https.insert(https.end(), keyless.begin(), keyless.end());
  return dedupeCandidates(https);
}

std::vector<ProxyCandidate> proxiesFromEnv(const ProxyEnvironment& environment) {
  // The order is the preference: the https variables first, and lower case before upper case. When
  // two names hold the same proxy, the earlier one's credentials are kept.
  static const char* const kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                       "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};
  std::vector<ProxyCandidate> out;
  for (const char* name : kNames) {
    auto it = environment.find(name);
    if (it == environment.end()) continue;
    auto c = parseProxyUrl(it->second, "env");
    // An empty or unreadable variable gives no candidate and does not stop the later names.
    if (c && c->scheme != "socks") out.push_back(std::move(*c));
  }
  return dedupeCandidates(out);
}

}  // namespace qb
