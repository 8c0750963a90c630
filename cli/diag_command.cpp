/*
 * Declares `diag` as a parent that only groups `send`; running `send` throws the not-available
 * failure from pendingRun, so nothing is collected or sent.
 */
#include "cli/command.hpp"
#include "cli/pending_command.hpp"

namespace qb::cli {

CommandSpec diagCommand() {
  CommandSpec send;
  send.name = "send";
  send.help = "Collect logs and state and send them to Quillbarrow support.";
  send.run = pendingRun();
  CommandSpec spec;
  spec.name = "diag";
  spec.help = "Diagnostics for Quillbarrow support.";
  spec.subcommands.push_back(std::move(send));
  return spec;
}

}  // namespace qb::cli
