/*
 * Simulates a tunnel client from per-host scripts. connectAccount looks up the host's script and,
 * unless it fails or hangs, stores it in `_live`; each poll then moves that session forward and
 * sets `_phase`, which sessionInfo consults. Disconnect, leftover cleanup and shutdown empty
 * `_live`. A hanging connect waits on `_cut`, which interrupt, shutdown and a foreground
 * disconnect fire through _cutHangs. Time passes for a session by polls, not by the clock.
 */
#include "helper/testing/fake_tunnel_backend.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "helper/softether/tunnel_exceptions.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper::testing {

FakeHostScript FakeHostScript::accepting(int pollsToConnect) {
  FakeHostScript s;
  s.pollsToConnect = pollsToConnect;
  return s;
}

FakeHostScript FakeHostScript::refusing(int code, std::string cause) {
  FakeHostScript s;
  s.answer = Answer::refuse;
  s.code = code;
  s.cause = std::move(cause);
  return s;
}

FakeHostScript FakeHostScript::hanging() {
  FakeHostScript s;
  s.answer = Answer::hang;
  return s;
}

FakeHostScript FakeHostScript::dropping(int connectedPolls) {
  FakeHostScript s;
  s.dropAfterPolls = connectedPolls;
  return s;
}

void FakeTunnelBackend::drop(int code) {
  // Without a session this does nothing. Scripted statuses not yet used are still answered before
  // the failure shows.
  if (_live) _live->ended = TunnelFailure{code, "The server ended the session"};
}

std::optional<std::string> FakeTunnelBackend::sessionHost() const {
  if (!_live) return std::nullopt;
  return _live->host;
}

boost::asio::awaitable<void> FakeTunnelBackend::prepare() {
  ++prepares;
  if (prepareDelay > std::chrono::nanoseconds::zero()) co_await rt::sleepFor(prepareDelay);
  // The delay runs first, so a staged failure also arrives only after prepareDelay.
  if (prepareError) throw TunnelException(*prepareError);
  if (prepareFault) throw std::runtime_error(*prepareFault);
}

boost::asio::awaitable<void> FakeTunnelBackend::connectAccount(
    AccountSpec account, std::optional<std::chrono::nanoseconds> window) {
  using namespace boost::asio::experimental::awaitable_operators;
  connects.push_back(account);
  if (onConnect) onConnect(account);
  auto found = _scripts.find(account.host);
  // Looked up after onConnect, so the hook can still script this host. The copy keeps this attempt
  // unchanged if the script is replaced while the connect is suspended.
  const FakeHostScript script = found == _scripts.end() ? FakeHostScript{} : found->second;
  // Like the real driver, a connect replaces whatever setting was there.
  _live.reset();
  if (script.connectDelay > std::chrono::nanoseconds::zero()) {
    const auto limit = window.value_or(script.connectDelay);
    // With a delay of 5 s and a window of 2 s this sleeps 2 s, then throws; a window equal to the
    // delay lets the connect go on.
    co_await rt::sleepFor(std::min(limit, script.connectDelay));
    if (limit < script.connectDelay)
      throw TunnelTimeoutException("vpncmd did not finish the account in time (killed)");
  }
  if (script.connectError) {
    switch (script.connectErrorKind) {
      case FakeHostScript::ErrorKind::timeout:
        throw TunnelTimeoutException(*script.connectError);
      case FakeHostScript::ErrorKind::refused:
        throw ClientRefusedException(*script.connectError);
      case FakeHostScript::ErrorKind::tunnel:
        break;
    }
    throw TunnelException(*script.connectError);
  }
  if (script.answer == FakeHostScript::Answer::hang) {
    // _cutHangs puts a new token into `_cut` right after cancelling, so the wait holds on to the
    // token that was current when the hang began.
    auto cut = _cut;
    rt::Timer limit(co_await boost::asio::this_coro::executor, window.value_or(std::chrono::hours(24 * 365)));
    // The result's index tells which wait ended first: 0 for the cut, 1 for the time limit.
    // Without a window the limit is a year, so in practice only a cut ends the hang.
    auto which = co_await (cut.wait() || limit.async_wait(boost::asio::use_awaitable));
    if (which.index() == 1)
      throw TunnelTimeoutException("vpncmd did not finish the account in time (killed)");
    throw TunnelException("vpncmd gave no result");
  }
  _live = Live{account.host, script, 0, 0, 0, std::nullopt};
}

boost::asio::awaitable<TunnelStatus> FakeTunnelBackend::poll() {
  if (pollDelay > std::chrono::nanoseconds::zero()) co_await rt::sleepFor(pollDelay);
  TunnelStatus status;
  if (!_live) {
    _phase = TunnelPhase::offline;
    co_return status;
  }
  auto& live = *_live;
  // Scripted statuses don't advance `polls` or `connectedPolls`, so the counts below start once
  // the list is used up.
  if (live.scripted < live.script.statuses.size()) {
    status = live.script.statuses[live.scripted++];
    _phase = status.phase;
    co_return status;
  }
  if (live.script.answer == FakeHostScript::Answer::refuse)
    live.ended = TunnelFailure{live.script.code, live.script.cause};
  // With pollsToConnect at 2, two polls answer connecting and the third goes on. An ended session
  // skips this and reports its failure at once.
  if (!live.ended && live.polls++ < live.script.pollsToConnect) {
    _phase = status.phase = TunnelPhase::connecting;
    co_return status;
  }
  // With dropAfterPolls at 2, two polls answer connected and the third reports the drop; at 0 the
  // session never gets to connected. `ended` stays set, so later polls repeat the failure.
  if (!live.ended && live.script.dropAfterPolls && live.connectedPolls >= *live.script.dropAfterPolls)
    live.ended = TunnelFailure{150, "The server ended the session"};
  if (live.ended) {
    // The setting stays in place, offline, until a disconnect removes it.
    status.failure = live.ended;
    _phase = TunnelPhase::offline;
    co_return status;
  }
  live.connectedPolls += 1;
  _phase = status.phase = TunnelPhase::connected;
  co_return status;
}

boost::asio::awaitable<std::optional<SessionInfo>> FakeTunnelBackend::sessionInfo() {
  if (infoDelay > std::chrono::nanoseconds::zero()) co_await rt::sleepFor(infoDelay);
  if (infoError) throw TunnelException(*infoError);
  // Judged by the last recorded phase, so a fresh session has no info until a poll has answered
  // connected.
  if (_phase != TunnelPhase::connected) co_return std::nullopt;
  co_return info;
}

boost::asio::awaitable<void> FakeTunnelBackend::disconnectAccount(
    std::optional<std::chrono::nanoseconds> timeout, bool background) {
  ++disconnects;
  disconnectLimits.push_back(timeout);
  disconnectBackgrounds.push_back(background);
  if (!disconnectErrors.empty()) {
    const std::string error = disconnectErrors.front();
    // Each staged error is used up by one call. That call is still counted and recorded, but
    // leaves the session, the phase and a hanging connect as they were.
    disconnectErrors.erase(disconnectErrors.begin());
    throw TunnelException(error);
  }
  // A foreground disconnect goes first and cuts a hanging connect.
  if (!background) _cutHangs();
  _live.reset();
  _phase = TunnelPhase::offline;
  co_return;
}

boost::asio::awaitable<AdapterMacResult> FakeTunnelBackend::ensureAdapterMac(
    Mac mac, std::optional<std::chrono::nanoseconds>) {
  macs.push_back(mac);
  if (macError) throw TunnelException(*macError);
  co_return macAnswer;
}

void FakeTunnelBackend::interrupt() {
  ++interrupts;
  _cutHangs();
}

boost::asio::awaitable<void> FakeTunnelBackend::endLeftoverSession() {
  ++leftoverEnds;
  if (leftoverEndHold) {
    // The local copy lives as long as the wait, even if the test clears the member meanwhile.
    const auto hold = *leftoverEndHold;
    co_await hold.wait();
  }
  _live.reset();
  co_return;
}

boost::asio::awaitable<void> FakeTunnelBackend::shutdown() {
  ++shutdowns;
  _cutHangs();
  _live.reset();
  _phase = TunnelPhase::offline;
  co_return;
}

void FakeTunnelBackend::_cutHangs() {
  if (_cut.isCancelled()) return;
  _cut.cancel();
  // A cancelled token stays cancelled, so connects that hang later need a new one.
  _cut = rt::CancelToken();
}

}  // namespace qb::helper::testing
