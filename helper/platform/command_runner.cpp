/*
 * Renders a command's result as its exit code alone: CommandResult(1).
 */
#include "helper/platform/command_runner.hpp"

namespace qb::helper {

std::string CommandResult::toString() const { return "CommandResult(" + std::to_string(exitCode) + ")"; }

}  // namespace qb::helper
