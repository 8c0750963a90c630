#pragma once

// The last resort on a network that blocks the direct way to the servers:
// ask whether a proxy is needed at all (a direct probe of the web site), try
// the proxies remembered for the network, else discover and validate the
// desktop's, race the servers through the chosen one and remember a proxy
// that carried the race. A network where a full search found nothing is not
// searched again for 24 hours (in memory only).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qb_core/net/http_client.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/proxy/discovered_proxies.hpp"
#include "qb_core/proxy/proxy_discovery.hpp"
#include "qb_core/proxy/proxy_sources.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/util/app_log.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

inline constexpr std::chrono::hours kProxyLaneQuietWindow{24};
inline constexpr std::size_t kProxyLaneStoredTried = 3;
inline constexpr std::chrono::seconds kBaselineProbeLimit{2};

enum class Baseline { reachable, captivePortal, failed };
// "Baseline.reachable"
std::string toString(Baseline baseline);

struct ActiveProxy {
  std::string hostPort;
  std::string source;
  // Found by discovery in this run and not yet counted.
  bool fresh = false;
  bool operator==(const ActiveProxy&) const = default;
};

struct ProxyLaneState {
  std::optional<ActiveProxy> active;
  int freshUses = 0;
  bool operator==(const ProxyLaneState&) const = default;
};

struct ProxyLaneResult {
  std::optional<ProxyConfig> config;
  std::optional<std::string> source;
  std::optional<RaceResult> race;
  bool captivePortal = false;
  std::optional<ProxyConfig> detected;
  std::optional<std::string> detectedSource;

  bool ok() const noexcept { return config && race && race->winner; }
};

using BaselineProbe = std::function<boost::asio::awaitable<Baseline>()>;
// Races the servers' endpoints through the proxy.
using ProxyRace = std::function<boost::asio::awaitable<RaceResult>(ProxyConfig)>;
using ProxyLaneClock = std::function<MillisTime()>;

struct ProxyLaneDeps {
  bool enabled = true;
  BaselineProbe baseline;
  ProxyValidator validator;
  std::shared_ptr<const ProxySources> sources;
  std::shared_ptr<DiscoveredProxyStore> store;
  ProxyLaneClock clock;
  std::shared_ptr<AppLog> log;
  // The URL a proxy must reach (the first server's host, path "/").
  std::string target;
};

class ProxyLane {
 public:
  // A missing validator, source set or clock takes the system's own
  // (validateProxy, the platform's sources, the wall clock).
  explicit ProxyLane(ProxyLaneDeps deps);
  ProxyLane(const ProxyLane&) = delete;
  ProxyLane& operator=(const ProxyLane&) = delete;

  const rt::Observable<ProxyLaneState>& state() const noexcept { return _state; }
  // The screens hear every new state (the main screen's proxy message).
  rt::Subscription listen(
      std::function<void(const ProxyLaneState& previous, const ProxyLaneState& next)> fn) {
    return _state.listen(std::move(fn));
  }

  // Never throws. A run whose lane is disposed (or destroyed) during one of
  // its waits yields the empty result and changes nothing more.
  boost::asio::awaitable<ProxyLaneResult> run(bool autoDetect, std::string networkId, ProxyRace race);
  // `viaLaneProxy`: the session that came up went through a proxy this lane
  // handed out (not the manual proxy).
  void onConnected(bool viaLaneProxy);
  // Forgets the quiet windows and the detected proxies.
  void reset();
  // The lane stops being the live one: running runs end at their next wait.
  void dispose() noexcept { _life.end(); }
  bool disposed() const noexcept { return !_life.alive(); }

  std::optional<ActiveProxy> active() const { return _active; }

 private:
  ProxyLaneResult _detectedResult(const std::string& networkId) const;

  ProxyLaneDeps _deps;
  std::map<std::string, MillisTime> _tried;
  std::map<std::string, std::pair<ProxyConfig, std::string>> _detected;
  std::optional<ActiveProxy> _active;
  rt::Observable<ProxyLaneState> _state;
  rt::LifeToken _life;
};

struct BaselineProbeOptions {
  // Roots trusted besides the system's (tests give their own CA).
  std::vector<std::string> extraRootsPem;
  rt::LoopClock::duration limit = kBaselineProbeLimit;
};

// The web site over https (any status counts), then over plain http, where
// only a redirect to another host counts (a captive portal). Never throws.
boost::asio::awaitable<Baseline> baselineProbe(std::string httpsUrl, BaselineProbeOptions options = {});

// One HEAD without following redirects, on a direct connection; none when
// nothing answered within the limit.
boost::asio::awaitable<std::optional<Baseline>> probeBaselineUrl(std::string url,
                                                                 BaselineProbeOptions options);

}  // namespace qb
