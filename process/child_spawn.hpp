#pragma once

// Starting a child process for the command runner: posix_spawn with pipes
// for its output, a chosen standard input, a process group of its own and a
// pidfd to wait on. Internal to the runner.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "qb_core/util/unique_fd.hpp"

namespace qb::child_process {

// posix_spawn refused: the program is missing, not executable, or its
// working directory is unusable.
class SpawnError : public std::system_error {
 public:
  explicit SpawnError(int err) : std::system_error(err, std::generic_category()) {}
};

struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out;  // read ends
  UniqueFd err;
  UniqueFd in;  // our end, only when standard input stays open
};

// Standard input of a child: /dev/null, a pipe, or one end of a socket pair
// (written with MSG_NOSIGNAL: a child that ended must not raise SIGPIPE here).
enum class Stdin { null, pipe, socket };

// `environment` is added to ours, or with `inherit` false is the child's
// whole environment. Throws SpawnError when the program cannot be started,
// std::system_error for any other failure of the host.
Spawned spawnChild(const std::string& executable, const std::vector<std::string>& args,
                   const std::optional<std::string>& workingDirectory,
                   const std::optional<std::map<std::string, std::string>>& environment, Stdin stdinKind,
                   bool inherit = true);

// Reaps an exited child (the pidfd said so); answers its exit code.
int reap(pid_t pid);

}  // namespace qb::child_process
