// The re-decision on a new network (PlanRedecide, plan_redecide.hpp): a plan
// session whose network changed kind while the engine reconnected it (Wi-Fi
// to a cable, say) is ended and connected again, so that the new connect
// builds a plan for the new network. At most once per cool-down; never while
// a test runs. Every wait re-checks that the session and the generation are
// still the ones it started with, so a user's own disconnect or connect in
// between wins.

#include "app/connection/plan_redecide.hpp"

#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

bool planNetworkMoved(const PlanNetworkKey& old, const PlanNetworkKey& now, bool confirm) {
  // The names alone decide only at once after a reconnect; a confirmed
  // check asks the system.
  if (!confirm && old.names != Transport::unknown && now.names != Transport::unknown &&
      old.names != now.names)
    return true;
  const auto known = [](const std::optional<Transport>& t) { return t && *t != Transport::unknown; };
  if (!known(old.system) || !known(now.system)) return false;
  if (*old.system != *now.system) return true;
  return old.metered && now.metered && *old.metered != *now.metered;
}

std::string planNetworkLabel(const PlanNetworkKey& key) {
  std::string out(valueName(key.names));
  out += "/";
  out += key.system ? std::string(valueName(*key.system)) : "-";
  out += "/";
  out += key.metered ? (*key.metered ? "metered" : "unmetered") : "-";
  return out;
}

bool PlanRedecide::held() const {
  if (_ctx.view().testing) return true;
  if (_run && _run->driver && _run->driver->running()) return true;
  if (_redecidedAt && _ctx.now() - *_redecidedAt < _ctx.deps.tuning.networkRedecideCooldown) return true;
  // Only a Windows build that is no store build holds it under the kill
  // switch; never this one.
  return false;
}

asio::awaitable<bool> PlanRedecide::safeRedecide(std::shared_ptr<Session> session, bool confirm) {
  std::string failure;
  try {
    co_return co_await redecideOnNewNetwork(std::move(session), confirm);
  } catch (const std::exception& e) {
    failure = errorTypeName(e);
  }
  _ctx.log("auto plan: network re-decision failed (" + failure + ")");
  co_return false;
}

asio::awaitable<bool> PlanRedecide::redecideOnNewNetwork(std::shared_ptr<Session> session, bool confirm) {
  if (!session || !session->networkKey || !session->planId || !session->entry.automatic) co_return false;
  if (held()) co_return false;
  const PlanNetworkKey old = *session->networkKey;
  auto life = _ctx.life.view();
  const auto current = [this, life, session, old] {
    return life.alive() && _ctx.mounted() && _ctx.session() == session && session->networkKey == old &&
           !_hooks.remoteDisconnected();
  };
  std::optional<PlanNetworkKey> now = co_await _gate.networkKey();
  if (!now || !current()) co_return false;
  if (!planNetworkMoved(old, *now, confirm)) co_return false;
  if (confirm) {
    co_await rt::sleepFor(_ctx.deps.tuning.networkRedecideConfirm);
    if (!current() || held()) co_return false;
    const std::optional<PlanNetworkKey> again = co_await _gate.networkKey();
    if (again != now || !current()) co_return false;
  }
  session->networkKey = *now;
  _redecidedAt = _ctx.now();
  _ctx.log("auto plan " + *session->planId + ": the network changed during the session (" +
           planNetworkLabel(old) + " -> " + planNetworkLabel(*now) + "); a new plan for the new network");

  AttemptRef attempt = session->attempt;
  const std::int64_t generation = _ctx.generation();
  co_await _hooks.disconnectKeepingIntent();
  // A user's disconnect or connect meanwhile moved the generation further.
  if (!life.alive() || !_ctx.mounted() || _ctx.generation() != generation + 1 || _hooks.remoteDisconnected())
    co_return true;
  co_await _hooks.connectAgain(std::move(attempt), generation + 1);
  co_return true;
}

}  // namespace qb::app
