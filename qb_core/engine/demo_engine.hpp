#pragma once

// The demo engine: plays a connect without any network, for screenshots and
// for runs without a helper. Connects after 800 ms and then counts traffic
// up by 48000 bytes received and 9000 sent each second.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/runtime/cancel_token.hpp"

namespace qb {

class FakeVpnEngine : public VpnEngine {
 public:
  static constexpr std::chrono::milliseconds kConnectDelay{800};
  static constexpr std::chrono::seconds kTick{1};
  static constexpr std::int64_t kBytesInPerTick = 48000;
  static constexpr std::int64_t kBytesOutPerTick = 9000;

  explicit FakeVpnEngine(boost::asio::any_io_executor ex);
  // Stops the pending timers.
  ~FakeVpnEngine() override;
  FakeVpnEngine(const FakeVpnEngine&) = delete;
  FakeVpnEngine& operator=(const FakeVpnEngine&) = delete;

  rt::Subscription status(VpnStatusListener listener) override;
  boost::asio::awaitable<VpnStatus> currentStatus() override;
  boost::asio::awaitable<CapabilitySet> capabilities() override;
  boost::asio::awaitable<void> connect(ConnectRequest request) override;
  boost::asio::awaitable<void> disconnect() override;

 private:
  struct State;
  static boost::asio::awaitable<void> finishConnect(std::shared_ptr<State> s, ConnectRequest request);
  static boost::asio::awaitable<void> tick(std::shared_ptr<State> s, rt::CancelToken ticker);
  static boost::asio::awaitable<void> disconnectOn(std::shared_ptr<State> s);

  std::shared_ptr<State> _s;
};

}  // namespace qb
