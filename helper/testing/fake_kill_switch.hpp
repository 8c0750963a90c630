#pragma once

// A kill switch that keeps its state in memory: the rules in place and
// whether the block stands. Like the real one, a load replaces the whole rule
// set at once and a refused load or removal leaves the block as it was. A
// test can make apply or remove fail from now on, and hold the next call of
// an operation until it releases it; a held call takes effect only then.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/platform/kill_switch.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper::testing {

class FakeKillSwitch : public KillSwitch {
 public:
  enum class Op { prepare, apply, state, remove };

  boost::asio::awaitable<void> prepare() override;
  boost::asio::awaitable<void> apply(KillSwitchRules rules) override;
  // On while a block stands, off otherwise, unless `reportedState` says else.
  boost::asio::awaitable<KillSwitchState> state() override;
  boost::asio::awaitable<void> remove() override;
  // Into the door of the rules in place, bounded like the real set; throws
  // a runtime_error without a block or a door.
  boost::asio::awaitable<void> openDoorUdpPorts(std::set<int> ports) override;
  // `peerPorts`, as the kernel's tables would give them.
  std::set<int> sessionUdpPorts(const std::set<std::string>& addresses) override;
  std::set<int> peerPorts;
  // The addresses of the last sessionUdpPorts call.
  std::set<std::string> peerAddresses;
  int doorOpens = 0;

  // The rules in place; none when there is no block.
  const std::optional<KillSwitchRules>& rules() const { return _rules; }
  bool blocking() const { return _rules.has_value(); }
  // Puts a block in place at once, as one left from an earlier run.
  void setBlock(KillSwitchRules rules) { _rules = std::move(rules); }

  // From now on every apply (remove) fails with `error` and changes nothing;
  // a null error makes it succeed again.
  void failApply(std::exception_ptr error = refused());
  void failRemove(std::exception_ptr error = refused());
  static std::exception_ptr refused();

  // The next call of `op` waits, before it takes effect, until released.
  void hold(Op op);
  void release(Op op);
  // Whether a call of `op` is waiting for its release.
  bool pending(Op op) const { return _slot(op).held.has_value(); }

  // What state() answers instead of the block's own state, when set.
  std::optional<KillSwitchState> reportedState;

  // Calls, counted when they begin.
  int prepares = 0;
  int applies = 0;
  int states = 0;
  int removes = 0;
  // The rules of every apply that took effect, in order.
  std::vector<KillSwitchRules> applied;

 private:
  struct Slot {
    std::optional<rt::Completer<void>> gate;  // set by hold, taken by the next call
    std::optional<rt::Completer<void>> held;  // the gate of the call waiting at it
  };
  Slot& _slot(Op op) { return _slots[static_cast<int>(op)]; }
  const Slot& _slot(Op op) const { return _slots[static_cast<int>(op)]; }
  boost::asio::awaitable<void> _passGate(Op op);

  std::optional<KillSwitchRules> _rules;
  std::exception_ptr _applyFailure;
  std::exception_ptr _removeFailure;
  Slot _slots[4];
};

}  // namespace qb::helper::testing
