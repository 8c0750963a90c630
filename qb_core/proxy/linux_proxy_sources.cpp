/*
 * Collects proxy candidates from the places where a Linux desktop keeps its settings. Most sources
 * follow one path: read a text through HostAccess, parse it into hints, fetch WPAD URLs if the
 * hints ask for them, and let resolveHints turn the hints into candidates. The environment source
 * skips the hints and parses variables directly. The stage methods only hand out callables, and
 * nothing is read until one is called. Sources share the host but no changing state, so they may
 * run in any order.
 */
#include "qb_core/proxy/linux_proxy_sources.hpp"

#include "qb_core/proxy/desktop_proxy_settings.hpp"
#include "qb_core/proxy/proxy_parsers.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

using Candidates = std::vector<ProxyCandidate>;

// A source's coroutine owns its own sources object and host: a source still
// running after its stage was cut off refers to nothing of the stage's.
template <auto Method>
asio::awaitable<Candidates> runLinuxSource(std::shared_ptr<const HostAccess> host) {
  // The object lives in this coroutine's frame until the awaited method ends, which keeps the
  // method's this pointer valid.
  LinuxProxySources sources(std::move(host));
  co_return co_await (sources.*Method)();
}

template <auto Method>
ProxySource boundSource(const std::shared_ptr<const HostAccess>& host) {
  // The lambda holds its own reference to the host and passes another into the coroutine's frame,
  // so the lambda may be destroyed while the coroutine still runs.
  return [host] { return runLinuxSource<Method>(host); };
}

}  // namespace

asio::awaitable<Candidates> resolveHints(std::shared_ptr<const HostAccess> host, ProxyHints hints,
                                         std::vector<std::string> wpadUrls) {
  // The order of the result matters to whoever takes the first of two equal entries: explicit
  // proxies stand before those found in scripts.
  Candidates out = hints.proxies;
  if (hints.pacUrl) {
    // A script that cannot be fetched adds nothing, and the explicit proxies are still returned.
    if (auto script = co_await host->fetch(*hints.pacUrl)) {
      auto found = extractPacProxies(*script, "pac");
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  if (hints.wpad) {
    for (const auto& url : wpadUrls) {
      auto script = co_await host->fetch(url);
      if (!script) continue;
      auto found = extractPacProxies(*script, "wpad");
      out.insert(out.end(), found.begin(), found.end());
      // The first script that arrives ends the search, even if it names no proxy. If the first of
      // three URLs fails and the second answers, the third is never asked.
      break;
    }
  }
  co_return out;
}

asio::awaitable<Candidates> firefoxCandidates(std::shared_ptr<const HostAccess> host,
                                              std::vector<std::string> roots,
                                              std::vector<std::string> wpadUrls) {
  Candidates out;
  for (const auto& root : roots) {
    auto profiles = co_await host->list(root);
    for (const auto& profile : profiles) {
      auto prefs = co_await host->readFile(profile + "/prefs.js");
      // Root folders also hold entries that are no profiles; those have no readable prefs.js and
      // drop out here.
      if (!prefs) continue;
      auto found = co_await resolveHints(host, FirefoxProxySettings::parse(*prefs), wpadUrls);
      for (auto& c : found) {
        // Only the "pac" label is rewritten. Candidates from automatic detection keep "wpad",
        // because they come from the network and not from the profile.
        if (c.source == "pac") c.source = "firefox";
        out.push_back(std::move(c));
      }
    }
  }
  co_return out;
}

std::vector<ProxySource> LinuxProxySources::stage1(const std::string& target) const {
  (void)target;
  return {boundSource<&LinuxProxySources::env>(_host), boundSource<&LinuxProxySources::gnome>(_host),
          boundSource<&LinuxProxySources::kde>(_host), boundSource<&LinuxProxySources::wpad>(_host)};
}

std::vector<ProxySource> LinuxProxySources::stage2() const {
  return {boundSource<&LinuxProxySources::firefox>(_host),
          boundSource<&LinuxProxySources::chromePolicy>(_host)};
}

asio::awaitable<std::vector<std::string>> LinuxProxySources::_wpadUrls() const {
  auto text = co_await _host->readFile("/etc/resolv.conf");
  // An unreadable file is treated as an empty one.
  co_return wpadUrlsFromResolvConf(text.value_or(""));
}

asio::awaitable<std::vector<std::string>> LinuxProxySources::_wpadUrlsWhen(bool wanted) const {
  // Spares the file read when the settings do not ask for automatic detection.
  if (!wanted) co_return std::vector<std::string>{};
  co_return co_await _wpadUrls();
}

asio::awaitable<Candidates> LinuxProxySources::env() const { co_return proxiesFromEnv(_host->environment()); }

asio::awaitable<Candidates> LinuxProxySources::gnome() const {
  std::vector<std::string> args{"list-recursively", "org.gnome.system.proxy"};
  auto output = co_await _host->run(std::move(args));
  if (!output) co_return Candidates{};
  GnomeProxySettings settings = GnomeProxySettings::parse(*output);
  // The flag is read in a statement of its own, before settings is moved from. Within one call the
  // order of the arguments would not be fixed.
  auto urls = co_await _wpadUrlsWhen(settings.wpad);
  co_return co_await resolveHints(_host, std::move(settings), std::move(urls));
}

asio::awaitable<Candidates> LinuxProxySources::kde() const {
  std::string folder;
  // An XDG_CONFIG_HOME that is set but empty counts as unset. With HOME=/home/u the file is then
  // /home/u/.config/kioslaverc.
  if (auto xdg = _host->variable("XDG_CONFIG_HOME"); xdg && !xdg->empty())
    folder = *xdg;
  else if (auto home = _host->home())
    folder = *home + "/.config";
  else
    co_return Candidates{};
  auto text = co_await _host->readFile(folder + "/kioslaverc");
  if (!text) co_return Candidates{};
  KdeProxySettings settings = KdeProxySettings::parse(*text);
  // With this type the proxies come from the environment, and whatever else the file says is left
  // aside.
  if (settings.proxyType == 4) co_return proxiesFromEnv(_host->environment());
  auto urls = co_await _wpadUrlsWhen(settings.wpad);
  co_return co_await resolveHints(_host, std::move(settings), std::move(urls));
}

asio::awaitable<Candidates> LinuxProxySources::wpad() const {
  auto urls = co_await _wpadUrls();
  co_return co_await resolveHints(_host, ProxyHints::autoDetect(), std::move(urls));
}

asio::awaitable<Candidates> LinuxProxySources::firefox() const {
  auto home = _host->home();
  if (!home) co_return Candidates{};
  std::vector<std::string> roots{*home + "/.mozilla/firefox",
                                 *home + "/snap/firefox/common/.mozilla/firefox"};
  // Read once for all profiles, before it is known whether one of them wants detection;
  // resolveHints ignores the URLs when the profile's hints do not ask for them.
  auto urls = co_await _wpadUrls();
  co_return co_await firefoxCandidates(_host, std::move(roots), std::move(urls));
}

asio::awaitable<Candidates> LinuxProxySources::chromePolicy() const {
  static const char* const kFolders[] = {"/etc/opt/chrome/policies/managed", "/etc/chromium/policies/managed",
                                         "/etc/opt/edge/policies/managed"};
  Candidates out;
  for (const char* folder : kFolders) {
    auto paths = co_await _host->list(folder);
    for (const auto& path : paths) {
      // Other files in the folder are not policies and are not opened.
      if (!path.ends_with(".json")) continue;
      auto text = co_await _host->readFile(path);
      if (!text) continue;
      ChromeProxyPolicy policy = ChromeProxyPolicy::fromJsonText(*text);
      // Each policy file is resolved by itself, so one with detection turned on does not turn it
      // on for the next.
      auto urls = co_await _wpadUrlsWhen(policy.wpad);
      auto found = co_await resolveHints(_host, std::move(policy), std::move(urls));
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  // Every candidate gets the same label here, also those from a PAC script or WPAD, unlike in
  // firefoxCandidates.
  for (auto& c : out) c.source = "policy";
  co_return out;
}

std::shared_ptr<const ProxySources> ProxySources::forPlatform() {
  // Built on the first call and shared by all later ones; the language makes this initialization
  // safe across threads.
  static const auto sources = std::make_shared<const LinuxProxySources>(std::make_shared<const HostAccess>());
  return sources;
}

}  // namespace qb
