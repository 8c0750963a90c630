/*
 * Starts child processes with posix_spawn and collects their exit codes. spawnChild() resolves the
 * program, opens the pipes or socket pair, describes the child's descriptors, group and signals
 * through SpawnAttrs, then spawns and opens a pidfd. The child's ends stay in local owners that
 * close on return, so our read ends can reach end of file once the child's side is closed. The
 * caller receives our ends in Spawned and passes the pid to reap() after the child has exited.
 */
#include "process/child_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "process/find_executable.hpp"

extern char** environ;

namespace qb::child_process {

namespace {

void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The posix_spawn calls return their error number instead of setting errno, so rc itself goes into
// the exception.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    // Variables that `extra` sets are skipped here, so the child finds the value from `extra` and
    // not ours.
    if (!extra.contains(key)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<std::string> ownEnvironment(const std::optional<std::map<std::string, std::string>>& whole) {
  std::vector<std::string> env;
  if (whole)
    for (const auto& [k, v] : *whole) env.push_back(k + "=" + v);
  return env;
}

// The child leads a process group of its own (so that its group can be
// killed with it) and starts with no signal blocked and every one at its
// default.
void setChildGroupAndSignals(SpawnAttrs& sa) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  check(::posix_spawnattr_setflags(&sa.attr,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "spawn flags");
  // Group 0 makes the child's own pid its group id, which is what lets kill(-pid) reach the whole
  // group.
  check(::posix_spawnattr_setpgroup(&sa.attr, 0), "spawn pgroup");
  check(::posix_spawnattr_setsigmask(&sa.attr, &none), "spawn sigmask");
  check(::posix_spawnattr_setsigdefault(&sa.attr, &all), "spawn sigdefault");
}

// Exit code 3 gives 3; death by SIGKILL, signal 9, gives -9.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

Spawned spawnChild(const std::string& executable, const std::vector<std::string>& args,
                   const std::optional<std::string>& workingDirectory,
                   const std::optional<std::map<std::string, std::string>>& environment, Stdin stdinKind,
                   bool inherit) {
  // A bare name is looked up in the system directories only, never relative
  // to the working directory or through PATH.
  std::string path = executable;
  if (path.find('/') == std::string::npos) {
    auto found = findExecutable(path);
    if (!found) throw SpawnError(ENOENT);
    path = *found;
  }

  Spawned s;
  UniqueFd outW, errW, inR;
  makePipe(s.out, outW);
  makePipe(s.err, errW);
  if (stdinKind == Stdin::pipe) makePipe(inR, s.in);
  if (stdinKind == Stdin::socket) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::system_error(errno, std::generic_category(), "socketpair");
    // The child's end is left able only to read and ours only to write, so the pair works one way
    // like the pipe.
    inR.reset(fds[0]);
    s.in.reset(fds[1]);
    ::shutdown(fds[0], SHUT_WR);
    ::shutdown(fds[1], SHUT_RD);
  }

  SpawnAttrs sa;
  if (stdinKind != Stdin::null) {
    // The copy made by dup2 is not close-on-exec, so it survives into the program while the
    // original closes.
    check(::posix_spawn_file_actions_adddup2(&sa.actions, inR.get(), 0), "spawn stdin");
  } else {
    check(::posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0), "spawn stdin");
  }
  check(::posix_spawn_file_actions_adddup2(&sa.actions, outW.get(), 1), "spawn stdout");
  check(::posix_spawn_file_actions_adddup2(&sa.actions, errW.get(), 2), "spawn stderr");
  if (workingDirectory) {
    // This happens in the child before the exec, so a relative executable path with a slash is
    // resolved from this directory.
    check(::posix_spawn_file_actions_addchdir_np(&sa.actions, workingDirectory->c_str()), "spawn chdir");
  }
  // Every descriptor of ours is close-on-exec already; this also covers one
  // opened by a library without the flag.
  check(::posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3), "spawn closefrom");

  setChildGroupAndSignals(sa);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (environment || !inherit) {
    // The dereference is valid: with `inherit` true, this branch is entered only when
    // `environment` is set.
    envStore = inherit ? mergedEnvironment(*environment) : ownEnvironment(environment);
    // Pointers are taken only once envStore is complete, since growing it later could move the
    // strings and leave envp dangling.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envArg);
  if (rc != 0) throw SpawnError(rc);
  s.pid = pid;

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved first because the calls below may overwrite errno. The caller could not wait on this
    // child without a pidfd, so it is killed with its group and reaped instead of being left
    // running.
    int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(err, std::generic_category(), "pidfd_open");
  }
  s.pidfd.reset(pidfd);
  return s;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait is repeated; any other error, such as ECHILD for a child already reaped,
    // gives -1.
    if (errno != EINTR) return -1;
  }
  return exitCodeOf(status);
}

}  // namespace qb::child_process
