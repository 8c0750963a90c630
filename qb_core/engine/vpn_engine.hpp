#pragma once

// The one small interface through which every client drives "the engine", so
// that the connection controller neither knows nor cares whether a helper
// service is behind it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/async_queue.hpp"
#include "qb_core/runtime/subscription.hpp"

namespace qb {

using VpnStatusListener = std::function<void(const VpnStatus&)>;

class VpnEngine {
 public:
  virtual ~VpnEngine() = default;

  // Every later status change, each in a later loop step; a new listener
  // hears only changes after it joined, never the last status.
  virtual rt::Subscription status(VpnStatusListener listener) = 0;
  virtual boost::asio::awaitable<VpnStatus> currentStatus() = 0;
  virtual boost::asio::awaitable<CapabilitySet> capabilities() = 0;
  // Starts a session; progress arrives on `status`.
  virtual boost::asio::awaitable<void> connect(ConnectRequest request) = 0;
  // Stops the session; progress arrives on `status`.
  virtual boost::asio::awaitable<void> disconnect() = 0;
};

// A coroutine-side view of an engine's statuses: buffers every status from the
// moment it is made, so a loop of `next()` misses none.
class VpnStatusReader {
 public:
  explicit VpnStatusReader(VpnEngine& engine) : _q(std::make_shared<rt::AsyncQueue<VpnStatus>>()) {
    _sub = engine.status([q = _q](const VpnStatus& s) { q->tryPush(s); });
  }
  boost::asio::awaitable<std::optional<VpnStatus>> next() { return nextOn(_q); }
  std::size_t buffered() const noexcept { return _q->size(); }
  void close() {
    _sub.cancel();
    _q->close();
  }

 private:
  static boost::asio::awaitable<std::optional<VpnStatus>> nextOn(
      std::shared_ptr<rt::AsyncQueue<VpnStatus>> q) {
    co_return co_await q->pop();
  }
  std::shared_ptr<rt::AsyncQueue<VpnStatus>> _q;
  rt::Subscription _sub;
};

}  // namespace qb
