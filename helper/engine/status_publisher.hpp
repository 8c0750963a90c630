#pragma once

// Every status leaves the engine here. The publisher keeps the last status
// and the session facts that the status map reports beside it (server id,
// connected-since, CPU, transport, connections limit, the VPN client's last
// session information and buffer sizes, the CDN lane, the plan's last event
// and effective profile, the applied MTU), clears the facts that only hold
// while connected, and delivers each status to the stream's listeners on a
// later loop step, in emission order. `last()` changes at once. The facts
// come in through named notes, each from the part of the engine that learns
// it; everyone else only reads them.
//
// It also checks each status against the one before it: a transition the
// engine never makes (connected back to connecting, a stop ending in error,
// ...) is logged as an error and counted, and the status is still published,
// because clients must see what the engine did.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "helper/cdn/lane_target.hpp"
#include "helper/engine/process_mono_clock.hpp"
#include "helper/softether/session_info.hpp"
#include "helper/util/log.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/broadcast.hpp"
#include "qb_core/runtime/listener_list.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

// What other components own of the status map.
struct StatusMapExtras {
  // A stored kill-switch intent holds the block with no live tunnel.
  bool killSwitchHeld = false;
  // Connected only: keys laid in after "tlsSni" (the half-duplex keys of a
  // session without a plan), in their order.
  boost::json::object halfKeys;
  // Connected only: the "sizes" value, laid in after the buffer sizes.
  std::optional<boost::json::object> sizes;

  bool operator==(const StatusMapExtras&) const = default;
};

// The session facts the status map reports beside a status. Any status but
// connected clears the ones marked "connected only"; disconnected and error
// clear the applied MTU.
struct StatusFacts {
  std::optional<std::string> serverId;
  std::optional<VpnStatus::Time> connectedSince;
  // Connected only: CPU percent of the VPN processes.
  std::optional<double> cpuPercent;
  // Connected only.
  std::optional<CpuSampleV1> cpuSample;
  // Connected only: "tcp", "udp", ..., or "cdnws" for a session through a CDN.
  std::optional<std::string> transport;
  // Connected only.
  std::optional<std::int64_t> connectionsLimit;
  // Connected only: the last session information of a session without a plan.
  std::optional<SessionInfo> lastInfo;
  // Connected only: the VPN client's UDP buffer sizes by status key
  // ("rudpRxBufBytes", ...).
  std::map<std::string, long long> bufferRows;
  // The VPN client left the TLS server name out.
  bool sniOmitted = false;
  // The CDN lane the bridge uses.
  std::optional<LaneTarget> laneTarget;
  // The last event of the running plan; laid over every status.
  std::optional<AutoEvent> lastAutoEvent;
  // The effective profile of the connected plan step; laid over connected
  // statuses while a plan event is set.
  std::optional<EffectiveTunnelProfile> effective;
  std::optional<std::int64_t> mtuApplied;
  // Connected only: why the last status check of the client could not run
  // (its management port can be reached by someone else, named by uid).
  std::optional<std::string> managementPortHeld;
};

// Whether the engine ever publishes `to` right after `from`.
bool transitionAllowed(VpnState from, VpnState to) noexcept;

class StatusPublisher {
 public:
  // A CPU sample older than this (or dated in the future) is not reported.
  static constexpr std::int64_t kCpuSampleMaxAgeMs = 5000;

  StatusPublisher(boost::asio::any_io_executor executor, Log log, MonoMs monoMs = processMonoMs);
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // Publishes one status: clears the facts that no longer hold, lays the
  // plan's last event (and, when connected, its effective profile) over
  // it, checks the transition, makes it the last status and hands it to
  // the stream unless the stream is closed.
  void emit(VpnStatus status);
  const VpnStatus& last() const noexcept { return _last; }
  // Every status emitted; asynchronous delivery, no replay.
  rt::Broadcast<VpnStatus>& stream() noexcept { return _stream; }
  // After this, statuses only change last(): the service is shutting down.
  void close() noexcept { _closed = true; }
  bool closed() const noexcept { return _closed; }
  // Transitions that should never happen, since the start.
  int badTransitions() const noexcept { return _badTransitions; }
  // Called with each status the moment it becomes the last one, before any
  // delivery: lets a test check the host against it. Observes until the
  // subscription ends, so an observer writing into a test's locals is gone
  // before they are, also when the test stops early.
  rt::Subscription observe(std::function<void(const VpnStatus&)> observer) {
    return _observers.add(std::move(observer));
  }

  // The map clients get for `status`: its own map without the null CPU and
  // transport keys, its error message masked and scrubbed (a fixed text of
  // ours passes unchanged), the session facts when connected, and
  // "killSwitchHeld" when held and not connecting, connected or
  // disconnecting.
  boost::json::object statusMap(const VpnStatus& status, const StatusMapExtras& extras) const;

  // The facts laid over the statuses, as the notes below left them; emit()
  // clears the ones that no longer hold.
  const StatusFacts& facts() const noexcept { return _facts; }
  // Counts the changes of the last status and of the facts: a status map
  // built at one count is the map of every later moment at that count, for
  // the same extras and the same answer of cpuSampleShown.
  std::uint64_t revision() const noexcept { return _revision; }
  // Whether the map shows the CPU sample now: it ages out by itself.
  bool cpuSampleShown() const;

  // The server the statuses name: an entry announced, a plan's attempt.
  void noteServer(std::string serverId) {
    _facts.serverId = std::move(serverId);
    ++_revision;
  }
  // The tunnel came up at `since`; through the CDN its transport is
  // "cdnws" from then on.
  void noteConnected(VpnStatus::Time since, bool throughCdn);
  // The tunnel is down (lost, or a replay found no route): no connected-since.
  void noteTunnelDown() noexcept {
    _facts.connectedSince = std::nullopt;
    ++_revision;
  }
  // The session's run is over: no server and no connected-since.
  void clearSession() noexcept;
  // A new connect of the VPN client's account: what the last one said of
  // the TLS server name no longer holds.
  void noteAccountConnect() noexcept {
    _facts.sniOmitted = false;
    ++_revision;
  }
  // What a session information read shows every session: the UDP buffer
  // sizes, the TLS server name left out, and the transport unless the
  // session runs through the CDN (then it stays "cdnws").
  void noteSessionInfo(const SessionInfo& info, bool throughCdn);
  // A session without a plan: its last session information, and the
  // connections limit the server granted (none: not below what was asked).
  void noteLastInfo(SessionInfo info) {
    _facts.lastInfo = std::move(info);
    ++_revision;
  }
  void noteConnectionsLimit(std::optional<std::int64_t> limit) noexcept {
    _facts.connectionsLimit = limit;
    ++_revision;
  }
  // The supervision's reads: CPU percent and sample, and why the client's
  // status check could not run.
  void noteCpu(std::optional<double> percent) noexcept {
    _facts.cpuPercent = percent;
    ++_revision;
  }
  void noteCpuSample(std::optional<CpuSampleV1> sample) noexcept {
    _facts.cpuSample = std::move(sample);
    ++_revision;
  }
  void noteManagementPortHeld(std::optional<std::string> heldBy) {
    _facts.managementPortHeld = std::move(heldBy);
    ++_revision;
  }
  // The MTU applied to the adapter; none: none applied.
  void noteMtu(std::optional<std::int64_t> mtu) noexcept {
    _facts.mtuApplied = mtu;
    ++_revision;
  }
  // The CDN lane the bridge routes through; none once the bridge is gone.
  void noteLane(std::optional<LaneTarget> target) {
    _facts.laneTarget = std::move(target);
    ++_revision;
  }
  // The running plan's last event, and the effective profile of its
  // connected step.
  void noteAutoEvent(AutoEvent event) {
    _facts.lastAutoEvent = std::move(event);
    ++_revision;
  }
  void noteEffective(std::optional<EffectiveTunnelProfile> effective) {
    _facts.effective = std::move(effective);
    ++_revision;
  }
  // A new connect or stop: the last plan's event and profile no longer
  // describe the statuses.
  void clearPlan() noexcept;

 private:
  void checkTransition(VpnState from, VpnState to);
  void addConnectedFacts(boost::json::object& map, const StatusMapExtras& extras) const;

  Log _log;
  MonoMs _monoMs;
  rt::Broadcast<VpnStatus> _stream;
  VpnStatus _last;
  bool _closed = false;
  int _badTransitions = 0;
  rt::ListenerList<std::function<void(const VpnStatus&)>> _observers;
  // Masks status messages when the log has no redactor of its own.
  Redactor _ownRedactor;

  StatusFacts _facts;
  std::uint64_t _revision = 0;
};

}  // namespace qb::helper
