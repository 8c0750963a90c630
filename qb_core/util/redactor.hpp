#pragma once

// Keeps credentials, user and session names, MAC addresses and IP addresses
// out of every text that leaves a process: log lines, status messages and
// support packages.
//
// A log line goes through redact, then scrubNetworkIdentity, then
// redactForLog; a status error through redactForStatus, then
// scrubNetworkIdentity.
//
// The patterns mean what they mean in ECMAScript without the Unicode flag,
// so that every program of the system masks the same text: \d, \w and \b
// are ASCII and \s is every Unicode blank. They are compiled once (and
// JIT-compiled only for large texts); a Redactor compiles its name patterns
// when a name is registered, never per line.
//
// A Redactor belongs to one thread (the event loop); registration and
// redaction never overlap. The fixed patterns are shared and immutable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

namespace detail {
class RedactPattern;
}

// How a three-character name is matched by redactForLog: the helper service
// matches its exact case, the desktop app and the command-line client ignore
// case.
enum class ShortNameCase { ignore, exact };

class Redactor {
 public:
  // The compiled pattern that masks one known name in redactForLog.
  class NamePattern {
   public:
    // The pattern text: the escaped name, between word guards for a
    // three-character name.
    const std::string& source() const noexcept { return _source; }
    bool ignoresCase() const noexcept { return _ignoreCase; }
    bool matches(std::string_view text) const;

   private:
    friend class Redactor;
    NamePattern(std::string source, bool ignoreCase, std::shared_ptr<const detail::RedactPattern> compiled);

    std::string _source;
    bool _ignoreCase;
    std::shared_ptr<const detail::RedactPattern> _compiled;
  };

  static constexpr std::string_view kMask = "********";
  // A secret shorter than this (in UTF-16 code units) is masked only where
  // it stands as the value of a switch the redactor knows (/PASSWORD: and
  // the like): as a bare literal it would mask the logs' own words.
  static constexpr std::size_t kMinSecretLength = 6;
  // At most this many secrets and names are kept per session; beyond it the
  // oldest of the session gives way.
  static constexpr std::size_t kMaxPerSession = 16;

  explicit Redactor(ShortNameCase shortNames = ShortNameCase::ignore);

  // Registers a secret; none or an empty text is ignored, and so is one
  // shorter than kMinSecretLength. Every later redact masks it wherever it
  // stands, in each of its sent forms (secretForms: as it is, quotes doubled,
  // JSON-escaped, URL-encoded), until two sessions later.
  void add(std::optional<std::string_view> secret);
  // Registers a known name (an account's user name); none or an empty text
  // is ignored.
  void addName(std::optional<std::string_view> name);
  // Starts a new session: the secrets and names of the session before the
  // previous one are dropped, so that what a process masks stays bounded
  // and only its current and previous session's secrets mask its lines.
  void beginSession();

  // Secrets in every form (longest first), then
  // the values of /PASSWORD:, /USERNAME: and of switches whose value is a
  // known name.
  std::string redact(std::string_view text) const;
  // redact, then the value of a "User Name" table row and the user part of
  // SID- session names.
  std::string redactForStatus(std::string_view text) const;
  // redactForStatus, then every known name that has a name pattern.
  std::string redactForLog(std::string_view text) const;

  // None for a name under three characters and for a three-character common
  // word of the program's vocabulary. Lengths count UTF-16 code units.
  static std::optional<NamePattern> namePattern(std::string_view name,
                                                ShortNameCase shortNames = ShortNameCase::ignore);

 private:
  void _rebuildSecretForms();
  void _rebuildNamePatterns();
  std::vector<std::string> _knownSecrets() const;
  std::vector<std::string> _knownNames() const;

  ShortNameCase _shortNames;
  // Insertion-ordered sets of this session and the previous one, and the
  // orders the masking walks them in.
  std::vector<std::string> _secrets;
  std::vector<std::string> _names;
  std::vector<std::string> _previousSecrets;
  std::vector<std::string> _previousNames;
  std::vector<std::string> _secretFormsLongestFirst;
  std::vector<std::shared_ptr<const detail::RedactPattern>> _namePatternsLongestFirst;
};

// MAC addresses become "<mac>", IPv6 and IPv4 addresses "<address>", except
// route and scope prefixes, the four well-known IPv4 addresses and version
// numbers. Never fails.
std::string scrubNetworkIdentity(std::string_view text);

}  // namespace qb
