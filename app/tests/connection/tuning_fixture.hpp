#pragma once

// The tuning decision and the MTU seed over the road's stand-ins: a fixed
// wall clock, a scripted path sender that lets through what fits a path MTU
// and records every payload, and a connection probe that counts its calls.

#include <gtest/gtest.h>

#include "app/tests/connection/road_fixture.hpp"
#include "qb_core/mtu/mtu_prober.hpp"

namespace qb::app::testing {

class TuningTest : public RoadTest {
 public:
  static constexpr MillisTime kNow{std::chrono::milliseconds(1'800'000'000'000)};

  TuningTest() { prepare(); }

  // The stand-ins of a fresh case; `reset` makes new deps.
  void prepare() {
    tuning.reset();
    reset();
    deps.now = [] { return kNow; };
    deps.tuning.clock = deps.now;
    payloads = std::make_shared<std::vector<int>>();
    probes = std::make_shared<int>(0);
    auto seen = probes;
    deps.tuning.connectionProbe =
        [seen](VpnServer, std::optional<ProxyConfig>) -> boost::asio::awaitable<ConnectionProbeResult> {
      ++*seen;
      co_return ConnectionProbeResult(8, {std::chrono::milliseconds(20), std::chrono::milliseconds(30)});
    };
  }

  // A sender over a path of `pathMtu`: a payload passes when it and its 28
  // header bytes fit.
  void pathOf(int pathMtu) {
    auto seen = payloads;
    deps.tuning.mtuSeedSender =
        [seen, pathMtu](int payload, std::optional<std::string>) -> boost::asio::awaitable<MtuProbeOutcome> {
      seen->push_back(payload);
      co_return payload + kProbeHeaderBytes <= pathMtu ? MtuProbeOutcome::ok : MtuProbeOutcome::tooBigPath;
    };
  }

  // A real controller over the present deps; the account service cannot be
  // reached from it.
  ConnectionController& makeTuning() {
    deps.accountApi = std::make_shared<UnreachableAccountApi>();
    tuning = std::make_unique<ConnectionController>(deps);
    tuning->build();
    qb::testing::settle(io);
    return *tuning;
  }

  NetworkFingerprint fingerprint(std::optional<std::string> prefix = "203.0.113.0/24") const {
    NetworkFingerprint fp;
    fp.transport = Transport::wifi;
    fp.publicPrefix = std::move(prefix);
    return fp;
  }
  rt::SharedTask<NetworkFingerprint> pending(NetworkFingerprint fp) {
    auto make = [](NetworkFingerprint f) -> boost::asio::awaitable<NetworkFingerprint> { co_return f; };
    return rt::SharedTask<NetworkFingerprint>::start(io.get_executor(), make(std::move(fp)));
  }
  NetworkFlags& flags() { return deps.endpointMemory->memory().flags(fingerprint().id()); }

  // The winner of the built-in ranking: buc-1 dialled at an address.
  static PortPick directPick() { return winnerPick(443, {443, 80}); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return qb::testing::runFor(io, std::move(task), std::chrono::minutes(1));
  }

  // One tuning decision over the present deps and settings.
  PlannedLaunch plan(const PortPick& pick, const CapabilitySet& caps, std::optional<ProxyConfig> proxy = {},
                     RouteSet skip = {}) {
    auto& c = tuning ? *tuning : makeTuning();
    const AppSettings settings = this->settings->load();
    const VpnServer primary =
        legacyHosts(caps, std::nullopt, pick.port, pick.candidates, *pick.winner).primary;
    auto fp = pending(fingerprint());
    auto seed = partsOf(c).tuning.mtuSeed(pick, proxy, fp);
    const std::optional<std::string> fallback;
    PlanInput in{settings, primary, proxy, fp, fallback, pick, skip, caps, std::nullopt, seed};
    return run(partsOf(c).tuning.plan(in));
  }

  std::vector<std::string> linesStartingWith(std::string_view head) const {
    std::vector<std::string> out;
    for (const auto& line : log->lines)
      if (line.starts_with(head)) out.push_back(line);
    return out;
  }

  std::unique_ptr<ConnectionController> tuning;
  std::shared_ptr<std::vector<int>> payloads;
  std::shared_ptr<int> probes;
};

}  // namespace qb::app::testing
