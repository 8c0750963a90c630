/*
 * Keeps a firewall block as an optional rule set, where having a value means blocking. The four
 * operations with a Slot count the call, pass _passGate, and only then look at scripted failures
 * or answers and touch the state. A test can therefore change the outcome of a call while it is
 * held.
 */
#include "helper/testing/fake_kill_switch.hpp"

#include <stdexcept>

namespace qb::helper::testing {

std::exception_ptr FakeKillSwitch::refused() {
  return std::make_exception_ptr(std::runtime_error("the firewall refused the rule set"));
}

void FakeKillSwitch::failApply(std::exception_ptr error) { _applyFailure = std::move(error); }
void FakeKillSwitch::failRemove(std::exception_ptr error) { _removeFailure = std::move(error); }

void FakeKillSwitch::hold(Op op) { _slot(op).gate.emplace(); }

void FakeKillSwitch::release(Op op) {
  Slot& slot = _slot(op);
  if (slot.held) slot.held->complete();
  // A hold no call has reached yet is dropped as well.
  slot.gate.reset();
}

// Takes the gate out of the slot, so one hold stops one call and the next passes. The local copy
// outlives the resets in release, which relies on copies of a completer sharing one completion.
boost::asio::awaitable<void> FakeKillSwitch::_passGate(Op op) {
  Slot& slot = _slot(op);
  if (!slot.gate) co_return;
  rt::Completer<void> gate = *slot.gate;
  slot.gate.reset();
  slot.held = gate;
  try {
    co_await gate.wait();
  } catch (...) {
    // Cancelled while held: the call ends without effect.
    slot.held.reset();
    throw;
  }
  slot.held.reset();
}

boost::asio::awaitable<void> FakeKillSwitch::prepare() {
  ++prepares;
  co_await _passGate(Op::prepare);
}

boost::asio::awaitable<void> FakeKillSwitch::apply(KillSwitchRules rules) {
  ++applies;
  co_await _passGate(Op::apply);
  // Checked before the rules change, so a refused load keeps the old block and adds nothing to
  // applied.
  if (_applyFailure) std::rethrow_exception(_applyFailure);
  _rules = rules;
  applied.push_back(std::move(rules));
}

boost::asio::awaitable<KillSwitchState> FakeKillSwitch::state() {
  ++states;
  co_await _passGate(Op::state);
  if (reportedState) co_return *reportedState;
  co_return _rules ? KillSwitchState::on : KillSwitchState::off;
}

boost::asio::awaitable<void> FakeKillSwitch::remove() {
  ++removes;
  co_await _passGate(Op::remove);
  if (_removeFailure) std::rethrow_exception(_removeFailure);
  _rules.reset();
}

// Changes the rules in place only; the copies in applied do not show the new ports. Ports go in
// one by one, so those inserted before a throw stay.
boost::asio::awaitable<void> FakeKillSwitch::openDoorUdpPorts(std::set<int> ports) {
  ++doorOpens;
  if (!_rules || !_rules->door) throw std::runtime_error("no door to open");
  for (int port : ports) {
    if (_rules->door->udpPorts.size() >= kDoorUdpPortsMax) throw std::runtime_error("the door's set is full");
    _rules->door->udpPorts.insert(port);
  }
  co_return;
}

std::set<int> FakeKillSwitch::sessionUdpPorts(const std::set<std::string>& addresses) {
  peerAddresses = addresses;
  return peerPorts;
}

}  // namespace qb::helper::testing
