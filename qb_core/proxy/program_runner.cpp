/*
 * Starts a child process with its standard output on a pipe and waits for it without blocking the
 * event loop. The run finds the program, spawns it, drains the pipe, waits on a process descriptor
 * and only then collects the exit status. The guard object owns the child from the spawn on, so
 * each early return and the time limit end in the same cleanup. Failures to start are reported as
 * exit code 127.
 */
#include "qb_core/proxy/program_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qb_core/runtime/timeout.hpp"

extern char** environ;

namespace qb {

namespace asio = boost::asio;

namespace {

// Takes the first regular, executable file in the order of the folders. A name with a slash is
// refused, since it could lead out of them.
std::optional<std::string> findProgram(const std::string& name, const std::vector<std::string>& dirs) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return std::nullopt;
}

// Kills and reaps a child that has not been reaped yet, whatever ends the run.
struct ChildGuard {
  pid_t pid = -1;
  bool reaped = false;
  ~ChildGuard() {
    // A pid of -1 or 0 must never reach kill, where it means many processes and not one.
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting after the kill keeps the child from staying behind as a zombie; an interrupted wait
    // is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The parameters are references to the caller's locals, so the caller's frame must outlive this
// coroutine. The pipe is drained before the exit is awaited, because a child blocked on a full
// pipe would never exit.
asio::awaitable<int> collectOutput(asio::posix::stream_descriptor& out,
                                   asio::posix::stream_descriptor& exited, ChildGuard& child,
                                   std::string& output, std::size_t cap) {
  std::array<char, 8192> buffer;
  for (;;) {
    // The end of the pipe arrives as an error code here instead of an exception.
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Reading goes on past the cap so that the child can finish writing. With a cap of 10000, a
    // first read of 8192 bytes is kept whole and a second keeps 1808.
    if (n > 0 && output.size() < cap) output.append(buffer.data(), std::min(n, cap - output.size()));
    if (ec) break;
  }
  // The process descriptor turns readable when the child has exited, so the waitpid below does not
  // hold up the loop.
  co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // Once reaped, the pid may be given to another process, and the guard must not signal it.
  child.reaped = true;
  co_return exitCodeOf(status);
}

}  // namespace

asio::awaitable<ProgramOutcome> SystemProgramRunner::run(std::string program, std::vector<std::string> args,
                                                         rt::LoopClock::duration limit) {
  ProgramOutcome outcome;
  auto path = findProgram(program, _options.searchDirs);
  if (!path) {
    outcome.exitCode = 127;
    co_return outcome;
  }
  int fds[2];
  // Close-on-exec keeps the pipe ends out of other children. The copy that the child gets as
  // descriptor 1 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.exitCode = 127;
    co_return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{path->data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** env = environ;
  if (_options.environment) {
    // All strings are stored before the first pointer is taken, since a growing vector would move
    // them and leave the pointers dangling.
    for (const auto& [k, v] : *_options.environment) envStrings.push_back(k + "=" + v);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  ChildGuard child;
  int rc = ::posix_spawn(&child.pid, path->c_str(), &actions, nullptr, argv.data(), env);
  // The parent's write end is closed next: the pipe reports its end only when every writer is
  // gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // After a failed spawn the pid is unspecified, so it is reset for the guard.
    child.pid = -1;
    outcome.exitCode = 127;
    co_return outcome;
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  auto ex = co_await asio::this_coro::executor;
  // Takes ownership of the read end before the check below, so that the early return closes it
  // too.
  asio::posix::stream_descriptor out(ex, fds[0]);
  if (pidfd < 0) {
    // Without a process handle nothing can wait for the exit on the loop.
    outcome.exitCode = 127;
    co_return outcome;
  }
  asio::posix::stream_descriptor exited(ex, pidfd);
  auto code = co_await rt::tryWithTimeout(
      collectOutput(out, exited, child, outcome.output, _options.outputCap), limit);
  // Output read before the limit stays in the outcome; the guard kills the child on return.
  if (!code) {
    outcome.timedOut = true;
    outcome.exitCode = -1;
    co_return outcome;
  }
  outcome.exitCode = *code;
  co_return outcome;
}

}  // namespace qb
