#pragma once

// "Test now", the diagnostics screen's test of the connected session
// (test_now.cpp): the user test Automatic mode offers, else the MTU measure,
// the quick test, one record in the history and at most one reconnect when
// the MTU is clearly too large. It keeps nothing of its own between tests:
// the MTU memory says whether the run's one reconnect for the MTU was spent,
// the quick test keeps the holds and stalls. It reaches the rest through the
// controller's context, the components it is handed and named hooks: the
// Automatic user test, the reconnect for the MTU and the plan path's user
// test reconnect. Beside it: forgetting what was learned, and the detached
// start of a reconnect that the MTU work and the plan path use too.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/controller_context.hpp"
#include "app/connection/session.hpp"
#include "app/connection/session_measure.hpp"
#include "qb_core/mtu/mtu_ladder.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

class EndpointPick;
class ConnectTuning;
class ErrorRetries;
class MtuMemory;
class MtuWork;
class NetworkFingerprints;
class PlanGate;
class RouteChoice;

class TestNow {
 public:
  struct Hooks {
    // True when the driver's user test took the request: started on this
    // session, or a reconnect with the profile under test begun.
    std::function<bool()> runAutoUserTest;
    // Disconnects keeping the intent and connects again, for the MTU; a
    // step started without waiting, a failure logged as `failed`.
    std::function<boost::asio::awaitable<void>()> reconnectForMtu;
    // The plan path's user test a reconnect was made for, forgotten.
    std::function<void()> forgetUserTestReconnect;
  };
  struct Parts {
    SessionMeasure& measure;
    MtuWork& mtu;
    const ConnectTuning& tuning;
    MtuMemory& mtuMemory;
    const PlanGate& planGate;
    const EndpointPick& pick;
    RouteChoice& routes;
    NetworkFingerprints& fingerprints;
    ErrorRetries& retries;
  };
  TestNow(const ControllerContext& ctx, Parts parts, Hooks hooks);
  TestNow(const TestNow&) = delete;
  TestNow& operator=(const TestNow&) = delete;

  // Ignored while not connected or while a test runs; an error reaches the
  // caller once the test count is released.
  boost::asio::awaitable<void> runTestNow();
  // keep without a measurement or at the profile's MTU, lowerNextTime up
  // to 40 bytes below it, reconnect further below.
  static MtuAdvice testNowMtuAdvice(std::optional<int> measured, int profileMtu) noexcept;

  // Forgets every learned fact about networks, routes, tuning and Automatic
  // learning. Credentials, settings, the account cache, the experiment
  // ledger and the install secret stay. A store that fails stops it there.
  boost::asio::awaitable<void> forgetLearned();
  // Runs a reconnect step without waiting for it; a failure is logged as
  // `failed` with the error's type.
  void detachReconnect(std::function<boost::asio::awaitable<void>()> step, std::string failed);

 private:
  // What the MTU half of test now came to.
  struct TestNowMtu {
    bool negotiated = false;
    bool kept = true;
    bool supported = false;
    std::optional<int> measured;
  };
  // What the quick-test half came to, with the readings around it.
  struct TestNowQuick {
    ThroughputResult result;
    std::optional<SessionMeasure::CpuFigures> cpu;
    bool duringSetup = false;
    std::optional<bool> udpBefore;
  };
  // The guarded steps; true when a reconnect for the MTU follows.
  boost::asio::awaitable<bool> _testNowRun(std::shared_ptr<Session> session);
  boost::asio::awaitable<TestNowMtu> _testNowMeasure(const std::shared_ptr<Session>& session);
  DiagnosticsEntry _testNowRecord(const Session* session, const AppSettings& settings, const TestNowMtu& mtu,
                                  const TestNowQuick& quick);
  bool _shouldReconnectForMtu(std::optional<int> measured, int profileMtu, bool mtuCaps,
                              bool automatic) const;
  // What this run of the app learned beside the stores, forgotten after
  // them: the proxy lane, the routes, fingerprints, MTU memory, pick hints.
  void _forgetRunState();

  void _log(std::string_view line) const { _ctx.log(line); }
  MillisTime _now() const { return _ctx.now(); }

  const ControllerContext& _ctx;
  SessionMeasure& _measure;
  MtuWork& _mtu;
  const ConnectTuning& _tuning;
  MtuMemory& _mtuMemory;
  const PlanGate& _planGating;
  const EndpointPick& _pick;
  RouteChoice& _routes;
  NetworkFingerprints& _fingerprints;
  ErrorRetries& _retries;
  Hooks _hooks;
};

}  // namespace qb::app
