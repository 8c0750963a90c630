/*
 * Keeps a short list of proxies that were found to work, each tied to a network fingerprint, and
 * stores it as JSON in the preferences. An entry is identified by its fingerprint together with
 * its host and port. The list puts new entries in front and cuts at the end, so the ones added
 * longest ago go first. The store holds no list of its own: each change loads the stored one,
 * alters it and writes it back whole.
 */
#include "qb_core/proxy/discovered_proxies.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "qb_core/settings/stored_json.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb {

namespace {

constexpr std::string_view kDiscoveredAuthNames[] = {"none", "basic", "unknown"};

}  // namespace

std::string DiscoveredProxy::hostPort() const {
  // The brackets keep the colons of an IPv6 address apart from the port: "::1" with 8080 gives
  // "[::1]:8080". The list compares entries by this text too.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string DiscoveredProxy::toString() const {
  return "DiscoveredProxy(" + hostPort() + ", " + source + ", " + proxyAuthName(auth) + ")";
}

DiscoveredProxy DiscoveredProxy::of(const ProxyCandidate& candidate, MillisTime validatedAt, ProxyAuth auth,
                                    std::string fingerprint) {
  DiscoveredProxy entry;
  entry.fingerprint = std::move(fingerprint);
  entry.host = candidate.host;
  entry.port = candidate.port;
  entry.scheme = candidate.scheme;
  entry.auth = auth;
  entry.source = candidate.source;
  entry.validatedAt = validatedAt;
  // An empty user name counts as none. A password in the candidate is not carried over, so it does
  // not reach the stored JSON.
  if (candidate.username && !candidate.username->empty()) entry.username = candidate.username;
  return entry;
}

boost::json::value DiscoveredProxy::toJson() const {
  boost::json::object o;
  o["fingerprint"] = fingerprint;
  o["host"] = host;
  o["port"] = port;
  o["scheme"] = scheme;
  o["auth"] = proxyAuthName(auth);
  o["source"] = source;
  o["validatedAt"] = formatIsoUtc(validatedAt);
  if (username) o["username"] = *username;
  return o;
}

std::optional<DiscoveredProxy> DiscoveredProxy::fromJson(const boost::json::value& json) {
  const auto* o = json::readObject(&json);
  if (!o) return std::nullopt;
  DiscoveredProxy entry;
  auto fingerprint = json::readString(json::get(o, "fingerprint"));
  auto host = json::readString(json::get(o, "host"));
  auto port = json::readTruncated(json::get(o, "port"));
  auto validatedText = json::readString(json::get(o, "validatedAt"));
  // These fields have no usable default, so an entry lacking one, or with a port outside 1 to
  // 65535, is dropped as a whole. The fields read further down fall back to defaults instead.
  if (!fingerprint || !host || host->empty() || !port || *port < 1 || *port > 65535 || !validatedText)
    return std::nullopt;
  auto validatedAt = parseIsoTime(*validatedText);
  if (!validatedAt) return std::nullopt;
  entry.fingerprint = std::move(*fingerprint);
  entry.host = std::move(*host);
  entry.port = static_cast<int>(*port);
  entry.validatedAt = *validatedAt;
  entry.scheme = json::readString(json::get(o, "scheme")).value_or("http");
  entry.source = json::readString(json::get(o, "source")).value_or("unknown");
  entry.auth =
      json::readEnum<ProxyAuth>(json::get(o, "auth"), kDiscoveredAuthNames).value_or(ProxyAuth::unknown);
  if (auto user = json::readString(json::get(o, "username")); user && !user->empty())
    entry.username = std::move(*user);
  return entry;
}

DiscoveredProxyList::DiscoveredProxyList(std::vector<DiscoveredProxy> proxies)
    : _proxies(std::move(proxies)) {
  // Keeps the front of the list, so callers must pass the entries they prefer first.
  if (_proxies.size() > kDiscoveredProxyMax) _proxies.resize(kDiscoveredProxyMax);
}

void DiscoveredProxyList::upsert(DiscoveredProxy entry) {
  // Removing the old entry first prevents duplicates and lets a proxy found again move to the
  // front with its new data. It must come before the move below, which empties `entry`.
  remove(entry.fingerprint, entry.hostPort());
  _proxies.insert(_proxies.begin(), std::move(entry));
  if (_proxies.size() > kDiscoveredProxyMax) _proxies.resize(kDiscoveredProxyMax);
}

void DiscoveredProxyList::remove(std::string_view fingerprint, std::string_view hostPort) {
  std::erase_if(_proxies, [&](const DiscoveredProxy& p) {
    return p.fingerprint == fingerprint && p.hostPort() == hostPort;
  });
}

// The copies keep their order, so the newest match stays first.
DiscoveredProxyList DiscoveredProxyList::forFingerprint(std::string_view fingerprint) const {
  std::vector<DiscoveredProxy> out;
  for (const auto& p : _proxies)
    if (p.fingerprint == fingerprint) out.push_back(p);
  return DiscoveredProxyList(std::move(out));
}

boost::json::value DiscoveredProxyList::toJson() const {
  boost::json::array a;
  for (const auto& p : _proxies) a.push_back(p.toJson());
  return a;
}

DiscoveredProxyList DiscoveredProxyList::fromJson(const boost::json::value& json) {
  const auto* a = json::readArray(&json);
  if (!a) return {};
  std::vector<DiscoveredProxy> out;
  for (const auto& element : *a) {
    // Counts only entries that could be read, so broken ones do not use up places.
    if (out.size() == kDiscoveredProxyMax) break;
    if (auto entry = DiscoveredProxy::fromJson(element)) out.push_back(std::move(*entry));
  }
  return DiscoveredProxyList(std::move(out));
}

DiscoveredProxyList DiscoveredProxyStore::load() const {
  const auto stored = readStoredJson(*_prefs, kDiscoveredProxyKey);
  if (!stored) return {};
  // Whatever goes wrong while reading, the caller gets an empty list, and the next upsert then
  // replaces the stored text.
  try {
    return DiscoveredProxyList::fromJson(*stored);
  } catch (...) {
    return {};
  }
}

void DiscoveredProxyStore::save(const DiscoveredProxyList& list) {
  writeStoredJson(*_prefs, std::string(kDiscoveredProxyKey), list.toJson());
}

void DiscoveredProxyStore::upsert(DiscoveredProxy entry) {
  auto list = load();
  list.upsert(std::move(entry));
  save(list);
}

void DiscoveredProxyStore::remove(std::string_view fingerprint, std::string_view hostPort) {
  auto list = load();
  list.remove(fingerprint, hostPort);
  save(list);
}

DiscoveredProxyList DiscoveredProxyStore::forFingerprint(std::string_view fingerprint) const {
  return load().forFingerprint(fingerprint);
}

// Removes the key itself instead of storing an empty list; load gives an empty list either way.
void DiscoveredProxyStore::clear() { _prefs->remove(std::string(kDiscoveredProxyKey)); }

}  // namespace qb
