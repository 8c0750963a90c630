#pragma once

// Finds a working WebSocket lane to one server's CDN endpoint: plans up to
// three stages of targets (the remembered route, the resolved names, the
// request's edge addresses), races each stage with a short stagger under
// per-attempt and overall limits, and remembers the winner for later dials.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/cdn/lane_target.hpp"
#include "helper/cdn/ws_lane.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/servers/cdn_endpoint.hpp"

namespace qb::helper {

using ResolvedHosts = std::map<std::string, std::vector<std::string>>;

// The stages in dialling order; every stage non-empty, no target key twice.
std::vector<std::vector<LaneTarget>> planLaneStages(const std::vector<std::string>& edgeIps,
                                                    const CdnEndpoint& endpoint,
                                                    const ResolvedHosts& resolved,
                                                    const std::optional<CdnRoute>& route);

// The first of several errors a failed race reports: the first that carries
// a status, else the first, else "no route".
LaneError bestLaneError(const std::vector<LaneError>& errors);

using LaneAttempt = std::function<boost::asio::awaitable<std::shared_ptr<WsLane>>(const LaneTarget&)>;

// Starts the attempts `stagger` apart (until one wins) and returns the first
// lane to open; losers and late lanes are closed. Fails with bestLaneError,
// or "no route (time ran out)" when `limit` passes with no error gathered.
boost::asio::awaitable<std::shared_ptr<WsLane>> raceLanes(std::vector<LaneTarget> targets,
                                                          rt::LoopClock::duration limit, Log log,
                                                          LaneAttempt attempt,
                                                          rt::LoopClock::duration stagger);

class CdnDialer : public std::enable_shared_from_this<CdnDialer> {
 public:
  struct Settings {
    CdnEndpoint endpoint;
    std::optional<CdnRoute> route;
    ResolvedHosts resolved;
    std::vector<std::string> edgeIps;
    LaneOpener opener = openLaneSocket;
    bool tls = true;
    rt::LoopClock::duration stagger = std::chrono::milliseconds(250);
    rt::LoopClock::duration attemptTimeout = std::chrono::seconds(8);
    rt::LoopClock::duration budget = std::chrono::seconds(30);
    rt::LoopClock::duration reuseTimeout = std::chrono::seconds(6);
    Log log;
  };

  static std::shared_ptr<CdnDialer> create(Settings settings);

  // A running lane, or a LaneError.
  boost::asio::awaitable<std::shared_ptr<WsLane>> open();

  // Set once a dial ended with 403 or 404; every later dial fails with it.
  const std::optional<LaneError>& fatalError() const noexcept { return _fatalError; }
  const std::optional<LaneError>& lastError() const noexcept { return _lastError; }
  const std::optional<LaneTarget>& winner() const noexcept { return _winner; }
  const Settings& settings() const noexcept { return _settings; }

  // Local address every lane dial binds to (absent: the system chooses).
  void setSource(std::optional<std::string> source) { _source = std::move(source); }
  const std::optional<std::string>& source() const noexcept { return _source; }

  explicit CdnDialer(Settings settings) : _settings(std::move(settings)) {}

 private:
  boost::asio::awaitable<std::shared_ptr<WsLane>> _open();
  boost::asio::awaitable<std::shared_ptr<WsLane>> _openLaneWithTimeout(LaneTarget target,
                                                                       rt::LoopClock::duration limit);
  boost::asio::awaitable<std::shared_ptr<WsLane>> _openOne(LaneTarget target);
  void _log(const std::string& line) const { _settings.log.info(line); }

  Settings _settings;
  std::optional<std::string> _source;
  std::optional<LaneTarget> _winner;
  std::optional<rt::Completer<bool>> _inFlight;
  std::optional<LaneError> _fatalError;
  std::optional<LaneError> _lastError;
};

}  // namespace qb::helper
