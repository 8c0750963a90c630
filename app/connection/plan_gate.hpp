#pragma once

// The gate of the Automatic plan path and what the plan's send and its
// experiments ask of the network (plan_gate.cpp, network_cost_controller.cpp):
// whether a connect hands the route walk to the helper (the host's plan
// capabilities through the core's gate), the network key a plan's session
// keeps, the day's test budget in the view state, the network cost (its one
// reading, joined by every caller and kept for the key it was started for),
// the experiment gate's cost cache, and the metered questions the quick test
// and the user's test ask about a session. It owns the reading, the cache
// and whether the ledger was found unreadable; only this class writes them.
// It reads the controller's plan run, and reaches the rest through the
// controller's context.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/network_cost.hpp"
#include "app/connection/session.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/optimizer/test_budget.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

class PlanGate {
 public:
  struct Parts {
    // The controller's one plan run (read only).
    const PlanRunSlot& run;
  };
  PlanGate(const ControllerContext& ctx, Parts parts) : _ctx(ctx), _run(parts.run) {}
  PlanGate(const PlanGate&) = delete;
  PlanGate& operator=(const PlanGate&) = delete;

  // The helper's plan capabilities when this connect may hand the walk to
  // it: none pending with `autoTuning` off, the plan switch off, no host
  // link or an engine still waiting for the helper; else the link's answer
  // through the core's gate (server names verified on the helper's own
  // link), none on any failure.
  std::optional<rt::SharedTask<std::optional<AutoCapsV1>>> gate(const AppSettings& settings);
  // The transport of the active interfaces' names; none when they cannot be
  // read.
  boost::asio::awaitable<std::optional<PlanNetworkKey>> networkKey();
  // The day's test budget into the view state when it changed, its line
  // logged each time there is one; nothing once disposed.
  void publishBudget(const std::optional<AutoTestBudget>& budget, const AutoBudgetSignals& signals);

  // ---- the network cost (network_cost_controller.cpp) ----------------------
  // The one reading and the gate's cache, both made on first use.
  NetworkCostReading& costReading();
  GateCostCache& gateCache();
  std::optional<NetworkCost> costFor(const std::optional<std::string>& key);
  rt::SharedTask<std::optional<NetworkCost>> readNetworkCost(const std::optional<std::string>& key);
  boost::asio::awaitable<std::optional<NetworkCost>> costAtConnect(std::optional<std::string> key);
  // Hands a fresh connect-time reading for `key` to the gate's cache.
  void seedGateCost(const std::optional<std::string>& key);
  // A metered experiment of the current plan run today (the ledger's word;
  // an unreadable ledger knows none, said once until a read works again).
  bool meteredExperimentToday(const Session& session);
  // Another session's quick test on a metered link of the same kind today.
  bool meteredQuickTestDone(const Session& session) const;
  // Without a plan run's evidence context, a Linux session is metered only
  // on a cellular link.
  bool sessionMetered(const Session& session) const;

 private:
  void _log(std::string_view line) const { _ctx.log(line); }

  const ControllerContext& _ctx;
  const PlanRunSlot& _run;
  std::optional<NetworkCostReading> _netCost;
  std::optional<GateCostCache> _gateCost;
  bool _meteredLedgerUnread = false;
};

}  // namespace qb::app
