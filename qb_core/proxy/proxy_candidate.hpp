#pragma once

// A proxy that desktop discovery found, what one desktop proxy setting says,
// and the results of trying candidates.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb {

// Immutable. The host of an IPv6 literal is held without brackets.
struct ProxyCandidate {
  std::string host;
  int port = 0;
  std::string scheme;  // "http", "https" or "socks"
  std::string source;  // where it was found: "env", "gsettings", "pac", ...
  std::optional<std::string> username;
  std::optional<std::string> password;

  // "host:port", or "[host]:port" when the host holds a colon.
  std::string hostPort() const;
  bool hasCredentials() const noexcept { return username && !username->empty(); }
  // A password travels only with a user name.
  ProxyConfig toConfig() const;
  // "ProxyCandidate(http://host:3128, env, credentials <set>)": never the
  // user name or the password.
  std::string toString() const;
  // The same proxy with another source label.
  ProxyCandidate withSource(std::string newSource) const;

  bool operator==(const ProxyCandidate&) const = default;
};

struct ProxyCandidateHash {
  std::size_t operator()(const ProxyCandidate& c) const noexcept;
};

// The key under which discovery and de-duplication treat two candidates as
// one: lower-cased "scheme://hostPort".
std::string candidateKey(const ProxyCandidate& c);

// The list in order, each key kept once (the first occurrence wins, whatever
// the later ones' source or credentials).
std::vector<ProxyCandidate> dedupeCandidates(const std::vector<ProxyCandidate>& list);

// What one desktop proxy setting says.
struct ProxyHints {
  std::vector<ProxyCandidate> proxies;
  std::optional<std::string> pacUrl;
  bool wpad = false;

  // "ProxyHints([...], pac <url|null>, wpad <true|false>)"
  std::string toString() const;

  static ProxyHints empty() { return {}; }
  static ProxyHints autoDetect() { return {{}, std::nullopt, true}; }
};

enum class ProxyAuth { none, basic, unknown };

// "none", "basic", "unknown".
const char* proxyAuthName(ProxyAuth auth) noexcept;
// "ProxyAuth.basic".
std::string toString(ProxyAuth auth);

struct ProxyValidation {
  bool valid = false;
  ProxyAuth auth = ProxyAuth::none;
  // -1 when the answer was not an HTTP status line; none without an answer.
  std::optional<int> status;
  std::optional<std::string> error;
  // From the start of the validation to the 200, a first 407 included.
  std::optional<rt::LoopClock::duration> latency;

  // "valid (basic, 12 ms)" or "invalid (407, auth unknown)".
  std::string toString() const;
};

struct DiscoveryOutcome {
  std::optional<ProxyCandidate> best;
  std::optional<ProxyValidation> validation;
  std::vector<std::pair<ProxyCandidate, ProxyValidation>> tried;
  std::vector<ProxyCandidate> skipped;
};

}  // namespace qb
