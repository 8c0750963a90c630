#include "helper/engine/tunnel_engine.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <random>
#include <stdexcept>
#include <vector>

#include "helper/engine/attempt/cdn_session.hpp"
#include "helper/engine/attempt/engine_handoff.hpp"
#include "helper/engine/engine_refusal.hpp"
#include "helper/engine/mtu/negotiated_sizes.hpp"
#include "helper/engine/plan/plan_run_loop.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "helper/engine/policy/keep_block.hpp"
#include "helper/engine/policy/request_tuning.hpp"
#include "helper/engine/run/run_entries.hpp"
#include "helper/engine/run/server_resolution.hpp"
#include "helper/engine/run/session_run.hpp"
#include "helper/engine/run/teardown.hpp"
#include "helper/util/run_step.hpp"
#include "qb_core/auto/keyed_digest.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/or_cancel.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

EngineDeps withDefaults(EngineDeps deps) {
  if (!deps.monoMs) deps.monoMs = processMonoMs;
  if (!deps.hostResolver) deps.hostResolver = std::make_shared<SystemHostResolver>();
  if (!deps.jitter) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    deps.jitter = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  return deps;
}

VpnStatus stateOnly(VpnState state) {
  VpnStatus s;
  s.state = state;
  return s;
}

std::int64_t msSince(rt::LoopClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - start).count();
}

// Starts one crash-recovery action and adds it to the list the recovery
// gate waits for; gives the wait for it.
asio::awaitable<void> startRecoveryStep(const asio::any_io_executor& executor,
                                        std::vector<rt::SharedTask<void>>& started,
                                        asio::awaitable<void> action) {
  auto task = rt::SharedTask<void>::start(executor, std::move(action));
  started.push_back(task);
  return task.wait();
}

}  // namespace

TunnelEngine::TunnelEngine(EngineDeps deps, std::string hostEpoch)
    : _deps(withDefaults(std::move(deps))),
      _status(_deps.executor, _deps.log, _deps.monoMs),
      _killSwitch(_deps.killSwitch, _deps.killSwitchStore, _deps.log),
      // A new connect or stop: the last plan's event and profile are no
      // longer what the statuses describe.
      _intents(std::move(hostEpoch), [this](const AutoIntent&) { _status.clearPlan(); }),
      _mtu(_deps.tunnelLink, _deps.backend, _status, _deps.log),
      _ctx{_deps, _timings, _status, _killSwitch, _lifecycle, _intents, _mtu, _attempts},
      _plans(_ctx, _journal, kEngineBuild,
             [this](const std::string& username) { return accountScopeFor(username); }) {
  _mtu.setIsCurrent([this](const Session& s) { return _session.get() == &s && !s.end.abandoned; });
  _attempts.handoff = std::make_shared<EngineAttemptHandoff>(_ctx);
  if (_deps.statusObserver) _statusObserving = _status.observe(_deps.statusObserver);
}

TunnelEngine::~TunnelEngine() = default;

void TunnelEngine::setSessionEndNotes(std::shared_ptr<SessionEndNotes> notes) {
  _deps.sessionEnd = std::move(notes);
}

// ---- status ----

StatusMapExtras TunnelEngine::_extrasOf(const VpnStatus& status) const {
  StatusMapExtras extras;
  extras.killSwitchHeld = _killSwitch.held();
  if (status.state == VpnState::connected && _session) {
    const Session& s = *_session;
    if (!s.runsPlan())
      extras.halfKeys = legacyHalfKeys(s.request, _status.facts().transport, _status.facts().lastInfo);
    if (s.request.sizeSeeds) {
      const bool automatic = s.runsPlan() || s.request.tuningAuto == true;
      extras.sizes = sizesStatus(s.mtu.sizesAsked, automatic, s.mtu.seedGuard, s.mtu.sizeRows);
    }
  }
  return extras;
}

bj::object TunnelEngine::statusMap(const VpnStatus& status) const {
  return _status.statusMap(status, _extrasOf(status));
}

std::string TunnelEngine::currentStatusText() const {
  const VpnStatus& status = _status.last();
  StatusMapExtras extras = _extrasOf(status);
  const auto revision = _status.revision();
  const bool cpuShown = _status.cpuSampleShown();
  auto& kept = _statusText;
  if (kept && kept->revision == revision && kept->cpuShown == cpuShown && kept->extras == extras)
    return kept->text;
  std::string text = json::write(_status.statusMap(status, extras));
  // An error message is masked with what the redactor knows at the time:
  // it is masked anew at every read, as before.
  if (status.errorMessage) {
    kept.reset();
    return text;
  }
  kept = StatusText{revision, cpuShown, std::move(extras), text};
  return text;
}

bool TunnelEngine::killSwitchHeld() const {
  const VpnState state = _status.last().state;
  return _killSwitch.held() &&
         (state == VpnState::error || state == VpnState::reconnecting || state == VpnState::disconnected);
}

bj::array TunnelEngine::capabilities() const {
  // The Automatic entries go with plan hosting: a helper that refuses plans
  // must not announce them.
  const std::optional<std::int64_t> build =
      hostsPlans() ? std::optional<std::int64_t>(kEngineBuild) : std::nullopt;
  return capabilitiesFor(*_deps.backend, build);
}

// ---- connect and stop ----

asio::awaitable<void> TunnelEngine::connect(ConnectRequest request, std::optional<int> transports,
                                            bool tcpOnly) {
  _intents.newIntent();
  co_await _intents.intentOp(_connect(std::move(request), nullptr, transports, tcpOnly));
}

asio::awaitable<void> TunnelEngine::_connect(ConnectRequest request, std::shared_ptr<PlanRun> plan,
                                             std::optional<int> qbTransports, bool tcpOnly) {
  const auto requested = rt::LoopClock::now();
  if (!_intents.current()) _intents.newIntent();
  const AutoIntent intent = *_intents.current();
  auto superseded = [&] {
    if (_intents.isCurrent(intent)) return false;
    _deps.log.info("connect superseded by a newer stop or connect: not started");
    return true;
  };

  co_await _lifecycle.recovered();
  if (superseded()) co_return;
  co_await _killSwitch.retryPendingClear();
  if (superseded()) co_return;
  _probeCauses.logged = false;

  const ConnectKeep keep = connectKeep(request.killSwitch, _killSwitch.flags());
  const bool keepBlock = keep.keepBlock;
  // While the block stays, the names cannot be looked up once the old tunnel
  // is gone: resolve them while it still carries traffic.
  std::map<std::string, std::vector<std::string>> preResolved;
  if (keepBlock && _session) {
    auto ahead = preResolve(_ctx, request);
    preResolved = co_await std::move(ahead);
    if (superseded()) co_return;
  }
  co_await _stopSession(keepBlock);
  if (superseded()) co_return;

  // Before anything of the request can reach a log line or a status text.
  if (auto* redactor = _deps.log.redactor()) {
    redactor->beginSession();
    redactor->add(request.password);
    if (request.proxy) redactor->add(request.proxy->password());
    redactor->addName(request.username);
  }
  const SessionTransports chosen = sessionTransports(qbTransports, tcpOnly, _deps.backend->transportSelect());
  std::string line = "connect requested: " + request.toString();
  if (chosen.tcpOnly) line += " (tcp only)";
  if (chosen.transports) line += " (transports " + qbTransportNames(*chosen.transports) + ")";
  _deps.log.info(line);

  VirtualMacPolicy macPolicy(_deps.macInstallId);
  auto session = std::make_shared<Session>(std::move(request), chosen.tcpOnly, chosen.transports,
                                           std::move(macPolicy), intent, std::move(plan));
  session->timeline.setOrigin(requested);
  // Recovery, a pending clear and the old session's stop.
  session->timeline.step(_deps.log, "start", requested);
  _attempts.disconnectFailed = false;
  _status.clearPlan();
  // Worked out again: the old session's end may have changed the flags.
  const ConnectKeep now = connectKeep(session->request.killSwitch, _killSwitch.flags());
  session->start.blockHeld = now.heldAtStart;
  session->start.preResolved = std::move(preResolved);
  session->end.intentSaved = now.intentSaved;
  _status.noteLane(std::nullopt);
  _killSwitch.noteSessionStart();
  _session = session;
  RunCallbacks callbacks;
  callbacks.forget = [this](const std::shared_ptr<Session>& s) { _forget(s); };
  callbacks.runPlan = [this](std::shared_ptr<Session> s) { return runPlan(_ctx, _plans, std::move(s)); };
  session->setDone(
      rt::SharedTask<void>::start(_deps.executor, runSession(_ctx, session, std::move(callbacks))));
}

void TunnelEngine::_forget(const std::shared_ptr<Session>& session) {
  if (_session == session) _session.reset();
}

asio::awaitable<void> TunnelEngine::disconnect() {
  co_await _lifecycle.recoveredWithin(_timings.recoveryStep);
  co_await _killSwitch.retryPendingClear();
  if (!_session) {
    co_await _killSwitch.removeLeftoverKillSwitch();
    _killSwitch.noteNoSession(false);
    if (_status.last().state != VpnState::disconnected) _status.emit(stateOnly(VpnState::disconnected));
  } else {
    co_await _stopSession(false);
  }
  // The user asked for the block to go and it did not: the answer says so,
  // and the status keeps reporting it held.
  if (_killSwitch.removalPending())
    throw EngineRefusal("internal",
                        "disconnected, but the kill switch could not be removed and still blocks: " +
                            _killSwitch.removalError().value_or("unknown error"));
  // The block went but its stored intent stayed: a restart would put it
  // back. As much a failure as a removal that did not work; the engine
  // keeps trying the clear, and the status reports the block held meanwhile.
  if (_killSwitch.holdUntilCleared()) {
    _scheduleClearRetry();
    throw EngineRefusal(
        "internal",
        "disconnected, but the kill switch could not be lifted for good (a restart may block again): " +
            _killSwitch.clearError().value_or("unknown error"));
  }
}

void TunnelEngine::_scheduleClearRetry() {
  if (_clearRetrying || !_killSwitch.clearPending()) return;
  _clearRetrying = true;
  rt::spawn(_deps.executor, _clearRetries());
}

asio::awaitable<void> TunnelEngine::_clearRetries() {
  const auto life = _life.view();
  std::chrono::milliseconds wait = _timings.clearRetryFirst;
  while (life.alive() && _killSwitch.clearPending() && !_lifecycle.stopping()) {
    auto slept = co_await rt::orCancel(rt::sleepFor(wait), _lifecycle.stopSignal());
    if (!life.alive()) co_return;
    if (!slept || _lifecycle.stopping()) break;
    co_await _killSwitch.retryPendingClear();
    if (!life.alive()) co_return;
    wait = std::min<std::chrono::milliseconds>(wait * 2, _timings.clearRetryMax);
  }
  _clearRetrying = false;
}

asio::awaitable<AutoIntent> TunnelEngine::stop() {
  const AutoIntent intent = _intents.newIntent();
  co_await _intents.intentOp(disconnect());
  co_return intent;
}

asio::awaitable<void> TunnelEngine::retryPendingClear() { co_await _killSwitch.retryPendingClear(); }

asio::awaitable<void> TunnelEngine::_stopSession(bool keepBlock) {
  const std::shared_ptr<Session> session = _session;
  if (!session) co_return;
  session->end.keepBlock = keepBlock;
  const auto start = rt::LoopClock::now();
  VpnStatus stopping = stateOnly(VpnState::disconnecting);
  stopping.serverId = _status.facts().serverId;
  _status.emit(std::move(stopping));
  session->cancel();
  if (session->plan) _deps.backend->interrupt();

  if (co_await session->waitDone(_timings.stopWait)) {
    _deps.log.info("session stopped in " + std::to_string(msSince(start)) + " ms");
    co_return;
  }
  _deps.log.warn("session did not stop within 20 s; cleaning up without it");
  // From here on the run's own end does nothing: this stop tears down for it.
  session->end.abandoned = true;
  co_await stopBridge(_ctx, session);
  _forget(session);
  _status.clearSession();
  const bool keep = (_lifecycle.stopping() && _killSwitch.intentStored()) || keepBlock;
  co_await teardown(_ctx, keep, session->runsPlan());
  // A block kept for the next start stands as much as one the stop asked
  // to keep: the disconnected status reports it, as the run's own end does.
  _killSwitch.noteNoSession(keep);
  if (_deps.sessionEnd) _deps.sessionEnd->noteRunEnd(true, _lifecycle.stopping());
  _status.emit(stateOnly(VpnState::disconnected));
}

// ---- service life ----

asio::awaitable<void> TunnelEngine::recover() {
  _lifecycle.beginRecovery();
  std::optional<KillSwitchIntent> intent;
  try {
    intent = co_await _deps.killSwitchStore->load();
  } catch (const std::exception& e) {
    // A wish we cannot read is still a wish: block all but the tunnel until
    // a connect stores a new one or a disconnect clears it.
    _deps.log.error("kill switch intent unreadable (" + rt::errorText(e) + "): blocking everything");
    intent = KillSwitchIntent{KillSwitchRules{TunnelLink::kTunnelInterface, {}, std::nullopt}, {}};
  }
  if (intent) {
    _deps.log.info("kill switch was on and not lifted: keeping the block");
    if (!co_await _killSwitch.reinstate(*intent))
      _deps.log.error(
          "the kill switch was on and could not be put back: it is not blocking now (the stored wish stays "
          "for the next start)");
  }

  // One step after the other, each waited for at most 45 s; a step that
  // outlives its wait goes on, and the gate waits for it.
  std::vector<rt::SharedTask<void>> started;
  auto leftover = startRecoveryStep(_deps.executor, started, _deps.backend->endLeftoverSession());
  co_await runStep(_deps.log, "ending the leftover session",
                   rt::withTimeout(std::move(leftover), _timings.recoveryStep));
  auto cleanup = startRecoveryStep(_deps.executor, started, _deps.networkRecovery->recoverAfterCrash());
  co_await runStep(_deps.log, "network cleanup", rt::withTimeout(std::move(cleanup), _timings.recoveryStep));
  if (!intent) {
    auto rules = startRecoveryStep(_deps.executor, started, _killSwitch.removeKillSwitch());
    co_await runStep(_deps.log, "kill switch cleanup",
                     rt::withTimeout(std::move(rules), _timings.recoveryStep));
  }
  started.push_back(rt::SharedTask<void>::start(_deps.executor, _deps.networkRecovery->renewAfterRecovery()));

  auto gate = [](Lifecycle& lifecycle, std::vector<rt::SharedTask<void>> steps) -> asio::awaitable<void> {
    for (const auto& task : steps) {
      try {
        co_await task.wait();
      } catch (const std::exception&) {
        // Already logged by its step, or a renew whose failure changes nothing.
      }
    }
    lifecycle.endRecovery();
  };
  rt::spawn(_deps.executor, gate(_lifecycle, std::move(started)));

  if (!intent) co_return;
  if (_killSwitch.held()) {
    VpnStatus held = stateOnly(VpnState::reconnecting);
    held.needsReconnect = true;
    _status.emit(std::move(held));
    co_return;
  }
  VpnStatus failed = stateOnly(VpnState::error);
  failed.errorCode = "internal";
  failed.errorMessage = _killSwitch.lastBlockState() == KillSwitchState::unknown
                            ? "the kill switch could not be put back after a restart and the firewall did "
                              "not answer: the internet may not be blocked. Connect again to block it"
                            : "the kill switch could not be put back after a restart: the internet is not "
                              "blocked. Connect again to block it";
  _status.emit(std::move(failed));
}

void TunnelEngine::warmUp() {
  if (_session || _lifecycle.stopping() || (_warmUpRun && !_warmUpRun->isCompleted())) return;
  _warmUpRun = rt::SharedTask<void>::start(_deps.executor, _warmUp());
}

asio::awaitable<void> TunnelEngine::_warmUp() {
  // A connect or stop that comes in meanwhile owns the adapter from then on.
  const std::int64_t seq = _intents.seq();
  const auto start = rt::LoopClock::now();
  auto prepare = [](KillSwitchKeeper& keeper, std::shared_ptr<KillSwitch> ks,
                    Log log) -> asio::awaitable<void> {
    try {
      co_await keeper.serial(ks->prepare());
    } catch (const std::exception& e) {
      log.warn("kill switch rules not ready: " + rt::errorText(e));
    }
  };
  rt::spawn(_deps.executor, prepare(_killSwitch, _deps.killSwitch, _deps.log));
  try {
    co_await _deps.backend->prepare();
  } catch (const std::exception& e) {
    if (!_lifecycle.stopping()) _deps.log.warn("vpnclient warm-up failed: " + rt::errorText(e));
    co_return;
  }
  _deps.log.info("vpnclient ready in " + std::to_string(msSince(start)) + " ms (warm-up)");
  if (_lifecycle.stopping()) co_return;

  const std::string macFailure = "virtual adapter MAC not set in the warm-up: ";
  std::optional<Mac> mac;
  try {
    VirtualMacPolicy policy(_deps.macInstallId);
    mac = policy.mac();
    // A random stand-in would only be replaced by the first connect's own.
    if (!mac || policy.randomFallback()) co_return;
  } catch (const std::exception& e) {
    _deps.log.warn(macFailure + rt::errorText(e));
    co_return;
  }

  // The adapter may still be in the hands of recovery: wait for it, but not
  // for long, and not past a stop.
  auto gate = _lifecycle.recoveredWithin(_timings.warmUpGate);
  const std::optional<bool> recovered = co_await rt::orCancel(std::move(gate), _lifecycle.stopSignal());
  if (_lifecycle.stopping()) co_return;
  if (!recovered.value_or(false) || _session || _intents.seq() != seq) co_return;
  try {
    co_await _deps.backend->ensureAdapterMac(*mac, std::nullopt);
  } catch (const std::exception& e) {
    _deps.log.warn(macFailure + rt::errorText(e));
  }
}

asio::awaitable<void> TunnelEngine::shutdown() {
  _lifecycle.beginStop();
  const bool warming = _warmUpRun && !_warmUpRun->isCompleted() && !_session;
  if (warming) _deps.backend->interrupt();
  co_await _stopSession(false);

  if (_killSwitch.intentStored() && _killSwitch.active()) {
    _deps.log.info("kill switch stays on across the stop (not disconnected)");
  } else if (!_killSwitch.intentStored()) {
    try {
      co_await _killSwitch.removeKillSwitch();
    } catch (const std::exception& e) {
      _deps.log.warn("kill switch removal on shutdown failed: " + rt::errorText(e));
    }
  } else {
    try {
      co_await _killSwitch.clearIntent();
    } catch (const std::exception& e) {
      _deps.log.warn("kill switch intent still not cleared on shutdown: " + rt::errorText(e));
    }
  }

  if (warming) {
    try {
      co_await rt::withTimeout(_warmUpRun->wait(), _timings.warmUpStopWait);
    } catch (const rt::TimeoutError&) {
      _deps.log.warn("the warm-up did not end within 10 s of the stop");
    } catch (const std::exception&) {
    }
  }
  try {
    co_await _deps.backend->shutdown();
  } catch (const std::exception& e) {
    _deps.log.warn("tunnel shutdown failed: " + rt::errorText(e));
  }
  _status.close();
}

// ---- what the plan host and the stores answer, and the live MTU operations ----

asio::awaitable<AutoIntent> TunnelEngine::connectPlan(ConnectRequest request,
                                                      std::optional<std::string> owner) {
  if (!request.autoPlan) throw EngineRefusal("bad_request", "the connect carries no plan");
  // The new intent is made here, before anything waits.
  std::shared_ptr<PlanRun> run = _plans.admit(request, std::move(owner));
  const AutoIntent intent = run->intent;
  co_await _intents.intentOp(_connect(std::move(request), std::move(run), std::nullopt, false));
  co_return intent;
}

std::optional<std::string> TunnelEngine::planRejectReason(const ConnectRequest& request,
                                                          const HostPolicy& policy) const {
  return _plans.rejectReason(request, policy);
}

AutoHostIntent TunnelEngine::hostIntent() const { return _plans.hostIntent(_session.get()); }

AutoJournalPage TunnelEngine::readJournal(const AutoJournalRead& read,
                                          std::optional<std::string> evidenceOwner, bool isRoot) const {
  return _journal.read(_intents.hostEpoch(), read, evidenceOwner, isRoot);
}

std::vector<std::uint8_t> TunnelEngine::evidenceSecret() {
  if (!_deps.installSecret) throw std::runtime_error("no install secret store");
  return _deps.installSecret();
}

std::string TunnelEngine::accountScopeFor(const std::string& username) {
  return accountScope(evidenceSecret(), username);
}

asio::awaitable<std::int64_t> TunnelEngine::setMtu(std::int64_t mtu) {
  co_return co_await setMtuLive(_ctx, _session, mtu);
}

asio::awaitable<PathProbeResult> TunnelEngine::mtuProbe(std::int64_t size, std::optional<std::string> host,
                                                        std::optional<std::int64_t> payload) {
  co_return co_await probeMtu(_ctx, size, std::move(host), payload, _probeCauses);
}

asio::awaitable<bj::value> TunnelEngine::mtuProbeTunnel(std::int64_t, std::string, std::string,
                                                        std::int64_t) {
  throw EngineRefusal("unknown_method", "mtuProbeTunnel is not supported by the helper (use mtuProbe)");
  co_return nullptr;
}

asio::awaitable<ProbeAnswer> TunnelEngine::renegotiateSizes() {
  co_return co_await renegotiateSizesOf(_ctx, _session);
}

}  // namespace qb::helper
