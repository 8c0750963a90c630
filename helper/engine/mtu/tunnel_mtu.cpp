/*
 * Sets the tunnel adapter's MTU when a tunnel comes up, when a lane or negotiated sizes become
 * known late, and on a live request. applyMtu tries the negotiated TUN first; failing that it
 * takes a live, plan or request value, clamps it and lowers it to the lane ceiling. A value that
 * was set goes into _tunMtu and the session's mtu facts, which later calls build on. The late and
 * live paths mark their change in _inFlight: lateNegotiatedTun and setLive wait for a running one
 * and then check the session again, while lowerForLateLane gives way.
 */
#include "helper/engine/mtu/tunnel_mtu.hpp"

#include <exception>

#include "helper/engine/engine_refusal.hpp"
#include "helper/engine/policy/request_tuning.hpp"
#include "helper/engine/status_publisher.hpp"
#include "qb_core/mtu/mtu_policy.hpp"
#include "qb_core/runtime/error_text.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

bool restrictedLane(AutoLane lane) {
  return lane == AutoLane::restrictedRudp || lane == AutoLane::restrictedDns ||
         lane == AutoLane::restrictedIcmp;
}

std::string laneName(const std::optional<AutoLane>& lane) {
  return lane ? std::string(wireName(*lane)) : std::string("unknown");
}

// The session facts, or none when the read failed.
asio::awaitable<std::optional<SessionInfo>> infoOf(TunnelMtu::InfoTask info) {
  std::optional<SessionInfo> got;
  try {
    got = co_await info.wait();
  } catch (...) {
    got.reset();
  }
  co_return got;
}

// Sets the adapter's MTU; the failure's text, or "" when it was set.
asio::awaitable<std::string> setTunnelMtuOrError(TunnelLink& link, int value) {
  std::string error;
  try {
    co_await link.setMtu(value);
  } catch (const std::exception& e) {
    error = rt::errorText(e);
  }
  co_return error;
}

}  // namespace

TunnelMtu::TunnelMtu(std::shared_ptr<TunnelLink> link, std::shared_ptr<TunnelBackend> backend,
                     StatusPublisher& status, Log log)
    : _link(std::move(link)), _backend(std::move(backend)), _status(status), _log(std::move(log)) {}

// Writes only the status's note; session->mtu.applied is set apart from it. The two can differ: a
// plain requested value is recorded in the session but not noted here.
void TunnelMtu::setApplied(std::optional<int> mtu) {
  _status.noteMtu(mtu ? std::optional<std::int64_t>(*mtu) : std::nullopt);
}

// A hook, when set, decides alone and replaces the cancelled and abandoned tests, so callers test
// cancelled() as well.
bool TunnelMtu::isCurrent(const Session& session) const {
  if (_isCurrent) return _isCurrent(session);
  return !session.cancelled() && !session.end.abandoned;
}

asio::awaitable<rt::Completer<void>> TunnelMtu::beginChange() {
  // Another waiter may have marked its own change before this one resumes, so the test repeats.
  // Nothing may suspend between leaving the loop and setting _inFlight, or two waiters could both
  // take the slot.
  while (_inFlight && !_inFlight->isCompleted()) {
    // A copy, because _inFlight can be reset or replaced while this coroutine is suspended.
    const rt::Completer<void> running = *_inFlight;
    co_await running.wait();
  }
  rt::Completer<void> change;
  _inFlight = change;
  co_return change;
}

void TunnelMtu::endChange(rt::Completer<void>& change) {
  change.complete();
  // If a waiter has already marked its own change by now, that one is not completed and must stay.
  if (_inFlight && _inFlight->isCompleted()) _inFlight.reset();
}

void TunnelMtu::noteLane(const Session& session, const std::optional<SessionInfo>& info) {
  // A plan names its lane itself, so the reported transport is not consulted. A lane other than
  // the three restricted ones leaves no carrier and so no ceiling.
  if (session.runsPlan()) {
    _laneCarrier.reset();
    if (!session.planStep.lane) return;
    switch (*session.planStep.lane) {
      case AutoLane::restrictedRudp:
        _laneCarrier = "udp";
        break;
      case AutoLane::restrictedDns:
        _laneCarrier = "dns";
        break;
      case AutoLane::restrictedIcmp:
        _laneCarrier = "icmp";
        break;
      default:
        break;
    }
    return;
  }
  if (!info || !info->transport) return;
  const std::string& t = *info->transport;
  // On the CDN lane even a reported "udp" gives no carrier.
  if ((t == "udp" || t == "dns" || t == "icmp") && !session.request.cdnLane)
    _laneCarrier = t;
  else
    _laneCarrier.reset();
}

std::optional<int> TunnelMtu::laneCeiling(const Session& session) const {
  if (session.mtu.negotiatedTun || !_laneCarrier) return std::nullopt;
  // A plan session counts as Automatic whatever tuningAuto says.
  if (!session.runsPlan() && session.request.tuningAuto != true) return std::nullopt;
  return MtuPolicy::rudpBulkCeiling(*_laneCarrier);
}

// Decides for one attempt whether the MTU a client set live still holds. Answering none leaves
// session.mtu.live in place, so a later attempt on a fitting lane can use it again.
std::optional<int> TunnelMtu::liveValue(Session& session) {
  const auto& live = session.mtu.live;
  if (!live) return std::nullopt;
  const int q = live->mtu;
  if (session.runsPlan()) {
    // The value holds on the very lane it was set on. Elsewhere it holds only if it was not set on
    // a restricted lane and the stage's own MTU is at least as large: 1300 fits a stage at 1400,
    // but not one at 1200.
    const bool sameLane = live->lane && session.planStep.lane && *live->lane == *session.planStep.lane;
    const bool fits = !(live->lane && restrictedLane(*live->lane)) && session.planStep.applied &&
                      session.planStep.applied->mtu >= q;
    if (sameLane || fits) return q;
    _log.info("tunnel MTU " + std::to_string(q) + " was set live on the " + laneName(live->lane) +
              " stage; this attempt runs " + laneName(session.planStep.lane) + ": the stage's value applies");
    return std::nullopt;
  }
  // A value set while no carrier was noted passes here on any carrier; applyMtu still holds it to
  // the lane ceiling.
  if (live->transport && live->transport != _laneCarrier) {
    _log.info("tunnel MTU " + std::to_string(q) + " was set live on " + *live->transport +
              "; this connection runs on " + _laneCarrier.value_or("TCP") + ": the request's value applies");
    return std::nullopt;
  }
  return q;
}

asio::awaitable<void> TunnelMtu::applyMtu(std::shared_ptr<Session> session, InfoTask info) {
  // The facts of the previous attempt go first: a leftover negotiatedTun would make laneCeiling
  // and setLive treat this connection as negotiated. The live value and negotiatedTunSet stay,
  // because the steps below read them.
  _laneCarrier.reset();
  setApplied(std::nullopt);
  auto& facts = session->mtu;
  facts.negotiatedTun.reset();
  facts.sizeRows.reset();
  facts.seedGuard = SizeSeedGuard{};

  facts.sizesAsked = facts.sizeOption.has_value() && _backend->sizeNegotiation();
  if (facts.sizesAsked) {
    const auto got = co_await infoOf(info);
    if (got && got->sizeRows) facts.sizeRows = std::make_shared<const QbSizeRows>(*got->sizeRows);
    bool set = false;
    // A throw counts as not set, and the ordinary path below still chooses an MTU.
    try {
      if (_negotiatedTun)
        set = co_await _negotiatedTun(session);
      else
        set = co_await applyNegotiatedTun(session);
    } catch (const std::exception& e) {
      _log.warn("negotiated sizes: the TUN MTU could not be applied: " + rt::errorText(e));
    }
    if (set) co_return;
  }

  // Only a session outside a plan and off the CDN lane needs the session read to learn its
  // carrier; the others go on without waiting for it.
  if (session->runsPlan()) {
    noteLane(*session, std::nullopt);
  } else if (!session->request.cdnLane) {
    const auto got = co_await infoOf(info);
    noteLane(*session, got);
  }
  facts.lowered = false;

  std::optional<int> q = liveValue(*session);
  if (!q) {
    if (session->runsPlan() && session->planStep.applied)
      q = session->planStep.applied->mtu;
    else if (session->request.tuning)
      q = session->request.tuning->mtu;
  }
  const auto ceiling = laneCeiling(*session);
  // With no value chosen the adapter is left alone, with two exceptions: a ceiling has to be
  // compared with something, and a negotiated TUN set earlier in this session must not stay in
  // force. Both start from the default.
  if (!q && (ceiling || facts.negotiatedTunSet)) q = kDefaultMtu;
  if (!q) co_return;

  const int asked = clampTunnelMtu(*q);
  int value = asked;
  // With a ceiling of, say, 1300, a value of 1500 is set as 1300 and noted in the status, while
  // 1200 passes unchanged and unnoted.
  if (ceiling && asked > *ceiling) {
    _log.info("R-UDP bulk on " + *_laneCarrier + ": tunnel MTU " + std::to_string(asked) +
              " lowered to the lane ceiling " + std::to_string(*ceiling) + " (" +
              (session->runsPlan() ? "plan: engine limit" : "Automatic") + ")");
    // Noted before the adapter is asked; setAndRecord takes this note and the lowered flag back if
    // the change fails.
    setApplied(*ceiling);
    facts.lowered = true;
    value = *ceiling;
  } else if (_laneCarrier && !session->runsPlan() && session->request.tuningAuto != true) {
    // laneCeiling gives a Manual session none, so the limit is looked up directly, just for the
    // warning; the value stays as asked.
    const auto laneMax = MtuPolicy::rudpBulkCeiling(*_laneCarrier);
    if (laneMax && asked > *laneMax)
      _log.warn("R-UDP bulk on " + *_laneCarrier + ": tunnel MTU " + std::to_string(asked) +
                " is above the lane ceiling " + std::to_string(*laneMax) +
                " (Manual: applied as set; full-size packets may fragment)");
  }
  co_await setAndRecord(session, value);
}

asio::awaitable<void> TunnelMtu::setAndRecord(std::shared_ptr<Session> session, int value) {
  // Set before the call, so that teardown restores the default even if the change fails or the
  // session ends meanwhile.
  _changed = true;
  const std::string error = co_await setTunnelMtuOrError(*_link, value);
  // _tunMtu keeps the last value that was really set.
  if (!error.empty()) {
    _log.warn("could not set the tunnel MTU to " + std::to_string(value) + ": " + error);
    setApplied(std::nullopt);
    session->mtu.applied.reset();
    session->mtu.lowered = false;
    co_return;
  }
  _tunMtu = value;
  session->mtu.applied = value;
  session->mtu.appliedNegotiated = false;
  _log.info("tunnel MTU set to " + std::to_string(value));
}

asio::awaitable<void> TunnelMtu::lowerForLateLane(std::shared_ptr<Session> session,
                                                  std::function<bool()> current) {
  const auto ceiling = laneCeiling(*session);
  // Compares with the MTU in force, not the one asked for, so this path can only lower it.
  if (!ceiling || *ceiling >= _tunMtu || session->cancelled() || session->mtu.noRetry) co_return;
  if (!current || !current() || _status.last().state != VpnState::connected) co_return;
  // Gives way to a running change instead of waiting. noRetry stays unset, so a later call can
  // still lower the MTU.
  if (_inFlight && !_inFlight->isCompleted()) co_return;

  rt::Completer<void> change;
  _inFlight = change;
  _changed = true;
  const int previous = _tunMtu;
  const std::string error = co_await setTunnelMtuOrError(*_link, *ceiling);
  if (!error.empty()) {
    session->mtu.noRetry = true;
    _log.warn("could not set the tunnel MTU to " + std::to_string(*ceiling) + ": " + error +
              " (not retried)");
  } else if (current() && !session->cancelled()) {
    // The session may have ended while the adapter was busy; then nothing is recorded, although
    // _changed was already set.
    _log.info("R-UDP bulk on " + _laneCarrier.value_or("?") + ": tunnel MTU " + std::to_string(previous) +
              " lowered to the lane ceiling " + std::to_string(*ceiling) + " (Automatic)");
    _tunMtu = *ceiling;
    setApplied(*ceiling);
    session->mtu.applied = *ceiling;
    session->mtu.lowered = true;
    // Sends the last status once more so that the MTU noted above gets published; the state itself
    // does not change.
    if (_status.last().state == VpnState::connected) _status.emit(_status.last());
  }
  // Waiters stay suspended until this completes, so no path after the mark may leave early.
  change.complete();
  _inFlight.reset();
}

asio::awaitable<bool> TunnelMtu::applyNegotiatedTun(std::shared_ptr<Session> session) {
  auto& facts = session->mtu;
  if (!facts.sizesAsked || !facts.sizeRows || !facts.sizeRows->negotiated()) co_return false;
  std::optional<long long> tun = facts.sizeRows->tun;
  if (!tun && facts.sizeOption) tun = facts.sizeOption->tun();
  if (!tun || *tun < QbSizeOption::kMinTun || *tun > QbSizeOption::kMaxTun) co_return false;
  // The range test above comes first, so the narrowing cannot lose bits.
  const int value = static_cast<int>(*tun);

  _changed = true;
  const std::string error = co_await setTunnelMtuOrError(*_link, value);
  if (!error.empty()) {
    _log.warn("could not set the negotiated tunnel MTU " + std::to_string(value) + ": " + error);
    co_return false;
  }
  // The adapter already has the value here, but a session that ended during the call gets no
  // facts; _changed is what teardown goes by.
  if (!isCurrent(*session) || session->cancelled()) co_return false;

  // The next applyMtu clears negotiatedTun but not negotiatedTunSet. The latter tells it that this
  // size was put on the adapter and has to be replaced even if no MTU is requested.
  facts.negotiatedTun = value;
  facts.negotiatedTunSet = true;
  facts.applied = value;
  facts.appliedNegotiated = true;
  facts.lowered = false;
  _tunMtu = value;
  std::optional<int> profileMtu;
  if (session->runsPlan() && session->planStep.applied)
    profileMtu = session->planStep.applied->mtu;
  else if (session->request.tuning)
    profileMtu = session->request.tuning->mtu;
  // The status notes the value only where it departs from the profile: a profile of 1400 with a
  // TUN of 1350 notes 1350, while an equal or missing profile value notes none.
  setApplied(profileMtu && *profileMtu != value ? std::optional<int>(value) : std::nullopt);
  const QbSizeRows& rows = *facts.sizeRows;
  _log.info("negotiated sizes: tunnel MTU set to the negotiated TUN " + std::to_string(value) + " (" +
            rows.mode.value_or("auto") + ", E_up " +
            (rows.eUp ? std::to_string(*rows.eUp) : std::string("?")) + ")");
  co_return true;
}

asio::awaitable<void> TunnelMtu::lateNegotiatedTun(std::shared_ptr<Session> session,
                                                   std::function<bool()> tearingDown) {
  while (_inFlight && !_inFlight->isCompleted()) {
    const rt::Completer<void> running = *_inFlight;
    co_await running.wait();
  }
  auto connected = [this] { return _status.last().state == VpnState::connected; };
  // Tested after the wait, since the session may have been stopped or given its negotiated TUN
  // meanwhile. No suspension follows before _inFlight is marked.
  if (!isCurrent(*session) || session->cancelled() || (tearingDown && tearingDown()) ||
      session->mtu.negotiatedTun || !connected())
    co_return;

  rt::Completer<void> change;
  _inFlight = change;
  bool set = false;
  // Caught here so that endChange below is reached and waiters are released.
  try {
    set = co_await applyNegotiatedTun(session);
  } catch (const std::exception& e) {
    _log.warn("negotiated sizes: the TUN MTU could not be applied: " + rt::errorText(e));
  }
  if (set && isCurrent(*session) && !session->cancelled() && connected()) _status.emit(_status.last());
  endChange(change);
}

asio::awaitable<int> TunnelMtu::setLive(std::shared_ptr<Session> session, std::int64_t requested) {
  rt::Completer<void> change = co_await beginChange();
  std::optional<int> answer;
  // A failure is carried past endChange and rethrown after it, so the next waiter is released
  // whether or not this change succeeded.
  std::exception_ptr failure;
  try {
    // A stop or a loss while the previous change ran: the adapter is the
    // teardown's now.
    if (!isCurrent(*session) || session->cancelled() || _status.last().state != VpnState::connected)
      throw EngineRefusal("not_connected", "no connected tunnel");
    auto& facts = session->mtu;
    // The request is not kept as a live value either, so a later attempt without negotiated sizes
    // does not see it.
    if (facts.negotiatedTun) {
      _log.info("setMtu " + std::to_string(requested) + " ignored: negotiated session, TUN " +
                std::to_string(*facts.negotiatedTun));
      answer = *facts.negotiatedTun;
    } else {
      const int clamped = clampTunnelMtu(requested);
      const auto ceiling = laneCeiling(*session);
      int value = clamped;
      if (ceiling && *ceiling < clamped) {
        _log.info("setMtu " + std::to_string(clamped) + " lowered to the R-UDP lane ceiling " +
                  std::to_string(*ceiling));
        value = *ceiling;
      }
      _changed = true;
      const std::string error = co_await setTunnelMtuOrError(*_link, value);
      if (!error.empty()) {
        _log.warn("could not set the tunnel MTU to " + std::to_string(value) + ": " + error);
        throw EngineRefusal("internal", "could not set the MTU: " + error);
      }
      _tunMtu = value;
      // Keeps the clamped request, not the lowered value, along with the lane it was made on.
      // liveValue compares that lane at the next attempt, and applyMtu applies the ceiling anew.
      facts.live = LiveMtu{clamped, _laneCarrier, session->planStep.lane};
      facts.applied = value;
      facts.appliedNegotiated = false;
      facts.lowered = value != clamped;
      // Compared with the raw request: under a ceiling of 1300, asking for 1450 notes 1300, while
      // asking for exactly 1300 notes none.
      const bool atCeiling = ceiling && value == *ceiling && *ceiling < requested;
      setApplied(atCeiling ? std::optional<int>(value) : std::nullopt);
      _log.info("tunnel MTU set live to " + std::to_string(value));
      answer = value;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  endChange(change);
  if (failure) std::rethrow_exception(failure);
  co_return *answer;
}

}  // namespace qb::helper
