#pragma once

// An engine the test drives: statuses reach the listeners when the test
// emits them (in a later loop step, as the real engines deliver), the
// present status is what the test set, and every call is counted.

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <stdexcept>

#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/runtime/broadcast.hpp"

namespace qb::app::testing {

class ScriptedEngine : public VpnEngine {
 public:
  explicit ScriptedEngine(boost::asio::any_io_executor ex) : _status(std::move(ex)) {}

  rt::Subscription status(VpnStatusListener listener) override { return _status.listen(std::move(listener)); }
  boost::asio::awaitable<VpnStatus> currentStatus() override {
    ++currentStatusCalls;
    co_return present;
  }
  boost::asio::awaitable<CapabilitySet> capabilities() override { co_return CapabilitySet{}; }
  boost::asio::awaitable<void> connect(ConnectRequest) override {
    ++connects;
    co_return;
  }
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    if (disconnectFails) throw std::runtime_error("helper gone");
    co_return;
  }

  void emit(VpnStatus status) { _status.emit(std::move(status)); }
  std::size_t listeners() const { return _status.listenerCount(); }

  VpnStatus present = disconnectedStatus();
  int currentStatusCalls = 0;
  int connects = 0;
  int disconnects = 0;
  bool disconnectFails = false;

 private:
  rt::Broadcast<VpnStatus> _status;
};

}  // namespace qb::app::testing
