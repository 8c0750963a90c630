#pragma once

// The run of a command whose work is not in this build yet: it says so as
// one failure instead of pretending to have done anything.

#include <boost/asio/awaitable.hpp>

#include "cli/cli_failure.hpp"
#include "cli/command.hpp"
#include "cli/exit_codes.hpp"

namespace qb::cli {

inline CommandRun pendingRun() {
  return [](CommandContext& ctx) -> boost::asio::awaitable<int> {
    throw CliFailure(kExitFailed, "`" + ctx.fullName + "` is not available in this build yet", "internal");
    co_return kExitFailed;
  };
}

}  // namespace qb::cli
