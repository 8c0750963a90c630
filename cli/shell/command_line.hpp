#pragma once

// The command line against a table of commands: parsing, the usage texts and
// the run of the command it names with its one failure printed. runCli gives
// it every command; the quillbarrow program gives it the few it serves
// itself (light_line.hpp).

#include <functional>
#include <string>
#include <vector>

#include "cli/shell/command.hpp"
#include "cli/shell/deps.hpp"

namespace qb::cli {

struct ParsedLine {
  ParsedArgs globals;
  const CommandSpec* command = nullptr;
  std::string fullName;
  ParsedArgs args;
  bool help = false;         // --help anywhere: the usage of what was named
  bool helpCommand = false;  // the `help` command
};

// The line parsed against `table`; throws UsageError (with runnerUsage's
// text where the line names no command of the table).
ParsedLine parseCommandLine(const std::vector<std::string>& args, const std::vector<CommandSpec>& table,
                            const std::function<std::string()>& runnerUsage);

// The exit code of the line run against `table`: refuses passwords given as
// arguments, prints usage for help, runs the command and prints its failure.
int runCommandLine(const std::vector<std::string>& args, CliDeps& deps, const std::vector<CommandSpec>& table,
                   const std::function<std::string()>& runnerUsage);

// Throws the "password_argument" failure when any argument is, or begins
// with and "=" follows, one of the password option names.
void rejectPasswordArguments(const std::vector<std::string>& args);

// The usage lines of the global options, and `text` padded to `width`.
std::string globalOptionLines();
std::string padRight(std::string text, std::size_t width);

}  // namespace qb::cli
