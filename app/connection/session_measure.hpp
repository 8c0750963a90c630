#pragma once

// The app's own measurements of a live session (session_measure.cpp): the
// quick test after a connect (one short throughput test through the fresh
// tunnel, the CPU load of the VPN processes while it ran, its result in the
// session's record), the rule that leaves it to an Automatic experiment,
// what this run of the app knows of the servers' in-tunnel test points (an
// unanswered one is held for an hour; the session's check of its point),
// the stalls that count against a network, and the count of the app's own
// measurements that shows "testing". It owns the holds, the stall counts
// and that count; it reaches the rest through the controller's context, the
// components it is handed and named hooks: the plan run, whether the user's
// test of a plan runs, the record's save.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "app/connection/session.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/speed/speed_endpoint.hpp"
#include "qb_core/speed/throughput_run.hpp"

namespace qb::app {

class EndpointPick;
class ConnectTuning;
class MtuWork;
class PlanGate;
class StatusPipeline;
struct PlanRun;

class SessionMeasure {
 public:
  struct Hooks {
    // The Automatic plan run in force, or null.
    std::function<PlanRun*()> planRun;
    // The user's speed test of a plan run is under way (it shows "testing"
    // too).
    std::function<bool()> userTestRunning;
    // The session's record stored.
    std::function<void(Session&)> save;
  };
  struct Parts {
    const EndpointPick& pick;
    const ConnectTuning& tuning;
    const MtuWork& mtu;
    PlanGate& planGate;
    StatusPipeline& pipeline;
  };
  SessionMeasure(const ControllerContext& ctx, Parts parts, Hooks hooks);
  SessionMeasure(const SessionMeasure&) = delete;
  SessionMeasure& operator=(const SessionMeasure&) = delete;

  // The quick test of the after-connect work: one short throughput test
  // through the fresh tunnel, its result into the session record.
  boost::asio::awaitable<void> measure(std::shared_ptr<Session> session, bool duringSetup);
  // Why the quick test need not run (an Automatic experiment measures the
  // connection, or measured the network today), or none.
  boost::asio::awaitable<std::optional<std::string>> quickTestCovered(std::shared_ptr<Session> session);
  // "<label>: moved 12.5 MB (12500000 B) down, ... (48.2 / 9.5 Mbit/s)".
  static std::string quickTestLine(const std::string& label, const ThroughputResult& result, bool metered,
                                   const std::string& why);
  // The in-tunnel measurement point of a server of the automatic choice.
  std::optional<SpeedEndpoint> nodePointAny(const std::string& serverId) const;

  // The CPU load of the VPN processes while an action ran, from the
  // statuses' `cpuPercent`; none when no status carried one.
  struct CpuFigures {
    double avg = 0;
    double max = 0;
  };
  template <class T>
  boost::asio::awaitable<std::pair<T, std::optional<CpuFigures>>> sampleCpu(
      std::function<boost::asio::awaitable<T>()> action);

  // Why a measurement found nothing, logged; an unanswered point holds the
  // server's automatic tests for 60 minutes, and "test now" that measured
  // lifts the hold. Records the check in the current session.
  void noteNodePoint(const std::optional<SpeedEndpoint>& endpoint, const std::string& serverId,
                     const std::vector<std::string>& errors, const std::string& label);
  // The server's point is held now; a hold that ran out (or lies in the
  // future) goes.
  bool nodeMeasureKnownMissing(const std::string& serverId);
  // Holds the server's point from `since`; holds that ran out go first, so
  // only the servers of the last hour are kept.
  void holdNodePoint(const std::string& serverId, MillisTime since);
  // The holds, by server: since when.
  const std::map<std::string, MillisTime>& nodeMissing() const noexcept { return _nodeMissing; }
  void noteSessionCheck(const std::string& serverId, bool passed);
  // A quick test with a latency and no download rate counts against the
  // network; from the second one the session wants a re-probe.
  void noteStall(Session& session, const ThroughputResult& result);
  // The stalls counted on a network in this run of the app.
  int stallCount(const std::string& networkId) const;
  // The result into the record, saved.
  void storeQuickTest(Session& session, const ThroughputResult& result, const std::optional<CpuFigures>& cpu,
                      bool duringSetup, std::optional<bool> udpBefore);

  // A measurement of the app's own: it aborts the plan run's speed
  // experiment that runs, and shows "testing" until the last one ends.
  void beginLegacyTest();
  void endLegacyTest();
  // The app's own measurements under way.
  int legacyTests() const noexcept { return _legacyTests; }

  // Raises the running-measurement count for as long as it lives, so that
  // `testing` falls again also when the measurement throws.
  class LegacyTestScope {
   public:
    explicit LegacyTestScope(SessionMeasure& owner) : _owner(owner), _life(owner._ctx.life.view()) {
      _owner.beginLegacyTest();
    }
    ~LegacyTestScope() {
      if (_life.alive()) _owner.endLegacyTest();
    }
    LegacyTestScope(const LegacyTestScope&) = delete;
    LegacyTestScope& operator=(const LegacyTestScope&) = delete;

   private:
    SessionMeasure& _owner;
    rt::LifeToken::View _life;
  };

 private:
  void _log(std::string_view line) const { _ctx.log(line); }
  MillisTime _now() const { return _ctx.now(); }

  const ControllerContext& _ctx;
  const EndpointPick& _pick;
  const ConnectTuning& _tuning;
  const MtuWork& _mtu;
  PlanGate& _planGating;
  StatusPipeline& _pipeline;
  Hooks _hooks;
  int _legacyTests = 0;
  std::map<std::string, int> _stallCounts;
  std::map<std::string, MillisTime> _nodeMissing;
};

}  // namespace qb::app
