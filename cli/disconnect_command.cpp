#include "cli/command.hpp"
#include "cli/pending_command.hpp"

namespace qb::cli {

CommandSpec disconnectCommand() {
  CommandSpec spec;
  spec.name = "disconnect";
  spec.help = "Disconnect (also lifts the kill switch), whoever connected.";

  spec.run = pendingRun();
  return spec;
}

}  // namespace qb::cli
