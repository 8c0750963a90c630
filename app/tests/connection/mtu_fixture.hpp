#pragma once

// The MTU steps of a live session on a real controller over a scripted
// engine and a scripted MTU tester (a path of a given MTU): a connected
// session of the current attempt, its statuses, and the stand-ins the steps
// measure with. The quick test answers at once and counts its runs; no
// measurement leaves the test.

#include <gtest/gtest.h>

#include <functional>

#include "app/tests/connection/mtu_stand_ins.hpp"
#include "app/tests/connection/tuning_fixture.hpp"
#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {

using namespace std::chrono_literals;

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
    // A reconnect's road asks an account service that cannot be reached
    // and finds every endpoint answering at once.
    deps.accountApi = std::make_shared<UnreachableAccountApi>();
    net = qb::testing::ScriptedConnect{};
    net.scriptOthers(qb::testing::ScriptedConnect::Answer::connect);
    deps.route.endpointConnect = net.fn();
    deps.route.proxyLane = nullptr;
    quickTests = std::make_shared<int>(0);
    deps.tuning.throughputTest =
        [n = quickTests](ThroughputTestArgs) -> boost::asio::awaitable<ThroughputResult> {
      ++*n;
      co_return ThroughputResult{
          std::chrono::milliseconds(20), 48.5, 12.5, {}, std::nullopt, 30'000'000, 12'000'000};
    };
    answers = std::make_shared<std::vector<ProbeAnswer>>();
    renegotiations = std::make_shared<int>(0);
    deps.tuning.sizeRenegotiate = [a = answers, n = renegotiations]() -> boost::asio::awaitable<ProbeAnswer> {
      ++*n;
      co_await rt::sleepFor(10ms);
      co_return a->empty() ? ProbeAnswer{MtuProbeOutcome::ok, std::nullopt, false, std::nullopt} : a->front();
    };
  }

  ConnectionController& makeMtu() {
    mtu.reset();
    mtu = std::make_unique<ConnectionController>(deps);
    mtu->build();
    qb::testing::settle(io);
    return *mtu;
  }

  VpnStatus statusFor(const Live& l) const { return liveStatus(l); }
  ControllerTestView view() const { return ControllerTestView(*mtu); }

  // A session of the current attempt, connected.
  std::shared_ptr<Session> connected(const Live& l = {}) {
    auto& c = mtu ? *mtu : makeMtu();
    auto s = launchLive(c, l);
    partsOf(c).pipeline.onEngineStatus(statusFor(l));
    return s;
  }

  // The plan run of `s` with an automatic experiment still to come on it:
  // the experiment measures the connection, not the quick test.
  void experimentPending(Session& s) {
    AutoExperimentSetup setup;
    setup.request = AutoExperimentRequest{};
    PlanRun& run = view().planRun().emplace();
    run.id = "plan-1";
    run.context = EvidenceContext{};
    run.driver = std::make_shared<AutoExperimentDriver>(io.get_executor(), std::move(setup));
    s.planId = run.id;
  }

  std::optional<Reprobed> reprobe(const std::shared_ptr<Session>& s, std::string why, bool force = false) {
    return run(partsOf(*mtu).mtu.reprobe(s, std::move(why), force));
  }

  const NetworkFlags* stored() { return deps.endpointMemory->memory().peekFlags(fingerprint().id()); }

  std::shared_ptr<MtuEngine> mtuEngine;
  std::shared_ptr<PathTester> tester;
  std::shared_ptr<std::vector<ProbeAnswer>> answers;
  std::shared_ptr<int> renegotiations;
  // The quick tests run.
  std::shared_ptr<int> quickTests;
  qb::testing::ScriptedConnect net;
  std::unique_ptr<ConnectionController> mtu;
};

}  // namespace qb::app::testing
