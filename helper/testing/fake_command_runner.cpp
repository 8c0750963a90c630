/*
 * Answers command runs and child starts from scripted replies and records both, without spawning a
 * process. run stores the call in runs, asks _answer for a reply and returns it at once; for a
 * held or delayed reply it first races the test's release against the delay, the time limit and
 * the cancel token. start hands out a FakeProcess that ends through kill or exit. A reply must be
 * scripted before the run it answers, since _answer is asked once, as the run begins.
 */
#include "helper/testing/fake_command_runner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <system_error>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::helper::testing {

namespace {

std::string fileName(std::string_view program) {
  auto slash = program.rfind('/');
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

// Words are joined without quoting, so {"a b"} and {"a", "b"} both give "a b".
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

FakeReply FakeReply::ok(std::string out) {
  FakeReply r;
  r.result.output = std::move(out);
  return r;
}

FakeReply FakeReply::exited(int exitCode, std::string out) {
  FakeReply r = ok(std::move(out));
  r.result.exitCode = exitCode;
  return r;
}

FakeReply FakeReply::fail(int exitCode, std::string err) {
  FakeReply r;
  r.result.exitCode = exitCode;
  r.result.errorOutput = std::move(err);
  return r;
}

FakeReply FakeReply::hold() {
  FakeReply r;
  r.pending = true;
  return r;
}

FakeReply FakeReply::missing() { return fail(127, "No such file or directory"); }

std::string FakeRun::name() const { return fileName(program); }

std::string FakeRun::line() const { return args.empty() ? program : program + " " + joined(args); }

// SIGKILL ends the child with exit code -9, SIGTERM with -15 if exitOnTerm holds; other signals
// are only recorded. After the exit a signal is not even recorded.
bool FakeProcess::kill(int signal) {
  if (exited()) return false;
  signals.push_back(signal);
  if (signal == SIGKILL || (signal == SIGTERM && exitOnTerm)) _exit.complete(-signal);
  return true;
}

boost::asio::awaitable<int> FakeProcess::exitCode() { co_return co_await _exit.wait(); }

void FakeProcess::exit(int code) {
  if (!exited()) _exit.complete(code);
}

// The parameter hides the member function of the same name, hence the explicit this.
FakeCommandRunner::FakeCommandRunner(FakeReply otherwise) { this->otherwise(std::move(otherwise)); }

void FakeCommandRunner::on(std::string program, std::vector<std::string> leading, Responder responder) {
  _rules.push_back({std::move(program), std::move(leading), std::move(responder)});
}

void FakeCommandRunner::on(std::string program, std::vector<std::string> leading, FakeReply reply) {
  on(std::move(program), std::move(leading), [reply](const FakeRun&) { return reply; });
}

void FakeCommandRunner::queue(Responder responder) { _queued.push_back(std::move(responder)); }

void FakeCommandRunner::queue(FakeReply reply) {
  queue([reply](const FakeRun&) { return reply; });
}

void FakeCommandRunner::otherwise(Responder responder) { _otherwise = std::move(responder); }

void FakeCommandRunner::otherwise(FakeReply reply) {
  otherwise([reply](const FakeRun&) { return reply; });
}

void FakeCommandRunner::failAll(std::string program, int exitCode, std::string err) {
  on(std::move(program), {}, FakeReply::fail(exitCode, std::move(err)));
}

FakeReply FakeCommandRunner::_answer(const FakeRun& run) {
  if (!_queued.empty()) {
    // Taken off the queue before it is called, so a responder may queue further replies itself.
    auto next = std::move(_queued.front());
    _queued.pop_front();
    return next(run);
  }
  const std::string name = run.name();
  // Walks from the newest rule back. With {} added first and {"route"} second for "ip", `ip route
  // add` gets the second and `ip link` falls through to the first.
  for (auto rule = _rules.rbegin(); rule != _rules.rend(); ++rule) {
    // The length check keeps std::equal, which is given no end for the arguments, from reading
    // past them.
    if (fileName(rule->program) != name || rule->leading.size() > run.args.size()) continue;
    if (std::equal(rule->leading.begin(), rule->leading.end(), run.args.begin())) return rule->responder(run);
  }
  return _otherwise ? _otherwise(run) : FakeReply{};
}

boost::asio::awaitable<CommandResult> FakeCommandRunner::run(std::string executable,
                                                             std::vector<std::string> args,
                                                             RunOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto run = std::make_shared<FakeRun>();
  run->program = std::move(executable);
  run->args = std::move(args);
  run->options = options;
  // Recorded before it is answered, so a responder already finds the run in runs.
  runs.push_back(run);
  FakeReply reply = _answer(*run);
  // The runner-wide delay is a floor: a reply of 50 ms under a delay of 200 ms takes 200 ms, one
  // of 300 ms keeps its own.
  if (!reply.pending) reply.delay = std::max(reply.delay, delay);
  CommandResult result = reply.result;
  // Replies that need no wait skip this block, so they count neither in running() nor in
  // mostAtOnce().
  if (reply.pending || reply.delay.count() > 0) {
    _mostAtOnce = std::max(_mostAtOnce, ++_running);
    rt::CancelToken cancel = options.cancel.value_or(rt::CancelToken());
    rt::Timer limit(co_await boost::asio::this_coro::executor, options.timeout);
    // A held run gets a delay of a year, which leaves the other three branches to decide the race.
    rt::Timer delay(co_await boost::asio::this_coro::executor,
                    reply.pending ? std::chrono::nanoseconds(std::chrono::hours(24 * 365)) : reply.delay);
    // The first branch to finish wins and the rest are cancelled. The index follows the order
    // written here: 0 release, 1 delay, 2 limit, 3 cancel.
    auto w = co_await (run->released.wait() || delay.async_wait(boost::asio::use_awaitable) ||
                       limit.async_wait(boost::asio::use_awaitable) || cancel.wait());
    --_running;
    if (w.index() == 0) {
      result = std::get<0>(w);
    } else if (w.index() >= 2) {
      // The scripted result is dropped: a reply delayed 5 s under a limit of 2 s ends with exit
      // code -1 and timedOut set.
      result = CommandResult{};
      result.exitCode = -1;
      result.timedOut = w.index() == 2;
      result.cancelled = w.index() == 3;
    }
  }
  run->result = result;
  co_return result;
}

// An index without a run throws std::out_of_range. A run that has already answered keeps its
// recorded result.
void FakeCommandRunner::release(std::size_t index, CommandResult result) {
  runs.at(index)->released.complete(std::move(result));
}

boost::asio::awaitable<std::shared_ptr<ManagedProcess>> FakeCommandRunner::start(
    std::string executable, std::vector<std::string> args, LineHandler onLine, StartOptions options) {
  // Thrown before anything is recorded, so a failed start leaves starts and nextPid unchanged.
  if (startFails)
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), executable);
  auto process = std::make_shared<FakeProcess>(nextPid++);
  process->exitOnTerm = childrenExitOnTerm;
  starts.push_back({std::move(executable), std::move(args), onLine, std::move(options), process});
  // The lines arrive before start returns, so the handler runs while the caller does not yet have
  // the process.
  for (const auto& line : startLines)
    if (onLine) onLine(line);
  co_return process;
}

// The filter is compared with the bare file name, so "ip" finds runs of "/usr/sbin/ip" but the
// full path finds none.
std::vector<std::string> FakeCommandRunner::lines(std::string_view program) const {
  std::vector<std::string> out;
  for (const auto& r : runs)
    if (program.empty() || r->name() == program) out.push_back(r->line());
  return out;
}

std::vector<std::string> FakeCommandRunner::argLines(std::string_view program) const {
  std::vector<std::string> out;
  for (const auto& r : runs)
    if (program.empty() || r->name() == program) out.push_back(joined(r->args));
  return out;
}

}  // namespace qb::helper::testing
