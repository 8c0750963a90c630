#pragma once

// The engine the app falls back to when no helper service answers: every
// connect ends at once in an "engine_missing" error.

#include <boost/asio/any_io_executor.hpp>

#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/runtime/broadcast.hpp"

namespace qb {

class UnavailableVpnEngine : public VpnEngine {
 public:
  explicit UnavailableVpnEngine(boost::asio::any_io_executor ex) : _status(std::move(ex)) {}

  rt::Subscription status(VpnStatusListener listener) override { return _status.listen(std::move(listener)); }
  boost::asio::awaitable<VpnStatus> currentStatus() override;
  boost::asio::awaitable<CapabilitySet> capabilities() override;
  boost::asio::awaitable<void> connect(ConnectRequest request) override;
  boost::asio::awaitable<void> disconnect() override;

  // The status every connect ends in.
  static VpnStatus missingStatus();

 private:
  void emit(VpnStatus status);

  VpnStatus _last = disconnectedStatus();
  rt::Broadcast<VpnStatus> _status;
};

}  // namespace qb
