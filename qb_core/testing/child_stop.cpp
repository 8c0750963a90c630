/*
 * Stops one child process and reaps it, polling every 20 ms instead of blocking.
 */
#include "qb_core/testing/child_stop.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace qb::testing {

void stopChild(pid_t pid, std::chrono::milliseconds grace) {
  // To kill(), zero or a negative pid means a group of processes.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  constexpr auto kStep = std::chrono::milliseconds(20);
  int status = 0;
  for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += kStep) {
    // Nonzero means reaped or no such child; the pid must not be signalled again.
    if (::waitpid(pid, &status, WNOHANG) != 0) return;
    std::this_thread::sleep_for(kStep);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace qb::testing
