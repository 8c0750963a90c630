#pragma once

// The engine's kill switch: the block, the stored intent that makes a later
// start put it back, the flags the rest of the engine reads, and the one
// serial chain every kill-switch operation of the engine runs on.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/engine/kill_switch/kill_switch_store.hpp"
#include "helper/engine/policy/keep_block.hpp"
#include "helper/platform/kill_switch.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/serial_chain.hpp"

namespace qb::helper {

class KillSwitchKeeper {
 public:
  using Hosts = std::map<std::string, std::vector<std::string>>;

  KillSwitchKeeper(std::shared_ptr<KillSwitch> killSwitch, std::shared_ptr<KillSwitchStore> store, Log log);

  // Engaged for a session or by recovery; cleared only by removeKillSwitch.
  bool active() const noexcept { return _active; }
  // The last apply left the block on.
  bool blockOn() const noexcept { return _blockOn; }
  // The state read after the last failed apply.
  std::optional<KillSwitchState> lastBlockState() const noexcept { return _lastBlockState; }
  bool intentStored() const noexcept { return _intentStored; }
  // The last clear of the stored intent failed and must be retried.
  bool clearPending() const noexcept { return _clearPending; }
  // Why the last clear failed; none once one worked.
  const std::optional<std::string>& clearError() const noexcept { return _clearError; }
  const Hosts& storedHosts() const noexcept { return _storedHosts; }
  // A block is held while no session runs.
  bool held() const noexcept { return _held; }
  // The last removal of the block failed: the block, the intent and the
  // flags stay until a later removal works.
  bool removalPending() const noexcept { return _removalError.has_value(); }
  // Why the last removal failed; none once one worked.
  const std::optional<std::string>& removalError() const noexcept { return _removalError; }
  // The flags the hold and lift rules read.
  KillSwitchFlags flags() const noexcept { return {_active, _intentStored, _clearPending, _held}; }

  void setActive() noexcept { _active = true; }
  // A session starts: no block is held while one runs.
  void noteSessionStart() noexcept { _held = false; }
  // No session runs any more (its run ended, a stop abandoned it, or a
  // disconnect found none): the block is held when it was kept, and when
  // its removal failed, since it still stands.
  void noteNoSession(bool kept) noexcept {
    if (kept || removalPending()) _held = true;
  }
  // A lift the user asked for: while the stored intent could not be
  // cleared, a restart would block again, so the block counts as held
  // until a clear works. Gives whether the clear is pending.
  bool holdUntilCleared() noexcept {
    if (_clearPending) _held = true;
    return _clearPending;
  }

  // Runs `op` after every kill-switch operation queued before it has settled.
  template <class T>
  boost::asio::awaitable<T> serial(boost::asio::awaitable<T> op) {
    return _chain.run(std::move(op));
  }

  // Stores the intent; true when stored. A failure is logged, not raised:
  // the block still goes on, it just does not survive a restart.
  boost::asio::awaitable<bool> saveIntent(KillSwitchRules rules, Hosts hosts);
  // Applies the block. On failure reads the state to know what stands (a
  // half-applied block is rolled back when `rollBackHalf`) and raises again.
  boost::asio::awaitable<void> applyBlock(KillSwitchRules rules, bool rollBackHalf = true);
  // The firewall's state; a failure to read it is unknown.
  boost::asio::awaitable<KillSwitchState> blockState();
  // Removes the stored intent; a failure marks the clear pending and raises.
  boost::asio::awaitable<void> clearIntent();

  // The engagement of a run that asks for the kill switch: marks it active,
  // then, on the chain, stores the intent and applies the block. Gives
  // whether the intent was stored; raises when the block failed. `onSaved`
  // runs as soon as the intent is stored, so that the session owns it even
  // when the apply then fails.
  boost::asio::awaitable<bool> engage(KillSwitchRules rules, Hosts hosts, std::function<void()> onSaved = {});
  // Takes an intent read back at start-up: active, stored, and its block
  // applied again without rolling back half a table. Gives whether the
  // block is on (and held).
  boost::asio::awaitable<bool> reinstate(KillSwitchIntent intent);

  // On the chain, while a block with a UDP door stands: the UDP ports the
  // VPN client's sockets use on the servers' addresses that the door lacks
  // are added to it (up to kDoorUdpPortsMax) and to the stored intent.
  // Failures are logged.
  boost::asio::awaitable<void> learnDoorUdpPorts();
  // The rules of the block in place; none without one.
  const std::optional<KillSwitchRules>& blockRules() const noexcept { return _rules; }

  // On the chain: removes the block and, only when that worked, clears the
  // intent and the active, block and held flags, then raises a clear error.
  // A failed removal raises at once and leaves the intent and every flag as
  // they were, so a restart still blocks and the next stop tries again.
  boost::asio::awaitable<void> removeKillSwitch();
  // removeKillSwitch when anything is active or stored, or an earlier
  // removal failed; failures are logged.
  boost::asio::awaitable<void> removeLeftoverKillSwitch();
  // Retries a pending clear on the chain; failures are logged. A clear that
  // works ends a hold that no block stands behind.
  boost::asio::awaitable<void> retryPendingClear();

 private:
  boost::asio::awaitable<void> _removeNow();

  std::shared_ptr<KillSwitch> _killSwitch;
  std::shared_ptr<KillSwitchStore> _store;
  Log _log;
  rt::SerialChain _chain;

  bool _active = false;
  bool _blockOn = false;
  std::optional<KillSwitchState> _lastBlockState;
  bool _intentStored = false;
  bool _clearPending = false;
  Hosts _storedHosts;
  bool _held = false;
  std::optional<KillSwitchRules> _rules;
  bool _doorFullTold = false;
  std::optional<std::string> _removalError;
  std::optional<std::string> _clearError;
};

}  // namespace qb::helper
