/*
 * Brings the VPN client process to a state where it answers commands and its virtual adapter
 * exists, and takes it down again. Callers enter through prepare(), which shares one run of
 * _prepare() among them: start the process if needed, poll NicList, sync the trusted CAs, create
 * the adapter, wait for the interface. Flags carry the outcome to later runs: _ready allows the
 * short path, _needsRestart asks for a new start, and _hung makes _stopClient() end the process
 * without asking it first.
 */
#include <algorithm>
#include <exception>

#include "helper/softether/softether_backend.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/softether/vpncmd.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace {

using namespace std::chrono_literals;

// A ready client whose last answer is older than this is asked again.
constexpr auto kAnswerStale = 30s;
// Checked before a NicList call, not during it, so the last call may end after the window.
constexpr auto kReadyWindow = 20s;
constexpr auto kRetryPause = 300ms;
// How long "vpn_vpn" may take to appear after a client start, and the
// least any one preparation waits for it.
constexpr auto kAdapterWindow = 30s;
constexpr auto kAdapterLeast = 5s;
// A client that ignores the stop request costs this wait and then up to kForceStop more.
constexpr auto kWaitStopped = 20s;
constexpr auto kForceStop = 10s;
constexpr auto kLeftoverScriptTimeout = 12s;

}  // namespace

// A true answer is kept; a false one is asked again at the next call.
bool SoftEtherBackend::supportsServerName() {
  if (_serverNameOk) return true;
  if (_parts.serverName) {
    _serverNameOk = true;
    return true;
  }
  // The client may be updated while the helper runs: look again until it passes.
  if (!_parts.recheckServerName || !_parts.recheckServerName()) return false;
  _serverNameOk = true;
  _parts.info("vpnclient/vpncmd carry QUILLBARROW_SERVER_NAME_V1 now");
  return true;
}

// Asked afresh at each call, so the answer can also turn back to false; a missing probe counts as
// false.
bool SoftEtherBackend::supportsNoSoftEtherCloud() {
  const bool answer = _parts.noSoftEtherCloud && _parts.noSoftEtherCloud();
  // The first answer counts as a change only when it is true.
  if (answer != _noCloudLast) {
    _noCloudLast = answer;
    _parts.info(
        answer
            ? "vpnclient is built without SoftEther cloud services: plan stages may ask for UDP acceleration"
            : "vpnclient may reach SoftEther cloud services: plan stages do not ask for UDP acceleration");
  }
  return answer;
}

boost::asio::awaitable<void> SoftEtherBackend::prepare() {
  // The local copy keeps the shared task alive while this caller waits, because _preparation()
  // clears _preparing at its end.
  auto task = _preparing;
  if (!task) {
    // Taken before the start: the coroutine may run to its end inside start() and has then already
    // stored this number in _prepareEnded.
    const auto run = ++_prepareRuns;
    task = std::make_shared<rt::SharedTask<void>>(rt::SharedTask<void>::start(_executor, _preparation(run)));
    // A preparation that needed no wait has ended already (its result is
    // delivered later) and must not be kept as the one in flight.
    if (_prepareEnded != run) _preparing = task;
  }
  co_await task->wait();
}

// Does the bookkeeping whether _prepare() succeeds or throws, so a failed run does not stay in
// _preparing and the next caller starts a new one.
boost::asio::awaitable<void> SoftEtherBackend::_preparation(std::uint64_t run) {
  auto life = _life.view();
  std::exception_ptr error;
  try {
    co_await _prepare();
  } catch (...) {
    error = std::current_exception();
  }
  // The backend may be gone after the await; its members are touched only while it lives.
  if (life.alive()) {
    _prepareEnded = run;
    if (_prepareRuns == run) _preparing.reset();
  }
  if (error) std::rethrow_exception(error);
}

boost::asio::awaitable<void> SoftEtherBackend::_prepare() {
  // A fresh answer returns at once, a stale one leads to asking whether the process still runs,
  // and a timeout on the last command leads to a real NicList.
  if (_ready && _clientRunning() && !_needsRestart) {
    const bool stale = !_lastAnswer || rt::LoopClock::now() - *_lastAnswer > kAnswerStale;
    if (!_lastTimedOut) {
      if (!stale) co_return;
      // True means the process is gone, so control falls through to a new start.
      if (!co_await _checkClientAfterTimeout()) co_return;
    } else if (co_await _clientAnswers()) {
      co_return;
    }
  }

  // Stays false until the interface is seen, so a run that throws midway sends the next caller
  // through the whole sequence.
  _ready = false;
  const auto generation = _generation;
  // Used after the awaits below: if _generation changed during a suspension, this run is out of
  // date and must not act on what it read.
  auto checkGeneration = [this, generation] {
    if (_generation != generation) throw TunnelException("interrupted");
  };

  if (!_clientRunning() || _needsRestart) {
    _parts.info(_needsRestart ? "vpnclient is not answering; starting it again"
                              : "starting the Quillbarrow VPN client");
    // Cleared before the await, so even an interrupted start makes the next run sync the CAs and
    // count the adapter window anew.
    _casSynced = false;
    _adapterDeadline.reset();
    co_await _startClient();
    checkGeneration();
  }

  std::optional<std::string> nicList;
  const auto readyBy = rt::LoopClock::now() + kReadyWindow;
  const auto nicListArgs = vpncmdCsvArgs({"NicList"});
  while (rt::LoopClock::now() < readyBy) {
    VpncmdCall call;
    call.timeout = kVpncmdStatusTimeout;
    auto result = co_await _vpncmd(nicListArgs, std::move(call));
    checkGeneration();
    if (result.ok()) {
      _needsRestart = false;
      nicList = std::move(result.stdout);
      break;
    }
    co_await rt::sleepFor(kRetryPause);
    checkGeneration();
  }
  // No MAC is kept for an adapter that is missing or not enabled.
  _adapterMac = nicList && nicListEnabled(*nicList) == true ? nicListMac(*nicList) : std::nullopt;
  if (!nicList) {
    // Makes the next preparation end this process by force and start another.
    _needsRestart = true;
    _hung = true;
    throw TunnelException("vpnclient did not become ready");
  }

  if (!_casSynced) {
    co_await _syncTrustedCas(checkGeneration);
    // Set after the sync returns, so a sync that throws is repeated by the next preparation.
    _casSynced = true;
    checkGeneration();
  }

  if (!nicListContains(*nicList)) {
    const auto createArgs = vpncmdCsvArgs({"NicCreate", "VPN"});
    VpncmdCall call;
    call.timeout = kVpncmdTimeout;
    auto created = co_await _vpncmd(createArgs, std::move(call));
    checkGeneration();
    if (!created.ok()) throw TunnelException("NicCreate failed: " + _brief(created));
    _adapterMac.reset();
  }

  if (!_adapterDeadline) _adapterDeadline = rt::LoopClock::now() + kAdapterWindow;
  // The deadline dates from the first wait after a client start and outlives failed runs. If it
  // falls at 30 s, a run arriving at 10 s waits until 30 s, and one arriving at 28 s waits until
  // 33 s.
  const auto waitUntil = std::max(*_adapterDeadline, rt::LoopClock::now() + kAdapterLeast);
  for (;;) {
    bool exists = false;
    if (_parts.tunnelInterfaceExists) exists = co_await _parts.tunnelInterfaceExists();
    checkGeneration();
    if (exists) {
      _ready = true;
      co_return;
    }
    const auto now = rt::LoopClock::now();
    if (now >= waitUntil) break;
    // The last pause is cut short so that the final look falls at the deadline.
    co_await rt::sleepFor(std::min<rt::LoopClock::duration>(kRetryPause, waitUntil - now));
    checkGeneration();
  }
  throw TunnelException("virtual adapter did not appear");
}

boost::asio::awaitable<void> SoftEtherBackend::_startClient() {
  if (!_rpcAuth) {
    // A client that is not hung and still runs is left running: the
    // readiness loop asks it again.
    if (_hung && !co_await _stopClient()) throw TunnelException("vpnclient did not stop in time");
    co_await _startGuardedClient();
    co_return;
  }
  if (_clientRunning() || _needsRestart) {
    // Every start gets a new management password, which a running client would not take.
    if (!co_await _stopClient()) throw TunnelException("vpnclient did not stop in time");
  }
  std::string failure;
  try {
    // Must happen while the client is stopped and before it starts.
    co_await _rpcAuth->install();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw TunnelException("could not set the vpnclient RPC password: " + failure);
  co_await _startGuardedClient();
}

// The guard comes first; if it throws, the client is not started.
boost::asio::awaitable<void> SoftEtherBackend::_startGuardedClient() {
  std::optional<std::string> failure;
  try {
    if (_parts.ensureRpcGuard) co_await _parts.ensureRpcGuard();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) throw TunnelException("the management port guard is not active: " + *failure);
  co_await _parts.clientService->start();
}

// Returns whether the process has stopped.
boost::asio::awaitable<bool> SoftEtherBackend::_stopClient() {
  auto service = _parts.clientService;
  if (_hung) {
    _parts.warn("vpnclient does not answer; ending its process");
  } else {
    co_await service->stop();
    if (co_await service->waitStopped(kWaitStopped)) co_return true;
    _parts.warn("vpnclient did not stop when asked; ending its process");
  }
  const bool stopped = co_await service->forceStop(kForceStop);
  if (stopped) _hung = false;
  co_return stopped;
}

// Returns true when the client is gone. A question that itself fails counts as still running, so
// it causes no restart.
boost::asio::awaitable<bool> SoftEtherBackend::_checkClientAfterTimeout() {
  bool alive = false;
  try {
    alive = _clientRunning();
  } catch (const std::exception& e) {
    _parts.warn(std::string("could not ask whether vpnclient runs: ") + e.what());
    co_return false;
  }
  if (alive) co_return false;
  _parts.warn("vpnclient is not running any more");
  _forgetPolls();
  _needsRestart = true;
  _hung = false;
  _ready = false;
  co_return true;
}

boost::asio::awaitable<bool> SoftEtherBackend::_clientAnswers() {
  if (co_await _checkClientAfterTimeout()) co_return false;
  // Read before the command, so this command's own outcome is not in the count.
  const int timeoutsBefore = _timeouts;
  const auto args = vpncmdCsvArgs({"NicList"});
  VpncmdCall call;
  call.timeout = kVpncmdStatusTimeout;
  auto result = co_await _vpncmd(args, std::move(call));
  if (result.ok()) co_return true;
  if (result.timedOut) {
    // One or two slow answers in a row: the client is taken as busy.
    if (timeoutsBefore < 2) co_return true;
    // With 2 timeouts counted before, this one is the third in a row: the client is given up.
    _needsRestart = true;
    _hung = true;
  }
  // Other failures ask for no restart; _prepare() goes on to poll the same process.
  co_return false;
}

boost::asio::awaitable<void> SoftEtherBackend::shutdown() {
  _ready = false;
  std::optional<std::string> failure;
  try {
    co_await disconnectAccount();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) _parts.warn("disconnect during shutdown failed: " + *failure);
  if (!_rpcAuth) {
    co_await _parts.clientService->stop();
    co_return;
  }
  // The password is removed only once the process has stopped.
  if (co_await _stopClient())
    co_await _rpcAuth->remove();
  else
    _parts.warn("vpnclient did not stop in time; its RPC password stays");
}

// Tries to delete the account by script and leaves the client running if that is confirmed;
// otherwise stops the client.
boost::asio::awaitable<void> SoftEtherBackend::endLeftoverSession() {
  if (!_clientRunning()) co_return;
  _parts.info("a vpnclient is still running: ending its session");
  if (_rpcAuth && _rpcAuth->leftover()) _rpcAuth->adopt();

  const auto lines = buildDeleteAccountsScript({"QB"});
  const auto path = _parts.secretFiles->write("vpncmd-" + std::to_string(_nextStamp()) + ".txt",
                                              scriptToFileContent(lines));
  const auto accountGen = _accountGen;
  const auto result = (co_await _runScriptFile(path, VpncmdCall{.timeout = kLeftoverScriptTimeout})).result;

  if (!result.timedOut && !result.cancelled && vpncmdReachedClient(result.stdout) &&
      accountDeleted(lines, parseScriptOutput(result.stdout, _parts.redactor()))) {
    _noteAccountDeleted(true, accountGen);
    co_return;
  }
  _needsRestart = true;
  // After a timeout _stopClient() goes straight to the forced end; other failures get the ordinary
  // stop first.
  _hung = result.timedOut;
  if (!co_await _stopClient()) _parts.warn("the vpnclient left running did not stop");
}

std::string SoftEtherBackend::_brief(const CommandResult& result) const {
  std::string brief;
  int taken = 0;
  for (auto line : splitLines(result.stdout)) {
    if (line.find("Error") == std::string_view::npos && line.find("error") == std::string_view::npos)
      continue;
    if (taken++ > 0) brief += ' ';
    brief.append(line);
    if (taken == 2) break;
  }
  return _parts.redactor().redact(brief);
}

}  // namespace qb::helper
