#pragma once

// The MTU steps' stand-ins, shared by the MTU suites and test now: a path
// of a given MTU to measure, an engine whose disconnect may take its time,
// and a connected session of the current attempt with its profile and what
// the engine says of it.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/road_stand_ins.hpp"
#include "app/tests/connection/status_samples.hpp"
#include "qb_core/mtu/mtu_prober.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {

// A path that carries `path` bytes: a size passes when it fits. `during`
// runs inside each measurement, and a status it sends through the engine's
// stream reaches the controller before the measurement ends.
class PathTester : public MtuTester {
 public:
  boost::asio::awaitable<MtuProbeOutcome> check(int size) override {
    co_return size <= path ? MtuProbeOutcome::ok : MtuProbeOutcome::tooBigPath;
  }
  boost::asio::awaitable<MtuProbeResult> run(int min, int max) override {
    ++runs;
    bounds.emplace_back(min, max);
    if (takes.count() > 0) co_await rt::sleepFor(takes);
    if (during) {
      during();
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    if (raw) co_return *raw;
    if (path < min) co_return MtuProbeResult{std::nullopt, false, 4, std::nullopt, true};
    co_return MtuProbeResult{std::min(path, max), false, 8, std::nullopt, false};
  }
  using MtuTester::run;

  int path = 1500;
  std::optional<MtuProbeResult> raw;
  std::function<void()> during;
  int runs = 0;
  std::vector<std::pair<int, int>> bounds;
  std::chrono::milliseconds takes{0};  // each run's time on the loop clock
};

// An engine whose disconnect takes `disconnectTakes` on the loop clock.
class MtuEngine : public RoadEngine {
 public:
  using RoadEngine::RoadEngine;
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    if (disconnectTakes.count() > 0) co_await rt::sleepFor(disconnectTakes);
  }
  std::chrono::milliseconds disconnectTakes{0};
};

// The session a test connects: its profile, and what the engine says of it.
struct Live {
  bool automatic = true;
  int mtu = 1500;  // the profile's
  bool mtuPlanned = true;
  bool seeded = false;
  std::optional<std::string> transport = "tcp";
  std::optional<std::int64_t> applied{};
  bool negotiated = false;
};

// The engine's connected status of such a session.
inline VpnStatus liveStatus(const Live& l) {
  VpnStatus st = statusOf(VpnState::connected, "buc-1");
  st.transport = l.transport;
  st.bytesIn = 5000;
  st.bytesOut = 3000;
  st.mtuApplied = l.applied;
  if (l.negotiated) st.sizes = negotiatedSizes();
  return st;
}

// The Wi-Fi network the MTU suites measure on.
inline NetworkFingerprint liveNetwork(std::optional<std::string> prefix = "203.0.113.0/24") {
  NetworkFingerprint fp;
  fp.transport = Transport::wifi;
  fp.publicPrefix = std::move(prefix);
  return fp;
}

// A session launched by the current attempt of `ctl` (made when there is
// none), planted as the current one.
inline std::shared_ptr<Session> plantSession(ConnectionController& ctl, SessionTuning tuning,
                                             DiagnosticsEntry entry) {
  const ControllerTestView view(ctl);
  if (!view.attempt())
    view.attempt() =
        std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view.generation()});
  auto s = std::make_shared<Session>(std::move(entry), false, std::move(tuning));
  s->attempt = view.attempt();
  s->generation = view.generation();
  view.setSession(s);
  return s;
}

// Such a session with the profile of `l` (not yet connected).
inline std::shared_ptr<Session> launchLive(ConnectionController& ctl, const Live& l) {
  DiagnosticsEntry entry;
  entry.fingerprint = liveNetwork();
  entry.automatic = l.automatic;
  entry.profile.mtu = l.mtu;
  SessionTuning t;
  t.mtuPlanned = l.mtuPlanned;
  t.liveMtu = true;
  t.mtu = l.mtu;
  auto s = plantSession(ctl, std::move(t), std::move(entry));
  s->seeded = l.seeded;
  return s;
}

}  // namespace qb::app::testing
