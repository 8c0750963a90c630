/*
 * Runs the daemon as a child process for the object's lifetime. The constructor builds a private
 * environment, spawns the child with a pipe as its standard input, and sends the password through
 * it; closing the pipe marks the password's end. The destructor hands the process id to stopChild.
 */
#include "qb_core/testing/keyring_daemon.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "qb_core/testing/child_stop.hpp"

extern char** environ;

namespace qb::testing {

KeyringDaemon::KeyringDaemon(const std::string& home, const std::string& password) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // Dropped so that the entries added below are the only ones of their names. The rest passes
    // through, the session bus address included.
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
    env.push_back(entry);
  }
  // Results are ignored, so existing folders are fine, but `home` itself must exist: mkdir makes
  // one level.
  for (const char* sub : {"/data", "/config", "/run"}) ::mkdir((home + sub).c_str(), 0700);
  env.push_back("HOME=" + home);
  env.push_back("XDG_DATA_HOME=" + home + "/data");
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
  std::vector<char*> envp;
  // These point into the strings of `env`, which must not change until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // If the child kept this write end, it would never see the end of its input.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  // A blocked SIGTERM of the test would outlive the exec and keep the daemon
  // from ending.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, term;
  sigemptyset(&none);
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &term);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
  const int rc = ::posix_spawnp(&_pid, argv[0], &actions, &attr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    _pid = -1;
    throw std::runtime_error("cannot start gnome-keyring-daemon");
  }
  (void)!::write(in[1], password.data(), password.size());
  ::close(in[1]);
}

KeyringDaemon::~KeyringDaemon() { stopChild(_pid); }

}  // namespace qb::testing
