#pragma once

// The commands that only talk to the engine (status, disconnect, version),
// which the quillbarrow program serves in its own process: it links no TLS,
// zip or regex library, whose loading was most of such a command's time.
// Every other line (and any line of these commands that asks for help or
// that their parse refuses) goes to the whole client, quillbarrow-full,
// which gives the same answer it always did.

#include <filesystem>
#include <string>
#include <vector>

#include "cli/shell/command.hpp"
#include "cli/shell/deps.hpp"

namespace qb::cli {

inline constexpr const char* kFullProgram = "quillbarrow-full";
// Below the prefix of the folder that holds the program (/usr/bin ->
// /usr/lib/quillbarrow).
inline constexpr const char* kFullProgramInstalledDir = "lib/quillbarrow";

const std::vector<CommandSpec>& lightCommands();

// Whether the line parses as one of lightCommands() to run: not help, no
// password among the arguments, no usage error.
bool isLightLine(const std::vector<std::string>& args);

// The exit code of a line that isLightLine.
int runLightLine(const std::vector<std::string>& args, CliDeps& deps);

// Where the whole client is for the program at `executable`: beside it (a
// build folder), else in the installed folder under the same prefix.
std::filesystem::path fullProgramFor(const std::filesystem::path& executable);

}  // namespace qb::cli
