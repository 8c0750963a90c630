/*
 * Reduces the connection's view state to one title, tone, detail line, note and action.
 * statusBlockOf first gathers the notes that hold, sorted by kind, and keeps the front one; then
 * it takes the first case that fits: a session under way, an offer to choose from, a failure, or
 * idle. Failures are looked up in failureOf, which ranks the sources of an error and gives back a
 * title, a detail and perhaps a retry button. Being signed out replaces the detail line in each of
 * the four cases. Nothing is stored between calls.
 */
#include "app/ui/main/status_block.hpp"

#include <algorithm>
#include <chrono>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/lane_note_texts.hpp"
#include "app/connection/session_notes.hpp"
#include "app/ui/main/status_texts.hpp"
#include "app/ui/proxy/proxy_check_text.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::app {

std::string_view name(StatusTone tone) noexcept {
  // The enum value is the index, so the names have to stand in the order of the enum's
  // declaration, and a new value needs its name at the same place. The other two overloads work
  // the same way.
  constexpr std::string_view kNames[] = {"error", "info", "neutral", "progress", "success", "warning"};
  return kNames[static_cast<int>(tone)];
}

std::string_view name(StatusNoteKind kind) noexcept {
  constexpr std::string_view kNames[] = {"killSwitchHeld", "proxyBypassed", "restricted", "killSwitchForced",
                                         "deviation"};
  return kNames[static_cast<int>(kind)];
}

std::string_view name(StatusActionKind kind) noexcept {
  constexpr std::string_view kNames[] = {"disconnect", "tryAgain"};
  return kNames[static_cast<int>(kind)];
}

std::string toString(StatusTone tone) { return "StatusTone." + std::string(name(tone)); }
std::string toString(StatusNoteKind kind) { return "StatusNoteKind." + std::string(name(kind)); }
std::string toString(StatusActionKind kind) { return "StatusActionKind." + std::string(name(kind)); }

// The qualified calls are needed because this member hides the free toString functions. The note's
// text, the action's label and connectedSince are left out, so two blocks that compare unequal can
// print alike.
std::string StatusBlock::toString() const {
  return "StatusBlock(" + title + " [" + qb::app::toString(tone) + "] / " + detail.value_or("null") + " / " +
         (note ? qb::app::toString(note->kind) : "null") + " / " +
         (action ? qb::app::toString(action->kind) : "null") + ")";
}

std::uint32_t statusToneArgb(StatusTone tone, ColorScheme scheme) noexcept {
  const ThemeColors& c = themeColors(scheme);
  switch (tone) {
    case StatusTone::error:
      return c.error;
    case StatusTone::success:
      return c.primary;
    case StatusTone::warning:
      return scheme == ColorScheme::dark ? 0xFFF5C518 : 0xFF8A5A00;
    case StatusTone::info:
      return c.tertiary;
    case StatusTone::neutral:
    case StatusTone::progress:
      break;
  }
  return c.onSurface;
}

// The status flag alone is not enough: in a connected or disconnected state it is ignored, and the
// held note does not appear.
bool killSwitchHoldsTraffic(const VpnStatus& status) noexcept {
  return status.killSwitchHeld && (status.state == VpnState::error || status.state == VpnState::reconnecting);
}

namespace {

// Disconnecting and reconnecting count as active too, so during them the block shows the state and
// not a failure.
bool isActive(VpnState state) { return state != VpnState::disconnected && state != VpnState::error; }

struct Failure {
  std::string title;
  std::string detail;
  std::optional<StatusAction> action;
};

StatusAction tryAgain(const AppLocalizations& texts) {
  return {StatusActionKind::tryAgain, std::string(texts.text("statusTryAgainLabel")), "statusTryAgain"};
}

Failure failure(const AppLocalizations& texts, TextKey title, TextKey detail, bool retry) {
  return {std::string(texts.text(title)), std::string(texts.text(detail)),
          retry ? std::optional(tryAgain(texts)) : std::nullopt};
}

// Needs view.error to be set, since it is dereferenced without a check; failureOf tests it before
// calling. Some errors have a fixed detail text, the others show the line of connectErrorText, or
// an empty one when it gives none.
Failure connectFailure(const AppLocalizations& texts, const ConnectionViewState& view) {
  const std::string line = connectErrorText(texts, view).value_or("");
  auto withLine = [&](TextKey title, bool retry) {
    return Failure{std::string(texts.text(title)), line,
                   retry ? std::optional(tryAgain(texts)) : std::nullopt};
  };
  switch (*view.error) {
    case ConnectError::invalidCredentials:
      return failure(texts, "statusSignInRefused", "errorWrongCredentialsLogOut", false);
    case ConnectError::proxyFailed:
      return withLine("statusProxyNotWorking", false);
    case ConnectError::sessionsLimit:
      return failure(texts, "statusConnectionLimit", "errorAllConnectionsInUse", false);
    case ConnectError::serverBusy:
      return failure(texts, "statusServerFull", "errorServerFull", false);
    case ConnectError::accessDenied:
      return failure(texts, "statusAccessDenied", "errorAccessDenied", false);
    case ConnectError::remoteDisconnect:
      return failure(texts, "statusDisconnectedRemotely", "errorDisconnectedRemotely", false);
    case ConnectError::captivePortal:
      return failure(texts, "restrictedTitleCaptive", "errorCaptivePortal", true);
    case ConnectError::clientCannotVerifyName:
      return failure(texts, "statusComponentOutdated", "errorComponentCannotVerify", false);
    case ConnectError::clientUnprotected:
      return failure(texts, "statusComponentOutdated", "errorComponentUnprotected", false);
    case ConnectError::firewallOff:
      return failure(texts, "statusFirewallOff", "errorFirewallOff", false);
    case ConnectError::noServerReachable:
    case ConnectError::engine:
    case ConnectError::noInternet:
    case ConnectError::restrictedFailed:
      return withLine("statusCouldNotConnect", true);
    // These share the title of the group above but get no retry button. Leaving the switch by
    // break also gives a value without a case of its own a result.
    case ConnectError::noTransport:
    case ConnectError::restrictedCertificate:
    case ConnectError::engineIncompatible:
    case ConnectError::brokenInstall:
      break;
  }
  return withLine("statusCouldNotConnect", false);
}

// The helper's error code of a failed session without a connect error.
Failure codeFailure(const AppLocalizations& texts, const std::optional<std::string>& code) {
  // A missing code becomes an empty view, which matches none of the names and ends in the general
  // failure with a retry, just as an unknown code does.
  const std::string_view c = code ? std::string_view(*code) : std::string_view();
  if (c == "auth_failed") return failure(texts, "statusSignInRefused", "errorWrongCredentialsLogOut", false);
  if (c == "remote_disconnect")
    return failure(texts, "statusDisconnectedRemotely", "errorDisconnectedRemotely", false);
  if (c == "access_denied") return failure(texts, "statusAccessDenied", "errorAccessDenied", false);
  if (c == "sessions_limit")
    return failure(texts, "statusConnectionLimit", "errorAllConnectionsInUse", false);
  if (c == "server_busy") return failure(texts, "statusServerFull", "errorServerFull", false);
  if (c == "server_unreachable")
    return failure(texts, "statusCouldNotConnect", "errorNoServerReachable", true);
  if (c == "proxy_failed") return failure(texts, "statusProxyNotWorking", "errorProxyRefused", false);
  return failure(texts, "statusCouldNotConnect", "errorVpnCouldNotStart", true);
}

std::optional<Failure> failureOf(const AppLocalizations& texts, const ConnectionViewState& view) {
  // The order decides which text wins. A failed component is named even when view.error is set;
  // view.error counts in whatever state the session is, so a disconnected status can still yield a
  // failure; the remaining checks need the error state. The error code comes last, because its
  // fallback accepts everything and would hide the more exact reasons.
  const VpnStatus& status = view.vpn;
  if (status.state == VpnState::error && status.errorMessage == "vpn_component_failed")
    return failure(texts, "statusCouldNotConnect", "errorComponentFailedToStart", true);
  if (view.error) return connectFailure(texts, view);
  if (status.state != VpnState::error) return std::nullopt;
  // Both refusals share a title; the exact message picks the detail, so a message worded
  // differently gets the cannot-verify text.
  if (isClientRefusal(status))
    return failure(texts, "statusComponentOutdated",
                   status.errorMessage ==
                           "the VPN client cannot protect its management port; reinstall or update the app"
                       ? TextKey("errorComponentUnprotected")
                       : TextKey("errorComponentCannotVerify"),
                   false);
  if (isFirewallOff(status)) return failure(texts, "statusFirewallOff", "errorFirewallOff", false);
  if (isBrokenInstall(status)) return failure(texts, "statusCouldNotConnect", "errorBrokenInstall", false);
  return codeFailure(texts, status.errorCode);
}

// The UDP, DNS, ICMP or CDN lane an Automatic plan is on while it connects.
std::optional<std::string> laneLabel(const AppLocalizations& texts, const VpnStatus& status) {
  // The dereferences of autoEvent and its lane below depend on this guard: stageNoteOf has to
  // answer only for an event that carries a lane.
  if (!stageNoteOf(status.autoEvent)) return std::nullopt;
  const AutoEvent& event = *status.autoEvent;
  switch (*event.lane) {
    case AutoLane::tcpPrimary:
    case AutoLane::tcpOtherPorts:
      return "TCP";
    case AutoLane::restrictedRudp:
      if (event.port) return "UDP" + std::string(texts.text("laneLabelPort")) + std::to_string(*event.port);
      return "UDP";
    case AutoLane::restrictedDns:
      return "DNS";
    case AutoLane::restrictedIcmp:
      return "ICMP";
    case AutoLane::cdnWss:
      return std::string(kCdnLaneLabel);
  }
  return std::nullopt;
}

// The place, lane and latency of the session, joined by " · ".
std::optional<std::string> routeLine(const AppLocalizations& texts, const StatusInputs& inputs) {
  const ConnectionViewState& view = inputs.view;
  const VpnStatus& status = view.vpn;
  const std::optional<VpnServer> server =
      displayServerForStatus(status, view.selectedServerId, inputs.directory);
  std::optional<std::string> latency;
  // The entry must exist, hold a value and not be negative; a latency of 0 is still shown, as "0
  // ms".
  if (server)
    if (auto it = view.latencies.find(server->id);
        it != view.latencies.end() && it->second && it->second->count() >= 0)
      latency = std::to_string(it->second->count()) + " ms";
  std::optional<std::string> place;
  std::optional<std::string> lane;
  if (status.state == VpnState::connected) {
    place = reportedNodeLabel(texts, status, inputs.directory);
    lane = transportLabel(texts, status);
  } else {
    if (server) place = serverDisplayName(server->label).value_or(serverIdLabel(server->id));
    lane = laneLabel(texts, status);
  }
  // Without a place there is no line at all, so a lane or a latency does not stand alone. With
  // place nl-2, lane TCP and latency 24 the result is "nl-2 · TCP · 24 ms"; a part that is missing
  // drops out with its separator.
  if (!place) return std::nullopt;
  std::string line = *place;
  for (const std::optional<std::string>* part : {&lane, &latency})
    if (*part) line += " · " + **part;
  return line;
}

StatusNote laneNote(const AppLocalizations& texts, SessionLaneNote lane) {
  StatusNote note{
      StatusNoteKind::deviation, StatusIcon::speed, std::string(laneNoteText(lane, texts)), std::nullopt,
      StatusTone::warning,       "laneNote"};
  // Two lane notes are softened from a warning to plain information; the rest keep the values set
  // above.
  if (lane == SessionLaneNote::udpAccelUnsupported) {
    note.icon = StatusIcon::info;
    note.tone = StatusTone::info;
  } else if (lane == SessionLaneNote::halfBelowFour) {
    note.icon = StatusIcon::split;
    note.tone = StatusTone::info;
  }
  return note;
}

}  // namespace

std::vector<StatusNote> statusNotesOf(const AppLocalizations& texts, const StatusInputs& inputs) {
  const ConnectionViewState& view = inputs.view;
  const VpnStatus& status = view.vpn;
  const VpnState state = status.state;
  std::vector<StatusNote> notes;
  if (killSwitchHoldsTraffic(status)) {
    notes.push_back(
        {StatusNoteKind::killSwitchHeld, StatusIcon::lock, std::string(texts.text("noteKillSwitchHeld")),
         std::string(texts.text("noteKillSwitchHeldDetail")), StatusTone::warning, "killSwitchHeldNote"});
  }
  if (view.proxyBypassed) {
    // A failed check explains the bypass itself; with no check, or one that passed, the general
    // text about unreachable servers stands in.
    const bool failedCheck = view.proxyCheck && *view.proxyCheck != ProxyCheck::ok;
    notes.push_back({StatusNoteKind::proxyBypassed, StatusIcon::alternativeRoute,
                     std::string(texts.text("noteProxyBypassed")),
                     std::string(failedCheck ? proxyCheckMessage(texts, *view.proxyCheck)
                                             : texts.text("noteProxyUnreachableServers")),
                     StatusTone::info, "proxyBypassedNote"});
  }
  if (auto line = restrictedLineText(texts, view))
    notes.push_back({StatusNoteKind::restricted, StatusIcon::route, *line, std::nullopt, StatusTone::info,
                     "restrictedNote"});
  if (status.killSwitchForced && (state == VpnState::connected || state == VpnState::reconnecting))
    notes.push_back({StatusNoteKind::killSwitchForced, StatusIcon::shield,
                     std::string(texts.text("noteKillSwitchForced")), std::nullopt, StatusTone::info,
                     "killSwitchForcedNote"});
  // While a session is under way the title shows its state, so the error is told as a note.
  // Otherwise failureOf turns the same error into the title. An open offer suppresses the note.
  if ((isActive(state) || view.busy) && view.error && !view.offer)
    notes.push_back({StatusNoteKind::deviation, StatusIcon::info, connectErrorText(texts, view).value_or(""),
                     std::nullopt, StatusTone::warning, "statusErrorNote"});
  if (state == VpnState::connected)
    if (const std::vector<SessionLaneNote> lanes = view.laneNotes.list(); !lanes.empty())
      notes.push_back(laneNote(texts, lanes.front()));
  // The checks above already add the notes in the order of their kinds; the sort keeps that so
  // when one is moved. It has to be stable, because an error note and a lane note share the
  // deviation kind and the first one wins the block's single place.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const StatusNote& a, const StatusNote& b) { return a.kind < b.kind; });
  return notes;
}

StatusBlock statusBlockOf(const AppLocalizations& texts, const StatusInputs& inputs) {
  const ConnectionViewState& view = inputs.view;
  const VpnStatus& status = view.vpn;
  const VpnState state = status.state;
  const bool active = isActive(state);
  std::vector<StatusNote> notes = statusNotesOf(texts, inputs);
  StatusBlock block;
  if (!notes.empty()) block.note = std::move(notes.front());
  const std::string signedOut(texts.text("statusLogInToConnect"));

  // A busy view with a status that is still disconnected or failed reads as connecting, so an
  // earlier error does not take the title while a new attempt starts.
  if (active || view.busy) {
    block.title = view.busy && !active ? std::string(texts.text("statusConnecting"))
                                       : std::string(vpnStateText(texts, status));
    block.tone = state == VpnState::connected       ? StatusTone::success
                 : state == VpnState::disconnecting ? StatusTone::neutral
                                                    : StatusTone::progress;
    block.detail = routeLine(texts, inputs);
    if (!inputs.loggedIn) block.detail = signedOut;
    if (state == VpnState::connected) block.connectedSince = status.connectedSince;
    return block;
  }
  // Asked before failureOf, so the error behind the offer does not bring its own detail or retry
  // button.
  if (view.offer) {
    block.title = texts.text("statusCouldNotConnect");
    block.tone = StatusTone::error;
    block.detail = inputs.loggedIn ? std::string(texts.text("statusChooseForced")) : signedOut;
    return block;
  }
  std::optional<Failure> fail = failureOf(texts, view);
  if (!fail) {
    block.title = vpnStateText(texts, status);
    block.tone = StatusTone::neutral;
    block.detail = inputs.loggedIn ? std::string(texts.text("statusTapToConnect")) : signedOut;
    return block;
  }
  block.title = std::move(fail->title);
  block.tone = StatusTone::error;
  block.detail = inputs.loggedIn ? std::move(fail->detail) : signedOut;
  // The held note sorts first, so looking at block.note is enough to find it. Its disconnect
  // button takes the place of a retry and also appears for failures that offer none.
  if (block.note && block.note->kind == StatusNoteKind::killSwitchHeld && state == VpnState::error)
    block.action = StatusAction{StatusActionKind::disconnect, std::string(texts.text("statusTurnOffBlock")),
                                "heldDisconnect"};
  else
    block.action = std::move(fail->action);
  return block;
}

}  // namespace qb::app
