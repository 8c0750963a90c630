/*
 * Runs a child program to its end, feeding its input and collecting both outputs in one poll loop.
 * All pipes are served together because handling them in turn could deadlock once a full pipe
 * blocks either side. The loop ends when the child has exited and both outputs are closed, or when
 * the time limit forces it. A failed start or poll throws std::system_error, and output that is
 * not UTF-8 throws std::runtime_error.
 */
#include "cli/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "qb_core/util/unique_fd.hpp"
#include "qb_core/util/utf8_check.hpp"

namespace qb::cli {

namespace {

using Clock = std::chrono::steady_clock;

struct PipePair {
  UniqueFd read{-1};
  UniqueFd write{-1};
};

PipePair makePipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of the child; the copies dup2 makes on 0, 1 and 2 do
  // not inherit the flag and survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Owns the action list for posix_spawn. It cannot be copied, because two owners would destroy the
// same list twice.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&_a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&_a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &_a; }

 private:
  posix_spawn_file_actions_t _a;
};

// Follows the shell convention for signals: a child ended by SIGKILL, number 9, yields 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

bool isSecretVariable(const std::string& name) {
  return name == "QB_PASSWORD" || name == "QB_PROXY_PASSWORD";
}

// The result is the child's whole environment: nothing is added from this process, and the secret
// variables are left out by exact name.
std::vector<std::string> childEnvironment(const CliEnv& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env)
    if (!isSecretVariable(name)) out.push_back(name + "=" + value);
  return out;
}

ProcResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                      const std::optional<std::string>& input, const CliEnv& env, ProcessOptions options) {
  // A program that closes its input early must not end this process.
  ::signal(SIGPIPE, SIG_IGN);

  PipePair in = makePipe(), out = makePipe(), err = makePipe();
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

  std::vector<std::string> argStore;
  argStore.push_back(executable);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argStore, so argStore must be complete before this loop and
  // stay unchanged until the spawn; envStore and envp work the same way.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, executable.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + executable);
  // The parent must give up the child's ends: while it held a write end, reading that output would
  // never report end of file.
  in.read = UniqueFd(-1);
  out.write = UniqueFd(-1);
  err.write = UniqueFd(-1);

  std::string toWrite = input.value_or("");
  std::size_t written = 0;
  if (toWrite.empty())
    in.write = UniqueFd(-1);
  else
    setNonBlocking(in.write.get());
  setNonBlocking(out.read.get());
  setNonBlocking(err.read.get());

  ProcResult result;
  std::string* sinks[2] = {&result.stdout, &result.stderr};
  UniqueFd* sources[2] = {&out.read, &err.read};
  const auto start = Clock::now();
  auto deadline = start + options.limit;
  bool exited = false, termSent = false;
  int status = 0;

  for (;;) {
    if (!exited) {
      // Asked only until the child is reaped; after that its pid may belong to another process, so
      // neither waitpid nor kill may use it.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    bool outputsOpen = sources[0]->get() >= 0 || sources[1]->get() >= 0;
    if (exited && !outputsOpen) break;
    auto now = Clock::now();
    if (now >= deadline) {
      // The program is gone but something it started keeps the outputs
      // open: its exit code stands, the rest of the output is given up.
      if (exited) break;
      if (!termSent) {
        ::kill(pid, SIGTERM);
        termSent = true;
        // The grace period starts now: with a limit of 30 s and a grace of 2 s, SIGKILL follows
        // after about 32 s.
        deadline = now + options.termGrace;
        continue;
      }
      // It ignored SIGTERM: end it outright.
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::vector<pollfd> fds;
    for (auto* s : sources)
      if (s->get() >= 0) fds.push_back({s->get(), POLLIN, 0});
    if (in.write.get() >= 0) fds.push_back({in.write.get(), POLLOUT, 0});
    auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // While the child runs with its outputs closed, look at it again soon.
    if (!outputsOpen || exited) waitMs = std::min<long long>(waitMs, 10);
    // Capped at 100 ms because poll does not report the child's exit, which only the waitpid above
    // notices. With no descriptors left it is a plain sleep.
    int n = ::poll(fds.data(), fds.size(),
                   static_cast<int>(std::max<long long>(0, std::min<long long>(waitMs, 100))));
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    for (int i = 0; i < 2; ++i) {
      if (sources[i]->get() < 0) continue;
      char buf[4096];
      for (;;) {
        ssize_t got = ::read(sources[i]->get(), buf, sizeof buf);
        if (got > 0) {
          // Output beyond maxOutput is read and dropped, so the child does not block on a full
          // pipe. With a maximum of 10000 and 8192 kept, a read of 4096 adds only 1808.
          std::size_t room = options.maxOutput - std::min(options.maxOutput, sinks[i]->size());
          sinks[i]->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) *sources[i] = UniqueFd(-1);
        break;
      }
    }
    if (in.write.get() >= 0) {
      // A write may take only part of the input; `written` remembers where the next round goes on.
      // A child that closed its input gives EPIPE, which ends the feeding without failing the run.
      ssize_t put = ::write(in.write.get(), toWrite.data() + written, toWrite.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == toWrite.size())
        in.write = UniqueFd(-1);
    }
  }
  // Nothing of the input is kept longer than needed.
  std::fill(toWrite.begin(), toWrite.end(), '\0');
  // -1 marks a run that hit the limit, even if the child then left with code 0 after SIGTERM.
  result.exitCode = termSent ? -1 : exitCodeOf(status);
  if (!isValidUtf8(result.stdout) || !isValidUtf8(result.stderr))
    throw std::runtime_error(executable + " wrote output that is not valid UTF-8");
  return result;
}

}  // namespace qb::cli
