/*
 * Declares `logout` and sets no options for it; its run only throws pendingRun's not-available
 * failure.
 */
#include "cli/command.hpp"
#include "cli/pending_command.hpp"

namespace qb::cli {

CommandSpec logoutCommand() {
  CommandSpec spec;
  spec.name = "logout";
  spec.help = "Disconnect (also lifts the kill switch), then forget the stored credentials.";

  spec.run = pendingRun();
  return spec;
}

}  // namespace qb::cli
