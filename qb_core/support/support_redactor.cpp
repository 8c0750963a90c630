/*
 * Masks private data in text and JSON through a fixed chain of passes, then checks the result for
 * known secrets and names. The constructor turns the inputs into search data: secret forms and
 * home folders become lists for literal search, hosts become one pattern with a tag map, and names
 * feed both a masker and the gate patterns. scrub runs one working string and one spare buffer
 * through the steps, whose hits add up in the shared counters. The JSON methods walk a value and
 * send its keys and texts through the same steps. The gate methods change nothing and expect text
 * that has already been scrubbed.
 */
#include "qb_core/support/support_redactor.hpp"

#include <algorithm>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/qb_addr_tag.hpp"
#include "qb_core/util/redact_pattern.hpp"
#include "qb_core/util/secret_forms.hpp"
#include "qb_core/util/text_trim.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using detail::applyStep;
using detail::blank;
using detail::countOccurrences;
using detail::Match;
using detail::nonBlank;
using detail::RedactPattern;
using detail::replaceAllLiteral;

// A name's position here is also its enum value and its slot in _counts, so a new kind needs all
// three changed. The static_assert ties the names to the enum; the length of _counts is set in the
// header.
constexpr std::string_view kKindNames[] = {"secret", "account", "email", "address", "mac", "path", "peer"};
enum Kind : std::size_t { kSecret, kAccount, kEmail, kAddress, kMac, kPath, kPeer, kKinds };
static_assert(std::size(kKindNames) == kKinds);

constexpr std::string_view kMask = Redactor::kMask;
constexpr std::string_view kOmitted = "<omitted>";
constexpr std::string_view kId = "<id>";
constexpr std::string_view kEmailMask = "<email>";
constexpr std::string_view kAddressMask = "<address>";
constexpr std::string_view kMacMask = "<mac>";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The patterns that do not depend on the inputs, compiled once per process.
// ECMAScript's variable-length lookbehind of the strict quad (version or
// build, then one or two of " =:") is written as its four fixed-length
// branches, which this PCRE2 accepts.
struct SupportPatterns {
  // The match runs to the next slash or listed punctuation mark and may include spaces, so
  // "/Users/Ann Lee/x" becomes "~/x". The lookbehind refuses a "/home" inside a longer path such
  // as "/var/home/ann".
  std::unique_ptr<const RedactPattern> unixHome =
      RedactPattern::compileFixed(R"re((?<![A-Za-z0-9_.-])/(?:Users|home)/[^/\r\n"\x27:;,)\]}>]+)re", 0);
  // Runs of either slash are accepted, so a path whose backslashes were doubled by escaping
  // matches as well.
  std::unique_ptr<const RedactPattern> windowsHome = RedactPattern::compileFixed(
      R"re((?<![A-Za-z0-9])[A-Za-z]:[\\/]+Users[\\/]+[^\\/\r\n"\x27:;,)\]}>]+)re", RedactPattern::kCaseless);
  // Accepts "%40" as well as "@", so an address inside a URL-encoded string is found. Built with
  // tryCompile, so the pointer can be null and scrub checks it before use.
  std::shared_ptr<const RedactPattern> anyEmail = RedactPattern::tryCompile(
      R"re((?<![\p{L}\p{N}._%+-])[\p{L}\p{N}._%+-]+(?:@|%40)[\p{L}\p{N}.-]+\.\p{L}{2,})re",
      RedactPattern::kUtfTolerant | RedactPattern::kCaseless);
  std::unique_ptr<const RedactPattern> strictIpv4 = RedactPattern::compileFixed(
      R"re((?<![0-9.])(?<!\bversion[ =:]|\bversion[ =:]{2}|\bbuild[ =:]|\bbuild[ =:]{2})(?:(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|0{0,2}[0-9]{1,2})\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|0{0,2}[0-9]{1,2})(?![0-9]|\.[0-9]))re",
      RedactPattern::kCaseless);
  // Groups are the field name, its type and the rest of the line. The value runs to the line end,
  // so spaces and commas inside it are covered too.
  std::unique_ptr<const RedactPattern> packLine = RedactPattern::compileFixed(
      R"re((?<![A-Za-z0-9_:.])([A-Za-z][A-Za-z0-9_]*+) \[(int|int64|str|unistr|data|bin)\] = ([^\r\n]*+))re",
      0);
  // The quoted value runs possessively: it can only end at its closing quote.
  std::unique_ptr<const RedactPattern> packPair = RedactPattern::compileFixed(
      R"re((?<![A-Za-z0-9_:.])([a-z][a-z0-9]*+(?:_[a-z0-9]++)++)("?)re" + blank() + "*+[=:]" + blank() +
          R"re(*+)("(?:[^"\\\r\n]++|\\[^\r\n])*+"|)re" + nonBlank(",;)\\]}") + "++)",
      0);
  // An id is at least six digits or exactly eight hex digits, and no letter or digit may follow.
  // So "transaction 12345" stays, while "transaction id: 123456" becomes "transaction id: <id>".
  std::unique_ptr<const RedactPattern> transaction = RedactPattern::compileFixed(
      R"re(\b(transaction(?: id)?[ :=#]+)([0-9]{6,}|[0-9a-f]{8})(?![0-9A-Za-z]))re",
      RedactPattern::kCaseless);
  // With ANYCRLF, both CR and LF end a line, so "^", "$" and "." agree on where one stops. The
  // word "store" is matched in lower case only, which the plain search in _maskStoreIds relies on.
  std::unique_ptr<const RedactPattern> storeLine =
      RedactPattern::compileFixed(R"re((*ANYCRLF)^.*\bstore\b.*$)re", RedactPattern::kMultiline);
  std::unique_ptr<const RedactPattern> storeTx = RedactPattern::compileFixed(
      R"re(\b((?:tx|original)[ :=#]+)([0-9]{6,}|[0-9a-f]{8})(?![0-9A-Za-z]))re", RedactPattern::kCaseless);
  std::unique_ptr<const RedactPattern> userLength =
      RedactPattern::compileFixed(R"re(\b[0-9]+-char user\b)re", 0);
  std::unique_ptr<const RedactPattern> valueWrapper =
      RedactPattern::compileFixed(R"re(\b(?:str|unistr|int|int64|bool|bin)\()re", 0);
};

// Compiled on the first call. C++ makes the initialization of a local static thread-safe, so
// redactors on different threads can share the result.
const SupportPatterns& patterns() {
  static const SupportPatterns compiled;
  return compiled;
}

// The distinct items of at least `minLength` characters (UTF-16 code units),
// in first-seen order, then longest first.
std::vector<std::string> longestFirst(const std::vector<std::string>& items, std::size_t minLength) {
  // Longest first matters because the callers replace literally, one item after another. With
  // "abc" ahead of "abcdef", the text "abcdef" would become "********def" and the longer form
  // would no longer be found.
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (json::utf16Length(item) < minLength) continue;
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  // A stable sort keeps items of equal length in first-seen order, so the result depends only on
  // the input list.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return json::utf16Length(a) > json::utf16Length(b);
  });
  return out;
}

// Keeps at least one character, so "/" stays "/" and is then dropped by the two-character minimum
// for home folders. Otherwise each slash in a text would turn into "~".
std::string_view trimSeparator(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

// Only tests the trimmed text and returns the original with its blanks. A blank name becomes null,
// so the later checks for "no name" need to look at the optional alone.
std::optional<std::string> blankToNull(const std::optional<std::string>& text) {
  if (!text || trimWhitespace(*text).empty()) return std::nullopt;
  return text;
}

std::shared_ptr<const RedactPattern> hostsPattern(const std::vector<std::string>& hosts) {
  // An empty list must not reach the pattern, since an empty alternation matches the empty string
  // at many places in a text.
  if (hosts.empty()) return nullptr;
  std::string alternatives;
  for (const auto& host : hosts) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += detail::escapeForPattern(host);
  }
  // The lookahead refuses a host followed by another label but allows a closing full stop: for
  // "vpn.example", the text "vpn.example.org" does not match and "vpn.example." does.
  return RedactPattern::tryCompile(
      "(?<![A-Za-z0-9.-])(?:" + alternatives + ")(?![A-Za-z0-9-]|\\.[A-Za-z0-9])",
      RedactPattern::kByteMode | RedactPattern::kCaseless);
}

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The lower-cased words of a dump field name: split where a lower-case
// letter or digit meets an upper-case letter, then at "_".
std::vector<std::string> nameWords(std::string_view name) {
  // "ClientIpAddress" gives client, ip, address and "session_key" gives session, key. A run of
  // capitals stays together, so "SessionID" gives session, id. Empty words from doubled or outer
  // underscores are dropped by flush.
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(lowerAscii(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_') {
      flush();
      continue;
    }
    if (i > 0 && c >= 'A' && c <= 'Z' && isLowerOrDigit(name[i - 1])) flush();
    word += c;
  }
  flush();
  return words;
}

template <std::size_t N>
bool anyWordIn(const std::vector<std::string>& words, const std::string_view (&set)[N]) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(std::begin(set), std::end(set), w) != std::end(set);
  });
}

constexpr std::string_view kAddressWords[] = {"ip",      "ipv4", "ipv6",     "addr",
                                              "address", "host", "hostname", "mac"};
constexpr std::string_view kSecretWords[] = {"key",    "keys",  "cookie", "password", "passwd", "pass",
                                             "secret", "token", "jwt",    "pencore",  "random", "ticket"};
constexpr std::string_view kAccountWords[] = {"name", "user", "username"};
constexpr std::string_view kKeptFields[] = {"ClientProductName", "ClientOsName", "client_str", "hubname"};

// Which counter a dump field of this name belongs to, if any; "account" only
// where the dump's typed lines allow it.
std::optional<Kind> packKindOf(std::string_view name, bool accountsAllowed) {
  // Exact, case-sensitive names that are tested before the split. "ClientProductName", for one,
  // contains the word "name" and would otherwise be masked as an account.
  if (std::find(std::begin(kKeptFields), std::end(kKeptFields), name) != std::end(kKeptFields))
    return std::nullopt;
  auto words = nameWords(name);
  // The order decides which counter a mixed name goes to: "HostName" holds both "host" and "name"
  // and counts as an address, and "UserPassword" counts as a secret.
  if (anyWordIn(words, kAddressWords)) return kAddress;
  if (anyWordIn(words, kSecretWords)) return kSecret;
  if (accountsAllowed && anyWordIn(words, kAccountWords)) return kAccount;
  return std::nullopt;
}

// A value that holds nothing but masks, value wrappers such as str("...")
// and punctuation: it was masked before and is neither masked nor counted
// again.
bool alreadyMasked(std::string_view value) {
  std::string rest(trimWhitespace(value));
  // An empty value has nothing to hide, so it is reported as masked and the field is left as it
  // stands.
  if (rest.empty()) return true;
  std::string spare;
  std::size_t removed = replaceAllLiteral(rest, kMask, "", spare);
  removed += replaceAllLiteral(rest, kOmitted, "", spare);
  // At least one mask must have been removed. A value of bare punctuation, such as a pair of
  // quotes, is therefore not taken for a masked one.
  if (removed == 0) return false;
  // The callback appends nothing, which deletes the wrapper. For str("********") the mask goes
  // first, then "str(", and the remaining quotes and bracket pass the loop below; a leftover
  // letter or digit makes the whole value count as unmasked.
  applyStep(*patterns().valueWrapper, rest, spare, [](const Match&, std::string&) {});
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t len;
    char32_t c = decodeUtf8At(rest, i, len);
    bool allowed =
        c == '"' || c == '(' || c == ')' || c == ',' || c == '\\' || (isTrimmedBlank(c) && c != 0x85);
    if (!allowed) return false;
    i += len;
  }
  return true;
}

// Accepts "version", "os_version", "os-version" and "osVersion", but not "conversion", where the
// letter before the word is neither "_" nor "-".
bool isVersionKey(std::string_view key) {
  for (std::string_view word : {"version", "build"}) {
    if (key == word) return true;
    if (key.size() > word.size() && key.ends_with(word)) {
      char before = key[key.size() - word.size() - 1];
      if (before == '_' || before == '-') return true;
    }
  }
  return key.ends_with("Version") || key.ends_with("Build");
}

// Spaces, colons and "@" are not allowed, so free text under a version key still goes through the
// full scrub. "10.0.19045.1" passes, although as plain text it would read as a quad only if each
// part fitted an octet.
bool isVersionValue(std::string_view value) {
  if (value.empty() || value.size() > 32) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '+' || c == '-';
  });
}

}  // namespace

SupportRedactor::SupportRedactor(const SupportRedactorInputs& inputs)
    : _accountName(blankToNull(inputs.accountName)),
      _proxyUser(blankToNull(inputs.proxyUser)),
      _nameMasker(ShortNameCase::ignore) {
  std::vector<std::string> forms;
  for (const auto& secret : inputs.secrets) {
    if (!secret) continue;
    for (auto& form : secretForms(*secret)) forms.push_back(std::move(form));
  }
  // The minimum of 1 drops empty forms. gateHits searches with find, which locates an empty string
  // in any text, so one empty form would make every non-empty text a hit.
  _secretForms = longestFirst(forms, 1);

  std::vector<std::string> homes;
  for (const auto& home : inputs.homeDirs)
    if (home) homes.emplace_back(trimSeparator(*home));
  _homeDirs = longestFirst(homes, 2);

  std::vector<std::string> hosts;
  for (const auto& host : inputs.serverHosts)
    if (host) hosts.push_back(*host);
  hosts = longestFirst(hosts, 2);
  // The pattern ignores case, so a match may be spelled differently from the input. The tag map is
  // keyed by lower case for that reason, and scrub lowers the match before looking it up.
  _hostPattern = hostsPattern(hosts);
  // In list order, so that of two hosts differing only in case the later one
  // names the tag.
  for (const auto& host : inputs.serverHosts)
    if (host && json::utf16Length(*host) >= 2) _hostTags[lowerAscii(*host)] = qbAddrTag(*host);

  // Each name goes both to the masker that hides it and to the pattern by which the gate later
  // looks for it.
  for (const auto* name : {&_accountName, &_proxyUser}) {
    if (!*name) continue;
    _nameMasker.addName(**name);
    if (auto pattern = Redactor::namePattern(**name)) _gateNames.push_back(std::move(*pattern));
  }
}

void SupportRedactor::_add(std::size_t kind, std::size_t n) noexcept {
  if (n > 0) _counts[kind] += static_cast<std::int64_t>(n);
}

SupportCounts SupportRedactor::counts() const {
  SupportCounts out;
  for (std::size_t i = 0; i < kKinds; ++i) out.emplace_back(kKindNames[i], _counts[i]);
  return out;
}

std::string SupportRedactor::scrub(std::string_view input) {
  if (input.empty()) return std::string();
  std::string text;
  text.reserve(input.size());
  // Control characters other than tab, LF and CR are replaced before any matching. The replacement
  // is longer than the one byte it stands for, so the text may outgrow the reserved size. It also
  // leaves no NUL in the text, the byte gateHits uses as a separator.
  for (char c : input) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
      text.append(kReplacementChar);
    else
      text += c;
  }
  std::string spare;
  // Secrets go first because they are found literally: if a later step rewrote an address or path
  // inside one, the remaining pieces would no longer match.
  _maskSecrets(text, spare);
  _maskPackFields(text, spare);
  _maskStoreIds(text, spare);
  _maskHomes(text, spare);
  const auto& fixed = patterns();
  if (fixed.anyEmail) {
    // Must run before the host step. That step can match right after an "@", so a mailbox at a
    // server's host would lose its domain and leave the part before the "@" in view.
    applyStep(*fixed.anyEmail, text, spare, [this](const Match&, std::string& out) {
      out.append(kEmailMask);
      _add(kEmail, 1);
    });
  }
  // Runs before _maskAddresses, so a server host given as an IP address gets its tag and counts as
  // a peer.
  if (_hostPattern) {
    applyStep(*_hostPattern, text, spare, [this](const Match& m, std::string& out) {
      auto tag = _hostTags.find(lowerAscii(m.whole()));
      out.append(tag != _hostTags.end() ? tag->second : qbAddrTag(m.whole()));
      _add(kPeer, 1);
    });
  }
  _maskAddresses(text, spare);
  // The steps in between can join text into a secret form that was not there before: "a 12-char
  // user" becomes "a user". A second pass catches such a form.
  _maskSecrets(text, spare);
  return _maskNames(text);
}

void SupportRedactor::_maskSecrets(std::string& text, std::string& spare) {
  for (const auto& form : _secretForms) _add(kSecret, replaceAllLiteral(text, form, kMask, spare));
}

void SupportRedactor::_maskPackFields(std::string& text, std::string& spare) {
  const auto& fixed = patterns();
  // A packLine match contains " = ", so this plain search can skip the pattern without losing a
  // match. The "_" test below does the same for packPair.
  if (text.find(" = ") != std::string::npos) {
    applyStep(*fixed.packLine, text, spare, [this](const Match& m, std::string& out) {
      auto kind = packKindOf(m.group(1), true);
      // A value that _maskSecrets has already replaced was counted there. Writing the field back
      // unchanged keeps it from being counted a second time.
      if (!kind || alreadyMasked(m.group(3))) {
        out.append(m.whole());
        return;
      }
      _add(*kind, 1);
      out.append(m.group(1));
      out.append(" [");
      out.append(m.group(2));
      out.append("] = ");
      out.append(kOmitted);
    });
  }
  if (text.find('_') != std::string::npos) {
    applyStep(*fixed.packPair, text, spare, [this](const Match& m, std::string& out) {
      // Names of the account kind are not taken from plain pairs: "file_name=a.txt" stays as it
      // is, while the typed line "FileName [str] = a.txt" loses its value.
      auto kind = packKindOf(m.group(1), false);
      if (!kind || alreadyMasked(m.group(3))) {
        out.append(m.whole());
        return;
      }
      _add(*kind, 1);
      out.append(m.group(1));
      out.append(m.group(2));
      out.append(kOmitted);
    });
  }
}

void SupportRedactor::_maskStoreIds(std::string& text, std::string& spare) {
  const auto& fixed = patterns();
  auto prefixThenId = [this](const Match& m, std::string& out) {
    out.append(m.group(1));
    out.append(kId);
    _add(kAccount, 1);
  };
  applyStep(*fixed.transaction, text, spare, prefixThenId);
  if (text.find("store") != std::string::npos) {
    // The looser prefixes "tx" and "original" are looked for only inside lines that contain
    // "store"; elsewhere "tx 123456" is left alone. The inner replacement counts the ids through
    // the same callback.
    applyStep(*fixed.storeLine, text, spare, [&](const Match& m, std::string& out) {
      std::string line;
      if (detail::replaceEach(*fixed.storeTx, m.whole(), line, prefixThenId))
        out.append(line);
      else
        out.append(m.whole());
    });
  }
  if (text.find("-char user") != std::string::npos) {
    // The number is the length of a user name, so it is dropped and counted under "account".
    applyStep(*fixed.userLength, text, spare, [this](const Match&, std::string& out) {
      out.append("user");
      _add(kAccount, 1);
    });
  }
}

void SupportRedactor::_maskHomes(std::string& text, std::string& spare) {
  // The known folders go before the general patterns, as they may lie outside "/home" or "Users",
  // where those patterns would not find them.
  for (const auto& home : _homeDirs) _add(kPath, replaceAllLiteral(text, home, "~", spare));
  auto home = [this](const Match&, std::string& out) {
    out.append("~");
    _add(kPath, 1);
  };
  const auto& fixed = patterns();
  if (text.find('/') != std::string::npos) applyStep(*fixed.unixHome, text, spare, home);
  if (text.find(':') != std::string::npos) applyStep(*fixed.windowsHome, text, spare, home);
}

void SupportRedactor::_maskAddresses(std::string& text, std::string& spare) {
  // scrubNetworkIdentity returns only text, so hits are counted as the growth in the number of
  // masks. Masks already present in the input are thereby left out of the count.
  const std::size_t addressesBefore = countOccurrences(text, kAddressMask);
  const std::size_t macsBefore = countOccurrences(text, kMacMask);
  text = scrubNetworkIdentity(text);
  if (text.find('.') != std::string::npos) {
    applyStep(*patterns().strictIpv4, text, spare, [](const Match& m, std::string& out) {
      std::string_view quad = m.whole();
      // These four quads are written back by this pass unchanged, and since no mask is added for
      // them, they are not counted either.
      bool kept =
          quad == "0.0.0.0" || quad == "128.0.0.0" || quad == "127.0.0.1" || quad == "255.255.255.255";
      out.append(kept ? quad : kAddressMask);
    });
  }
  const std::size_t addressesAfter = countOccurrences(text, kAddressMask);
  const std::size_t macsAfter = countOccurrences(text, kMacMask);
  // The counts are unsigned, so a plain subtraction would wrap to a huge number if the text ended
  // up with fewer masks than before.
  if (addressesAfter > addressesBefore) _add(kAddress, addressesAfter - addressesBefore);
  if (macsAfter > macsBefore) _add(kMac, macsAfter - macsBefore);
}

std::string SupportRedactor::_maskNames(std::string_view text) {
  if (!_accountName && !_proxyUser) return std::string(text);
  const std::size_t before = countOccurrences(text, kMask);
  // A short name stands alone only between non-word characters, and a mask is
  // one: in "abc-abc-" the first name is glued to the second until the second
  // is masked. Mask again until nothing changes, so that what the gate reads
  // as a lone name is masked too. Each pass masks at least one name or ends.
  std::string out = _nameMasker.redactForLog(text);
  for (std::string again = _nameMasker.redactForLog(out); again != out; again = _nameMasker.redactForLog(out))
    out = std::move(again);
  // Counted once on the final text rather than per pass, so names masked in an earlier round are
  // not added again.
  const std::size_t after = countOccurrences(out, kMask);
  if (after > before) _add(kAccount, after - before);
  return out;
}

std::set<std::string> SupportRedactor::gateHits(std::string_view text, bool names) const {
  std::set<std::string> hits;
  if (text.empty()) return hits;
  std::string unmasked(text);
  std::string spare;
  // The NUL keeps the text on both sides of a mask apart and stops a secret made of asterisks from
  // matching the mask itself. The explicit length of 1 is needed, as a view built from the bare
  // literal would be empty.
  replaceAllLiteral(unmasked, kMask, std::string_view("\0", 1), spare);
  for (const auto& form : _secretForms) {
    if (unmasked.find(form) != std::string::npos) {
      hits.insert("secret");
      break;
    }
  }
  if (names) {
    for (const auto& pattern : _gateNames) {
      if (pattern.matches(unmasked)) {
        hits.insert("account");
        break;
      }
    }
  }
  return hits;
}

// Recurses through maps and lists, testing keys as well as values. Numbers, booleans and null hold
// no text and give an empty set.
std::set<std::string> SupportRedactor::gateHitsJson(const boost::json::value& value) const {
  std::set<std::string> hits;
  if (const auto* text = value.if_string()) return gateHits(std::string_view(*text));
  if (const auto* map = value.if_object()) {
    for (const auto& entry : *map) {
      hits.merge(gateHits(std::string_view(entry.key())));
      hits.merge(gateHitsJson(entry.value()));
    }
  } else if (const auto* list = value.if_array()) {
    for (const auto& element : *list) hits.merge(gateHitsJson(element));
  }
  return hits;
}

boost::json::value SupportRedactor::_scrubJson(const boost::json::value& value, std::string_view key) {
  if (const auto* text = value.if_string()) {
    std::string_view s(*text);
    if (isVersionKey(key) && isVersionValue(s)) return boost::json::value(_maskNames(s));
    return boost::json::value(scrub(s));
  }
  if (const auto* map = value.if_object()) return _scrubMap(*map);
  if (const auto* list = value.if_array()) {
    boost::json::array out;
    out.reserve(list->size());
    // Elements inherit the key of their list, so version strings listed under "appVersion" are
    // treated like a single one.
    for (const auto& element : *list) out.push_back(_scrubJson(element, key));
    return out;
  }
  return value;
}

boost::json::object SupportRedactor::_scrubMap(const boost::json::object& map) {
  boost::json::object out;
  for (const auto& entry : map) {
    std::string key = scrub(std::string_view(entry.key()));
    // Different keys can scrub to the same text, and assigning would overwrite the earlier entry.
    // Three keys that all become "<email>" end up as "<email>", "<email>#2" and "<email>#3".
    if (out.contains(key)) {
      for (int n = 2;; ++n) {
        std::string numbered = key + "#" + std::to_string(n);
        if (!out.contains(numbered)) {
          key = std::move(numbered);
          break;
        }
      }
    }
    // The value is judged by its original key, since a scrubbed or numbered key such as
    // "app_version#2" would no longer be recognized as a version key.
    out[key] = _scrubJson(entry.value(), std::string_view(entry.key()));
  }
  return out;
}

}  // namespace qb
