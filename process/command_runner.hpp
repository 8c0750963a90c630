#pragma once

// How every program of ours runs system programs: argument vectors only, a
// bare name looked up in the fixed system folders, a time limit on every run,
// output capped. The Linux implementation is SystemCommandRunner.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/runtime/cancel_token.hpp"

namespace qb {

// The outcome of one run. A run succeeded only when `ok()` holds; a non-zero
// exit is a value, never an error.
struct CommandResult {
  // The exit code; the negated signal number when a signal ended the program;
  // -1 when the runner killed it (limit or cancel); 127 when it could not start.
  int exitCode = 0;
  // What the program wrote on standard output, and on standard error (or,
  // when it could not start, the system's reason).
  std::string output;
  std::string errorOutput;
  bool timedOut = false;
  bool cancelled = false;
  // Standard output passed the runner's cap and part of it was dropped.
  bool outputTruncated = false;
  // An output held bytes that are not UTF-8; its text ends before them.
  bool outputNotText = false;

  bool ok() const noexcept { return exitCode == 0 && !timedOut && !cancelled; }
  // "CommandResult(<exit code>)"
  std::string toString() const;
};

struct RunOptions {
  std::optional<std::string> workingDirectory;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // Cancels the run when fired. Asio cancellation of the awaiting operation
  // does the same.
  std::optional<rt::CancelToken> cancel;
  // Past the cap, keep the newest whole lines of standard output instead of
  // the first bytes (for logs, whose end matters most).
  bool keepOutputTail = false;
  // Added to (and overriding) the caller's own environment: how a secret
  // reaches a child without showing in its argument vector.
  std::optional<std::map<std::string, std::string>> environment;
  // False: `environment` is the child's whole environment (none: empty), so
  // a variable of the caller's never reaches it.
  bool inheritEnvironment = true;
  // Written to the child's standard input, which is then closed; none: the
  // input is /dev/null. The runner's copy is wiped once written.
  std::optional<std::string> input;
};

struct StartOptions {
  std::optional<std::string> workingDirectory;
  // Added to (and overriding) the caller's own environment.
  std::optional<std::map<std::string, std::string>> environment;
};

// A long-running child. Its owner waits for it and kills it; nobody else does.
class ManagedProcess {
 public:
  virtual ~ManagedProcess() = default;
  // Whether the signal could be sent (false once the child is gone).
  virtual bool kill(int signal = SIGTERM) = 0;
  virtual int pid() const = 0;
  // Completes with the exit code (negated signal number) when the child exits.
  virtual boost::asio::awaitable<int> exitCode() = 0;
};

// A child kept running to be fed lines on its standard input while its
// standard output is read as it comes (its standard error is dropped). Its
// owner kills it; it is reaped in the background once it has ended.
class InteractiveProcess {
 public:
  virtual ~InteractiveProcess() = default;
  virtual int pid() const = 0;
  // Hands `bytes` to the child's input at once; false when it cannot take
  // them all now (it has ended or does not read).
  virtual bool write(std::string_view bytes) = 0;
  // The next bytes of standard output; empty once it has ended. Asio
  // cancellation ends the wait without losing output.
  virtual boost::asio::awaitable<std::string> read() = 0;
  // SIGKILL to the child and its process group.
  virtual void kill() = 0;
  // Stops the child until `resume` (SIGSTOP, SIGCONT): a child that polls
  // while it waits for its next input costs nothing in between. Input
  // written meanwhile waits for it. Nothing where that is not possible.
  virtual void pause() {}
  virtual void resume() {}
};

class CommandRunner {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  virtual ~CommandRunner() = default;

  // Runs `executable` to completion. Never throws for a program that cannot
  // start (exit code 127) or exits non-zero.
  virtual boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                                    RunOptions options = {}) = 0;

  // Starts a long-running child whose output (both streams) reaches `onLine`
  // line by line. Throws std::system_error when the program cannot start.
  virtual boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string executable,
                                                                        std::vector<std::string> args,
                                                                        LineHandler onLine,
                                                                        StartOptions options = {}) = 0;

  // Starts a child to talk to through `InteractiveProcess`. Throws
  // std::system_error when it cannot start, or where the runner has no such
  // children (the default).
  virtual boost::asio::awaitable<std::shared_ptr<InteractiveProcess>> startInteractive(
      std::string executable, std::vector<std::string> args, StartOptions options = {});
};

}  // namespace qb
