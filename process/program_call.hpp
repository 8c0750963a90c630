#pragma once

// A system program through the runner as the plain call that core code
// takes (qb_core/util/program_call.hpp).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/command_runner.hpp"
#include "qb_core/util/program_call.hpp"

namespace qb {

struct ProgramCallOptions {
  // The folders the program is looked up in (then a bare name only); none:
  // the fixed system folders, or the path given.
  std::optional<std::vector<std::string>> searchPath;
  // The child's whole environment; none: ours.
  std::optional<std::map<std::string, std::string>> environment;
};

// `program` (a bare name, or a path) run by `runner` on each call. A program
// that is not found, or whose output is not UTF-8, answers none.
ProgramCall programCall(std::shared_ptr<CommandRunner> runner, std::string program,
                        ProgramCallOptions options = {});

}  // namespace qb
