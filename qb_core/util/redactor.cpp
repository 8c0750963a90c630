#include "qb_core/util/redactor.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/redact_pattern.hpp"
#include "qb_core/util/secret_forms.hpp"

namespace qb {

namespace {

using detail::applyStep;
using detail::escapeForPattern;
using detail::Match;
using detail::nonBlank;
using detail::RedactPattern;
using detail::replaceAllLiteral;

constexpr std::string_view kMac = "<mac>";
constexpr std::string_view kAddress = "<address>";

// The doubled-quote alternatives use possessive runs: they match exactly what
// "(?:[^"]|"")*" matches, with one backtracking frame per run instead of one
// per character.
struct FixedPatterns {
  std::unique_ptr<const RedactPattern> switchValue = RedactPattern::compileFixed(
      R"re((/[A-Za-z][A-Za-z0-9_-]*:)("(?:[^"]++|"")*"|)re" + nonBlank() + "++)", 0);
  std::unique_ptr<const RedactPattern> userNameRow = RedactPattern::compileFixed(
      R"re((\bUser Name[ \t]*[|,][ \t]*)("(?:[^"]++|"")*"|)re" + nonBlank("|,") + "++)", 0);
  // The user part, (\S+?) in its first form, is written to step from dash to
  // dash: only before a dash can the suffix match, so it tries the same ends
  // in the same order without one backtracking frame per character.
  std::unique_ptr<const RedactPattern> sessionName = RedactPattern::compileFixed(
      "(\\bSID-)((?:" + nonBlank("\\-") + "++|-" + nonBlank("\\-") + "*+)(?:-" + nonBlank("\\-") +
          "*+)*?)((?:-\\[" + nonBlank("\\]") + "*+\\])?-\\d+)(?![0-9A-Za-z_-])",
      0);
  std::unique_ptr<const RedactPattern> macSwitch =
      RedactPattern::compileFixed(R"re((/MAC:)("[^"]*+"|)re" + nonBlank() + "++)", RedactPattern::kCaseless);
  std::unique_ptr<const RedactPattern> macRow = RedactPattern::compileFixed(
      R"re(((?:MAC|Physical|Hardware) Address[ .\t]*[|,:][ \t]*)([0-9A-Fa-f]{12})\b)re",
      RedactPattern::kCaseless);
  std::unique_ptr<const RedactPattern> mac = RedactPattern::compileFixed(
      R"re((?<![0-9A-Fa-f:.-])(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}(?![0-9A-Fa-f:-]))re", 0);
  std::unique_ptr<const RedactPattern> macDotted = RedactPattern::compileFixed(
      R"re((?<![0-9A-Za-z.])(?=[0-9A-Fa-f.]*[A-Fa-f])[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}(?![0-9A-Za-z]|\.[0-9A-Fa-f]))re",
      0);
  std::unique_ptr<const RedactPattern> ipv6Like = RedactPattern::compileFixed(
      R"re((?<![0-9A-Za-z:.])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f.]{0,15}(?![0-9A-Za-z:]))re", 0);
  // The dotted quad of the address rule. Its guard against version numbers
  // ("not after version, build, release or ver, an optional . : or = and up
  // to two blanks") needs a lookbehind of variable length, which this PCRE2
  // lacks; followsVersionWord checks it on each match instead. Only the start
  // of a quad can be refused that way, and no other quad starts inside it, so
  // the matches are the same.
  std::unique_ptr<const RedactPattern> ipv4 = RedactPattern::compileFixed(
      R"re((?<![0-9.])(?<![vV])(?:(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?![0-9]|\.[0-9]|\+[0-9]|-[A-Za-z]))re",
      RedactPattern::kCaseless);
};

const FixedPatterns& fixedPatterns() {
  static const FixedPatterns patterns;
  return patterns;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A quoted switch value without its quotes, with doubled quotes made single.
std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

// Members sorted by length in UTF-16 code units, longest first; members of
// equal length keep their order of addition.
std::vector<std::string> longestFirst(const std::vector<std::string>& members) {
  std::vector<std::string> sorted = members;
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return json::utf16Length(a) > json::utf16Length(b);
  });
  return sorted;
}

// Three-letter words of the program's own vocabulary: a user name equal to one
// of them would mask the logs' own words.
constexpr std::string_view kCommonShortWords[] = {"app", "cdn", "dns", "mac", "mtu", "nic",
                                                  "tcp", "the", "tls", "udp", "vpn", "wss"};

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Ignoring case: a name written in ASCII folds ASCII letters only, as
// ECMAScript does without the Unicode flag. A name with other letters is
// matched in UTF mode so that É matches é (Unicode folding may mask a little
// more, such as the Kelvin sign for k); malformed bytes in the text then
// match nothing instead of failing the search.
std::shared_ptr<const RedactPattern> compileName(std::string_view name, const std::string& source,
                                                 bool ignoreCase) {
  std::uint32_t byteMode = RedactPattern::kByteMode | (ignoreCase ? RedactPattern::kCaseless : 0);
  if (ignoreCase && !isAscii(name)) {
    if (auto utf = RedactPattern::tryCompile(source, RedactPattern::kUtfTolerant | RedactPattern::kCaseless))
      return utf;
  }
  return RedactPattern::tryCompile(source, byteMode);
}

// The IPv6 rule: route and scope prefixes stay; a candidate that is an
// address, or that is one once trailing dots and colons are dropped, is
// masked with what was dropped kept after the mask.
constexpr std::string_view kKeptIpv6Prefixes[] = {"::",     "8000::", "2000::", "4000::", "6000::", "a000::",
                                                  "c000::", "e000::", "fe80::", "fec0::", "fc00::", "ff00::"};

bool isKeptIpv6Prefix(std::string_view s) {
  if (s.size() > 6) return false;
  std::string lower = lowerAscii(s);
  return std::find(std::begin(kKeptIpv6Prefixes), std::end(kKeptIpv6Prefixes), lower) !=
         std::end(kKeptIpv6Prefixes);
}

bool isIpv6(std::string_view s) {
  char buffer[64];
  if (s.empty() || s.size() >= sizeof buffer) return false;
  std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = '\0';
  in6_addr address;
  return inet_pton(AF_INET6, buffer, &address) == 1;
}

void appendIpv6Decision(std::string_view candidate, std::string& out) {
  if (isKeptIpv6Prefix(candidate)) {
    out.append(candidate);
    return;
  }
  if (isIpv6(candidate)) {
    out.append(kAddress);
    return;
  }
  std::string_view core = candidate;
  while (!core.empty() && (core.back() == '.' || core.back() == ':')) {
    core.remove_suffix(1);
    if (isKeptIpv6Prefix(core)) continue;
    if (isIpv6(core)) {
      out.append(kAddress);
      out.append(candidate.substr(core.size()));
      return;
    }
  }
  out.append(candidate);
}

bool isAsciiWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Whether the text before `at` ends in one of the words version, build,
// release or ver (any case, starting at a word boundary), then optionally
// ".", ":" or "=", then up to two blanks.
bool followsVersionWord(std::string_view text, std::size_t at) {
  for (std::size_t blanks = 0; blanks <= 2; ++blanks) {
    if (blanks > 0 && (at < blanks || text[at - blanks] != ' ')) break;
    for (bool marked : {false, true}) {
      std::size_t wordEnd = at - blanks;
      if (marked) {
        if (wordEnd == 0 ||
            (text[wordEnd - 1] != '.' && text[wordEnd - 1] != ':' && text[wordEnd - 1] != '=')) {
          continue;
        }
        --wordEnd;
      }
      for (std::string_view word : {"version", "build", "release", "ver"}) {
        if (wordEnd < word.size()) continue;
        std::size_t start = wordEnd - word.size();
        if (!equalsIgnoreAsciiCase(text.substr(start, word.size()), word)) continue;
        if (start == 0 || !isAsciiWordChar(text[start - 1])) return true;
      }
    }
  }
  return false;
}

constexpr std::string_view kKeptIpv4[] = {"0.0.0.0", "128.0.0.0", "127.0.0.1", "255.255.255.255"};

// Which characters a text holds that the scrub patterns need: each pattern
// needs one of them to match at all, and the masks put none of them in.
struct ScrubMarks {
  bool slash = false;
  bool letterS = false;  // "Address"
  bool colon = false;
  bool dash = false;
  bool dot = false;
};

ScrubMarks scrubMarks(std::string_view text) {
  auto has = [text](char c) { return text.find(c) != std::string_view::npos; };
  return ScrubMarks{.slash = has('/'),
                    .letterS = has('s') || has('S'),
                    .colon = has(':'),
                    .dash = has('-'),
                    .dot = has('.')};
}

}  // namespace

Redactor::NamePattern::NamePattern(std::string source, bool ignoreCase,
                                   std::shared_ptr<const detail::RedactPattern> compiled)
    : _source(std::move(source)), _ignoreCase(ignoreCase), _compiled(std::move(compiled)) {}

bool Redactor::NamePattern::matches(std::string_view text) const {
  Match match{};
  return _compiled && _compiled->find(text, 0, match);
}

Redactor::Redactor(ShortNameCase shortNames) : _shortNames(shortNames) {}

namespace {

// Appends to an insertion-ordered set bounded to kMaxPerSession members;
// false when it was there already.
bool appendBounded(std::vector<std::string>& members, std::string_view member) {
  if (std::find(members.begin(), members.end(), member) != members.end()) return false;
  if (members.size() >= Redactor::kMaxPerSession)
    members.erase(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(members.size() + 1 -
                                                                                 Redactor::kMaxPerSession));
  members.emplace_back(member);
  return true;
}

std::vector<std::string> unionInOrder(const std::vector<std::string>& first,
                                      const std::vector<std::string>& then) {
  std::vector<std::string> out = first;
  for (const std::string& member : then) {
    if (std::find(out.begin(), out.end(), member) == out.end()) out.push_back(member);
  }
  return out;
}

}  // namespace

std::vector<std::string> Redactor::_knownSecrets() const { return unionInOrder(_previousSecrets, _secrets); }

std::vector<std::string> Redactor::_knownNames() const { return unionInOrder(_previousNames, _names); }

void Redactor::add(std::optional<std::string_view> secret) {
  if (!secret || json::utf16Length(*secret) < kMinSecretLength) return;
  if (!appendBounded(_secrets, *secret)) return;
  _rebuildSecretForms();
}

void Redactor::_rebuildSecretForms() {
  // Every form in which a secret is sent (a vpncmd line, a JSON frame, a
  // form body, a URL): a line that logs what was sent shows it in that form.
  // All forms longest first, so that none is left half visible by a shorter
  // one masked inside it.
  std::vector<std::string> forms;
  for (const std::string& known : _knownSecrets()) {
    for (std::string& form : secretForms(known)) {
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
  }
  _secretFormsLongestFirst = longestFirst(forms);
}

void Redactor::addName(std::optional<std::string_view> name) {
  if (!name || name->empty()) return;
  if (!appendBounded(_names, *name)) return;
  _rebuildNamePatterns();
}

void Redactor::_rebuildNamePatterns() {
  _namePatternsLongestFirst.clear();
  for (const std::string& known : longestFirst(_knownNames())) {
    if (auto pattern = namePattern(known, _shortNames))
      _namePatternsLongestFirst.push_back(pattern->_compiled);
  }
}

void Redactor::beginSession() {
  if (_secrets.empty() && _names.empty() && _previousSecrets.empty() && _previousNames.empty()) return;
  _previousSecrets = std::move(_secrets);
  _previousNames = std::move(_names);
  _secrets.clear();
  _names.clear();
  _rebuildSecretForms();
  _rebuildNamePatterns();
}

std::optional<Redactor::NamePattern> Redactor::namePattern(std::string_view name, ShortNameCase shortNames) {
  std::size_t length = json::utf16Length(name);
  if (length < 3) return std::nullopt;
  std::string source;
  bool ignoreCase = true;
  if (length == 3) {
    std::string lower = lowerAscii(name);
    if (std::find(std::begin(kCommonShortWords), std::end(kCommonShortWords), lower) !=
        std::end(kCommonShortWords))
      return std::nullopt;
    source = "(?<![0-9A-Za-z_])" + escapeForPattern(name) + "(?![0-9A-Za-z_])";
    ignoreCase = shortNames == ShortNameCase::ignore;
  } else {
    source = escapeForPattern(name);
  }
  auto compiled = compileName(name, source, ignoreCase);
  if (!compiled) return std::nullopt;
  return NamePattern(std::move(source), ignoreCase, std::move(compiled));
}

std::string Redactor::redact(std::string_view text) const {
  std::string out(text);
  std::string spare;
  for (const std::string& form : _secretFormsLongestFirst) replaceAllLiteral(out, form, kMask, spare);
  if (out.find('/') == std::string::npos) return out;
  applyStep(*fixedPatterns().switchValue, out, spare, [this](const Match& m, std::string& o) {
    std::string_view option = m.group(1);
    std::string_view value = m.group(2);
    bool sensitive =
        equalsIgnoreAsciiCase(option, "/PASSWORD:") || equalsIgnoreAsciiCase(option, "/USERNAME:");
    if (!sensitive && !(_names.empty() && _previousNames.empty())) {
      const std::string plain = unquote(value);
      sensitive = std::find(_names.begin(), _names.end(), plain) != _names.end() ||
                  std::find(_previousNames.begin(), _previousNames.end(), plain) != _previousNames.end();
    }
    if (sensitive) {
      o.append(option);
      o.append(kMask);
    } else {
      o.append(m.whole());
    }
  });
  return out;
}

std::string Redactor::redactForStatus(std::string_view text) const {
  std::string out = redact(text);
  std::string spare;
  const FixedPatterns& fixed = fixedPatterns();
  applyStep(*fixed.userNameRow, out, spare, [](const Match& m, std::string& o) {
    o.append(m.group(1));
    o.append(kMask);
  });
  applyStep(*fixed.sessionName, out, spare, [](const Match& m, std::string& o) {
    o.append(m.group(1));
    o.append(kMask);
    o.append(m.group(3));
  });
  return out;
}

std::string Redactor::redactForLog(std::string_view text) const {
  std::string out = redactForStatus(text);
  std::string spare;
  for (const auto& pattern : _namePatternsLongestFirst)
    applyStep(*pattern, out, spare, [](const Match&, std::string& o) { o.append(kMask); });
  return out;
}

std::string scrubNetworkIdentity(std::string_view text) {
  const FixedPatterns& fixed = fixedPatterns();
  std::string out(text);
  std::string spare;
  auto keepFirstGroupThenMac = [](const Match& m, std::string& o) {
    o.append(m.group(1));
    o.append(kMac);
  };
  auto mac = [](const Match&, std::string& o) { o.append(kMac); };
  const ScrubMarks marks = scrubMarks(out);
  if (marks.slash) applyStep(*fixed.macSwitch, out, spare, keepFirstGroupThenMac);
  if (marks.letterS) applyStep(*fixed.macRow, out, spare, keepFirstGroupThenMac);
  if (marks.colon || marks.dash) applyStep(*fixed.mac, out, spare, mac);
  if (marks.dot) applyStep(*fixed.macDotted, out, spare, mac);
  if (marks.colon) {
    applyStep(*fixed.ipv6Like, out, spare,
              [](const Match& m, std::string& o) { appendIpv6Decision(m.whole(), o); });
  }
  if (marks.dot) {
    applyStep(*fixed.ipv4, out, spare, [](const Match& m, std::string& o) {
      std::string_view quad = m.whole();
      bool kept = std::find(std::begin(kKeptIpv4), std::end(kKeptIpv4), quad) != std::end(kKeptIpv4) ||
                  followsVersionWord(m.subject, m.start());
      o.append(kept ? quad : kAddress);
    });
  }
  return out;
}

}  // namespace qb
