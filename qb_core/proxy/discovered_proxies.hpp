#pragma once

// Proxies that carried a server race on a network, remembered so that the
// next connect there reaches for them first. At most eight entries for all
// networks together, newest first, kept in the preferences under
// "proxyCandidates". A password is never part of an entry.

#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/proxy/proxy_candidate.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

inline constexpr std::size_t kDiscoveredProxyMax = 8;
inline constexpr std::string_view kDiscoveredProxyKey = "proxyCandidates";

// Immutable. The host of an IPv6 literal is held without brackets.
struct DiscoveredProxy {
  std::string fingerprint;  // the network's id
  std::string host;
  int port = 0;
  std::string scheme = "http";
  ProxyAuth auth = ProxyAuth::none;
  std::string source;
  MillisTime validatedAt{};
  std::optional<std::string> username;

  // "host:port", or "[host]:port" when the host holds a colon.
  std::string hostPort() const;
  // "DiscoveredProxy(host:port, source, none)"
  std::string toString() const;

  // The candidate's user name only when non-empty; its password is dropped.
  static DiscoveredProxy of(const ProxyCandidate& candidate, MillisTime validatedAt, ProxyAuth auth,
                            std::string fingerprint);

  boost::json::value toJson() const;
  // None when the value is not a usable entry.
  static std::optional<DiscoveredProxy> fromJson(const boost::json::value& json);

  bool operator==(const DiscoveredProxy&) const = default;
};

class DiscoveredProxyList {
 public:
  DiscoveredProxyList() = default;
  // Keeps the first eight.
  explicit DiscoveredProxyList(std::vector<DiscoveredProxy> proxies);

  const std::vector<DiscoveredProxy>& proxies() const noexcept { return _proxies; }

  // The entry goes first, replacing the one of the same network and proxy.
  void upsert(DiscoveredProxy entry);
  void remove(std::string_view fingerprint, std::string_view hostPort);
  DiscoveredProxyList forFingerprint(std::string_view fingerprint) const;

  boost::json::value toJson() const;
  // Anything but an array reads as an empty list; bad entries are dropped.
  static DiscoveredProxyList fromJson(const boost::json::value& json);

  bool operator==(const DiscoveredProxyList&) const = default;

 private:
  std::vector<DiscoveredProxy> _proxies;
};

// Every operation reads the list afresh from the preferences. Changes are
// written at once (whole-file writes) and throw PrefsWriteError when the
// file cannot be written; the preferences then keep the old list.
class DiscoveredProxyStore {
 public:
  explicit DiscoveredProxyStore(std::shared_ptr<Preferences> prefs) : _prefs(std::move(prefs)) {}

  // Empty when the key is absent, not a text, or not JSON.
  DiscoveredProxyList load() const;
  void save(const DiscoveredProxyList& list);
  void upsert(DiscoveredProxy entry);
  void remove(std::string_view fingerprint, std::string_view hostPort);
  DiscoveredProxyList forFingerprint(std::string_view fingerprint) const;
  void clear();

 private:
  std::shared_ptr<Preferences> _prefs;
};

}  // namespace qb
