#pragma once

// The helper's tunnel engine: connect, stop and disconnect as the IPC server
// calls them, the current session, and stopping it. Everything else lives
// in the components it holds (status, kill switch, life cycle, host
// intents), each owning its own state.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/engine_deps.hpp"
#include "helper/engine/engine_timings.hpp"
#include "helper/engine/helper_engine.hpp"
#include "helper/engine/host_intents.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/mtu/live_mtu.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/engine/plan/plan_host.hpp"
#include "helper/engine/plan/plan_journal.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/engine/status_publisher.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/subscription.hpp"

namespace qb::helper {

namespace testing {
class TunnelEngineTestView;
}

class TunnelEngine : public HelperEngine {
 public:
  // The engine build: a present value means the engine hosts Automatic plans.
  static constexpr int kEngineBuild = 102;
  // The version of the plans it hosts.
  static constexpr int kPlanVersion = 1;

  // `hostEpoch` new on every start; a test may give its own.
  explicit TunnelEngine(EngineDeps deps, std::string hostEpoch = randomEpoch());
  ~TunnelEngine() override;
  TunnelEngine(const TunnelEngine&) = delete;
  TunnelEngine& operator=(const TunnelEngine&) = delete;

  boost::asio::awaitable<void> recover() override;
  void warmUp() override;
  boost::asio::awaitable<void> shutdown() override;
  // Takes the place of EngineDeps::sessionEnd.
  void setSessionEndNotes(std::shared_ptr<SessionEndNotes> notes) override;

  rt::Broadcast<VpnStatus>& status() override { return _status.stream(); }
  const VpnStatus& currentStatus() const override { return _status.last(); }
  boost::json::object statusMap(const VpnStatus& status) const override;
  // Built again only when the status, its facts or the extras changed.
  std::string currentStatusText() const override;
  bool killSwitchHeld() const override;

  boost::json::array capabilities() const override;
  std::optional<int> planVersion() const override {
    return _plans.engineBuild() ? std::optional<int>(kPlanVersion) : std::nullopt;
  }

  boost::asio::awaitable<void> connect(ConnectRequest request, std::optional<int> transports,
                                       bool tcpOnly) override;
  boost::asio::awaitable<AutoIntent> connectPlan(ConnectRequest request,
                                                 std::optional<std::string> evidenceOwner) override;
  std::optional<std::string> planRejectReason(const ConnectRequest& request,
                                              const HostPolicy& policy) const override;
  boost::asio::awaitable<void> disconnect() override;
  boost::asio::awaitable<AutoIntent> stop() override;
  boost::asio::awaitable<void> retryPendingClear() override;

  AutoHostIntent hostIntent() const override;
  AutoJournalPage readJournal(const AutoJournalRead& read, std::optional<std::string> evidenceOwner,
                              bool isRoot) const override;
  std::vector<std::uint8_t> evidenceSecret() override;
  std::string accountScopeFor(const std::string& username) override;

  boost::asio::awaitable<std::int64_t> setMtu(std::int64_t mtu) override;
  boost::asio::awaitable<PathProbeResult> mtuProbe(std::int64_t size, std::optional<std::string> host,
                                                   std::optional<std::int64_t> payload) override;
  boost::asio::awaitable<boost::json::value> mtuProbeTunnel(std::int64_t size, std::string target,
                                                            std::string carrier,
                                                            std::int64_t timeoutMs) override;
  boost::asio::awaitable<ProbeAnswer> renegotiateSizes() override;

 private:
  friend class testing::TunnelEngineTestView;

  boost::asio::awaitable<void> _connect(ConnectRequest request, std::shared_ptr<PlanRun> plan,
                                        std::optional<int> qbTransports, bool tcpOnly);
  boost::asio::awaitable<void> _stopSession(bool keepBlock);
  boost::asio::awaitable<void> _warmUp();
  void _forget(const std::shared_ptr<Session>& session);
  // Starts the engine's own retries of a failed clear of the stored intent,
  // unless they run already.
  void _scheduleClearRetry();
  StatusMapExtras _extrasOf(const VpnStatus& status) const;
  boost::asio::awaitable<void> _clearRetries();

  EngineDeps _deps;
  const EngineTimings& _timings = kEngineTimings;
  StatusPublisher _status;
  // The deps' status observer, while the engine lives.
  rt::Subscription _statusObserving;
  KillSwitchKeeper _killSwitch;
  Lifecycle _lifecycle;
  HostIntents _intents;
  PlanJournal _journal;
  TunnelMtu _mtu;
  AttemptFacts _attempts;
  EngineContext _ctx;
  PlanHost _plans;

  std::shared_ptr<Session> _session;
  std::optional<rt::SharedTask<void>> _warmUpRun;
  // Once-per-connect log guard of the path probes.
  ProbeCauseLog _probeCauses;
  bool _clearRetrying = false;
  // The text of the current status map and what it was built from. A
  // client that asks many times a second between two ticks gets the same
  // text without the map being built again.
  struct StatusText {
    std::uint64_t revision = 0;
    bool cpuShown = false;
    StatusMapExtras extras;
    std::string text;
  };
  mutable std::optional<StatusText> _statusText;
  // Viewed by the engine's own background work, which ends with it.
  rt::LifeToken _life;
};

}  // namespace qb::helper
