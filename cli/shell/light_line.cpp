/*
 * Decides whether a line can be served from a small table of commands, runs such a line, and works
 * out where the whole client is for the rest. The check and the run parse against the same table,
 * so they must keep sharing it.
 */
#include "cli/shell/light_line.hpp"

#include <exception>

#include "cli/shell/command_line.hpp"

namespace qb::cli {

namespace {

// A light line never shows the runner's usage: a line naming no light
// command goes to the whole client.
std::string noRunnerUsage() { return {}; }

}  // namespace

const std::vector<CommandSpec>& lightCommands() {
  static const std::vector<CommandSpec> table = {statusCommand(), disconnectCommand(), versionCommand()};
  return table;
}

bool isLightLine(const std::vector<std::string>& args) {
  try {
    rejectPasswordArguments(args);
    const ParsedLine line = parseCommandLine(args, lightCommands(), noRunnerUsage);
    return line.command && line.command->run && !line.help && !line.helpCommand;
  } catch (const std::exception&) {
    // A line whose parse throws is not reported here: false leaves the error to the whole client.
    return false;
  }
}

int runLightLine(const std::vector<std::string>& args, CliDeps& deps) {
  return runCommandLine(args, deps, lightCommands(), noRunnerUsage);
}

std::filesystem::path fullProgramFor(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  auto beside = folder / kFullProgram;
  std::error_code ec;
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
  // /usr/bin/quillbarrow gives /usr/lib/quillbarrow/quillbarrow-full; this path is returned
  // without a check that it exists.
  return folder.parent_path() / kFullProgramInstalledDir / kFullProgram;
}

}  // namespace qb::cli
