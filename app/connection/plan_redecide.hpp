#pragma once

// The re-decision of an Automatic plan on a new network (plan_redecide.cpp):
// a plan session whose network changed kind while the engine reconnected it
// is ended and connected again, so that the new connect builds a plan for
// the new network; at most once per cool-down, never while a test runs. It
// owns when it last acted; only this class writes it. It reads the plan
// run, asks the plan gate for the network key, and reaches the disconnect
// and the connect that follow through named hooks. Beside it the comparison
// of plan network keys and their text in its log line.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/plan_gate.hpp"
#include "app/connection/session.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

// Without `confirm`: moved when both interface-name transports are known
// and differ. Then (and always with `confirm`): moved when both system
// transports are known and differ, or both metered flags are given and
// differ. Without a system transport never moved by it.
bool planNetworkMoved(const PlanNetworkKey& old, const PlanNetworkKey& now, bool confirm);

// "wifi/-/-": the names' transport, the system's ("-" for none), then
// "metered", "unmetered" or "-".
std::string planNetworkLabel(const PlanNetworkKey& key);

// What the re-decision asks of the flows beside it.
struct PlanRedecideHooks {
  // A remote disconnect left its block: nothing connects again by itself.
  std::function<bool()> remoteDisconnected;
  // The session ended keeping the user's intent (a reconnect follows).
  std::function<boost::asio::awaitable<void>()> disconnectKeepingIntent;
  // The road run again for `attempt` (none: a new one of the intent's
  // origin) in the generation the disconnect moved to.
  std::function<boost::asio::awaitable<void>(AttemptRef attempt, std::int64_t generation)> connectAgain;
};

class PlanRedecide {
 public:
  using Hooks = PlanRedecideHooks;
  struct Parts {
    const PlanRunSlot& run;
    PlanGate& gate;
  };
  PlanRedecide(const ControllerContext& ctx, Parts parts, Hooks hooks)
      : _ctx(ctx), _run(parts.run), _gate(parts.gate), _hooks(std::move(hooks)) {}
  PlanRedecide(const PlanRedecide&) = delete;
  PlanRedecide& operator=(const PlanRedecide&) = delete;

  // True when a new plan connect was started for a new network; any error
  // is logged and answers false.
  boost::asio::awaitable<bool> safeRedecide(std::shared_ptr<Session> session, bool confirm);
  boost::asio::awaitable<bool> redecideOnNewNetwork(std::shared_ptr<Session> session, bool confirm);
  // While a test runs or within the cool-down of the last re-decision.
  bool held() const;
  // When the last re-decision acted; a test sets it to stand at the edge of
  // the cool-down.
  const std::optional<MillisTime>& redecidedAt() const noexcept { return _redecidedAt; }
  void adoptRedecidedAt(std::optional<MillisTime> at) noexcept { _redecidedAt = at; }

 private:
  const ControllerContext& _ctx;
  const PlanRunSlot& _run;
  PlanGate& _gate;
  Hooks _hooks;
  std::optional<MillisTime> _redecidedAt;
};

}  // namespace qb::app
