/*
 * Drives the VPN client's connection setting QB through vpncmd: deletes old settings, imports and
 * connects a new one, polls its state and disconnects it. Commands go through the shared queue,
 * and a change of the queue's generation stops a connect in progress. connectAccount() has
 * ensureNoAccount() clear the way, then runs a script and judges its steps. poll() turns the
 * account list and the client's log into a TunnelStatus. _accountGone and _accountGen carry what
 * is known of the setting from one connect or disconnect to the next.
 */
#include "helper/softether/account_ops.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper/softether/connect_script.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/util/qb_addr_tag.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::helper {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccount = "QB";
// Less than this counts as no time left, so timeLeft() hands out no zero or negative limit.
constexpr auto kMinLeft = std::chrono::microseconds(1);

const std::string kStopped = "stopped during the account cleanup";
const std::string kKeepsOld =
    "internal: the VPN client keeps an old connection setting that cannot be deleted";
const std::string kKeptOld = "internal: the VPN client kept an old connection setting";
const std::string kNoCleanupAnswer = "vpnclient did not answer the account cleanup";
const std::string kAdapterDown = "the VPN adapter is not running";
const std::string kKilled = "vpncmd did not finish the account in time (killed)";
const std::string kOutOfWindow = "the account step ran out of its window";
const std::string kNotDisconnected = "the account could not be disconnected";

// A run's time-out: the time left of a window when that is shorter than the
// usual limit.
std::chrono::nanoseconds cutTimeout(std::optional<std::chrono::nanoseconds> window) {
  return window && *window < kVpncmdTimeout ? *window : std::chrono::nanoseconds(kVpncmdTimeout);
}

// The connection setting file's directory, where vpncmd must run to find it.
std::string fileDirectory(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash == 0) return ".";
  return path.substr(0, slash);
}

}  // namespace

// Compares whole texts: a message with a prefix or detail added no longer matches, so these
// constants must be thrown exactly as they stand. The time-out texts and kNotDisconnected are not
// in the set.
bool isAccountGuardError(std::string_view message) {
  return message == kAdapterDown || message == kKeepsOld || message == kKeptOld ||
         message == kNoCleanupAnswer || message == kStopped;
}

AccountOps::AccountOps(VpncmdQueue& queue, ClientHealth& health, ClientBuild& build, CommandFiles& files,
                       std::shared_ptr<ClientLogTail> clientLog, Log log)
    : _queue(queue),
      _health(health),
      _build(build),
      _files(files),
      _clientLog(std::move(clientLog)),
      _log(std::move(log)),
      _pollLosses(health.losses()) {}

// Takes the current loss count as the new baseline too, so that _forgetLostClient() acts once for
// a change and not again on each later poll.
void AccountOps::_forgetPolls() {
  _pollTimeouts = 0;
  _lastPhase.reset();
  _pollLosses = _health.losses();
}

// A changed loss count means the remembered phase and time-outs may belong to a client that has
// since been lost.
void AccountOps::_forgetLostClient() {
  if (_pollLosses != _health.losses()) _forgetPolls();
}

// `accountGen` is the value read before the deletion ran. If a connect script has started since,
// the answer is about an older setting and is dropped: noted at 3 with _accountGen now at 4,
// _accountGone stays as it is.
void AccountOps::noteAccountDeleted(bool deleted, std::uint64_t accountGen) {
  if (_accountGen == accountGen) _accountGone = deleted;
}

// Runs before any command is sent or any credential is written to a file, so a refusal leaves the
// present setting untouched. A server name of blanks counts as none.
void AccountOps::_refuseUnverifiable(const AccountSpec& account) const {
  if (!_build.supportsServerName())
    throw ClientRefusedException(
        "tls: the VPN client cannot verify the server name; reinstall or update the app");
  if (trimAscii(account.serverName).empty())
    throw ClientRefusedException("tls: no server name to verify for this server; update the app");
  if (!_build.managementPortProtected())
    throw ClientRefusedException(
        "the VPN client cannot protect its management port; reinstall or update the app");
}

void AccountOps::_registerSecrets(const AccountSpec& account) {
  if (auto* registry = _log.redactor()) {
    registry->add(account.password);
    if (account.proxy) {
      registry->add(account.proxy->password());
      registry->add(account.proxy->username());
    }
    registry->addName(account.username);
  }
}

// Runs vpncmd in the account file's directory because the script gets that file by bare name. Both
// files are removed whether the run returns or throws, as they are made from the user's account
// data.
boost::asio::awaitable<AccountOps::ConnectRun> AccountOps::_runConnectScript(const AccountSpec& account,
                                                                             std::int64_t stamp,
                                                                             std::uint64_t generation,
                                                                             TimeLeft timeLeft) {
  const auto accountFile = accountFileName(stamp);
  const auto accountPath = _files.write(accountFile, buildAccountFile(account));
  const auto cwd = fileDirectory(accountPath);
  ConnectRun connect;
  std::optional<std::string> scriptPath;
  try {
    connect.lines = buildConnectScript(account, accountFile);
    // The log mark and _logFailure start afresh before the client is told to connect, so that a
    // failure of an earlier attempt is not reported for this one.
    clientLog().mark();
    _logFailure.reset();
    scriptPath = _files.write(connectScriptFileName(stamp), scriptToFileContent(connect.lines));
    if (_queue.generation() != generation) throw TunnelException(kStopped);
    auto left = timeLeft();
    // Set before the run, not after it: once the script starts, the setting may exist whatever the
    // outcome, even if the await throws. The raised _accountGen keeps a deletion begun earlier
    // from declaring the new setting gone.
    _accountGone = false;
    _accountGen += 1;
    VpncmdCall call{.cwd = cwd, .timeout = cutTimeout(left)};
    connect.run = co_await _queue.runOutcome(vpncmdFileArgs(*scriptPath), std::move(call));
  } catch (...) {
    if (scriptPath) _files.removeQuietly(*scriptPath);
    _files.removeQuietly(accountPath);
    throw;
  }
  _files.removeQuietly(*scriptPath);
  _files.removeQuietly(accountPath);
  co_return connect;
}

// Never returns normally: each path ends in an exception. connectAccount() relies on this, since
// the code after its call handles a different case, the setting that was kept.
boost::asio::awaitable<void> AccountOps::_connectFailed(const std::vector<VpncmdStepResult>& steps,
                                                        const CommandResult& result, TimeLeft timeLeft,
                                                        const Redactor& redactor) {
  std::string message;
  bool adapterDown = false;
  for (const auto& step : steps) {
    if (step.ok) continue;
    // Error 44 on this step decides the final message: kAdapterDown is thrown in place of the
    // collected step errors, so that isAccountGuardError() recognises it.
    if (step.command.starts_with("AccountConnect") && step.errorCode == 44) adapterDown = true;
    if (!message.empty()) message += "; ";
    message += step.command + ": " + step.error.value_or("");
  }
  if (adapterDown) _log.warn("AccountConnect refused: the virtual adapter is not running");
  // A step that must not fail did: the setting may stand half configured
  // (its server certificate check among what may be missing), so it goes
  // before the failure is reported. Not after a full time-out: the client
  // is hung and restarted, and a deletion would only wait out another
  // limit; nor after a cancelled run: the disconnect or interrupt that
  // cancelled it owns the client now. "QB" stays possibly present, so the
  // next connect deletes it.
  if (!result.timedOut && !result.cancelled) co_await _dropFailedAccount(timeLeft);
  if (adapterDown) throw TunnelException(kAdapterDown);
  throw TunnelException(message.empty() ? std::string("vpncmd gave no result") : redactor.redact(message));
}

// Ends the connect when the import came back under another name or the old QB was not deleted. The
// imported name is remembered so that this cleanup and later ones also delete it. QB itself can
// land in _strayNames here; _accountNames() leaves the repeat out.
boost::asio::awaitable<void> AccountOps::_removeKeptAccount(std::optional<std::string> imported,
                                                            TimeLeft timeLeft) {
  _log.warn("connection setting " + std::string(kAccount) +
            " was still there (import: " + imported.value_or("?") + "); connect stopped");
  if (imported && std::find(_strayNames.begin(), _strayNames.end(), *imported) == _strayNames.end())
    _strayNames.push_back(*imported);
  std::optional<std::chrono::nanoseconds> left;
  try {
    left = timeLeft();
  } catch (const TunnelTimeoutException&) {
    _log.warn("no time left to remove the stray connection settings");
    throw TunnelException(kKeptOld);
  }
  // The answer is not looked at because the connect has failed either way. Without a confirmed
  // deletion _accountGone stays false, and the next ensureNoAccount() tries the names again.
  co_await _deleteAccounts(_accountNames(), left, std::nullopt);
  throw TunnelException(kKeptOld);
}

// Returns once the client has accepted the script, not once the tunnel is up; poll() tells how the
// connection goes on. `window` bounds all the steps together, and without one each run has just
// its usual limit.
boost::asio::awaitable<void> AccountOps::connectAccount(AccountSpec account,
                                                        std::optional<std::chrono::nanoseconds> window) {
  _refuseUnverifiable(account);

  _forgetPolls();
  _stickyFailure.reset();
  _lastServer = account.host;

  // Registered before the first command, so no log line or message made
  // from the client's answers can carry them.
  _registerSecrets(account);
  const Redactor& redactor = redactorOf(_log);

  const auto stamp = _files.nextStamp();
  // Read before the first await, so a stop that comes during any later wait shows as a changed
  // number.
  const auto generation = _queue.generation();
  std::optional<rt::LoopClock::time_point> deadline;
  if (window) deadline = rt::LoopClock::now() + *window;
  // Counts down one shared window and throws once it is used up; none means no window. With a
  // window of 10 s and 4 s spent it answers 6 s.
  TimeLeft timeLeft = [deadline]() -> std::optional<std::chrono::nanoseconds> {
    if (!deadline) return std::nullopt;
    auto left = *deadline - rt::LoopClock::now();
    if (left < kMinLeft) throw TunnelTimeoutException(kOutOfWindow);
    return left;
  };

  co_await ensureNoAccount(timeLeft, generation, deadline);
  if (_queue.generation() != generation) throw TunnelException(kStopped);
  // Called for its throw alone, so that no credentials are written to disk after the window has
  // run out.
  timeLeft();

  const ConnectRun connect = co_await _runConnectScript(account, stamp, generation, timeLeft);
  const auto& lines = connect.lines;
  const auto& run = connect.run;

  // The script carries the user's credentials: it never ran, and the client
  // is not trusted with them before it is started again.
  if (run.refused) {
    _health.markRestartNeeded();
    throw TunnelException(*run.refused);
  }
  const auto& result = run.result;
  if (result.timedOut) {
    // A run cut short by the window does not prove the client hung, so it ends as a time-out after
    // a check whether the client is gone. A run that had its full limit marks the client lost, and
    // what output it left is still judged below.
    if (!run.timedOutInFull()) {
      _health.checkGoneAfterTimeout();
      throw TunnelTimeoutException(kKilled);
    }
    _health.markLost(true);
  }

  const auto steps = parseScriptOutput(result.output, redactor);
  const auto imported = importedAccountName(result.output);
  // A missing name is no sign of a kept setting, since the import itself may have failed; the step
  // results then tell. A name other than QB is such a sign, and so is a failed delete step.
  if ((!imported || *imported == kAccount) && !accountDeleteFailed(lines, steps)) {
    _noteSizeOption(account, lines, steps);
    if (scriptSucceeded(lines, steps)) {
      _log.info("account configured for " + qbAddrTag(account.host) + ":" + std::to_string(account.port) +
                ", connecting");
      co_return;
    }
    co_await _connectFailed(steps, result, timeLeft, redactor);
  }
  co_await _removeKeptAccount(imported, timeLeft);
}

// Best effort: a spent window or a failed deletion is logged and not thrown, so the caller can
// still report why the connect failed.
boost::asio::awaitable<void> AccountOps::_dropFailedAccount(TimeLeft timeLeft) {
  std::string failure;
  try {
    auto left = timeLeft();
    std::vector<std::string> names{std::string(kAccount)};
    if (co_await _deleteAccounts(std::move(names), left, std::nullopt)) co_return;
  } catch (const std::exception& e) {
    failure = std::string(": ") + e.what();
  }
  _log.warn("could not delete the failed connection setting QB" + failure);
}

void AccountOps::_noteSizeOption(const AccountSpec& account, const std::vector<VpncmdLine>& lines,
                                 const std::vector<VpncmdStepResult>& steps) {
  // Cleared first, so that only an accepted command leaves it set.
  _sizeAsked = false;
  if (!account.sizeOption) return;
  const auto command = account.sizeOption->command();
  const auto at = firstLineIndex(lines, command);
  // Steps are matched to script lines by index. If the command is at index 4 and the output holds
  // 4 steps, the run ended before reaching it and there is no result to read.
  if (!at || *at >= steps.size()) {
    _log.warn("negotiated sizes: AccountQbSizeSet gave no result");
    return;
  }
  const auto& step = steps[*at];
  if (step.ok) {
    _sizeAsked = true;
    _log.info("negotiated sizes asked: " + account.sizeOption->toString());
  } else if (step.errorCode == 33) {
    _build.refuseSizeNegotiation();
    _log.warn(
        "negotiated sizes: this vpnclient cannot (AccountQbSizeSet 33); not asked again until the helper "
        "restarts");
  } else {
    _log.warn("negotiated sizes: AccountQbSizeSet failed (" + step.error.value_or("") +
              "); this connection does not ask");
  }
}

// Returns only when the old setting is known to be gone. Disconnects still running are waited for
// first, because their deletion may set _accountGone and spare this one. Otherwise it makes up to
// two attempts; an exception from _deleteAccounts() ends the loop at once, and only an unconfirmed
// deletion is tried again.
boost::asio::awaitable<void> AccountOps::ensureNoAccount(TimeLeft timeLeft, std::uint64_t generation,
                                                         std::optional<rt::LoopClock::time_point> deadline) {
  if (_disconnects > 0) {
    std::optional<std::chrono::nanoseconds> limit;
    try {
      limit = timeLeft();
    } catch (const TunnelTimeoutException&) {
      // A spent window does not throw here: the wait returns at once, and the generation is
      // checked before timeLeft() throws, so a stop is reported as a stop and not as a time-out.
      limit = std::chrono::nanoseconds(0);
    }
    co_await _awaitDisconnects(limit);
  }
  if (_queue.generation() != generation) throw TunnelException(kStopped);
  timeLeft();

  if (_accountGone) co_return;

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      std::optional<std::chrono::nanoseconds> left;
      try {
        left = timeLeft();
      } catch (const TunnelTimeoutException&) {
        break;
      }
      // The pause takes 500 ms, and a second run with under a second left is not started: 1.4 s
      // left ends the loop, 1.6 s leaves about 1.1 s for the run.
      if (left && *left < 1500ms) break;
      co_await rt::sleepFor(500ms);
      // Leaves the loop for the check behind it, which throws kStopped.
      if (_queue.generation() != generation) break;
    }
    bool deleted = co_await _deleteAccounts(_accountNames(), timeLeft(), deadline);
    if (_queue.generation() != generation) throw TunnelException(kStopped);
    if (deleted) co_return;
  }
  if (_queue.generation() != generation) throw TunnelException(kStopped);
  _log.warn("connection setting QB could not be deleted");
  throw TunnelException(kKeepsOld);
}

// The count is looked at again after each wake because every ending disconnect notifies: with two
// running, the first wake leaves one and the wait goes on. A single timer covers all rounds, so
// wakes do not stretch the limit. Running out of time is not an error here; the caller checks its
// own window.
boost::asio::awaitable<void> AccountOps::_awaitDisconnects(std::optional<std::chrono::nanoseconds> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<rt::Timer> timer;
  if (limit) timer.emplace(_queue.executor(), *limit);
  while (_disconnects > 0) {
    if (!timer) {
      co_await _disconnectsEnded.wait();
      continue;
    }
    if (timer->expiry() <= rt::LoopClock::now()) co_return;
    boost::system::error_code ec;
    auto which = co_await (_disconnectsEnded.wait() ||
                           timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
    if (which.index() == 1) co_return;
  }
}

std::vector<std::string> AccountOps::_accountNames() const {
  std::vector<std::string> names{std::string(kAccount)};
  for (const auto& name : _strayNames)
    if (name != kAccount) names.push_back(name);
  return names;
}

// False means that the client answered but did not confirm the deletion. A run that was refused,
// stopped, timed out or did not reach the client throws instead, so callers need not tell those
// cases from false.
boost::asio::awaitable<bool> AccountOps::_deleteAccounts(std::vector<std::string> names,
                                                         std::optional<std::chrono::nanoseconds> window,
                                                         std::optional<rt::LoopClock::time_point> deadline) {
  const auto lines = buildDeleteAccountsScript(names);
  const auto path = _files.write(connectScriptFileName(_files.nextStamp()), scriptToFileContent(lines));
  const auto accountGen = _accountGen;
  const auto run =
      co_await _files.runScript(path, VpncmdCall{.deadline = deadline, .timeout = cutTimeout(window)});

  if (run.refused) throw TunnelException(*run.refused);
  const auto& result = run.result;
  if (result.cancelled) throw TunnelException(kStopped);
  if (result.timedOut) {
    // The queue may have cut the run to what was left of the window when it
    // started: only a run that had the full limit tells of a hung client.
    if (!run.timedOutInFull()) {
      _health.checkGoneAfterTimeout();
      throw TunnelTimeoutException(kKilled);
    }
    _health.markLost(true);
    throw TunnelException(kNoCleanupAnswer);
  }
  if (!vpncmdReachedClient(result.output)) throw TunnelException(kNoCleanupAnswer);
  const Redactor& redactor = redactorOf(_log);
  bool deleted = accountDeleted(lines, parseScriptOutput(result.output, redactor));
  noteAccountDeleted(deleted, accountGen);
  if (deleted) _strayNames.clear();
  co_return deleted;
}

// Disconnects by running the delete script for QB. In the background it reserves a place in the
// queue and waits its turn; otherwise the run asks to preempt. With no running client, or one
// already due for a restart, no command is sent, but the guard below still closes the status
// session.
boost::asio::awaitable<void> AccountOps::disconnectAccount(std::optional<std::chrono::nanoseconds> timeout,
                                                           bool background) {
  // Counted while it runs, whatever way it ends, so a connect can wait for it.
  // The status session goes with the account: nothing of a session is left
  // running once it is disconnected.
  struct Running {
    AccountOps* ops;
    rt::LifeToken::View life;
    ~Running() {
      // The coroutine may be destroyed after the AccountOps it points to; nothing of that object
      // may be touched then.
      if (!life.alive()) return;
      ops->_queue.closeSession();
      // Lowered before the notification, so that a woken _awaitDisconnects() sees the new count.
      ops->_disconnects -= 1;
      ops->_disconnectsEnded.notifyAll();
    }
  };
  _disconnects += 1;
  Running running{this, _life.view()};

  _forgetPolls();
  if (!_health.clientRunning() || _health.needsRestart()) co_return;

  const auto window = cutTimeout(timeout);
  std::shared_ptr<VpncmdJob> reserved;
  if (background) reserved = _queue.reserve(window);

  const auto lines = buildDeleteAccountsScript({std::string(kAccount)});
  std::string path;
  try {
    path = _files.write(connectScriptFileName(_files.nextStamp()), scriptToFileContent(lines));
  } catch (...) {
    // The reserved job will not be filled now, so it must be given up before the error goes on.
    if (reserved) reserved->abandon();
    throw;
  }
  const auto accountGen = _accountGen;

  CommandResult result;
  try {
    if (reserved) {
      reserved->fill(vpncmdFileArgs(path));
      result = co_await _queue.awaitJob(reserved);
    } else {
      VpncmdCall call{.preempt = true, .timeout = window};
      result = co_await _queue.run(vpncmdFileArgs(path), std::move(call));
    }
  } catch (...) {
    _files.removeQuietly(path);
    throw;
  }
  _files.removeQuietly(path);

  if (result.timedOut) {
    // If the client proves to be gone, the time-out is not reported as a failed disconnect.
    if (_health.checkGoneAfterTimeout()) co_return;
    throw TunnelException(kNotDisconnected);
  }
  // A bad exit code or a cancelled run is not a failure by itself. Once the output shows that the
  // client was reached, accountDeleted() judges the steps, and an unconfirmed deletion just leaves
  // _accountGone false for the next connect to deal with.
  if ((result.exitCode != 0 || result.cancelled) && !vpncmdReachedClient(result.output))
    throw TunnelException(kNotDisconnected);
  const Redactor& redactor = redactorOf(_log);
  noteAccountDeleted(accountDeleted(lines, parseScriptOutput(result.output, redactor)), accountGen);
}

// A refused or cancelled run says nothing about the session, so the last known phase is repeated.
// A client that is not running, or a run that fails, forgets that phase and gives an offline
// status with clientAlive false.
boost::asio::awaitable<TunnelStatus> AccountOps::poll() {
  if (_stickyFailure) {
    TunnelStatus sticky;
    sticky.failure = _stickyFailure;
    co_return sticky;
  }
  if (!_health.clientRunning()) {
    _forgetPolls();
    _health.markRestartNeeded();
    co_return _offlineStatus(false);
  }

  VpncmdCall call{.timeout = kVpncmdStatusTimeout};
  auto args = vpncmdCsvArgs({"AccountList"});
  auto outcome = co_await _queue.runOutcome(std::move(args), std::move(call));
  // The gate refused the poll (someone else can be reached at the client's
  // port): the client is not known dead, so the session stays as it was
  // and the next check asks again, without a restart that would only find
  // the port taken.
  if (outcome.refused) co_return _portHeldStatus(*outcome.refused);
  if (_portRefusal) {
    _log.info("the management port is the VPN client's again");
    _portRefusal.reset();
  }
  auto& result = outcome.result;
  // Must come after the await and before the phase is reused: the client may have been lost while
  // this poll waited, and its old phase must not be repeated.
  _forgetLostClient();
  if (result.cancelled) {
    TunnelStatus kept;
    kept.phase = _lastPhase.value_or(TunnelPhase::offline);
    co_return kept;
  }
  if (result.timedOut) {
    _pollTimeouts += 1;
    // Two time-outs with no answered poll between them are tolerated. If the last phase was
    // connecting, the first two report connecting again, and the third falls through to mark the
    // client lost and answer offline with `hung` set.
    if (_pollTimeouts <= 2) {
      if (!_lastPhase || *_lastPhase == TunnelPhase::offline) co_return _offlineStatus();
      TunnelStatus kept;
      kept.phase = *_lastPhase;
      co_return kept;
    }
  }
  if (result.timedOut || result.exitCode != 0) {
    _forgetPolls();
    _health.markLost(result.timedOut);
    co_return _offlineStatus(false, result.timedOut);
  }

  _pollTimeouts = 0;
  if (!_englishWarned && !accountListIsEnglish(result.output)) {
    _englishWarned = true;
    _log.warn(
        "vpncmd does not answer in English (lang.config): session states and grants may read as unknown");
  }
  const auto phase = parseAccountListPhase(result.output);
  _lastPhase = phase;
  if (phase == TunnelPhase::connecting) {
    auto failure = lastFailureInLog(clientLog().newLines());
    // Kept because a later poll may find no new log lines. Only a terminal failure ends the
    // attempt; with any other the status stays at connecting.
    if (failure) _logFailure = failure;
    const auto& known = failure ? failure : _logFailure;
    if (known && known->isTerminal()) co_return _offlineStatus();
  }
  if (phase == TunnelPhase::offline) co_return _offlineStatus();
  TunnelStatus status;
  status.phase = phase;
  status.answered = phase == TunnelPhase::connecting && parseAccountListAnswered(result.output);
  co_return status;
}

TunnelStatus AccountOps::_portHeldStatus(const std::string& refusal) {
  // Warns when the refusal's text changes, not on each poll. poll() clears _portRefusal once a run
  // is let through, so a later refusal with the same text is logged again.
  if (_portRefusal != refusal)
    _log.warn(refusal +
              "; the session is kept and the status check is retried without restarting the client");
  _portRefusal = refusal;
  TunnelStatus kept;
  kept.phase = _lastPhase.value_or(TunnelPhase::offline);
  kept.portHeld = refusal;
  return kept;
}

// Gives each end it reports its own sequence number, so that two ends with the same code can be
// told apart in _lastEndHint.
TunnelStatus AccountOps::_offlineStatus(bool clientAlive, bool hung) {
  auto failure = lastFailureInLog(clientLog().newLines());
  // poll() may have taken the log lines already while connecting; the failure it kept then stands
  // in.
  if (!failure) failure = _logFailure;
  // From here on poll() answers this failure without running vpncmd, until connectAccount() clears
  // it.
  if (failure && failure->code == 150) _stickyFailure = failure;
  _endHintSeq += 1;
  _lastEndHint = TunnelEndHint{_endHintSeq, failure ? std::optional<int>(failure->code) : std::nullopt,
                               clientAlive, hung};
  TunnelStatus status;
  status.phase = TunnelPhase::offline;
  status.failure = failure;
  status.clientAlive = clientAlive;
  status.hung = hung;
  return status;
}

// None when the client is not running or the query fails. A failed query leaves the client's
// health mark alone; poll() is what judges that.
boost::asio::awaitable<std::optional<SessionInfo>> AccountOps::sessionInfo() {
  if (!_health.clientRunning()) co_return std::nullopt;
  VpncmdCall call{.timeout = kVpncmdStatusTimeout};
  auto args = vpncmdCsvArgs({"AccountStatusGet", std::string(kAccount)});
  auto result = co_await _queue.run(std::move(args), std::move(call));
  if (!result.ok()) co_return std::nullopt;
  co_return parseSessionInfo(result.output);
}

// 0 on success, otherwise the error number in the output. Without one, an exit code of 1 or more
// stands in, unless the run timed out or was cancelled; -1 means there is no number at all. Exit
// code 33 with no number in the output thus gives 33 and also turns size negotiation off. A client
// that is not running gives 37 without a command.
boost::asio::awaitable<int> AccountOps::qbSizeProbe() {
  if (!_health.clientRunning()) co_return 37;
  VpncmdCall call{.timeout = kVpncmdStatusTimeout};
  auto args = vpncmdCsvArgs({"AccountQbSizeProbe", std::string(kAccount)});
  auto result = co_await _queue.run(std::move(args), std::move(call));
  if (result.ok()) co_return 0;
  auto number = vpncmdErrorCode(result.output);
  if (!number && !result.timedOut && !result.cancelled && result.exitCode >= 1) number = result.exitCode;
  if (number == 33) _build.refuseSizeNegotiation();
  co_return number.value_or(-1);
}

}  // namespace qb::helper
