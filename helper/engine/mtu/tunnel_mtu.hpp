#pragma once

// The tunnel adapter's MTU as the engine sets it: the value applied when a
// tunnel comes up, the ceiling of an R-UDP bulk lane in an Automatic session,
// the lowering to that ceiling when the lane shows up only later, the TUN
// MTU the VPN client negotiated (right after the connect, or late), the MTU
// a client sets live, and the facts teardown and the status read (the MTU
// in force, whether the helper changed it, the change in flight, the lane's
// carrier). One change of the adapter's MTU runs at a time, apart from the
// one the attempt makes while the tunnel comes up.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/engine/session/session.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "helper/softether/session_info.hpp"
#include "helper/softether/tunnel_backend.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper {

class StatusPublisher;

class TunnelMtu {
 public:
  // The session facts an attempt read after its lease, or none.
  using InfoTask = rt::SharedTask<std::optional<SessionInfo>>;
  // Sets the negotiated TUN MTU of the session; true when it set the MTU.
  using NegotiatedTun = std::function<boost::asio::awaitable<bool>(std::shared_ptr<Session>)>;
  // Whether the session is still the engine's current one.
  using IsCurrent = std::function<bool(const Session&)>;

  static constexpr int kDefaultMtu = 1500;

  TunnelMtu(std::shared_ptr<TunnelLink> link, std::shared_ptr<TunnelBackend> backend, StatusPublisher& status,
            Log log);

  // "udp", "dns" or "icmp": the R-UDP bulk lane of the running connection.
  const std::optional<std::string>& laneCarrier() const noexcept { return _laneCarrier; }
  // The MTU in force on the adapter.
  int tunnelMtu() const noexcept { return _tunMtu; }
  // The helper changed the adapter's MTU: teardown puts 1500 back.
  bool changed() const noexcept { return _changed; }
  // The live MTU change running now, if any.
  const std::optional<rt::Completer<void>>& inFlight() const noexcept { return _inFlight; }
  // After teardown restored the default.
  void restored() noexcept {
    _changed = false;
    _tunMtu = kDefaultMtu;
  }

  // Replaces the way negotiated packet sizes set the MTU right after a
  // connect (default: applyNegotiatedTun).
  void setNegotiatedTun(NegotiatedTun hook) { _negotiatedTun = std::move(hook); }
  // Default: a session that is neither cancelled nor abandoned.
  void setIsCurrent(IsCurrent isCurrent) { _isCurrent = std::move(isCurrent); }
  bool isCurrent(const Session& session) const;

  // Records the lane of the connection: from the plan's lane in a plan,
  // else from the transport the session reports (unchanged without one).
  void noteLane(const Session& session, const std::optional<SessionInfo>& info);

  // Sets the MTU of a tunnel that just came up. Never throws.
  boost::asio::awaitable<void> applyMtu(std::shared_ptr<Session> session, InfoTask info);
  // The ceiling of the lane of an Automatic session without a negotiated
  // TUN MTU; none otherwise (a Manual session never has one).
  std::optional<int> laneCeiling(const Session& session) const;
  // Lowers the MTU of a connected session to the ceiling of a lane that
  // became known late. `current` tells whether the session is still the
  // engine's. Never throws; does not try again after a failed change.
  boost::asio::awaitable<void> lowerForLateLane(std::shared_ptr<Session> session,
                                                std::function<bool()> current);

  // Sets the TUN MTU of negotiated rows (the option's when the rows name
  // none); false when sizes are not negotiated, the TUN lies outside
  // 576..1500, the change failed or the session is no longer current.
  boost::asio::awaitable<bool> applyNegotiatedTun(std::shared_ptr<Session> session);
  // The negotiated TUN MTU that arrives after the connect: waits for any
  // change in flight, then sets it once while the session is current and
  // connected and no teardown runs, and publishes the status again.
  boost::asio::awaitable<void> lateNegotiatedTun(std::shared_ptr<Session> session,
                                                 std::function<bool()> tearingDown);
  // A live MTU asked by a client on a connected session: the negotiated
  // TUN when there is one, else the request within 500..1500 and the lane
  // ceiling. Answers the MTU in force; throws EngineRefusal "internal" when the
  // adapter refuses.
  boost::asio::awaitable<int> setLive(std::shared_ptr<Session> session, std::int64_t requested);

 private:
  // Drops the live MTU where it does not fit the lane of this attempt.
  std::optional<int> liveValue(Session& session);
  boost::asio::awaitable<void> setAndRecord(std::shared_ptr<Session> session, int value);
  void setApplied(std::optional<int> mtu);
  // Waits until no change is in flight, then marks one; `done` ends it.
  boost::asio::awaitable<rt::Completer<void>> beginChange();
  void endChange(rt::Completer<void>& change);

  std::shared_ptr<TunnelLink> _link;
  std::shared_ptr<TunnelBackend> _backend;
  StatusPublisher& _status;
  Log _log;
  NegotiatedTun _negotiatedTun;
  IsCurrent _isCurrent;

  std::optional<std::string> _laneCarrier;
  int _tunMtu = kDefaultMtu;
  bool _changed = false;
  std::optional<rt::Completer<void>> _inFlight;
};

}  // namespace qb::helper
