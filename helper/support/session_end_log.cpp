/*
 * Turns the engine's status stream into log lines by tracking one of two things at a time: a
 * session that is up, or the reconnect series that follows its loss. A loss closes the session
 * before it opens the series, and coming up drops the series. The note methods only store what
 * they are told, and the next fitting status uses it up, so a note has to arrive before the status
 * it explains. End hints are pulled from their source when an end is being worked out.
 */
#include "helper/support/session_end_log.hpp"

#include <utility>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {

namespace {

// Client failure codes that say for themselves why a session ended.
bool sessionEndTellingCode(int code) {
  // The same codes that causeOfHint maps to a cause. A code added only here would win over a noted
  // loss and still be logged as unknown.
  return code == 9 || code == 12 || code == 20 || code == 85 || code == 106 || code == 150;
}

std::string sessionEndPeerOf(const std::optional<std::string>& host) {
  std::string tag = qbAddrTag(host ? std::optional<std::string_view>(*host) : std::nullopt);
  constexpr std::string_view kPrefix = "peer ";
  if (std::string_view(tag).starts_with(kPrefix)) tag.erase(0, kPrefix.size());
  return tag;
}

}  // namespace

SessionEndLog::SessionEndLog(Log log, HintSource hints, PeerSource peer)
    : _log(std::move(log)), _hints(std::move(hints)), _peer(std::move(peer)) {}

// ---- rules ----

SessionEndReason SessionEndLog::causeOfLoss(std::string_view lossText) {
  const std::string text = lowerAscii(lossText);
  // A view into the lowered copy, so the patterns below must be lower case: "VPNClient exited"
  // still matches "vpnclient exited". The first match wins.
  const std::string_view t = text;
  if (t.starts_with("network changed")) return {SessionEndCause::networkChanged, "route"};
  if (t.find("(sleep)") != std::string_view::npos) return {SessionEndCause::sleep, "wake"};
  if (t.starts_with("vpnclient not answering")) return {SessionEndCause::engineCrash, "vpnclient_hung"};
  if (t.starts_with("vpnclient exited")) return {SessionEndCause::engineCrash, "vpnclient_exited"};
  if (t.starts_with("session ended")) return {SessionEndCause::unknown, "session_ended"};
  if (t.starts_with("tunnel silent")) return {SessionEndCause::keepaliveTimeout, "tunnel_silent"};
  return {SessionEndCause::unknown, "engine"};
}

SessionEndCause SessionEndLog::causeOfError(std::string_view code, std::string_view message) {
  if (code == "auth_failed") return SessionEndCause::authFailed;
  if (code == "access_denied") return SessionEndCause::accessDenied;
  if (code == "sessions_limit") return SessionEndCause::deviceLimit;
  if (code == "remote_disconnect") return SessionEndCause::serverClosed;
  if (code == "proxy_failed") return SessionEndCause::proxyFailed;
  if (code == "engine_missing") return SessionEndCause::engineCrash;
  // "internal" alone says nothing about the cause; only a message starting with exactly "tls:"
  // does, and case counts here.
  if (code == "internal" && message.starts_with("tls:")) return SessionEndCause::tlsFailed;
  return SessionEndCause::unknown;
}

SessionEndCause SessionEndLog::causeOfHint(const TunnelEndHint& hint) {
  // A dead client outranks any code it left behind, and detailOf uses the same order so that cause
  // and detail agree.
  if (!hint.clientAlive) return SessionEndCause::engineCrash;
  if (!hint.code) return SessionEndCause::unknown;
  switch (*hint.code) {
    case 9:
      return SessionEndCause::authFailed;
    case 12:
      return SessionEndCause::accessDenied;
    case 20:
      return SessionEndCause::deviceLimit;
    case 85:
    case 106:
      return SessionEndCause::tlsFailed;
    case 150:
      return SessionEndCause::serverClosed;
    default:
      // Among them 6, the client's own "canceled by user" after a disconnect
      // we asked for: no failure of the session.
      return SessionEndCause::unknown;
  }
}

std::string SessionEndLog::detailOf(const TunnelEndHint& hint) {
  if (!hint.clientAlive) return hint.hung ? "vpnclient_hung" : "vpnclient_exited";
  if (!hint.code) return "offline";
  return "code_" + std::to_string(*hint.code);
}

// ---- notes from the engine ----

void SessionEndLog::noteLoss(std::string_view lossText) { _pendingLoss = causeOfLoss(lossText); }

// A run that ended by itself clears an earlier note, so _disconnected does not blame a user stop
// for it.
void SessionEndLog::noteRunEnd(bool stoppedOnRequest, bool serviceStopping) {
  if (!stoppedOnRequest) {
    _runEnd.reset();
    return;
  }
  _runEnd = serviceStopping ? SessionEndReason{SessionEndCause::unknown, "helper_stop"}
                            : SessionEndReason{SessionEndCause::user, "stop"};
}

void SessionEndLog::noteNextDelay(std::chrono::milliseconds delay) { _nextDelay = delay; }

// ---- the status stream ----

void SessionEndLog::onStatus(const VpnStatus& status, std::optional<std::string> transport) {
  switch (status.state) {
    case VpnState::connected:
      _comeUp(status, transport);
      return;
    case VpnState::connecting:
      // Ends the session and opens a series, but counts no attempt; only a reconnecting status
      // does that.
      if (_up) _lost();
      return;
    case VpnState::reconnecting:
      // The loss comes first because it opens the series that _reconnecting counts in. The first
      // reconnecting status after connected therefore logs attempt=1.
      if (_up) _lost();
      _reconnecting();
      return;
    case VpnState::disconnecting:
      return;
    case VpnState::disconnected:
      _disconnected();
      return;
    case VpnState::error:
      _error(status);
      return;
  }
}

void SessionEndLog::helperStopping() {
  if (_up) _end(SessionEndCause::unknown, "helper_stop");
  _endSeries(SessionEndCause::unknown);
}

void SessionEndLog::_comeUp(const VpnStatus& status, const std::optional<std::string>& transport) {
  // A repeated connected status keeps the original start time and hint number. It only fills in a
  // transport that was not known at first.
  if (_up) {
    if (_up->transport == "-" && transport)
      _up->transport = sessionEndTransportToken(std::optional<std::string_view>(*transport));
    return;
  }
  // A series that succeeds ends without a line of its own. Notes left from before must not explain
  // the end of this new session.
  _series.reset();
  _pendingLoss.reset();
  _runEnd.reset();
  Up up;
  up.since = rt::Clock::bootNow();
  up.server = status.serverId.value_or("-");
  up.transport =
      sessionEndTransportToken(transport ? std::optional<std::string_view>(*transport) : std::nullopt);
  up.peer = sessionEndPeerOf(_peer ? _peer() : std::nullopt);
  const auto hint = _hints ? _hints() : std::nullopt;
  // Marks which hints are old. With 4 stored here, a later hint numbered 4 is ignored and 5 is
  // used; -1 lets a first hint numbered 0 count.
  up.hintSeqAtUp = hint ? hint->seq : -1;
  _up = std::move(up);
}

std::optional<TunnelEndHint> SessionEndLog::_hintSinceUp() const {
  if (!_up || !_hints) return std::nullopt;
  auto hint = _hints();
  if (!hint || hint->seq <= _up->hintSeqAtUp) return std::nullopt;
  return hint;
}

void SessionEndLog::_lost() {
  const auto hint = _hintSinceUp();
  const auto pending = std::exchange(_pendingLoss, std::nullopt);
  SessionEndReason reason;
  // A dead client or a telling code beats the engine's own note, and the note beats any other
  // hint. After "tunnel silent", code 12 gives accessDenied, while code 6 leaves keepaliveTimeout.
  // Without a note, code 6 is logged as unknown with detail code_6.
  if (hint && (!hint->clientAlive || (hint->code && sessionEndTellingCode(*hint->code)))) {
    reason = {causeOfHint(*hint), detailOf(*hint)};
  } else if (pending) {
    reason = *pending;
  } else if (hint) {
    reason = {SessionEndCause::unknown, detailOf(*hint)};
  } else {
    reason = {SessionEndCause::unknown, "engine"};
  }
  _end(reason.cause, reason.detail);
  // Starts at zero attempts and keeps the cause, which each attempt line repeats as its reason.
  _series = Series{reason.cause, 0, rt::Clock::bootNow()};
}

void SessionEndLog::_reconnecting() {
  if (!_series) return;
  _series->attempts += 1;
  const auto now = rt::Clock::bootNow();
  // Without a noted delay, the time since the loss or the previous attempt is used: attempts at 10
  // s and 15 s log delay=5000 for the second.
  const auto delay =
      _nextDelay ? *_nextDelay : std::chrono::duration_cast<std::chrono::milliseconds>(now - _series->mark);
  _nextDelay.reset();
  _log.info("reconnect attempt=" + std::to_string(_series->attempts) +
            " delay=" + std::to_string(delay.count()) + " reason=" + std::string(wireName(_series->cause)));
  _series->mark = now;
}

void SessionEndLog::_disconnected() {
  // Taken out even when no session is up, so that it cannot explain a later disconnect.
  const auto runEnd = std::exchange(_runEnd, std::nullopt);
  if (_up) {
    if (runEnd)
      _end(runEnd->cause, runEnd->detail);
    else
      _end(SessionEndCause::unknown, "stopped");
  }
  if (_series) _endSeries(runEnd ? runEnd->cause : _series->cause);
}

void SessionEndLog::_error(const VpnStatus& status) {
  const SessionEndCause cause = causeOfError(status.errorCode.value_or(""), status.errorMessage.value_or(""));
  if (_up) {
    // Only an error that names no cause looks at the hints; a known error code is more exact than
    // what the client reported.
    const auto hint = cause == SessionEndCause::unknown ? _hintSinceUp() : std::nullopt;
    if (hint)
      _end(causeOfHint(*hint), detailOf(*hint));
    else
      _end(cause, "error");
  }
  // An unknown error keeps the cause that started the series.
  if (_series) _endSeries(cause == SessionEndCause::unknown ? _series->cause : cause);
}

void SessionEndLog::_end(SessionEndCause cause, std::string_view detail) {
  if (!_up) return;
  // Emptied before the line is written, so a second end of the same session logs nothing.
  const Up up = std::move(*_up);
  _up.reset();
  SessionEndFields fields;
  fields.after = std::chrono::duration_cast<std::chrono::microseconds>(rt::Clock::bootNow() - up.since);
  if (fields.after.count() < 0) fields.after = {};
  fields.detail = detail;
  fields.peer = up.peer;
  fields.server = up.server;
  fields.transport = up.transport;
  _log.info(sessionEndLogLine(cause, fields));
}

void SessionEndLog::_endSeries(SessionEndCause cause) {
  if (!_series) return;
  const Series series = *_series;
  _series.reset();
  // With no attempt made and the same cause, the session's end line has already said it all. A
  // user stop right after an engineCrash loss is still logged, with attempts=0.
  if (series.attempts < 1 && cause == series.cause) return;
  _log.info("reconnect ended cause=" + std::string(wireName(cause)) +
            " attempts=" + std::to_string(series.attempts));
}

}  // namespace qb::helper
