/*
 * Feeds vpncmd jobs one by one through a single slot, _current. Callers enqueue with runOutcome or
 * reserve; _pump moves the front job into the slot and spawns _run, which completes the job's
 * result, frees the slot and pumps again. The caller waits in awaitJob, and only a completed
 * result wakes it. Coroutines that use members after a wait take a view of _life first and check
 * it on resuming.
 */
#include "helper/softether/vpncmd_queue.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper/softether/vpncmd.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::helper {

namespace {

// The exit code is -1 in each case; `cancelled` tells a job dropped or out of its window (true)
// from one abandoned, refused or failed to launch (false).
CommandResult unstarted(std::string error, bool cancelled) {
  CommandResult r;
  r.exitCode = -1;
  r.errorOutput = std::move(error);
  r.cancelled = cancelled;
  return r;
}

}  // namespace

// _sessions is built from _runner and _softetherDir, so both must stay declared before it.
// `health` is kept by reference and must outlive the queue.
VpncmdQueue::VpncmdQueue(boost::asio::any_io_executor executor, std::string softetherDir,
                         std::shared_ptr<CommandRunner> runner, std::shared_ptr<ClientRpcAuth> rpcAuth,
                         ClientHealth& health)
    : _executor(std::move(executor)),
      _softetherDir(std::move(softetherDir)),
      _runner(std::move(runner)),
      _rpcAuth(std::move(rpcAuth)),
      _health(health),
      _sessions(_runner, vpncmdPath(), _softetherDir, health.log()) {}

// Ending _life first makes a coroutine that resumes later return before it touches members;
// cancelling the timers wakes the deadline watchers.
VpncmdQueue::~VpncmdQueue() {
  _life.end();
  for (auto& job : _queue)
    if (job->deadlineTimer) job->deadlineTimer->cancel();
}

std::vector<std::string> VpncmdQueue::withPasswordFile(std::vector<std::string> args) const {
  if (!_rpcAuth || !_rpcAuth->installed()) return args;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == "/CLIENT") {
      args.insert(it + 1, "/PASSWORDFILE:" + _rpcAuth->passwordFilePath());
      // The insert may have moved the elements, so `it` must not be used again.
      break;
    }
  }
  return args;
}

boost::asio::awaitable<CommandResult> VpncmdQueue::run(std::vector<std::string> args, VpncmdCall call) {
  auto outcome = co_await runOutcome(std::move(args), std::move(call));
  co_return std::move(outcome.result);
}

boost::asio::awaitable<VpncmdOutcome> VpncmdQueue::runOutcome(std::vector<std::string> args,
                                                              VpncmdCall call) {
  auto job = VpncmdJob::make(std::move(args), std::move(call.cwd), call.timeout, call.deadline);
  if (call.preempt) {
    // Interrupting comes before the push, or the new job would be dropped with the waiting ones.
    interrupt();
    _queue.push_front(job);
  } else {
    _queue.push_back(job);
  }
  if (job->deadline) {
    job->deadlineTimer = std::make_shared<rt::Timer>(_executor, *job->deadline);
    rt::spawn(_executor, _watchDeadline(job));
  }
  _pump();
  VpncmdOutcome outcome;
  outcome.result = co_await awaitJob(job);
  // Read from the shared job, not the queue; zero when the run never started.
  outcome.timeout = job->runTimeout.value_or(std::chrono::nanoseconds(0));
  outcome.refused = job->refused;
  co_return outcome;
}

std::shared_ptr<VpncmdJob> VpncmdQueue::reserve(std::chrono::nanoseconds timeout) {
  auto job = VpncmdJob::reserved(timeout);
  _queue.push_back(job);
  _pump();
  return job;
}

// Each call notes the result in the health, so a reserved job counts only once its owner waits
// here.
boost::asio::awaitable<CommandResult> VpncmdQueue::awaitJob(std::shared_ptr<VpncmdJob> job) {
  auto life = _life.view();
  auto result = co_await job->result.wait();
  // A run the port gate refused never reached the client: it tells nothing
  // of the client's health.
  if (life.alive() && !job->refused) _health.noteRun(result);
  co_return result;
}

boost::asio::awaitable<void> VpncmdQueue::_watchDeadline(std::shared_ptr<VpncmdJob> job) {
  auto life = _life.view();
  auto timer = job->deadlineTimer;
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec || !life.alive()) co_return;
  // The timer may have fired just before the job left the queue; then the search finds nothing and
  // the run goes on.
  for (auto it = _queue.begin(); it != _queue.end(); ++it) {
    if (*it == job) {
      _queue.erase(it);
      job->result.complete(unstarted("not started within its window", true));
      break;
    }
  }
}

void VpncmdQueue::_pump() {
  while (!_current && !_queue.empty()) {
    auto job = _queue.front();
    _queue.pop_front();
    if (job->deadlineTimer) job->deadlineTimer->cancel();
    auto timeout = job->timeout;
    if (job->deadline) {
      auto left = *job->deadline - rt::LoopClock::now();
      // An expired job is completed here and the loop tries the next, since the slot is still
      // free.
      if (left < std::chrono::microseconds(1)) {
        job->result.complete(unstarted("not started within its window", true));
        continue;
      }
      // With a 20 s time-out and 3 s left to the deadline, the run gets 3 s.
      if (left < timeout) timeout = left;
    }
    job->runTimeout = timeout;
    _current = job;
    rt::spawn(_executor, _run(job, timeout));
  }
}

boost::asio::awaitable<void> VpncmdQueue::_run(std::shared_ptr<VpncmdJob> job,
                                               std::chrono::nanoseconds timeout) {
  auto life = _life.view();
  // A reserved job holds the slot while it waits here, so it must be filled or abandoned for later
  // jobs to run.
  co_await job->ready.wait();
  if (!life.alive()) co_return;
  // A session already open talks over a connection made to the client after
  // the gate let it through: nobody else can be reached on it, so the gate
  // (a walk of the host's socket tables) is asked again only before a dial.
  bool gateAsked = false;
  auto askGate = [&]() -> std::optional<std::string> {
    gateAsked = true;
    return _portGate ? _portGate() : std::nullopt;
  };
  std::optional<std::string> refusal;
  std::optional<CommandResult> answered;
  if (job->arguments) {
    if (!_sessionOpenFor(*job)) refusal = askGate();
    if (!refusal) answered = co_await _askSession(*job, timeout);
    if (!life.alive()) co_return;
    // The session was open, so the gate was skipped, but it gave no answer. The process started
    // below dials anew and needs the check.
    if (!answered && !refusal && !gateAsked) refusal = askGate();
  }
  if (!job->arguments) {
    job->result.complete(unstarted("abandoned", false));
  } else if (refusal) {
    job->refused = refusal;
    job->result.complete(unstarted(*refusal, false));
  } else if (answered) {
    job->result.complete(std::move(*answered));
  } else if (timeout <= std::chrono::nanoseconds::zero()) {
    CommandResult late = unstarted("no time left after the vpncmd session", false);
    late.timedOut = true;
    job->result.complete(std::move(late));
  } else {
    RunOptions options;
    options.workingDirectory = job->workingDirectory ? *job->workingDirectory : _softetherDir;
    options.timeout = timeout;
    options.cancel = job->cancel;
    auto args = withPasswordFile(*job->arguments);
    auto runner = _runner;
    std::optional<CommandResult> result;
    std::string failure;
    // A throwing runner becomes a failed result, so the waiter still wakes and the slot is freed.
    try {
      result = co_await runner->run(vpncmdPath(), std::move(args), std::move(options));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    job->result.complete(result ? std::move(*result) : unstarted(failure, false));
  }
  if (!life.alive()) co_return;
  if (_current == job) _current.reset();
  _pump();
}

std::vector<std::string> VpncmdQueue::_sessionArgs() const {
  return withPasswordFile({std::string(kVpncmdHost), "/CLIENT", "/CSV"});
}

// Reads *job.arguments, so the caller must have checked that they are set.
bool VpncmdQueue::_sessionOpenFor(const VpncmdJob& job) const {
  const auto clientPid = _health.clientPid();
  return clientPid && !job.workingDirectory && vpncmdSessionLine(*job.arguments) &&
         _sessions.openFor(*clientPid, _sessionArgs());
}

// `job` and `timeout` refer into the frame of _run, which stays alive while it awaits this.
boost::asio::awaitable<std::optional<CommandResult>> VpncmdQueue::_askSession(
    const VpncmdJob& job, std::chrono::nanoseconds& timeout) {
  const auto line = vpncmdSessionLine(*job.arguments);
  const auto clientPid = _health.clientPid();
  if (!line || job.workingDirectory || !_sessions.usable(clientPid)) co_return std::nullopt;
  const auto started = rt::LoopClock::now();
  auto answer = co_await _sessions.ask(*line, _sessionArgs(), *clientPid, timeout, job.cancel);
  if (answer.result) co_return std::move(answer.result);
  timeout -= rt::LoopClock::now() - started;
  co_return std::nullopt;
}

void VpncmdQueue::interrupt() {
  _generation += 1;
  _preempt();
}

void VpncmdQueue::_preempt() {
  // Taken out first, so a job queued while these results are handed out is not dropped with them.
  auto waiting = std::move(_queue);
  _queue.clear();
  for (auto& job : waiting) {
    if (job->deadlineTimer) job->deadlineTimer->cancel();
    job->result.complete(unstarted("dropped", true));
  }
  // The cancelled run keeps the slot until _run finishes; only then does the next job start.
  if (_current && !_current->cancel.isCancelled()) _current->cancel.cancel();
}

}  // namespace qb::helper
