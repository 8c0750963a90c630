/*
 * Brings the VPN client to a usable state and takes it down again. Callers of prepare share one
 * running preparation, which ends early while the client is known to be good. Otherwise it starts
 * the process if needed, waits for an adapter list, syncs the trusted CAs, creates the adapter if
 * it is absent and waits for the tunnel interface. A start puts the port guard in place first,
 * then runs the process, then checks who holds the management port. Failures surface as
 * TunnelException and leave marks in ClientHealth that steer the next attempt.
 */
#include "helper/softether/client_readiness.hpp"

#include <algorithm>
#include <exception>

#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/softether/vpncmd.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace {

using namespace std::chrono_literals;

// A ready client whose last answer is older than this is asked again.
constexpr auto kAnswerStale = 30s;
constexpr auto kReadyWindow = 20s;
constexpr auto kRetryPause = 300ms;
// How long "vpn_vpn" may take to appear after a client start, and the
// least any one preparation waits for it.
constexpr auto kAdapterWindow = 30s;
constexpr auto kAdapterLeast = 5s;
constexpr auto kWaitStopped = 20s;
constexpr auto kForceStop = 10s;
constexpr auto kLeftoverScriptTimeout = 12s;
// How long a started client may take to listen on its management port.
constexpr auto kListenWindow = 10s;
constexpr auto kListenPause = 100ms;
// How long the management port may stay taken after the old client ended:
// its last threads can still hold the listening socket for a moment.
constexpr auto kReleaseWindow = 10s;

}  // namespace

ClientReadiness::ClientReadiness(VpncmdQueue& queue, ClientHealth& health, AccountOps& accounts,
                                 AdapterAndCas& adapter, CommandFiles& files,
                                 std::shared_ptr<ClientService> clientService,
                                 std::shared_ptr<ClientRpcAuth> rpcAuth, HostOps hostOps, Log log)
    : _queue(queue),
      _health(health),
      _accounts(accounts),
      _adapter(adapter),
      _files(files),
      _clientService(std::move(clientService)),
      _rpcAuth(std::move(rpcAuth)),
      _hostOps(std::move(hostOps)),
      _log(std::move(log)) {
  // From here on the check is never empty, so the port loops call it without a test. The guard and
  // interface hooks are tested where they are used.
  _hostOps.checkManagementPort = portCheckOrRefusal(std::move(_hostOps.checkManagementPort));
}

// A missing check is replaced by one that reports a foreign holder, so a started client is refused
// rather than used unchecked.
ClientReadiness::CheckManagementPort ClientReadiness::portCheckOrRefusal(CheckManagementPort check) {
  if (check) return check;
  return [](int) { return PortCheck{PortHolder::other, "the driver has no check of the management port"}; };
}

std::optional<std::string> ClientReadiness::portRefusal(const PortCheck& check) {
  if (check.owned()) return std::nullopt;
  return "the management port is not the VPN client's: " + check.detail;
}

boost::asio::awaitable<void> ClientReadiness::prepare() {
  auto task = _preparing;
  if (!task) {
    // Numbered before the start, because the preparation may run to its end inside start() and
    // record this number in _prepareEnded.
    const auto run = ++_prepareRuns;
    task = std::make_shared<rt::SharedTask<void>>(
        rt::SharedTask<void>::start(_queue.executor(), _preparation(run)));
    // A preparation that needed no wait has ended already (its result is
    // delivered later) and must not be kept as the one in flight.
    if (_prepareEnded != run) _preparing = task;
  }
  // The local pointer keeps the task alive for this waiter after _preparing has been reset.
  co_await task->wait();
}

boost::asio::awaitable<void> ClientReadiness::_preparation(std::uint64_t run) {
  // Taken before the first wait: this object may be gone when the preparation ends, and its fields
  // are then left alone.
  auto life = _life.view();
  std::exception_ptr error;
  try {
    co_await _prepare();
  } catch (...) {
    // Held back so that the bookkeeping below is done before the waiters see the failure.
    error = std::current_exception();
  }
  if (life.alive()) {
    _prepareEnded = run;
    // An older run must not clear the entry of a newer one.
    if (_prepareRuns == run) _preparing.reset();
  }
  if (error) std::rethrow_exception(error);
}

boost::asio::awaitable<void> ClientReadiness::_prepare() {
  // The short way out. An answer 10 s old is enough by itself; one 40 s old leads to a look at the
  // process only; after a time-out the client is really asked. A client found gone falls through
  // to the restart below.
  if (ready() && _health.clientRunning() && !_health.needsRestart()) {
    const auto lastAnswer = _health.lastAnswer();
    const bool stale = !lastAnswer || rt::LoopClock::now() - *lastAnswer > kAnswerStale;
    if (!_health.lastTimedOut()) {
      if (!stale) co_return;
      if (!_health.checkGoneAfterTimeout()) co_return;
    } else if (co_await _clientAnswers()) {
      co_return;
    }
  }

  // Withdrawn before the first step that can fail, so a broken-off preparation does not leave the
  // client marked ready.
  _ready = false;
  const auto generation = _queue.generation();
  // Called after waits: if the queue's generation moved on meanwhile, this preparation stops
  // instead of acting on outdated results.
  auto checkGeneration = [this, generation] {
    if (_queue.generation() != generation) throw TunnelException("interrupted");
  };

  if (!_health.clientRunning() || _health.needsRestart()) {
    _log.info(_health.needsRestart() ? "vpnclient is not answering; starting it again"
                                     : "starting the Quillbarrow VPN client");
    // A new process has to be given the CAs again, and its adapter gets a fresh window to appear.
    _casSynced = false;
    _adapterDeadline.reset();
    co_await _startClient();
    checkGeneration();
  }

  std::optional<std::string> nicList;
  const auto readyBy = rt::LoopClock::now() + kReadyWindow;
  const auto nicListArgs = vpncmdCsvArgs({"NicList"});
  // The window limits when a run may begin; one begun just before its end still gets its own full
  // timeout.
  while (rt::LoopClock::now() < readyBy) {
    VpncmdCall call;
    call.timeout = kVpncmdStatusTimeout;
    auto result = co_await _queue.run(nicListArgs, std::move(call));
    checkGeneration();
    if (result.ok()) {
      // The restart mark outlives the start itself and goes only once the client answers, so a
      // start without an answer is repeated by the next preparation.
      _health.clearRestartNeeded();
      nicList = std::move(result.stdout);
      break;
    }
    co_await rt::sleepFor(kRetryPause);
    checkGeneration();
  }
  // Only an enabled adapter's MAC is noted; without a list, or with the adapter disabled, it
  // becomes unknown.
  _adapter.noteAdapterMac(nicList && nicListEnabled(*nicList) == true ? nicListMac(*nicList) : std::nullopt);
  if (!nicList) {
    // Marked as hung, so the next start ends the process directly instead of asking it to stop.
    _health.markLost(true);
    throw TunnelException("vpnclient did not become ready");
  }

  if (!_casSynced) {
    co_await _adapter.syncTrustedCas(checkGeneration);
    // Set only after the sync succeeded; a sync that threw is repeated next time.
    _casSynced = true;
    checkGeneration();
  }

  if (!nicListContains(*nicList)) {
    const auto createArgs = vpncmdCsvArgs({"NicCreate", "VPN"});
    VpncmdCall call;
    call.timeout = kVpncmdTimeout;
    auto created = co_await _queue.run(createArgs, std::move(call));
    checkGeneration();
    if (!created.ok())
      throw TunnelException("NicCreate failed: " + vpncmdBrief(created.stdout, redactorOf(_log)));
    // The list was read before this adapter existed, so it says nothing about its MAC.
    _adapter.noteAdapterMac(std::nullopt);
  }

  // The deadline is kept across preparations. If an earlier one set it 28 s ago, 2 s are left and
  // this one waits 5 s; if it is set just now, the wait is the full 30 s.
  if (!_adapterDeadline) _adapterDeadline = rt::LoopClock::now() + kAdapterWindow;
  const auto waitUntil = std::max(*_adapterDeadline, rt::LoopClock::now() + kAdapterLeast);
  for (;;) {
    bool exists = false;
    if (_hostOps.tunnelInterfaceExists) exists = co_await _hostOps.tunnelInterfaceExists();
    checkGeneration();
    if (exists) {
      _ready = true;
      // Ties readiness to the present process: the count rises when a process is found gone.
      _readyLosses = _health.losses();
      co_return;
    }
    const auto now = rt::LoopClock::now();
    if (now >= waitUntil) break;
    // The last pause is cut to the time left: with 100 ms to go it sleeps 100 ms, not 300, and
    // looks once more.
    co_await rt::sleepFor(std::min<rt::LoopClock::duration>(kRetryPause, waitUntil - now));
    checkGeneration();
  }
  throw TunnelException("virtual adapter did not appear");
}

boost::asio::awaitable<void> ClientReadiness::_startClient() {
  if (!_rpcAuth) {
    // A client that is not hung and still runs is left running: the
    // readiness loop asks it again. One that stopped answering is ended
    // first: a second client beside it would find its port taken.
    const bool replace = _health.hung() || (_health.needsRestart() && _health.clientRunning());
    if (replace) {
      if (!co_await _stopClient()) throw TunnelException("vpnclient did not stop in time");
      co_await _awaitPortReleased();
    }
    co_await _startGuardedClient();
    co_return;
  }
  if (_health.clientRunning() || _health.needsRestart()) {
    // Every start gets a new management password, which a running client would not take.
    if (!co_await _stopClient()) throw TunnelException("vpnclient did not stop in time");
    co_await _awaitPortReleased();
  }
  std::string failure;
  try {
    // The password is installed while no client runs and before the new one starts.
    co_await _rpcAuth->install();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw TunnelException("could not set the vpnclient RPC password: " + failure);
  co_await _startGuardedClient();
}

// The guard must be active before the process starts, or the management port could be open
// unguarded for a while. A missing guard hook is handled like a failed one, and the client is not
// started.
boost::asio::awaitable<void> ClientReadiness::_startGuardedClient() {
  std::optional<std::string> failure;
  try {
    if (!_hostOps.ensureRpcGuard) throw std::runtime_error("the driver has no guard");
    co_await _hostOps.ensureRpcGuard();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) throw TunnelException("the management port guard is not active: " + *failure);
  co_await _clientService->start();
  co_await _awaitClientPort();
}

boost::asio::awaitable<void> ClientReadiness::_awaitPortReleased() {
  const auto until = rt::LoopClock::now() + kReleaseWindow;
  for (;;) {
    // No client of ours should be running here, so -1 stands in for its process id and only a free
    // port ends the wait early.
    const auto check = _hostOps.checkManagementPort(-1);
    if (check.holder == PortHolder::nobody) co_return;
    // Still taken: the new client's own check refuses it with the reason.
    if (rt::LoopClock::now() >= until) co_return;
    co_await rt::sleepFor(kListenPause);
  }
}

boost::asio::awaitable<void> ClientReadiness::_awaitClientPort() {
  const auto until = rt::LoopClock::now() + kListenWindow;
  std::string failure;
  for (;;) {
    // The process id is read afresh each round, as the client may end while it is being waited
    // for.
    const auto check = _hostOps.checkManagementPort(_clientService->pid().value_or(-1));
    if (check.owned()) co_return;
    // A foreign holder ends the wait at once; a port nobody holds yet is looked at again every 100
    // ms for up to 10 s.
    if (check.holder == PortHolder::other) {
      failure = *portRefusal(check);
      break;
    }
    if (rt::LoopClock::now() >= until) {
      failure = "the VPN client does not listen on its management port: " + check.detail;
      break;
    }
    co_await rt::sleepFor(kListenPause);
  }
  // A client that is not reachable where the guard and the check look is
  // not used at all.
  _log.warn(failure);
  // Marked before the stop, so that a client which refuses to end is still replaced by the next
  // preparation.
  _health.markRestartNeeded();
  if (!co_await _stopClient()) _log.warn("the vpnclient just started did not stop");
  throw TunnelException(failure);
}

// Ends the client and tells whether it is gone. A hung one is ended by force straight away; any
// other is asked first and given 20 s, then forced with 10 s more.
boost::asio::awaitable<bool> ClientReadiness::_stopClient() {
  auto service = _clientService;
  if (_health.hung()) {
    _log.warn("vpnclient does not answer; ending its process");
  } else {
    co_await service->stop();
    if (co_await service->waitStopped(kWaitStopped)) co_return true;
    _log.warn("vpnclient did not stop when asked; ending its process");
  }
  const bool stopped = co_await service->forceStop(kForceStop);
  // Kept when the process survives, so the next attempt again goes straight to force.
  if (stopped) _health.clearHung();
  co_return stopped;
}

boost::asio::awaitable<bool> ClientReadiness::_clientAnswers() {
  if (_health.checkGoneAfterTimeout()) co_return false;
  // Read before the run, because the queue notes the run's own time-out before the result is
  // looked at. With 1 earlier time-out this is the second and the client passes as busy; with 2 it
  // is the third and the client is marked hung.
  const int timeoutsBefore = _health.timeouts();
  const auto args = vpncmdCsvArgs({"NicList"});
  VpncmdCall call;
  call.timeout = kVpncmdStatusTimeout;
  auto result = co_await _queue.run(args, std::move(call));
  if (result.ok()) co_return true;
  if (result.timedOut) {
    // One or two slow answers in a row: the client is taken as busy.
    if (timeoutsBefore < 2) co_return true;
    _health.markLost(true);
  }
  // Any other failure sends the caller through the full preparation, which restarts the client
  // only if it is gone or marked for it.
  co_return false;
}

// The account is disconnected first, while the client can still take commands. A failure there is
// only logged, so the client is stopped regardless. The management password is removed only once
// the process has ended, since a client still running goes on using it.
boost::asio::awaitable<void> ClientReadiness::shutdown() {
  _ready = false;
  std::optional<std::string> failure;
  try {
    co_await _accounts.disconnectAccount();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) _log.warn("disconnect during shutdown failed: " + *failure);
  if (!_rpcAuth) {
    co_await _clientService->stop();
    co_return;
  }
  if (co_await _stopClient())
    co_await _rpcAuth->remove();
  else
    _log.warn("vpnclient did not stop in time; its RPC password stays");
}

boost::asio::awaitable<void> ClientReadiness::endLeftoverSession() {
  if (!_health.clientRunning()) co_return;
  _log.info("a vpnclient is still running: ending its session");
  // Has to come before the script below, the first command sent here to a client that an earlier
  // run may have started.
  if (_rpcAuth && _rpcAuth->leftover()) _rpcAuth->adopt();

  const auto lines = buildDeleteAccountsScript({"QB"});
  const auto path =
      _files.write("vpncmd-" + std::to_string(_files.nextStamp()) + ".txt", scriptToFileContent(lines));
  // Read before the wait and passed on with the result, so the deletion is noted for the account
  // as it stood when the script began.
  const auto accountGen = _accounts.accountGen();
  const auto result = (co_await _files.runScript(path, VpncmdCall{.timeout = kLeftoverScriptTimeout})).result;

  // The deletion counts only if the script ran to its end, reached the client and its parsed
  // output confirms it; the exit code alone is not relied on.
  if (!result.timedOut && !result.cancelled && vpncmdReachedClient(result.stdout) &&
      accountDeleted(lines, parseScriptOutput(result.stdout, redactorOf(_log)))) {
    _accounts.noteAccountDeleted(true, accountGen);
    co_return;
  }
  // Without that confirmation the session may still be up, so the whole client is ended: by force
  // after a time-out, otherwise by asking first.
  _health.markLost(result.timedOut);
  if (!co_await _stopClient()) _log.warn("the vpnclient left running did not stop");
}

}  // namespace qb::helper
