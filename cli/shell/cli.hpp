#pragma once

// The whole client for one argument list: refuses passwords given as
// arguments before anything else, parses the command line, runs the command
// and prints its one failure. Tests call it in-process with their own deps.

#include <string>
#include <vector>

#include "cli/shell/command_line.hpp"
#include "cli/shell/deps.hpp"
#include "qb_core/config/program_version.hpp"

namespace qb::cli {

inline constexpr const char* kCliVersion = kProgramVersion;

// The exit code of the command line (without the program name).
int runCli(const std::vector<std::string>& args, CliDeps& deps);

// The runner's usage text with its footer.
std::string runnerUsage();

}  // namespace qb::cli
