#pragma once

// The MTU steps of a live session on a scripted engine and a scripted MTU
// tester (a path of a given MTU): a connected session of the current
// attempt, its statuses, and the stand-ins the steps measure with. The
// after-connect sequence and the re-test display run for real only where a
// test turns them on.

#include <gtest/gtest.h>

#include <functional>

#include "app/tests/connection/status_samples.hpp"
#include "app/tests/connection/tuning_fixture.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {

using namespace std::chrono_literals;

// A path that carries `path` bytes: a size passes when it fits. `during`
// runs inside each measurement, as the engine's statuses could arrive then.
class PathTester : public MtuTester {
 public:
  boost::asio::awaitable<MtuProbeOutcome> check(int size) override {
    co_return size <= path ? MtuProbeOutcome::ok : MtuProbeOutcome::tooBigPath;
  }
  boost::asio::awaitable<MtuProbeResult> run(int min, int max) override {
    ++runs;
    bounds.emplace_back(min, max);
    if (takes.count() > 0) co_await rt::sleepFor(takes);
    if (during) during();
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

class MtuController : public RoadController {
 public:
  using ConnectionController::_legacyTests;
  using ConnectionController::_reconnectForMtu;
  using RoadController::RoadController;

  // Sessions `_measure` was called for, with its during-setup flag.
  std::vector<bool> measured;
  // Why the quick test is covered, or none.
  std::optional<std::string> coverReason;

 protected:
  boost::asio::awaitable<std::optional<std::string>> _quickTestCovered(std::shared_ptr<Session>) override {
    co_return coverReason;
  }
  boost::asio::awaitable<void> _measure(std::shared_ptr<Session>, bool duringSetup) override {
    measured.push_back(duringSetup);
    co_return;
  }
};

struct Live {
  bool automatic = true;
  int mtu = 1500;  // the profile's
  bool mtuPlanned = true;
  bool seeded = false;
  std::optional<std::string> transport = "tcp";
  std::optional<std::int64_t> applied{};
  bool negotiated = false;
};

class MtuReprobeTest : public TuningTest {
 public:
  MtuReprobeTest() { fresh(); }

  void fresh() {
    mtu.reset();
    prepare();
    mtuEngine = std::make_shared<MtuEngine>(io.get_executor());
    engine = mtuEngine;
    deps.engine = mtuEngine;
    tester = std::make_shared<PathTester>();
    deps.tuning.mtuTest = tester;
    deps.tuning.measureDelay = 1s;
    answers = std::make_shared<std::vector<ProbeAnswer>>();
    renegotiations = std::make_shared<int>(0);
    deps.tuning.sizeRenegotiate = [a = answers, n = renegotiations]() -> boost::asio::awaitable<ProbeAnswer> {
      ++*n;
      co_await rt::sleepFor(10ms);
      co_return a->empty() ? ProbeAnswer{MtuProbeOutcome::ok, std::nullopt, false, std::nullopt} : a->front();
    };
  }

  MtuController& makeMtu() {
    mtu = std::make_unique<MtuController>(deps);
    mtu->build();
    qb::testing::settle(io);
    return *mtu;
  }

  VpnStatus statusFor(const Live& l) const {
    VpnStatus st = statusOf(VpnState::connected, "buc-1");
    st.transport = l.transport;
    st.bytesIn = 5000;
    st.bytesOut = 3000;
    st.mtuApplied = l.applied;
    if (l.negotiated) st.sizes = negotiatedSizes();
    return st;
  }

  // A session of the current attempt, connected.
  std::shared_ptr<Session> connected(const Live& l = {}) {
    auto& c = mtu ? *mtu : makeMtu();
    DiagnosticsEntry entry;
    entry.fingerprint = fingerprint();
    entry.automatic = l.automatic;
    entry.profile.mtu = l.mtu;
    SessionTuning t;
    t.mtuPlanned = l.mtuPlanned;
    t.liveMtu = true;
    t.mtu = l.mtu;
    auto s = c.launch(t, entry);
    s->seeded = l.seeded;
    c.pipeline()._onEngineStatus(statusFor(l));
    return s;
  }

  std::optional<Reprobed> reprobe(const std::shared_ptr<Session>& s, std::string why, bool force = false) {
    return run(mtu->mtuWork()._reprobe(s, std::move(why), force));
  }

  const NetworkFlags* stored() { return deps.endpointMemory->memory().peekFlags(fingerprint().id()); }

  std::shared_ptr<MtuEngine> mtuEngine;
  std::shared_ptr<PathTester> tester;
  std::shared_ptr<std::vector<ProbeAnswer>> answers;
  std::shared_ptr<int> renegotiations;
  std::unique_ptr<MtuController> mtu;
};

}  // namespace qb::app::testing
