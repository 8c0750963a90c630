#include "helper/engine/status_publisher.hpp"

#include <array>
#include <string_view>

namespace qb::helper {

namespace bj = boost::json;

namespace {

constexpr std::size_t index(VpnState s) noexcept { return static_cast<std::size_t>(s); }

// Sets `key` at the end of the map, also when the status's own map already
// holds it, so the keys stay in the documented order.
void put(bj::object& map, std::string_view key, bj::value value) {
  map.stable_erase(key);
  map.emplace(key, std::move(value));
}

// The VPN client's buffer sizes in the order clients expect them.
constexpr std::array<std::string_view, 4> kBufferKeys = {"rudpRxBufBytes", "rudpTxBufBytes",
                                                         "accelRxBufBytes", "accelTxBufBytes"};

}  // namespace

bool transitionAllowed(VpnState from, VpnState to) noexcept {
  using S = VpnState;
  // Rows: from; columns: to, in the order disconnected, connecting,
  // connected, reconnecting, disconnecting, error.
  //  - Anything may end in disconnected (a stop, a replaced plan run, a
  //    disconnect after an error or a held block) or begin a stop.
  //  - A run announces connecting before it can connect; after its first
  //    connection it announces reconnecting instead.
  //  - A stop ends in disconnected, never anything else.
  //  - A run may fail before its first announcement, so error follows
  //    disconnected, error or the held reconnecting status of a restart.
  //  - Reconnecting without a run is the held block found at start-up.
  static constexpr bool kAllowed[6][6] = {
      /* disconnected  */ {true, true, false, true, true, true},
      /* connecting    */ {true, true, true, false, true, true},
      /* connected     */ {true, false, true, true, true, true},
      /* reconnecting  */ {true, true, true, true, true, true},
      /* disconnecting */ {true, false, false, false, true, false},
      /* error         */ {true, true, false, false, true, true},
  };
  static_assert(index(S::error) == 5);
  return kAllowed[index(from)][index(to)];
}

StatusPublisher::StatusPublisher(boost::asio::any_io_executor executor, Log log, MonoMs monoMs)
    : _log(std::move(log)), _monoMs(std::move(monoMs)), _stream(std::move(executor)) {}

void StatusPublisher::emit(VpnStatus status) {
  ++_revision;
  if (status.state != VpnState::connected) {
    _facts.cpuPercent.reset();
    _facts.cpuSample.reset();
    _facts.transport.reset();
    _facts.connectionsLimit.reset();
    _facts.lastInfo.reset();
    _facts.bufferRows.clear();
    _facts.managementPortHeld.reset();
  }
  if (status.state == VpnState::disconnected || status.state == VpnState::error) _facts.mtuApplied.reset();
  if (_facts.lastAutoEvent) {
    VpnStatusChanges changes;
    changes.autoEvent = _facts.lastAutoEvent;
    if (status.state == VpnState::connected && _facts.effective) changes.effective = _facts.effective;
    status = status.copyWith(changes);
  }
  checkTransition(_last.state, status.state);
  _last = status;
  decltype(_observers)::call(_observers.snapshot(), _last);
  if (!_closed) _stream.emit(std::move(status));
}

void StatusPublisher::noteConnected(VpnStatus::Time since, bool throughCdn) {
  ++_revision;
  _facts.connectedSince = since;
  if (throughCdn) _facts.transport = "cdnws";
}

void StatusPublisher::clearSession() noexcept {
  ++_revision;
  _facts.connectedSince.reset();
  _facts.serverId.reset();
}

void StatusPublisher::noteSessionInfo(const SessionInfo& info, bool throughCdn) {
  ++_revision;
  _facts.bufferRows = info.bufferSizes;
  if (!throughCdn && info.transport) _facts.transport = info.transport;
  _facts.sniOmitted = info.sniOmitted;
}

void StatusPublisher::clearPlan() noexcept {
  ++_revision;
  _facts.lastAutoEvent.reset();
  _facts.effective.reset();
}

void StatusPublisher::checkTransition(VpnState from, VpnState to) {
  if (transitionAllowed(from, to)) return;
  ++_badTransitions;
  _log.error("status transition " + std::string(name(from)) + " -> " + std::string(name(to)) +
             " not allowed");
}

bj::object StatusPublisher::statusMap(const VpnStatus& status, const StatusMapExtras& extras) const {
  bj::object map = status.toMap();
  map.stable_erase("cpuPercent");
  map.stable_erase("transport");
  if (status.errorMessage && !isFixedText(*status.errorMessage)) {
    const Redactor& redactor = _log.redactor() ? *_log.redactor() : _ownRedactor;
    map["errorMessage"] = scrubNetworkIdentity(redactor.redactForStatus(*status.errorMessage));
  }
  if (status.state == VpnState::connected) addConnectedFacts(map, extras);
  map.stable_erase("killSwitchHeld");
  const bool mayShowHeld = status.state == VpnState::error || status.state == VpnState::reconnecting ||
                           status.state == VpnState::disconnected;
  if (extras.killSwitchHeld && mayShowHeld) map["killSwitchHeld"] = true;
  return map;
}

bool StatusPublisher::cpuSampleShown() const {
  if (!_facts.cpuSample) return false;
  std::int64_t age = 0;
  const bool inRange = !__builtin_sub_overflow(_monoMs(), _facts.cpuSample->sampledAtMonoMs, &age);
  return inRange && age >= 0 && age <= kCpuSampleMaxAgeMs;
}

void StatusPublisher::addConnectedFacts(bj::object& map, const StatusMapExtras& extras) const {
  if (_facts.cpuPercent) put(map, "cpuPercent", *_facts.cpuPercent);
  if (cpuSampleShown()) put(map, "cpu", _facts.cpuSample->toMap());
  if (_facts.transport) put(map, "transport", bj::string(*_facts.transport));
  if (_facts.connectionsLimit) put(map, "connectionsLimit", *_facts.connectionsLimit);
  if (_facts.sniOmitted && _facts.transport == "tcp") put(map, "tlsSni", "omitted");
  for (const auto& [key, value] : extras.halfKeys) put(map, key, value);
  if (_facts.mtuApplied) put(map, "mtuApplied", *_facts.mtuApplied);
  if (_facts.managementPortHeld) put(map, "managementPortHeld", bj::string(*_facts.managementPortHeld));
  for (std::string_view key : kBufferKeys) {
    auto it = _facts.bufferRows.find(std::string(key));
    if (it != _facts.bufferRows.end() && it->second > 0) put(map, key, it->second);
  }
  for (const auto& [key, size] : _facts.bufferRows) {
    bool known = false;
    for (std::string_view k : kBufferKeys) known = known || k == key;
    if (!known && size > 0) put(map, key, size);
  }
  if (extras.sizes) put(map, "sizes", *extras.sizes);
  if (_facts.laneTarget) {
    put(map, "cdnHost", bj::string(_facts.laneTarget->host));
    put(map, "cdnEdge", bj::string(_facts.laneTarget->edge));
    put(map, "cdnPort", _facts.laneTarget->port);
  }
}

}  // namespace qb::helper
