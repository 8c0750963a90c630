#pragma once

// Who owns the VPN session: the user whose connect started it, who alone may
// control it while it is live, with a takeover once the owner has had no
// link for ten minutes. Also the owner of the last connected session, the one
// user (besides root) who may read its logs. Both survive a restart through
// their stores; the owner only while a kill switch is held.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "helper/ipc/server/session_owner.hpp"
#include "helper/util/log.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

class SessionOwnership {
 public:
  static constexpr auto kTakeover = std::chrono::minutes{10};

  // A connect under way: who it makes the owner, and what to put back if
  // it fails.
  struct Claim {
    std::optional<std::string> owner;
    std::optional<std::string> previousOwner;
    std::optional<rt::LoopClock::time_point> previousGoneAt;
  };

  SessionOwnership(std::shared_ptr<SessionOwnerStore> ownerStore,
                   std::shared_ptr<SessionOwnerStore> lastOwnerStore, Log log);

  // At start: the last owner (taken once from the owner store when there is
  // none), and the owner, kept only while a kill switch is held; its user has
  // no link yet, so the takeover clock runs from now.
  void load(bool killSwitchHeld);

  std::optional<std::string> owner() const { return _owner; }
  std::optional<std::string> lastOwner() const { return _lastOwner; }
  // A connect is under way: the session counts as live.
  bool connecting() const { return _connectsInFlight > 0; }

  // A link of this identity arrived or spoke: the takeover clock stops.
  void present(const std::string& identity);
  // A link of this identity ended; the clock starts when it was the owner's last.
  void linkGone(const std::string& identity, bool anotherLinkLeft);
  // A link of this identity was turned away: an owner who tried to come back
  // does not lose the session for it, so the clock starts again from now.
  void turnedAway(const std::string& identity);

  // Root always may; anyone may when there is no owner or no live session.
  bool mayControl(const std::string& identity, bool isSystem, bool sessionLive) const;
  // Root, or the last session's user while no other user's session is live.
  bool mayReadLogs(const std::string& identity, bool isSystem, bool sessionLive) const;

  // Before the engine is called, so a concurrent request already sees the
  // new owner (none for root).
  Claim claim(const std::string& identity, bool isSystem);
  void claimSucceeded(const Claim& claim, bool connectedNow);
  // A held kill switch keeps the block reserved for the one who asked;
  // otherwise the previous owner comes back.
  void claimFailed(const Claim& claim, bool killSwitchHeld, bool connectedNow);
  // The session was ended on request: no owner.
  void release();

  // Every status: a newly connected session records its owner as the last
  // owner, at the end of a connect still under way.
  void statusSeen(const VpnStatus& status);

 private:
  void saveOwner();
  void recordLastOwner();
  void connectEnded(bool connectedNow);

  std::shared_ptr<SessionOwnerStore> _ownerStore;
  std::shared_ptr<SessionOwnerStore> _lastOwnerStore;
  Log _log;

  std::optional<std::string> _owner;
  std::optional<rt::LoopClock::time_point> _ownerGoneAt;
  std::optional<std::string> _lastOwner;
  int _connectsInFlight = 0;
  bool _sawConnected = false;
  std::optional<VpnStatus::Time> _connectedSince;
  bool _recordPending = false;
};

}  // namespace qb::helper
