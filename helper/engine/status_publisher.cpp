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
  if (status.state != VpnState::connected) {
    _cpuPercent.reset();
    _cpuSample.reset();
    _transport.reset();
    _connectionsLimit.reset();
    _lastInfo.reset();
    _bufferRows.clear();
    _managementPortHeld.reset();
  }
  if (status.state == VpnState::disconnected || status.state == VpnState::error) _mtuApplied.reset();
  if (_lastAutoEvent) {
    VpnStatusChanges changes;
    changes.autoEvent = _lastAutoEvent;
    if (status.state == VpnState::connected && _effective) changes.effective = _effective;
    status = status.copyWith(changes);
  }
  checkTransition(_last.state, status.state);
  _last = status;
  decltype(_observers)::call(_observers.snapshot(), _last);
  if (!_closed) _stream.emit(std::move(status));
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

void StatusPublisher::addConnectedFacts(bj::object& map, const StatusMapExtras& extras) const {
  if (_cpuPercent) put(map, "cpuPercent", *_cpuPercent);
  if (_cpuSample) {
    std::int64_t age = 0;
    const bool inRange = !__builtin_sub_overflow(_monoMs(), _cpuSample->sampledAtMonoMs, &age);
    if (inRange && age >= 0 && age <= kCpuSampleMaxAgeMs) put(map, "cpu", _cpuSample->toMap());
  }
  if (_transport) put(map, "transport", bj::string(*_transport));
  if (_connectionsLimit) put(map, "connectionsLimit", *_connectionsLimit);
  if (_sniOmitted && _transport == "tcp") put(map, "tlsSni", "omitted");
  for (const auto& [key, value] : extras.halfKeys) put(map, key, value);
  if (_mtuApplied) put(map, "mtuApplied", *_mtuApplied);
  if (_managementPortHeld) put(map, "managementPortHeld", bj::string(*_managementPortHeld));
  for (std::string_view key : kBufferKeys) {
    auto it = _bufferRows.find(std::string(key));
    if (it != _bufferRows.end() && it->second > 0) put(map, key, it->second);
  }
  for (const auto& [key, size] : _bufferRows) {
    bool known = false;
    for (std::string_view k : kBufferKeys) known = known || k == key;
    if (!known && size > 0) put(map, key, size);
  }
  if (extras.sizes) put(map, "sizes", *extras.sizes);
  if (_laneTarget) {
    put(map, "cdnHost", bj::string(_laneTarget->host));
    put(map, "cdnEdge", bj::string(_laneTarget->edge));
    put(map, "cdnPort", _laneTarget->port);
  }
}

}  // namespace qb::helper
