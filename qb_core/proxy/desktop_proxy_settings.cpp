/*
 * Turns the proxy settings of GNOME, KDE, Firefox and Chrome-family policies into one set of
 * hints: a proxy list, a PAC address or automatic discovery. Each parser first collects the raw
 * settings, then lets the mode or type setting choose which hint to fill, so leftover values of an
 * inactive mode are ignored. Modes without a branch leave the hints empty. The Firefox parser
 * matches its preferences by hand through prefAt and Terminators, which must share one line and
 * move forward along it.
 */
#include "qb_core/proxy/desktop_proxy_settings.hpp"

#include <boost/json/parse.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qb_core/proxy/proxy_parsers.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb {

namespace {

// The lines are views into `text`, which must outlive them. Empty text, or a final newline, yields
// an empty last line, which both callers skip.
std::vector<std::string_view> settingLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(trimAscii(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

bool isWordChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "schema[.suffix] key value" of one gsettings line: the setting's name
// (".suffix.key" or ".key") and its raw value.
std::optional<std::pair<std::string, std::string_view>> gnomeLine(std::string_view line) {
  // "org.gnome.system.proxy.http port 8080" becomes ".http.port" with "8080", and
  // "org.gnome.system.proxy mode 'manual'" becomes ".mode" with the quotes still on the value.
  constexpr std::string_view kSchema = "org.gnome.system.proxy";
  if (!line.starts_with(kSchema)) return std::nullopt;
  std::size_t i = kSchema.size();
  std::string name;
  if (i < line.size() && line[i] == '.') {
    std::size_t j = i + 1;
    while (j < line.size() && isWordChar(line[j])) ++j;
    if (j == i + 1) return std::nullopt;
    name = std::string(line.substr(i, j - i));
    i = j;
  }
  // The blank is required right after the schema, so a longer schema name that merely begins the
  // same way is refused.
  if (i >= line.size() || !isAsciiBlank(line[i])) return std::nullopt;
  while (i < line.size() && isAsciiBlank(line[i])) ++i;
  std::size_t keyStart = i;
  while (i < line.size() && !isAsciiBlank(line[i])) ++i;
  // A key that runs to the end of the line has no value and is dropped.
  if (i == keyStart || i >= line.size()) return std::nullopt;
  std::string_view key = line.substr(keyStart, i - keyStart);
  while (i < line.size() && isAsciiBlank(line[i])) ++i;
  return std::make_pair(name + "." + std::string(key), line.substr(i));
}

std::optional<ProxyCandidate> hostAndPort(const std::string& host, std::optional<std::int64_t> port,
                                          const std::string& source) {
  // A missing, zero or negative port means that no proxy is set, even if a host is still there.
  if (host.empty() || !port || *port <= 0) return std::nullopt;
  return parseProxyUrl(host + ":" + std::to_string(*port), source);
}

// A prefs.js line longer than this is no preference the proxy sources read.
constexpr std::size_t kMaxPrefsLine = 64 * 1024;

bool isPatternSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where the closing `\s*)\s*;` of a preference begins, asked of one line
// from positions that never go back: each byte is looked at about once, so
// that no opening scans the rest of the line again.
class Terminators {
 public:
  explicit Terminators(std::string_view line) : _line(line) {}

  // The first terminator at or after `from`, or npos.
  std::size_t next(std::size_t from) {
    // The stored answer holds for any start between the earlier one and the terminator found,
    // since nothing nearer exists. After a failed search _found is npos, so later starts fail at
    // once too.
    if (_asked && from >= _from && from <= _found) return _found;
    _asked = true;
    _from = from;
    _found = std::string_view::npos;
    // A ')' without a following semicolon belongs to the value and is passed over. From the right
    // one the position steps back over the blanks before it, but not past `from`, so the value
    // loses its trailing blanks.
    for (std::size_t j = from; (j = _line.find(')', j)) != std::string_view::npos; ++j) {
      if (!semicolonAfter(j + 1)) continue;
      while (j > from && isPatternSpace(_line[j - 1])) --j;
      _found = j;
      break;
    }
    return _found;
  }
  // Whether `\s*;` begins at `i`.
  bool semicolonAfter(std::size_t i) const {
    while (i < _line.size() && isPatternSpace(_line[i])) ++i;
    return i < _line.size() && _line[i] == ';';
  }

 private:
  std::string_view _line;
  bool _asked = false;
  std::size_t _from = 0;
  std::size_t _found = 0;
};

struct PrefMatch {
  std::string_view name;
  std::string_view raw;
  std::size_t end;
};

// `user_pref\(\s*"([^"]+)"\s*,\s*(.+?)\s*\)\s*;` at `at`, where the line
// holds "user_pref(", with that pattern's choices of the two groups. Sets
// `last` when no opening after this one can match either.
std::optional<PrefMatch> prefAt(std::string_view line, std::size_t at, Terminators& terminators, bool& last) {
  const std::size_t n = line.size();
  std::size_t i = at + std::string_view("user_pref(").size();
  auto blanks = [&] {
    while (i < n && isPatternSpace(line[i])) ++i;
  };
  blanks();
  if (i >= n || line[i] != '"') return std::nullopt;
  const std::size_t nameAt = ++i;
  while (i < n && line[i] != '"') ++i;
  // The name needs a closing quote and at least one character.
  if (i >= n || i == nameAt) return std::nullopt;
  const std::string_view name = line.substr(nameAt, i - nameAt);
  ++i;
  blanks();
  if (i >= n || line[i] != ',') return std::nullopt;
  const std::size_t afterComma = ++i;
  blanks();
  // The shortest value of at least one character after the blanks; failing
  // that, the last blank alone when the terminator follows it at once.
  std::size_t valueAt = i;
  // Starting at i + 1 gives the value at least one character, even if that character is itself a
  // ')'.
  std::size_t valueEnd = i < n ? terminators.next(i + 1) : std::string_view::npos;
  if (valueEnd == std::string_view::npos) {
    // Every later opening's value begins past this one's.
    last = true;
    // For `user_pref("a", );` the blanks were skipped up to the ')', so the blank before it
    // becomes the value. Without a blank after the comma there is nothing to give back and the
    // match fails.
    if (i == afterComma || i >= n || line[i] != ')' || !terminators.semicolonAfter(i + 1))
      return std::nullopt;
    valueAt = i - 1;
    valueEnd = i;
  }
  // Neither loop can run off the line, because a ')' followed by blanks and a semicolon was
  // already confirmed from valueEnd on.
  std::size_t end = valueEnd;
  while (line[end] != ')') ++end;
  while (line[end] != ';') ++end;
  return PrefMatch{name, line.substr(valueAt, valueEnd - valueAt), end + 1};
}

}  // namespace

GnomeProxySettings GnomeProxySettings::parse(std::string_view text) {
  std::map<std::string, std::string> values;
  // When a setting is listed twice, the later line wins.
  for (auto line : settingLines(text))
    if (auto entry = gnomeLine(line)) values[entry->first] = proxy_detail::gvalue(entry->second);
  auto value = [&values](const std::string& name) -> std::string {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
  auto has = [&values](const std::string& name) { return values.count(name) > 0; };
  // Without a mode the other settings are ignored, even if a host and port are present.
  std::string mode = has(".mode") ? value(".mode") : "none";

  GnomeProxySettings out;
  if (mode == "manual") {
    auto of = [&](const std::string& p) {
      return hostAndPort(value("." + p + ".host"), readProxyInt(value("." + p + ".port")), "gsettings");
    };
    // The https proxy goes first, so it leads the list when both are set.
    std::vector<ProxyCandidate> list;
    if (auto https = of("https")) list.push_back(*https);
    if (auto http = of("http")) {
      // The separate login settings apply to the http proxy alone. They replace any credentials
      // parsed from the host text, so an empty user leaves the proxy with none.
      if (value(".http.use-authentication") == "true") {
        std::string user = value(".http.authentication-user");
        http->scheme = "http";
        http->username.reset();
        http->password.reset();
        if (!user.empty()) {
          http->username = user;
          // An empty password that is listed is kept apart from one that is not listed at all.
          if (has(".http.authentication-password")) http->password = value(".http.authentication-password");
        }
      }
      list.push_back(*http);
    }
    out.proxies = dedupeCandidates(list);
  } else if (mode == "auto") {
    // Automatic mode without a script address means discovery.
    std::string url = value(".autoconfig-url");
    if (!url.empty())
      out.pacUrl = url;
    else
      out.wpad = true;
  }
  return out;
}

KdeProxySettings KdeProxySettings::parse(std::string_view text) {
  std::map<std::string, std::string> entries;
  bool inSection = false;
  for (auto line : settingLines(text)) {
    // Any header ends the current section, so keys of the same name in other sections are not
    // picked up.
    if (line.starts_with('[')) {
      inSection = line == "[Proxy Settings]";
      continue;
    }
    if (!inSection) continue;
    auto eq = line.find('=');
    // Skips blank lines, lines without '=' and lines that have no key before it.
    if (eq == std::string_view::npos || eq == 0) continue;
    entries[std::string(trimAscii(line.substr(0, eq)))] = std::string(trimAscii(line.substr(eq + 1)));
  }
  auto value = [&entries](const std::string& name) -> std::string {
    auto it = entries.find(name);
    return it == entries.end() ? std::string() : it->second;
  };

  KdeProxySettings out;
  // The type is kept even when no branch below handles it, so the caller can still act on it.
  out.proxyType = readProxyInt(value("ProxyType")).value_or(0);
  if (out.proxyType == 1) {
    auto of = [&](const std::string& name) -> std::optional<ProxyCandidate> {
      std::string v = value(name);
      if (v.empty()) return std::nullopt;
      // "http://proxy 8080": KDE keeps host and port apart with a blank.
      auto blank = v.find_last_of(" \t");
      if (blank != std::string::npos && blank >= 1)
        v = std::string(trimAscii(std::string_view(v).substr(0, blank))) + ":" + v.substr(blank + 1);
      auto c = parseProxyUrl(v, "kde");
      // A socks address in an HTTP or HTTPS entry is dropped rather than offered as a candidate.
      if (c && c->scheme == "socks") return std::nullopt;
      return c;
    };
    std::vector<ProxyCandidate> list;
    if (auto c = of("httpsProxy")) list.push_back(*c);
    if (auto c = of("httpProxy")) list.push_back(*c);
    out.proxies = dedupeCandidates(list);
  } else if (out.proxyType == 2) {
    std::string url = value("Proxy Config Script");
    if (!url.empty()) out.pacUrl = url;
  } else if (out.proxyType == 3) {
    out.wpad = true;
  }
  return out;
}

FirefoxProxySettings FirefoxProxySettings::parse(std::string_view text) {
  // A quoted value and a raw value that is neither a flag nor an integer are
  // both texts.
  using Pref = std::variant<std::string, bool, std::int64_t>;
  std::map<std::string, Pref> prefs;
  // Line by line: a value never crosses a line end, and a crafted long line
  // costs one pass, not one per opening on it.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view line = text.substr(start, stop - start);
    start = stop + 1;
    if (line.size() > kMaxPrefsLine) continue;
    Terminators terminators(line);
    bool last = false;
    // `last` is tested only after the current opening has been dealt with, so a match that sets it
    // is still stored before the loop ends.
    for (std::size_t at = line.find("user_pref("); at != std::string_view::npos && !last;) {
      const auto m = prefAt(line, at, terminators, last);
      if (!m) {
        // Moves on by one character only, because a broken opening may be followed by a good one
        // on the same line.
        at = line.find("user_pref(", at + 1);
        continue;
      }
      const std::string_view raw = m->raw;
      Pref v;
      // The length check keeps a lone quote from counting as both the opening and the closing one.
      // Escapes inside the quotes stay as written.
      if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        v = std::string(raw.substr(1, raw.size() - 2));
      else if (raw == "true" || raw == "false")
        v = raw == "true";
      else if (auto n = readProxyInt(raw))
        v = *n;
      else
        v = std::string(raw);
      // A preference set again further down replaces the earlier value.
      prefs[std::string(m->name)] = v;
      // Resumes after the semicolon, so an opening quoted inside the value just read is not taken
      // for a preference.
      at = line.find("user_pref(", m->end);
    }
  }
  // The three lookups insist on the stored type. A port written in quotes is a text, so int_
  // treats it as absent and no proxy results.
  auto text_ = [&prefs](const std::string& name) -> std::string {
    auto it = prefs.find(name);
    if (it == prefs.end()) return {};
    if (auto s = std::get_if<std::string>(&it->second)) return *s;
    return {};
  };
  auto int_ = [&prefs](const std::string& name) -> std::optional<std::int64_t> {
    auto it = prefs.find(name);
    if (it == prefs.end()) return std::nullopt;
    if (auto n = std::get_if<std::int64_t>(&it->second)) return *n;
    return std::nullopt;
  };
  auto isTrueFlag = [&prefs](const std::string& name) {
    auto it = prefs.find(name);
    if (it == prefs.end()) return false;
    auto b = std::get_if<bool>(&it->second);
    return b && *b;
  };

  FirefoxProxySettings out;
  // With no type set, 5 matches none of the branches and the hints stay empty.
  std::int64_t type = int_("network.proxy.type").value_or(5);
  if (type == 1) {
    auto http = hostAndPort(text_("network.proxy.http"), int_("network.proxy.http_port"), "firefox");
    // With shared settings the HTTP proxy stands for all protocols, so a leftover ssl entry must
    // not be listed.
    if (isTrueFlag("network.proxy.share_proxy_settings")) {
      if (http) out.proxies.push_back(*http);
    } else {
      std::vector<ProxyCandidate> list;
      if (auto ssl = hostAndPort(text_("network.proxy.ssl"), int_("network.proxy.ssl_port"), "firefox"))
        list.push_back(*ssl);
      if (http) list.push_back(*http);
      out.proxies = dedupeCandidates(list);
    }
  } else if (type == 2) {
    std::string url = text_("network.proxy.autoconfig_url");
    if (!url.empty()) out.pacUrl = url;
  } else if (type == 4) {
    out.wpad = true;
  }
  return out;
}

ChromeProxyPolicy ChromeProxyPolicy::fromJsonText(std::string_view text) {
  // Passing the error code makes malformed JSON come back as an error instead of an exception.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return fromJson(v.as_object());
}

ChromeProxyPolicy ChromeProxyPolicy::fromJson(const boost::json::object& top) {
  const boost::json::object* from = &top;
  // A nested object replaces the top level entirely; keys beside it are no longer read.
  if (auto nested = json::readObject(json::get(top, "ProxySettings"))) from = nested;
  auto text = [from](std::string_view key) -> std::string {
    const auto* v = json::get(*from, key);
    if (!v || !v->is_string()) return {};
    return std::string(trimAscii(std::string_view(v->as_string())));
  };

  std::string mode = text("ProxyMode");
  // The named mode wins. Without it the numeric one is used, where 2 means "fixed_servers", and
  // failing that a filled server entry alone implies fixed servers.
  if (mode.empty()) {
    std::optional<std::int64_t> serverMode;
    const auto* v = json::get(*from, "ProxyServerMode");
    if (v && v->is_string())
      serverMode = proxy_detail::regInt(std::string(v->as_string()));
    else if (v)
      serverMode = json::readInt(v);
    static const char* const kModes[] = {"direct", "auto_detect", "fixed_servers", "system"};
    // The range check guards the array access; a number outside it falls through to the server
    // entry.
    if (serverMode && *serverMode >= 0 && *serverMode <= 3)
      mode = kModes[*serverMode];
    else if (!text("ProxyServer").empty())
      mode = "fixed_servers";
  }

  ChromeProxyPolicy out;
  if (mode == "fixed_servers") {
    // The server text may use the Windows notation, so the parser for that format reads it.
    out.proxies = parseWindowsProxyServer(text("ProxyServer"), "policy");
  } else if (mode == "pac_script") {
    std::string url = text("ProxyPacUrl");
    if (!url.empty()) out.pacUrl = url;
  } else if (mode == "auto_detect") {
    out.wpad = true;
  }
  return out;
}

}  // namespace qb
