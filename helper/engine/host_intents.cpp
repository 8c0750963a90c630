/*
 * Numbers connect and stop requests so that the newest is the current one, and lets a coroutine
 * sleep until no counted operation runs. The last operation to end raises _idleCount before it
 * notifies, and that count is what the waiter compares.
 */
#include "helper/engine/host_intents.hpp"

#include <array>
#include <cstdint>

namespace qb::helper {

std::string randomEpoch(RandomSource& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::string epoch;
  epoch.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    epoch.push_back(kHex[b >> 4]);
    epoch.push_back(kHex[b & 0x0f]);
  }
  return epoch;
}

HostIntents::HostIntents(std::string hostEpoch, OnNewIntent onNewIntent)
    : _hostEpoch(std::move(hostEpoch)), _onNewIntent(std::move(onNewIntent)) {}

AutoIntent HostIntents::newIntent(std::optional<std::string> planId) {
  ++_seq;
  AutoIntent intent{_hostEpoch, _seq};
  _intent = intent;
  _planId = std::move(planId);
  // The intent and its plan are stored by now, so a callback that reads current() or planId() sees
  // the new ones.
  if (_onNewIntent) _onNewIntent(intent);
  return intent;
}

boost::asio::awaitable<void> HostIntents::opsIdle() {
  if (_ops == 0) co_return;
  const auto waitingFor = _idleCount;
  while (_idleCount == waitingFor) co_await _idle.wait();
}

void HostIntents::opEnded() noexcept {
  if (--_ops > 0) return;
  ++_idleCount;
  _idle.notifyAll();
}

}  // namespace qb::helper
