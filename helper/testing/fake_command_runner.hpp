#pragma once

// One scriptable CommandRunner for tests. Every run is recorded with its
// argument vector and options; it is answered by the first queued reply, else
// by the newest rule that matches its program and leading arguments, else by
// the fallback (success, no output). A reply may hold the run pending until
// the test releases it (its time limit and cancellation still end it), or let
// loop time pass first. Long-running children are FakeProcesses.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/command_runner.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper::testing {

// How a run is answered.
struct FakeReply {
  FakeReply(CommandResult r = {}) : result(std::move(r)) {}  // NOLINT: a plain result is a reply

  CommandResult result;
  // Held until FakeCommandRunner::release, the run's limit or its cancel.
  bool pending = false;
  // Loop time that passes before the answer (the limit and cancel still apply).
  std::chrono::nanoseconds delay{0};

  // Exit 0 with `out` on standard output.
  static FakeReply ok(std::string out = {});
  // Exit `exitCode` with `out` on standard output.
  static FakeReply exited(int exitCode, std::string out);
  // Exit `exitCode` with `err` on standard error.
  static FakeReply fail(int exitCode, std::string err = {});
  // Held until released.
  static FakeReply hold();
  // The program could not start (127, as the real runner answers).
  static FakeReply missing();
};

// One recorded run.
struct FakeRun {
  std::string program;  // as the caller named it
  std::vector<std::string> args;
  RunOptions options;
  // What the run answered, once it has.
  std::optional<CommandResult> result;

  // The program as named and the arguments, joined by spaces.
  std::string line() const;
  // The program's file name ("/usr/sbin/ip" -> "ip").
  std::string name() const;

  rt::Completer<CommandResult> released;
};

// A long-running child that exits when killed with SIGKILL, or SIGTERM when
// `exitOnTerm` holds, or when the test says so.
class FakeProcess : public ManagedProcess {
 public:
  explicit FakeProcess(int pid = 4242) : _pid(pid) {}
  bool kill(int signal) override;
  int pid() const override { return _pid; }
  boost::asio::awaitable<int> exitCode() override;
  // Ends the process with `code` (no effect once it has ended).
  void exit(int code);
  bool exited() const { return _exit.isCompleted(); }

  bool exitOnTerm = true;
  std::vector<int> signals;  // every signal sent, in order

 private:
  int _pid;
  rt::Completer<int> _exit;
};

// One recorded start.
struct FakeStart {
  std::string program;
  std::vector<std::string> args;
  CommandRunner::LineHandler onLine;
  StartOptions options;
  std::shared_ptr<FakeProcess> process;
};

class FakeCommandRunner : public CommandRunner {
 public:
  using Responder = std::function<FakeReply(const FakeRun&)>;

  // `otherwise`: the reply to every run nothing else answers.
  explicit FakeCommandRunner(FakeReply otherwise = {});

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options = {}) override;
  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string executable,
                                                                std::vector<std::string> args,
                                                                LineHandler onLine,
                                                                StartOptions options = {}) override;

  // Answers runs of `program` (compared by file name) whose arguments begin
  // with `leading`. A later rule for the same runs wins.
  void on(std::string program, std::vector<std::string> leading, Responder responder);
  void on(std::string program, std::vector<std::string> leading, FakeReply reply);
  // Answers the next run, before any rule; queued replies go in order.
  void queue(Responder responder);
  void queue(FakeReply reply);
  // Answers every run nothing else answers.
  void otherwise(Responder responder);
  void otherwise(FakeReply reply);
  void clearQueue() { _queued.clear(); }
  // Every run of `program` fails with `exitCode` from now on.
  void failAll(std::string program, int exitCode = 1, std::string err = {});

  // Answers pending run `index` (of `runs`) with `result`.
  void release(std::size_t index, CommandResult result);
  void release(std::size_t index, FakeReply reply) { release(index, std::move(reply.result)); }

  // Lines (see FakeRun::line) of the runs, of one program (by file name) when it is named.
  std::vector<std::string> lines(std::string_view program = {}) const;
  // The runs' arguments without the program, of one program when it is named.
  std::vector<std::string> argLines(std::string_view program = {}) const;

  int running() const noexcept { return _running; }
  int mostAtOnce() const noexcept { return _mostAtOnce; }

  std::vector<std::shared_ptr<FakeRun>> runs;
  std::vector<FakeStart> starts;
  // Lines each started child prints at once, through its line handler.
  std::vector<std::string> startLines;
  // The pid of the next started child; each start counts it up.
  int nextPid = 4242;
  // Whether started children exit on SIGTERM (else only on SIGKILL).
  bool childrenExitOnTerm = true;
  // When set, start throws std::system_error as for a program that cannot start.
  bool startFails = false;
  // Loop time every run that is not held takes before it answers, at least.
  std::chrono::nanoseconds delay{0};

 private:
  struct Rule {
    std::string program;
    std::vector<std::string> leading;
    Responder responder;
  };
  FakeReply _answer(const FakeRun& run);

  std::deque<Responder> _queued;
  std::vector<Rule> _rules;
  Responder _otherwise;
  int _running = 0;
  int _mostAtOnce = 0;
};

}  // namespace qb::helper::testing
