// The plan gate (PlanGate, plan_gate.hpp): whether a connect hands the route
// walk to the helper, the network key a plan's session keeps, the day's test
// budget in the view state.

#include "app/connection/plan_gate.hpp"

#include "app/connection/auto_host_link.hpp"
#include "app/connection/late_helper_engine.hpp"
#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/stats/interface_names.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The host's answer through the core's gate; none for every failure.
asio::awaitable<std::optional<AutoCapsV1>> gatedCaps(std::shared_ptr<AutoHostLink> link, bool helperLink) {
  try {
    const std::optional<boost::json::value> answer = co_await link->capabilitiesAnswer();
    if (!answer) co_return std::nullopt;
    co_return autoPlanGate(*answer, helperLink);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

std::optional<rt::SharedTask<std::optional<AutoCapsV1>>> PlanGate::gate(const AppSettings& settings) {
  const ConnectionDeps& deps = _ctx.deps;
  if (!settings.autoTuning || !deps.autoPlanSwitch) return std::nullopt;
  std::shared_ptr<AutoHostLink> link = deps.hostLink;
  if (!link) return std::nullopt;
  // An engine still waiting for the helper has nobody to walk the routes.
  if (std::dynamic_pointer_cast<LateHelperEngine>(deps.engine) && !helperEngineBehind(deps.engine.get()))
    return std::nullopt;
  // Only the helper's own link must prove that it checks server names; the
  // hosts of other platforms' links verify them themselves.
  const bool helperLink = std::dynamic_pointer_cast<HelperAutoHostLink>(link) != nullptr;
  auto caps =
      rt::SharedTask<std::optional<AutoCapsV1>>::start(deps.executor, gatedCaps(std::move(link), helperLink));
  if (deps.planGateWait) return deps.planGateWait(std::move(caps));
  return caps;
}

asio::awaitable<std::optional<PlanNetworkKey>> PlanGate::networkKey() {
  const auto read = _ctx.deps.fingerprints.interfaceSet;
  if (!read) co_return std::nullopt;
  std::string set;
  try {
    set = co_await read();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  std::vector<std::string> names;
  // The names between commas, an empty one kept, none after a last comma.
  for (std::size_t at = 0; at < set.size();) {
    auto comma = set.find(',', at);
    if (comma == std::string::npos) comma = set.size();
    names.push_back(set.substr(at, comma - at));
    at = comma + 1;
  }
  // The system's metered flag and transport: none on Linux.
  co_return PlanNetworkKey{
      .metered = std::nullopt, .names = classifyTransport(names), .system = std::nullopt};
}

void PlanGate::publishBudget(const std::optional<AutoTestBudget>& budget, const AutoBudgetSignals& signals) {
  if (!_ctx.mounted()) return;
  if (_ctx.view().autoBudget != budget) _ctx.publish({.autoBudget = budget});
  if (budget) _log("auto budget: " + budget->toString() + " from " + signals.toString());
}

}  // namespace qb::app
