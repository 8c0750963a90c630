#pragma once

// Several `ip` commands in one run of `ip -batch`: one program start instead
// of one per command. The commands go through a file of their own in the
// private run directory (mode 600, removed after the run); each line is one
// command, its words as `ip` would take them after its options.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/step_limit.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

struct IpBatchLine {
  enum class Outcome { ok, failed, notRun };
  Outcome outcome = Outcome::notRun;
  // What `ip` wrote about a failed line, trimmed.
  std::string error;
};

struct IpBatchResult {
  // The run of `ip` itself.
  CommandResult run;
  // One per command, in order. When the run says nothing about its lines (it
  // did not start, timed out or was killed), every line is `notRun`.
  std::vector<IpBatchLine> lines;
  // The outcome of every line is known.
  bool complete = false;

  bool ok() const noexcept { return run.ok(); }
  // The first failed line (0-based), or -1.
  int firstFailed() const noexcept;
};

// Reads the outcome of `count` commands from the run of `ip -batch FILE`,
// which names each failed one in a line "Command failed FILE:N" after its
// error text. Without `force` the batch ends at the first failure.
IpBatchResult readIpBatch(CommandResult run, const std::string& file, std::size_t count, bool force);

// Runs `commands` (each a whole command line without the program name) in
// one `ip -batch` run; with `force`, every command runs whatever the ones
// before it did. The file cannot be written: a result whose run failed with
// that error as its standard error. With `ipv6` the run is `ip -6`, which
// rules and "default" need to be read as IPv6.
boost::asio::awaitable<IpBatchResult> runIpBatch(CommandRunner& runner, const LinuxPaths& paths,
                                                 std::vector<std::string> commands, bool force,
                                                 StepLimit limit = std::nullopt, bool ipv6 = false);

}  // namespace qb::helper
