#pragma once

// How the client runs an outside program (the keyring's secret-tool, the link
// probe's iw): through the one program runner, found in the fixed system
// folders only, with a time limit, both outputs as strict UTF-8, and an
// environment without the passwords that the client itself may have been
// given.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/shell/deps.hpp"
#include "process/command_runner.hpp"

namespace qb::cli {

struct ProcResult {
  int exitCode = 0;  // -1 when killed at the time limit; 128 + n for signal n
  std::string stdout;
  std::string stderr;
};

struct ProcessOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  // Each output past this is cut.
  std::size_t maxOutput = 1024 * 1024;
};

// The variables a child never sees: the account and proxy passwords.
bool isSecretVariable(const std::string& name);
// `env` without those variables: a child's whole environment.
std::map<std::string, std::string> childEnvironment(const CliEnv& env);

// Runs `executable` with `args` through `runner` on a loop of its own and
// waits for it; `input`, when given, is written to its standard input, which
// is closed in every case. Throws std::system_error when the program is not
// found and std::runtime_error when an output is not valid UTF-8.
ProcResult runProgram(CommandRunner& runner, const std::string& executable,
                      const std::vector<std::string>& args, const std::optional<std::string>& input,
                      const CliEnv& env, ProcessOptions options = {});

}  // namespace qb::cli
