/*
 * Keeps the session's owner and the last connected owner in memory and mirrors them to two stores.
 * Each claim must be followed by exactly one claimSucceeded or claimFailed, as these lower the
 * in-flight count that claim raised. While that count is above zero, statusSeen only marks the
 * last owner for recording. A store's exception is logged and goes no further, so memory and file
 * may then differ.
 */
#include "helper/ipc/server/session_ownership.hpp"

#include <exception>

namespace qb::helper {

SessionOwnership::SessionOwnership(std::shared_ptr<SessionOwnerStore> ownerStore,
                                   std::shared_ptr<SessionOwnerStore> lastOwnerStore, Log log)
    : _ownerStore(std::move(ownerStore)), _lastOwnerStore(std::move(lastOwnerStore)), _log(std::move(log)) {}

void SessionOwnership::load(bool killSwitchHeld) {
  try {
    auto last = _lastOwnerStore->load();
    if (!last) {
      auto owner = _ownerStore->load();
      if (owner && *owner != "unknown") {
        last = owner;
        _lastOwnerStore->save(last);
      }
    }
    if (last == std::optional<std::string>("unknown")) last.reset();
    _lastOwner = last;
  } catch (const std::exception& e) {
    _log.warn(std::string("last session owner not read: ") + e.what());
    _lastOwner.reset();
  }

  try {
    auto owner = _ownerStore->load();
    if (!owner) return;
    if (killSwitchHeld) {
      _owner = owner;
      _ownerGoneAt = rt::LoopClock::now();
      _log.info("the held kill switch stays reserved for its session owner");
    } else {
      // The stored name is cleared too, so a later start with a held kill switch cannot pick up
      // this old owner.
      _ownerStore->save(std::nullopt);
    }
  } catch (const std::exception& e) {
    _log.warn(std::string("session owner not restored: ") + e.what());
  }
}

void SessionOwnership::present(const std::string& identity) {
  if (_owner && *_owner == identity) _ownerGoneAt.reset();
}

void SessionOwnership::linkGone(const std::string& identity, bool anotherLinkLeft) {
  if (_owner && *_owner == identity && !anotherLinkLeft) _ownerGoneAt = rt::LoopClock::now();
}

void SessionOwnership::turnedAway(const std::string& identity) {
  // Only a running clock starts again; an owner who still has a link keeps it unset.
  if (_owner && *_owner == identity && _ownerGoneAt) _ownerGoneAt = rt::LoopClock::now();
}

bool SessionOwnership::mayControl(const std::string& identity, bool isSystem, bool sessionLive) const {
  if (!_owner) return true;
  if (!sessionLive) return true;
  if (identity == *_owner) return true;
  if (isSystem) return true;
  // With the clock unset nobody takes over. Set 9 minutes ago it still refuses, from 10 minutes on
  // it allows.
  return _ownerGoneAt && rt::LoopClock::now() - *_ownerGoneAt >= kTakeover;
}

bool SessionOwnership::mayReadLogs(const std::string& identity, bool isSystem, bool sessionLive) const {
  if (isSystem) return true;
  // For a live session owned by root, _owner is none and differs from any last owner, so that user
  // is refused.
  return identity != "unknown" && _lastOwner && identity == *_lastOwner &&
         (!sessionLive || _owner == _lastOwner);
}

SessionOwnership::Claim SessionOwnership::claim(const std::string& identity, bool isSystem) {
  Claim c{isSystem ? std::nullopt : std::optional<std::string>(identity), _owner, _ownerGoneAt};
  _owner = c.owner;
  _ownerGoneAt.reset();
  ++_connectsInFlight;
  return c;
}

void SessionOwnership::claimSucceeded(const Claim&, bool connectedNow) {
  connectEnded(connectedNow);
  saveOwner();
}

void SessionOwnership::claimFailed(const Claim& claim, bool killSwitchHeld, bool connectedNow) {
  if (killSwitchHeld) {
    // If a later claim or a release has changed the owner meanwhile, this failure leaves it as it
    // is.
    if (_owner == claim.owner) saveOwner();
  } else if (_owner == claim.owner) {
    _owner = claim.previousOwner;
    _ownerGoneAt = claim.previousGoneAt;
  }
  // Runs after the rollback, so a pending record names the owner put back, not the one whose
  // connect failed.
  connectEnded(connectedNow);
}

void SessionOwnership::release() {
  _owner.reset();
  _ownerGoneAt.reset();
  saveOwner();
}

void SessionOwnership::statusSeen(const VpnStatus& status) {
  if (status.state == VpnState::connected) {
    // A changed connectedSince counts as a new session even when no other state was seen in
    // between. During a connect the owner may still be rolled back, so the recording waits for
    // connectEnded.
    if (!_sawConnected || _connectedSince != status.connectedSince) {
      if (_connectsInFlight == 0)
        recordLastOwner();
      else
        _recordPending = true;
    }
    _sawConnected = true;
    _connectedSince = status.connectedSince;
  } else {
    _sawConnected = false;
    _connectedSince.reset();
  }
}

void SessionOwnership::connectEnded(bool connectedNow) {
  --_connectsInFlight;
  if (!_recordPending) return;
  _recordPending = false;
  if (connectedNow) recordLastOwner();
}

void SessionOwnership::saveOwner() {
  try {
    _ownerStore->save(_owner);
  } catch (const std::exception& e) {
    _log.warn(std::string("session owner not stored: ") + e.what());
  }
}

void SessionOwnership::recordLastOwner() {
  std::optional<std::string> owner = _owner;
  if (owner == std::optional<std::string>("unknown")) owner.reset();
  if (owner == _lastOwner) return;
  _lastOwner = owner;
  try {
    _lastOwnerStore->save(owner);
  } catch (const std::exception& e) {
    _log.warn(std::string("last session owner not stored: ") + e.what());
  }
}

}  // namespace qb::helper
