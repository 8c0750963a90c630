#pragma once

// The engine of a run that began while the helper service did not answer
// (not installed yet, not started yet, stalled): it acts as the unavailable
// engine (every connect ends in "engine_missing") until the helper answers
// "isAvailable" with true, and from then on it is the helper engine. It asks
// again before each connect (and its capabilities) and every 10 s once
// anybody listened, each time for at most the engine choice's limit and one
// ask at a time, so a helper that comes later is used without a restart.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::app {

class LateHelperEngine : public helper::HelperVpnEngine,
                         public std::enable_shared_from_this<LateHelperEngine> {
 public:
  static constexpr std::chrono::seconds kRecheckEvery{10};

  // Made with std::make_shared only.
  LateHelperEngine(boost::asio::any_io_executor ex, Connector connector, rt::LoopClock::duration askLimit);
  ~LateHelperEngine() override;

  // The helper's statuses once it is found; before that the unavailable
  // engine's. The first listener starts the rechecks.
  rt::Subscription status(VpnStatusListener listener) override;
  boost::asio::awaitable<VpnStatus> currentStatus() override;
  // Both ask the helper first while it is not found.
  boost::asio::awaitable<CapabilitySet> capabilities() override;
  boost::asio::awaitable<void> connect(ConnectRequest request) override;
  boost::asio::awaitable<void> disconnect() override;

  // Whether the helper has answered true; it stays found for the run.
  bool found() const noexcept;
  // Asks the helper now (joining an ask in progress); true once found.
  boost::asio::awaitable<bool> recheck();

 private:
  struct Late;
  static boost::asio::awaitable<void> watch(std::weak_ptr<LateHelperEngine> weak, std::shared_ptr<Late> late);
  static boost::asio::awaitable<bool> recheckOn(std::shared_ptr<LateHelperEngine> self);
  static boost::asio::awaitable<void> connectOn(std::shared_ptr<LateHelperEngine> self,
                                                ConnectRequest request);
  static boost::asio::awaitable<CapabilitySet> capabilitiesOn(std::shared_ptr<LateHelperEngine> self);
  void _emit(VpnStatus status);

  std::shared_ptr<Late> _late;
};

// The helper engine behind an engine: the engine itself when it is one, a
// late engine only once it found the helper; null otherwise.
helper::HelperVpnEngine* helperEngineBehind(VpnEngine* engine) noexcept;
std::shared_ptr<helper::HelperVpnEngine> helperEngineBehind(const std::shared_ptr<VpnEngine>& engine);

}  // namespace qb::app
