#pragma once

// Runs an outside program (the keyring's secret-tool): no shell, a time
// limit, both outputs collected as strict UTF-8, and an environment without
// the passwords that the client itself may have been given.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/deps.hpp"

namespace qb::cli {

struct ProcResult {
  int exitCode = 0;  // -1 when killed at the time limit; 128 + n for signal n
  std::string stdout;
  std::string stderr;
};

struct ProcessOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  // After SIGTERM at the limit, how long the program has to end before it
  // is killed outright and its outputs are given up.
  std::chrono::milliseconds termGrace = std::chrono::seconds(2);
  // Each output past this is cut (the rest is read and dropped).
  std::size_t maxOutput = 1024 * 1024;
};

// The variables a child never sees: the account and proxy passwords.
bool isSecretVariable(const std::string& name);
// `env` without those variables, as "NAME=value" entries.
std::vector<std::string> childEnvironment(const CliEnv& env);

// Runs `executable` (found on the search path) with `args`; `input`, when
// given, is written to its standard input, which is closed in every case.
// Throws std::system_error when the program cannot be started and
// std::runtime_error when an output is not valid UTF-8.
ProcResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                      const std::optional<std::string>& input, const CliEnv& env,
                      ProcessOptions options = {});

}  // namespace qb::cli
