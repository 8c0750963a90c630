#pragma once

// The client's private state folder and its files: best effort, never a
// reason for a command to fail.

#include <optional>
#include <string>

#include "cli/shell/deps.hpp"

namespace qb::cli {

// "$XDG_STATE_HOME/quillbarrow", else "$HOME/.local/state/quillbarrow"; an
// empty variable counts as unset; none without either.
std::optional<std::string> cliStateDir(const CliEnv& env);

// Writes the file whole (0600, a sibling temporary created exclusively
// without following links, then renamed) in the folder, which is made 0700.
// Swallows every failure.
void writeCliStateFile(const CliEnv& env, const std::string& name, const std::string& text);
// The file's text, none when there is none or it cannot be read.
std::optional<std::string> readStateFile(const CliEnv& env, const std::string& name);
void deleteStateFile(const CliEnv& env, const std::string& name);

}  // namespace qb::cli
