// Setup readiness: after the first connected status, when the session has
// reached the shape it was asked for (its connections, UDP acceleration), so
// that measurements do not run on a half-built tunnel and the screens can
// show that it is still setting up. Ends once, complete or still incomplete.

#include "app/connection/setup_readiness.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/connection/session_launch.hpp"
#include "app/connection/status_display.hpp"

namespace qb::app {

namespace {

std::string orNull(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "null"; }
std::string orNull(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "null"; }

// A missing transport equals none of these names and so gives false.
bool udpLikeTransport(const std::optional<std::string>& t) { return t == "udp" || t == "dns" || t == "icmp"; }

// The smaller of the status's connection limit and the granted count.
std::optional<std::int64_t> limitOf(const VpnStatus& status) {
  // With a limit of 8 and 4 granted the result is 4; with only one of them known, that one counts;
  // with neither, there is no limit.
  std::optional<std::int64_t> limit = status.connectionsLimit;
  const auto granted = status.effective ? status.effective->grantedConnections : std::nullopt;
  if (granted) limit = limit ? std::min(*limit, *granted) : *granted;
  return limit;
}

}  // namespace

SetupReadiness::SetupReadiness(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx), _display(parts.display), _launch(parts.launch), _hooks(std::move(hooks)) {}

// The plan comes first because each check and the final log line read it. The check at the end may
// find the setup complete at once, and endSetup then removes the timers armed just above it.
void SetupReadiness::startSetup(Session& s, const VpnStatus& status) {
  _planSetup(s, status);
  s.setupClock.emplace();
  auto life = _ctx.life.view();
  Session* session = &s;  // the timers live in the session: none fires once it is gone
  s.setupTimer.emplace(_ctx.deps.executor);
  // The upper bound of the wait: if no check has ended the setup by then, it ends as incomplete
  // and its waiter is released.
  s.setupTimer->start(_ctx.deps.notes.setupWaitLimit, [this, life, session] {
    if (life.alive()) endSetup(*session, false);
  });
  s.connectionsTimer.emplace(_ctx.deps.executor);
  s.connectionsTimer->start(_ctx.deps.notes.setupReportGrace, [this, life, session] {
    if (!life.alive()) return;
    // From here on, a connection count that was never reported no longer holds the setup back; the
    // check below then decides on what remains.
    session->connectionsWaitOver = true;
    session->connectionsTimer.reset();
    _hooks.checkSetup(*session, _display.status());
  });
  s.udpTimer.emplace(_ctx.deps.executor);
  s.udpTimer->start(_ctx.deps.notes.setupUdpReportGrace, [this, life, session] {
    if (!life.alive()) return;
    session->udpWaitOver = true;
    session->udpTimer.reset();
    _hooks.checkSetup(*session, _display.status());
  });
  _hooks.checkSetup(s, status);
}

// Used for the first plan and for each later one, so both apply the same limit and the same engine
// adjustments to the profile as asked.
void SetupReadiness::_planSetup(Session& s, const VpnStatus& status) {
  const auto transport = status.transport ? status.transport : s.entry.transport;
  const TuningProfile profile = _effectiveProfile(s, s.entry.profile, status);
  const auto limit = limitOf(status);
  // Automatic mode never waits for UDP acceleration on a restricted
  // transport; manual mode does (the store variant would also ask the
  // engine's capabilities).
  const bool udpOnRestricted = !s.entry.automatic;
  s.setup = SessionSetup::plan(_launch.capabilities().value_or(CapabilitySet{}), s.viaCdn, limit, profile,
                               udpOnRestricted, transport, s.viaProxy);
  // Kept so that replanSetup can tell a real change from a repeated status. The limit stored is
  // the smaller one from limitOf, and must be compared with a value obtained the same way.
  s.setupInputs = SetupInputs{transport, limit, status.connectionsRaisedTo};
}

TuningProfile SetupReadiness::_effectiveProfile(const Session& s, const TuningProfile& profile,
                                                const VpnStatus& status) {
  TuningProfile p = profile;
  // The raise is applied before the limit, so the limit has the last word: a profile of 4 raised
  // to 8 with a limit of 6 ends at 6.
  if (status.connectionsRaisedTo && *status.connectionsRaisedTo > p.maxConnections) {
    _log("engine raised the connections to " + std::to_string(*status.connectionsRaisedTo) + " for QoS/half");
    p.maxConnections = static_cast<int>(*status.connectionsRaisedTo);
  }
  // Only logged: the returned profile keeps the MTU it asked for. The first reason that fits is
  // named, so negotiated sizes win over the R-UDP ceiling, and the platform limit is what remains.
  if (status.mtuApplied && *status.mtuApplied != profile.mtu) {
    const auto transport = status.transport ? status.transport : s.entry.transport;
    const char* why = (s.sizesAsked && status.sizesNegotiated())             ? "negotiated TUN"
                      : (status.rudpBulkOn() || udpLikeTransport(transport)) ? "R-UDP bulk lane ceiling"
                                                                             : "platform limit";
    _log("mtu: the engine applied " + std::to_string(*status.mtuApplied) + " instead of " +
         std::to_string(profile.mtu) + " (" + why + ")");
  }
  if (status.rudpBulk) _log("engine: R-UDP bulk " + *status.rudpBulk);
  const auto limit = limitOf(status);
  const bool limited = limit && *limit < p.maxConnections;
  // QoS and half connection are logged but left set in the returned profile; only the connection
  // count and UDP acceleration are changed by this method.
  if (status.qosIgnored && p.qos) _log("engine adjusted the session: QoS not sent");
  if (status.halfIgnored && p.halfConnection) {
    std::string line = "engine adjusted the session: half connection not used";
    if (status.halfDeviation) line += " (" + std::string(name(*status.halfDeviation)) + ")";
    _log(line);
  }
  if (!status.udpAccelIgnored && !limited) return p;
  // An ignored UDP acceleration matters only if the profile asked for it; otherwise nothing is
  // logged or changed for it.
  const bool ignored = status.udpAccelIgnored && p.udpAcceleration;
  if (ignored || limited) {
    std::string line = "engine adjusted the session: ";
    if (ignored) line += "UDP acceleration ignored";
    if (ignored && limited) line += ", ";
    if (limited) line += "connections limited to " + std::to_string(*limit);
    _log(line);
  }
  if (ignored) p.udpAcceleration = false;
  if (limited) p.maxConnections = static_cast<int>(*limit);
  return p;
}

// Does nothing before a plan exists or after the end, so late statuses cannot reopen a finished
// setup.
void SetupReadiness::checkSetup(Session& s, const VpnStatus& status) {
  if (s.setupEnded || !s.setup) return;
  // True also while the grace still runs, so a count not yet reported blocks at first. It turns
  // false only when the grace has passed without any report, and the requirement is then waived.
  const bool connectionsKnown = s.connectionsSeen || !s.connectionsWaitOver;
  const bool udpKnown = s.udpSeen || !s.udpWaitOver;
  const auto transport = status.transport ? status.transport : s.entry.transport;
  const auto& notes = _ctx.view().laneNotes;
  const bool udpWrittenOff =
      udpLikeTransport(transport) && (notes.udpAccelNotStarted || notes.udpAccelUnsupported);
  if (status.state == VpnState::connected) {
    // With 4 lanes planned and no count in the status, 0 is compared with 4 and the setup waits;
    // after the grace without a report it passes. A plan of one lane or none never waits.
    const bool connectionsReady = !connectionsKnown || !s.setup->lanes || *s.setup->lanes <= 1 ||
                                  status.connections.value_or(0) >= *s.setup->lanes;
    // Once UDP was seen active in this session, a later status without it does not hold the setup
    // back. A lane written off on a UDP-like transport counts as ready, since waiting for it would
    // only run into the limit.
    const bool udpReady =
        !udpKnown || !s.setup->udp || status.udpActive == true || s.entry.udpActiveSeen || udpWrittenOff;
    if (connectionsReady && udpReady) {
      endSetup(s, true);
      return;
    }
  }
  // Reached while the shape is incomplete or the state is not connected. The two tests avoid
  // publishing the same flag for each status and keep an older session from changing the current
  // one's view.
  if (!_ctx.view().settingUp && &s == _ctx.session().get()) _ctx.publish({.settingUp = true});
}

void SetupReadiness::replanSetup(Session& s, const VpnStatus& status) {
  if (!s.setup || s.setupEnded || !s.setupInputs) return;
  const SetupInputs& in = *s.setupInputs;
  const auto limit = limitOf(status);
  // A value missing from the status is no change: a plan made for "udp" stays when a later status
  // names no transport, and is remade when one names another.
  const bool transportChanged = status.transport && status.transport != in.transport;
  const bool limitChanged = limit && limit != in.limit;
  const bool raisedChanged = status.connectionsRaisedTo && status.connectionsRaisedTo != in.raisedTo;
  if (!transportChanged && !limitChanged && !raisedChanged) return;
  // Copied because _planSetup overwrites the plan, and the log shows both.
  const SessionSetup old = *s.setup;
  _planSetup(s, status);
  _log("session setup re-planned: " + old.toString() + " -> " + s.setup->toString() + " (transport " +
       status.transport.value_or("null") + ", connections limit " + orNull(s.setupInputs->limit) + ")");
}

void SetupReadiness::endSetup(Session& s, bool complete) {
  // The limit timer and a check can both get here, and the first one decides the result. The flag
  // is set before the view is published and the waiter told, so a call made from either returns at
  // once.
  if (s.setupEnded) return;
  s.setupEnded = true;
  s.setupOk = complete;
  s.setupTimer.reset();
  s.connectionsTimer.reset();
  s.udpTimer.reset();
  const std::int64_t elapsed = s.setupClock ? s.setupClock->elapsedMs() : 0;
  _log("session setup " + std::string(complete ? "complete" : "still incomplete") + " after " +
       std::to_string(elapsed) + " ms: " + (s.setup ? s.setup->toString() : std::string("null")) +
       ", connections " + orNull(_display.status().connections) + ", udpActive " +
       orNull(_display.status().udpActive));
  // An older session that ends its setup must not clear the flag the current session is showing.
  if (_ctx.mounted() && &s == _ctx.session().get() && _ctx.view().settingUp)
    _ctx.publish({.settingUp = false});
  if (s.setupDone) s.setupDone->complete(complete);
}

// Unlike endSetup, this logs nothing and leaves the ended flag and the result as they were: the
// session went away, so its setup has no outcome.
void SetupReadiness::dropSetup(Session& s) {
  s.setupTimer.reset();
  s.connectionsTimer.reset();
  s.udpTimer.reset();
  if (s.setupDone) s.setupDone->complete(false);
  if (_ctx.mounted() && _ctx.view().settingUp) _ctx.publish({.settingUp = false});
}

}  // namespace qb::app
