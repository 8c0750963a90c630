// The user's MTU re-test from the diagnostics screen and what the view
// shows of it while the engine moves on, and the advice beside a manual
// MTU on the settings screen.

#include <algorithm>
#include <exception>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/mtu_checks.hpp"
#include "app/connection/mtu_work.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

bool busyRetest(const std::optional<MtuRetest>& shown) {
  return shown && (shown->kind == MtuRetestKind::running || shown->kind == MtuRetestKind::reconnecting);
}

// A manual session below 1280 is only measured for display, from 500.
bool manualLow(const Session& s) {
  // Such a session is sent to _measureForDisplay, because reprobe would turn it away and leave the
  // user without a value.
  return !s.entry.automatic && s.tunnelMtu.value_or(s.entry.profile.mtu) < MtuPolicy::kEmergencyFloor;
}

}  // namespace

// The return value speaks only for negotiated sessions: true when the engine started its own test,
// false when it did not or another test is busy. In the other cases it is empty and the result
// reaches the screen through _showMtuRetest.
asio::awaitable<std::optional<bool>> MtuWork::recheckMtu() {
  // 1.
  if (!_ctx.mounted() || _ctx.view().vpn.state != VpnState::connected) co_return std::nullopt;
  const std::shared_ptr<Session> session = _ctx.session();
  const bool negotiated = session && sessionNegotiated(*session);
  if (_ctx.view().testing || busyRetest(_ctx.view().mtuRetest))
    co_return negotiated ? std::optional<bool>(false) : std::nullopt;
  auto life = _ctx.life.view();
  // 2.
  _showMtuRetest(MtuRetest{MtuRetestKind::running, std::nullopt}, session.get());
  try {
    // 3.
    if (negotiated) {
      const MtuRetestKind kind = co_await renegotiate(session);
      if (!life.alive()) co_return std::nullopt;
      _showMtuRetest(MtuRetest{kind, std::nullopt}, session.get());
      co_return kind == MtuRetestKind::engineStarted;
    }
    // 4-5.
    std::optional<MtuRetest> retest;
    if (!session || session->viaCdn || manualLow(*session)) {
      retest = co_await _measureForDisplay(session);
    } else if (const auto reprobed = co_await reprobe(session, "user", true)) {
      retest = reprobed->reconnect ? MtuRetest{MtuRetestKind::reconnecting, reprobed->outcome.measured}
                                   : _mtuRetestOf(reprobed->outcome);
    }
    if (!life.alive()) co_return std::nullopt;
    // 6.
    _showMtuRetest(retest, session.get());
  } catch (...) {
    if (life.alive()) _showMtuRetest(std::nullopt, session.get());
    throw;
  }
  co_return std::nullopt;
}

// Calls the tester directly instead of the ladder, so no live change, network flag or diagnostics
// entry comes out of it. It also works without a session, when the tunnel is not this app's.
asio::awaitable<MtuRetest> MtuWork::_measureForDisplay(std::shared_ptr<Session> session) {
  auto life = _ctx.life.view();
  // 1-3.
  _hooks.beginTest();
  if (_ctx.deps.tuning.mtuScope) {
    if (session)
      _ctx.deps.tuning.mtuScope->set({_networkIdOf(*session), _mtuCarrier()});
    else
      _ctx.deps.tuning.mtuScope->clear();
  }
  const bool low = session && manualLow(*session);
  // 4.
  std::string line = "mtu: re-test (user), display only";
  if (!session)
    line += ", no session of this app";
  else if (session->viaCdn)
    line += ", WSS CDN lane";
  else if (low)
    line += ", manual below 1280";
  _log(line);
  // 5-6. The measured value is shown and never stored.
  MtuLadderOutcome outcome;
  std::exception_ptr failure;
  std::shared_ptr<MtuTester> tester = _ctx.deps.tuning.mtuTest;
  try {
    if (tester) {
      const int top = session ? tunnelTop(*session) : _tuning.platformMtuCeiling();
      // A manual session at 1200 is searched from 500 up to at most 1200; others start at the
      // emergency floor. Without a session the platform's ceiling is the top.
      outcome.result = co_await tester->run(low ? kLowestMtu : MtuPolicy::kEmergencyFloor, top);
      // An out-of-range value leaves `measured` empty, which _mtuRetestOf shows as no answer.
      if (outcome.result.mtu && mtuInRange(*outcome.result.mtu)) outcome.measured = outcome.result.mtu;
      if (life.alive()) _logMtuMeasurement(session.get(), *tester);
    } else {
      outcome.result.unsupported = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life.alive()) co_return _mtuRetestOf(outcome);
  _hooks.endTest();
  if (failure) std::rethrow_exception(failure);
  co_return _mtuRetestOf(outcome);
}

MtuRetest MtuWork::_mtuRetestOf(const MtuLadderOutcome& outcome) {
  if (!outcome.measured || outcome.result.unsupported)
    return MtuRetest{MtuRetestKind::noAnswer, std::nullopt};
  return MtuRetest{MtuRetestKind::measured, outcome.measured};
}

void MtuWork::_showMtuRetest(std::optional<MtuRetest> retest, const Session* session) {
  if (!_ctx.mounted()) return;
  // Two null pointers match as well, so a test made without a session counts as current while
  // there still is none.
  const bool current = session == _ctx.session().get();
  const bool connected = _ctx.view().vpn.state == VpnState::connected;
  if (!retest) {
    // Only a running display of this session is taken back.
    if (current && _ctx.view().mtuRetest && _ctx.view().mtuRetest->kind == MtuRetestKind::running)
      _ctx.publish({.mtuRetest = kClear});
    return;
  }
  if (retest->kind == MtuRetestKind::reconnecting) {
    // If the tunnel is already down at this point, the drop counts as seen and the next connected
    // status completes the display.
    _retestSawDrop = !connected;
  } else if (retest->kind != MtuRetestKind::running && (!connected || !current)) {
    return;
  }
  _ctx.publish({.mtuRetest = *retest});
}

// The outer optional says whether to change the display, the inner one what to: outer empty leaves
// it, inner empty clears it. While reconnecting with 1380, a status other than connected or error
// only notes the drop, and the connected one after it turns the display into measured 1380.
std::optional<std::optional<MtuRetest>> MtuWork::retestAfterStatus(VpnState next) {
  const std::optional<MtuRetest>& shown = _ctx.view().mtuRetest;
  if (!shown) return std::nullopt;
  if (shown->kind == MtuRetestKind::reconnecting) {
    if (next == VpnState::error) return std::optional<MtuRetest>{};
    if (next != VpnState::connected) {
      _retestSawDrop = true;
      return std::nullopt;
    }
    // Still the old connection: without this check a repeated connected status would end the
    // display before the reconnect happened.
    if (!_retestSawDrop) return std::nullopt;
    _retestSawDrop = false;
    return std::optional<MtuRetest>(MtuRetest{MtuRetestKind::measured, shown->value});
  }
  if (next != VpnState::connected) return std::optional<MtuRetest>{};
  return std::nullopt;
}

asio::awaitable<ManualMtuAdvice> MtuWork::manualMtuAdvice(AppSettings settings) {
  auto life = _ctx.life.view();
  const std::shared_ptr<Session> session = _ctx.session();
  if (!session) {
    // 1. The network the next connect would be on.
    std::optional<ProxyConfig> proxy;
    if (!_ctx.view().proxyBypassed) {
      try {
        proxy = co_await _hooks.proxy();
      } catch (const std::exception&) {
        // A failed proxy lookup is treated like no proxy, so the advice is still given, for the
        // direct route.
        proxy.reset();
      }
    }
    const NetworkFingerprint fingerprint = co_await _hooks.fingerprint(proxy).wait();
    if (!life.alive() || !_ctx.mounted()) co_return ManualMtuAdvice{};
    ManualMtuAdvice advice;
    advice.recommendation = _tuning.manualRecommendation(settings, fingerprint.id(), proxy.has_value());
    advice.networkKnown = fingerprint.publicPrefix.has_value();
    co_return advice;
  }
  // 2.
  const Session& s = *session;
  ManualMtuAdvice advice;
  advice.recommendation = _tuning.manualRecommendation(settings, _networkIdOf(s), s.viaProxy);
  advice.networkKnown = true;
  // A session that is not live gets the recommendation but no live MTU.
  if (_live(s)) {
    const std::optional<int> applied = appliedOf(_ctx.status());
    // With both values known the lower one holds: 1400 for the tunnel and 1380 applied give 1380.
    // With one known it is used alone, and with neither the profile's MTU stands in.
    if (s.tunnelMtu && applied)
      advice.liveMtu = std::min(*s.tunnelMtu, *applied);
    else
      advice.liveMtu = s.tunnelMtu ? s.tunnelMtu
                       : applied   ? applied
                                   : std::optional<int>(s.entry.profile.mtu);
  }
  co_return advice;
}

}  // namespace qb::app
