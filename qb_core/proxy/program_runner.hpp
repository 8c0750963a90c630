#pragma once

// How desktop proxy discovery runs a program (gsettings): an argument vector,
// never a shell; the program looked up in fixed system folders; a time limit
// on every run and its output capped. Tests give their own folders and
// environment, so a real program runs against private settings.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/runtime/clock.hpp"

namespace qb {

struct ProgramOutcome {
  // The exit code; -1 for a signal or a run ended by the limit; 127 when the
  // program could not start.
  int exitCode = -1;
  std::string output;  // standard output, up to the runner's cap
  bool timedOut = false;
  bool ok() const noexcept { return exitCode == 0 && !timedOut; }
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs `program` (a bare name) with `args` and no input; never throws for
  // a program that is missing, fails or overruns `limit` (it is killed).
  virtual boost::asio::awaitable<ProgramOutcome> run(std::string program, std::vector<std::string> args,
                                                     rt::LoopClock::duration limit) = 0;
};

struct SystemProgramRunnerOptions {
  std::vector<std::string> searchDirs{"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  // The child's whole environment; none: the process's own.
  std::optional<std::map<std::string, std::string>> environment;
  // Standard output past this is read and dropped.
  std::size_t outputCap = 1024 * 1024;
};

class SystemProgramRunner : public ProgramRunner {
 public:
  explicit SystemProgramRunner(SystemProgramRunnerOptions options = {}) : _options(std::move(options)) {}
  boost::asio::awaitable<ProgramOutcome> run(std::string program, std::vector<std::string> args,
                                             rt::LoopClock::duration limit) override;

 private:
  SystemProgramRunnerOptions _options;
};

}  // namespace qb
