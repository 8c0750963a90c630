/*
 * Finds a proxy through which the race to the servers has a winner. A run asks the baseline probe
 * first, then races the proxies stored for the network, then the one that discovery validated, and
 * stops at the first that wins. A fruitless run is noted per network, and runs within the quiet
 * window after it return only what was detected. After each of its waits, run checks the life
 * token before it touches a member, because the lane may be gone by then. onConnected later
 * publishes the winning proxy as state.
 */
#include "qb_core/proxy/proxy_lane.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "qb_core/proxy/proxy_validator.hpp"
#include "qb_core/settings/error_type_name.hpp"
#include "qb_core/settings/store_clock.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb {

namespace asio = boost::asio;

std::string toString(Baseline baseline) {
  switch (baseline) {
    case Baseline::reachable:
      return "Baseline.reachable";
    case Baseline::captivePortal:
      return "Baseline.captivePortal";
    case Baseline::failed:
      return "Baseline.failed";
  }
  return "Baseline.failed";
}

namespace {

// The host of an absolute URL or of a scheme-relative reference ("//h/x"),
// lower-cased, without user information, port or brackets; none for a
// reference without an authority (it stays on the same host).
std::optional<std::string> laneUrlHost(std::string_view ref) {
  std::size_t start;
  if (ref.starts_with("//")) {
    start = 2;
  } else {
    const auto colon = ref.find(':');
    const auto slash = ref.find_first_of("/?#");
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
      return std::nullopt;
    if (ref.substr(colon + 1, 2) != "//") return std::nullopt;
    start = colon + 3;
  }
  auto authority = ref.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last at sign ends the user information, so "u@v@host" gives "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host;
  // Brackets are handled before the port is cut, as the address itself holds colons: "[::1]:8080"
  // gives "::1".
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    host = close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return lowerAscii(std::string(host));
}

std::string laneHttpUrl(const std::string& httpsUrl) {
  if (httpsUrl.starts_with("https://")) return "http://" + httpsUrl.substr(8);
  return httpsUrl;
}

using LaneWrite = std::function<void(const std::string&)>;
using LaneDetected = std::optional<std::pair<ProxyConfig, std::string>>;

// The lane's answer to the baseline probe, when it ends the lane.
std::optional<ProxyLaneResult> laneBaselineAnswer(Baseline verdict, const LaneWrite& write) {
  if (verdict == Baseline::reachable) {
    write("proxy lane: the website answers directly; no proxy");
    return ProxyLaneResult{};
  }
  if (verdict == Baseline::captivePortal) {
    write("proxy lane: captive portal");
    ProxyLaneResult portal;
    portal.captivePortal = true;
    return portal;
  }
  // A failed probe proves nothing about proxies, so the lane goes on to search.
  return std::nullopt;
}

ProxyLaneResult laneWon(const ProxyConfig& config, const std::string& source, RaceResult raced) {
  ProxyLaneResult won;
  won.config = config;
  won.source = source;
  won.race = std::move(raced);
  return won;
}

// Every candidate the discovery tried or skipped, logged; the first HTTP one
// is what the lane detected when no stored proxy was.
void laneNoteOutcome(const DiscoveryOutcome& outcome, LaneDetected& detected, const LaneWrite& write) {
  for (std::size_t i = 0; i < outcome.tried.size(); ++i)
    write("proxy lane: candidate " + std::to_string(i + 1) + " (" + outcome.tried[i].first.source + ") " +
          outcome.tried[i].second.toString());
  for (std::size_t i = 0; i < outcome.skipped.size(); ++i)
    write("proxy lane: skipped candidate " + std::to_string(i + 1) + " (" + outcome.skipped[i].scheme + ", " +
          outcome.skipped[i].source + ")");
  if (!detected) {
    for (const auto& [candidate, validation] : outcome.tried)
      if (candidate.scheme == "http") {
        detected.emplace(candidate.toConfig(), candidate.source);
        break;
      }
  }
  if (!detected) {
    for (const auto& candidate : outcome.skipped)
      if (candidate.scheme == "http") {
        detected.emplace(candidate.toConfig(), candidate.source);
        break;
      }
  }
}

}  // namespace

asio::awaitable<std::optional<Baseline>> probeBaselineUrl(std::string url, BaselineProbeOptions options) {
  HttpClientOptions clientOptions;
  clientOptions.extraRootsPem = options.extraRootsPem;
  // A probe needs only the status: a large body is a failure, not a wait.
  clientOptions.bodyLimit = 64 * 1024;
  HttpClient client(co_await asio::this_coro::executor, std::move(clientOptions));
  // Closes the client on every way out, an exception included. It is declared after the client and
  // so destroyed before it, while the reference still holds.
  struct CloseOnExit {
    HttpClient& client;
    ~CloseOnExit() { client.close(); }
  } closeOnExit{client};
  HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  std::optional<HttpResponse> response;
  try {
    // One limit for connect, TLS, the head and the (drained) body.
    response = co_await client.send(std::move(request), options.limit);
  } catch (...) {
    co_return std::nullopt;
  }
  if (response->status >= 300 && response->status <= 399) {
    if (const auto location = response->header("location")) {
      const auto to = laneUrlHost(*location);
      const auto from = laneUrlHost(url);
      if (to && !to->empty() && to != from) co_return Baseline::captivePortal;
    }
  }
  co_return Baseline::reachable;
}

asio::awaitable<Baseline> baselineProbe(std::string httpsUrl, BaselineProbeOptions options) {
  // Any https answer is final, a portal redirect included; the plain probe runs only when there
  // was none. Each probe has its own limit, so both together can take twice that time.
  const auto secure = co_await probeBaselineUrl(httpsUrl, options);
  if (secure) co_return *secure;
  const auto plain = co_await probeBaselineUrl(laneHttpUrl(httpsUrl), options);
  // A plain http answer alone does not prove the way to the service.
  co_return plain == Baseline::captivePortal ? Baseline::captivePortal : Baseline::failed;
}

// Fills in what run needs, so that it can call the validator and the clock without a test. The
// store and the log may stay null; run checks them before use.
ProxyLane::ProxyLane(ProxyLaneDeps deps) : _deps(std::move(deps)) {
  if (!_deps.validator) _deps.validator = validateProxy;
  if (!_deps.sources) _deps.sources = ProxySources::forPlatform();
  if (!_deps.clock) _deps.clock = storeWallNow;
}

// Sets only the detected fields, so ok() is false for this result: the caller learns of a proxy
// that was seen, not of one that works.
ProxyLaneResult ProxyLane::_detectedResult(const std::string& networkId) const {
  ProxyLaneResult result;
  if (const auto it = _detected.find(networkId); it != _detected.end()) {
    result.detected = it->second.first;
    result.detectedSource = it->second.second;
  }
  return result;
}

asio::awaitable<ProxyLaneResult> ProxyLane::run(bool autoDetect, std::string networkId, ProxyRace race) {
  if (!autoDetect || !_deps.enabled) co_return ProxyLaneResult{};
  const auto life = _life.view();
  // The frame keeps what it needs after a wait, whatever happens to the lane.
  const auto store = _deps.store;
  const auto sources = _deps.sources;
  const auto validator = _deps.validator;
  const auto baseline = _deps.baseline;
  const auto log = _deps.log;
  const auto write = [&log](const std::string& line) {
    if (log) log->write(line);
  };
  // Read once, before the first wait: both the quiet window and the time given to a remembered
  // proxy count from the start of the run.
  const MillisTime now = _deps.clock();

  // An entry later than now means the clock was set back. It is ignored and the network searched
  // again; otherwise the quiet time could last longer than the window.
  if (const auto it = _tried.find(networkId);
      it != _tried.end() && now >= it->second && now - it->second < kProxyLaneQuietWindow) {
    write("proxy lane: nothing found here in the last 24 h");
    co_return _detectedResult(networkId);
  }

  Baseline verdict = Baseline::failed;
  try {
    // An empty baseline function throws here too and counts as a failed probe.
    verdict = co_await baseline();
  } catch (...) {
    verdict = Baseline::failed;
  }
  // Members may be touched only after this test, which follows each wait below as well.
  if (!life.alive()) co_return ProxyLaneResult{};
  if (auto answer = laneBaselineAnswer(verdict, write)) co_return std::move(*answer);

  LaneDetected detected;

  // Remembered proxies: the newest three of this network, then filtered.
  std::vector<DiscoveredProxy> stored;
  if (store) {
    const auto all = store->forFingerprint(networkId).proxies();
    // Copied out, because the loop below removes failed entries from the store. The limit comes
    // before the filter: when the newest three are all unusable, a fourth is not looked at.
    for (std::size_t i = 0; i < all.size() && i < kProxyLaneStoredTried; ++i) stored.push_back(all[i]);
  }
  for (const auto& entry : stored) {
    // Such an entry is passed over but stays in the store; only a lost race removes one.
    if (entry.auth != ProxyAuth::none || entry.scheme != "http") continue;
    ProxyConfig config(entry.host, entry.port, entry.username);
    // The first stored proxy that is raced becomes the detected one, ahead of anything discovery
    // finds.
    if (!detected) detected.emplace(config, entry.source);
    RaceResult raced = co_await race(config);
    if (!life.alive()) co_return ProxyLaneResult{};
    if (raced.winner) {
      write("proxy lane: a stored proxy (" + entry.source + ") works");
      // Not fresh, so onConnected does not count it as a new find.
      _active = ActiveProxy{entry.hostPort(), entry.source, false};
      co_return laneWon(config, entry.source, std::move(raced));
    }
    write("proxy lane: a stored proxy (" + entry.source + ") failed; dropped");
    // A store that cannot be saved costs only a log line; the search goes on.
    try {
      store->remove(networkId, entry.hostPort());
    } catch (const std::exception& e) {
      write("proxy lane: the remembered proxies could not be saved (" + errorTypeName(e) + ")");
    }
  }

  DiscoveryOutcome outcome;
  if (sources) {
    auto stage1 = sources->stage1(_deps.target);
    auto stage2 = sources->stage2();
    outcome = co_await discoverProxy(std::move(stage1), std::move(stage2), validator);
    if (!life.alive()) co_return ProxyLaneResult{};
  }
  laneNoteOutcome(outcome, detected, write);

  // Validation alone is not enough: the proxy must also carry the race before it is remembered and
  // handed out.
  if (outcome.best) {
    const ProxyCandidate best = *outcome.best;
    const ProxyConfig config = best.toConfig();
    RaceResult raced = co_await race(config);
    if (!life.alive()) co_return ProxyLaneResult{};
    if (raced.winner) {
      const ProxyAuth auth = outcome.validation ? outcome.validation->auth : ProxyAuth::none;
      if (store) {
        try {
          // The kind of authentication is passed along, as the loop over stored proxies races only
          // entries with none.
          store->upsert(DiscoveredProxy::of(best, now, auth, networkId));
        } catch (const std::exception& e) {
          write("proxy lane: the remembered proxies could not be saved (" + errorTypeName(e) + ")");
        }
      }
      _active = ActiveProxy{best.hostPort(), best.source, true};
      co_return laneWon(config, best.source, std::move(raced));
    }
    write("proxy lane: the found proxy (" + best.source +
          ") validated but the servers could not be reached through it");
  }

  // Only a whole fruitless search changes the maps.
  _tried.insert_or_assign(networkId, now);
  // When nothing was detected, an older entry is erased, so that the quiet window does not report
  // a proxy this search no longer saw.
  if (detected)
    _detected.insert_or_assign(networkId, *detected);
  else
    _detected.erase(networkId);
  co_return _detectedResult(networkId);
}

// Publishes the proxy the new session uses, or none for a session that did not come through the
// lane; _active stays in that case. A fresh proxy raises freshUses once: the first session takes
// it from 0 to 1, and a reconnection through the same proxy leaves it at 1.
void ProxyLane::onConnected(bool viaLaneProxy) {
  const std::optional<ActiveProxy> inUse = viaLaneProxy ? _active : std::nullopt;
  ProxyLaneState next;
  next.active = inUse;
  next.freshUses = _state.value().freshUses + (inUse && inUse->fresh ? 1 : 0);
  _state.set(std::move(next));
  if (inUse) {
    // Cleared only after the state was set, so the published copy still has fresh true for that
    // first session.
    ActiveProxy counted = *inUse;
    counted.fresh = false;
    _active = counted;
  }
}

// The active proxy and the published state stay as they are.
void ProxyLane::reset() {
  _tried.clear();
  _detected.clear();
}

}  // namespace qb
