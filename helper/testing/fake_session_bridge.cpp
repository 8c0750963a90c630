/*
 * Plays the bridge side of an engine test as plain state, with no socket opened. The factory makes
 * bridges and keeps each in `made`; start and stop flip a bridge's `listening`, which check() and
 * listening() then read.
 */
#include "helper/testing/fake_session_bridge.hpp"

namespace qb::helper::testing {

boost::asio::awaitable<void> FakeSessionBridge::start() {
  if (_owner.startError) throw std::runtime_error(*_owner.startError);
  listening = true;
  co_return;
}

boost::asio::awaitable<void> FakeSessionBridge::stop() {
  ++stops;
  listening = false;
  // The bridge is already marked as not listening here, so a staged failure still leaves it down
  // and counted.
  if (_owner.stopError) throw std::runtime_error(*_owner.stopError);
  co_return;
}

BridgeFactory FakeBridges::factory() {
  // The function and its bridges refer back to this object, which must outlive them.
  return [this](std::shared_ptr<CdnDialer> dialer, BridgeRouteSink onRoute, Log) {
    auto bridge =
        std::make_shared<FakeSessionBridge>(*this, std::move(dialer), std::move(onRoute), nextPort++);
    bridge->laneError = laneError;
    made.push_back(bridge);
    return std::static_pointer_cast<SessionBridge>(bridge);
  };
}

boost::asio::awaitable<void> FakeBridges::setGuardPort(std::optional<int> port) {
  guardCalls.push_back(port);
  if (guardError) throw std::runtime_error(*guardError);
  guardPort = port;
  co_return;
}

PortCheck FakeBridges::check(int port) const {
  // A foreign port wins even over a listening bridge on the same number.
  if (foreignPorts.contains(port))
    return {PortHolder::other, "port " + std::to_string(port) + " is held by a process of uid 1000"};
  for (const auto& bridge : made)
    if (bridge->port() == port && bridge->listening) return {PortHolder::owner, ""};
  return {PortHolder::nobody, "nothing listens on port " + std::to_string(port)};
}

int FakeBridges::listening() const {
  int n = 0;
  for (const auto& bridge : made) n += bridge->listening ? 1 : 0;
  return n;
}

}  // namespace qb::helper::testing
