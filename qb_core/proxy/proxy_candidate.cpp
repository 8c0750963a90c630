/*
 * Gives proxy candidates and check results their text forms, and decides when two candidates mean
 * the same proxy. Text and keys are built from one host-and-port form, so an address looks the
 * same in each. Merging lists goes by a key that is coarser than the hash: it leaves out where a
 * candidate came from and its credentials.
 */
#include "qb_core/proxy/proxy_candidate.hpp"

#include <chrono>
#include <functional>
#include <unordered_set>

#include "qb_core/util/ascii.hpp"

namespace qb {

std::string ProxyCandidate::hostPort() const {
  // A colon in the host marks an IPv6 literal: "::1" with port 8080 becomes "[::1]:8080", which
  // keeps the port apart from the address.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

ProxyConfig ProxyCandidate::toConfig() const {
  if (!hasCredentials()) return ProxyConfig(host, port);
  return ProxyConfig(host, port, username, password);
}

std::string ProxyCandidate::toString() const {
  std::string out = "ProxyCandidate(" + scheme + "://" + hostPort() + ", " + source;
  // Tells only that credentials exist; neither the name nor the password is printed.
  if (hasCredentials()) out += ", credentials <set>";
  return out + ")";
}

ProxyCandidate ProxyCandidate::withSource(std::string newSource) const {
  ProxyCandidate copy = *this;
  copy.source = std::move(newSource);
  return copy;
}

std::size_t ProxyCandidateHash::operator()(const ProxyCandidate& c) const noexcept {
  std::size_t h = std::hash<std::string>{}(c.host);
  // Each step builds on the value so far, so the order of the fields counts. A field may be mixed
  // in only if equality compares it too, or equal candidates could get different hashes.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<int>{}(c.port));
  mix(std::hash<std::string>{}(c.scheme));
  mix(std::hash<std::string>{}(c.source));
  mix(c.username ? std::hash<std::string>{}(*c.username) : 1);
  mix(c.password ? std::hash<std::string>{}(*c.password) : 2);
  return h;
}

std::string candidateKey(const ProxyCandidate& c) { return lowerAscii(c.scheme + "://" + c.hostPort()); }

std::vector<ProxyCandidate> dedupeCandidates(const std::vector<ProxyCandidate>& list) {
  std::vector<ProxyCandidate> out;
  std::unordered_set<std::string> seen;
  // The first of equal keys wins and the order stays. A later duplicate is dropped even when it
  // alone has credentials.
  for (const auto& c : list)
    if (seen.insert(candidateKey(c)).second) out.push_back(c);
  return out;
}

std::string ProxyHints::toString() const {
  std::string out = "ProxyHints([";
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    if (i) out += ", ";
    out += proxies[i].toString();
  }
  out += "], pac " + (pacUrl ? *pacUrl : std::string("null"));
  out += std::string(", wpad ") + (wpad ? "true" : "false") + ")";
  return out;
}

const char* proxyAuthName(ProxyAuth auth) noexcept {
  switch (auth) {
    case ProxyAuth::none:
      return "none";
    case ProxyAuth::basic:
      return "basic";
    case ProxyAuth::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "none";
}

std::string toString(ProxyAuth auth) { return std::string("ProxyAuth.") + proxyAuthName(auth); }

std::string ProxyValidation::toString() const {
  if (valid) {
    // The cast cuts off fractions, so 12.9 ms prints as 12; a missing latency prints as 0.
    auto ms = latency ? std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count() : 0;
    return std::string("valid (") + proxyAuthName(auth) + ", " + std::to_string(ms) + " ms)";
  }
  // A status takes precedence over the error text: status 407 with unknown auth gives "invalid
  // (407, auth unknown)".
  std::string what = status ? std::to_string(*status) : error.value_or("");
  std::string out = "invalid (" + what;
  if (auth == ProxyAuth::unknown) out += ", auth unknown";
  return out + ")";
}

}  // namespace qb
