/*
 * Puts the block on, takes it off and keeps the stored intent and the flags in step with it.
 * engage saves the intent and then applies the block, while _removeNow removes the block and then
 * clears the intent, so a crash between the two steps leaves an intent that a restart can act on.
 * saveIntent, applyBlock and clearIntent do not queue themselves: they are awaited from an
 * operation already on _chain or wrapped in serial by the caller.
 */
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"

#include <exception>

#include "qb_core/runtime/error_text.hpp"

namespace qb::helper {

namespace asio = boost::asio;

KillSwitchKeeper::KillSwitchKeeper(std::shared_ptr<KillSwitch> killSwitch,
                                   std::shared_ptr<KillSwitchStore> store, Log log)
    : _killSwitch(std::move(killSwitch)), _store(std::move(store)), _log(std::move(log)) {}

asio::awaitable<bool> KillSwitchKeeper::saveIntent(KillSwitchRules rules, Hosts hosts) {
  try {
    KillSwitchIntent intent{std::move(rules), hosts};
    co_await _store->save(std::move(intent));
  } catch (const std::exception& e) {
    _log.error("kill switch intent could not be stored: " + rt::errorText(e));
    co_return false;
  }
  // Reached only when the store took the intent; after a failed save these fields still describe
  // the earlier one.
  _storedHosts = std::move(hosts);
  _intentStored = true;
  // The new intent takes the place of the one that was to be cleared, so no clear is owed any more
  // and a retry must not remove it.
  _clearPending = false;
  _clearError.reset();
  co_return true;
}

asio::awaitable<void> KillSwitchKeeper::applyBlock(KillSwitchRules rules, bool rollBackHalf) {
  _lastBlockState.reset();
  std::exception_ptr failure;
  try {
    co_await _killSwitch->apply(rules);
    _blockOn = true;
    _rules = std::move(rules);
    co_return;
  } catch (...) {
    // co_await is not allowed inside a handler, so the error is kept and the state is read after
    // it.
    failure = std::current_exception();
  }
  const KillSwitchState state = co_await blockState();
  _lastBlockState = state;
  switch (state) {
    case KillSwitchState::on:
      _blockOn = true;
      break;
    case KillSwitchState::off:
      _blockOn = false;
      break;
    case KillSwitchState::partial:
      // Half a table does not count as a block, whether or not the roll back works; the error
      // raised at the end is still that of the apply.
      _blockOn = false;
      if (rollBackHalf) {
        _log.warn("the kill switch was left half applied: rolling it back");
        try {
          co_await _killSwitch->remove();
        } catch (const std::exception& e) {
          _log.warn("kill switch roll back failed: " + rt::errorText(e));
        }
      } else {
        _log.warn("the kill switch is half on after a failed re-apply");
      }
      break;
    case KillSwitchState::unknown:
      // Nothing is known, so _blockOn keeps the value it had before the call.
      break;
  }
  std::rethrow_exception(failure);
}

asio::awaitable<KillSwitchState> KillSwitchKeeper::blockState() {
  try {
    co_return co_await _killSwitch->state();
  } catch (const std::exception&) {
    co_return KillSwitchState::unknown;
  }
}

asio::awaitable<void> KillSwitchKeeper::clearIntent() {
  try {
    co_await _store->clear();
  } catch (const std::exception& e) {
    _log.error("kill switch intent could not be cleared: " + rt::errorText(e));
    _clearPending = true;
    _clearError = rt::errorText(e);
    throw;
  }
  _intentStored = false;
  _clearPending = false;
  _clearError.reset();
  _storedHosts.clear();
}

asio::awaitable<bool> KillSwitchKeeper::engage(KillSwitchRules rules, Hosts hosts,
                                               std::function<void()> onSaved) {
  _active = true;
  auto pair = [](KillSwitchKeeper* self, KillSwitchRules rules, Hosts hosts,
                 std::function<void()> onSaved) -> asio::awaitable<bool> {
    // A new load for the same servers (a reconnect) keeps the UDP ports the
    // session learnt there, or the VPN client's UDP would stop at the door
    // until the next check learns them again.
    const auto& before = self->_rules;
    if (before && before->door && rules.door && rules.door->udp && before->allowedIps == rules.allowedIps) {
      for (int port : before->door->udpPorts) {
        // The new rules' own ports take their places first; learnt ones fill what is left up to
        // the limit.
        if (rules.door->udpPorts.size() >= kDoorUdpPortsMax) break;
        rules.door->udpPorts.insert(port);
      }
    }
    self->_doorFullTold = false;
    const bool saved = co_await self->saveIntent(rules, std::move(hosts));
    if (saved && onSaved) onSaved();
    co_await self->applyBlock(std::move(rules));
    co_return saved;
  };
  co_return co_await serial(pair(this, std::move(rules), std::move(hosts), std::move(onSaved)));
}

asio::awaitable<bool> KillSwitchKeeper::reinstate(KillSwitchIntent intent) {
  // Set before the apply, so that after a failure a later stop still finds an intent to remove.
  _intentStored = true;
  _storedHosts = intent.hosts;
  _active = true;
  try {
    co_await serial(applyBlock(std::move(intent.rules), false));
  } catch (const std::exception& e) {
    _log.error("kill switch could not be re-applied: " + rt::errorText(e));
  }
  _held = _blockOn;
  co_return _blockOn;
}

asio::awaitable<void> KillSwitchKeeper::_removeNow() {
  // The table goes first: were the intent cleared first and the removal then
  // failed, a restart would find no intent and no reason to keep blocking,
  // while the user was never told the block was lifted.
  try {
    co_await _killSwitch->remove();
  } catch (const std::exception& e) {
    _removalError = rt::errorText(e);
    throw;
  }
  _removalError.reset();
  _rules.reset();
  std::exception_ptr clearError;
  try {
    co_await clearIntent();
  } catch (...) {
    // The block is already gone, so the flags below are reset before the error is raised.
    // clearIntent has set _clearPending, from which retryPendingClear goes on.
    clearError = std::current_exception();
  }
  _active = false;
  _blockOn = false;
  _held = false;
  if (clearError) std::rethrow_exception(clearError);
}

asio::awaitable<void> KillSwitchKeeper::removeKillSwitch() { co_await serial(_removeNow()); }

asio::awaitable<void> KillSwitchKeeper::removeLeftoverKillSwitch() {
  // A removal that failed before (at start-up, say) is tried again even
  // when nothing was engaged.
  if (!_active && !_intentStored && !_removalError) co_return;
  _log.info("removing kill switch rules left by an earlier session");
  try {
    co_await removeKillSwitch();
  } catch (const std::exception& e) {
    _log.warn("kill switch removal failed: " + rt::errorText(e));
  }
}

asio::awaitable<void> KillSwitchKeeper::learnDoorUdpPorts() {
  auto withUdpDoor = [](const std::optional<KillSwitchRules>& rules) {
    return rules && rules->door && rules->door->udp;
  };
  if (!_active || !withUdpDoor(_rules)) co_return;
  auto learn = [](KillSwitchKeeper* self, auto withUdpDoor) -> asio::awaitable<void> {
    // The block may have gone or changed while the call waited its turn.
    if (!self->_blockOn || !withUdpDoor(self->_rules)) co_return;
    KillSwitchRules rules = *self->_rules;
    ServerDoor& door = *rules.door;
    std::set<int> fresh;
    int left = 0;
    for (int port : self->_killSwitch->sessionUdpPorts(rules.allowedIps)) {
      // Port 53 is not learnt; readDoor drops it from a stored intent as well.
      if (port == 53 || isUdpAccelPort(port) || door.udpPorts.contains(port)) continue;
      // Ports found in this pass count too. With a limit of 4 and three ports in the door, the
      // first of two new ones goes in (3 + 0 < 4) and the second is left out (3 + 1 is not below
      // 4).
      if (door.udpPorts.size() + fresh.size() < kDoorUdpPortsMax)
        fresh.insert(port);
      else
        ++left;
    }
    if (left > 0 && !self->_doorFullTold) {
      self->_doorFullTold = true;
      self->_log.warn("kill switch: the door holds " + std::to_string(kDoorUdpPortsMax) + " UDP ports; " +
                      std::to_string(left) + " more of the session stay closed");
    }
    if (fresh.empty()) co_return;
    try {
      co_await self->_killSwitch->openDoorUdpPorts(fresh);
    } catch (const std::exception& e) {
      self->_log.warn("kill switch: the session's UDP ports could not be opened: " + rt::errorText(e));
      co_return;
    }
    std::string list;
    for (int port : fresh) list += (list.empty() ? "" : ", ") + std::to_string(port);
    // merge moves the ports out of fresh, so the list for the log is built before it. _rules
    // changes only now that the firewall has taken the ports.
    door.udpPorts.merge(fresh);
    self->_rules = rules;
    self->_log.info("kill switch: UDP to the server's port " + list + " let through (the session uses it)");
    // Called directly, as this already runs on the chain: through serial it would wait for itself
    // to finish. Without a stored intent nothing is written.
    if (self->_intentStored) co_await self->saveIntent(std::move(rules), self->_storedHosts);
  };
  co_await serial(learn(this, withUdpDoor));
}

asio::awaitable<void> KillSwitchKeeper::retryPendingClear() {
  if (!_clearPending) co_return;
  try {
    co_await serial(clearIntent());
  } catch (const std::exception& e) {
    _log.warn("kill switch intent still not cleared: " + rt::errorText(e));
    // clearIntent has set _clearPending again and the hold is untouched, so the next call tries
    // once more.
    co_return;
  }
  _log.info("kill switch intent cleared");
  if (!_blockOn) _held = false;
}

}  // namespace qb::helper
